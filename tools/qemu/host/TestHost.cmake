# The test host PEIM of the QEMU runs: its own code is compiled here, with the same toolchain and
# flags as the provider's image, against the provider's public records and register headers.
# tools/qemu/run.py compiles a scenario's steps (make_steps.py), links them with this object by the
# image's link rule and packs the result as a firmware file dispatched once permanent memory is
# installed; qemu/test-host.json tells it the compiler, flags, linker, object and packing.
set(HWM_TEST_HOST_FILE_GUID 3F1B0C5E-2A47-4D8E-9B61-7C0D5E4A2B19)
set(HWM_MEMORY_DISCOVERED_PPI_GUID F894643D-C449-42D1-8EA8-85BDD8C65BDE)
set(HWM_TEST_HOST_DIR ${HWM_ROOT}/tools/qemu/host)

add_library(hwm_test_host_objects OBJECT ${HWM_TEST_HOST_DIR}/TestHost.cpp)
set(HWM_TEST_HOST_INCLUDES ${HWM_ROOT}/include ${HWM_ROOT} ${HWM_TEST_HOST_DIR})
target_include_directories(hwm_test_host_objects PRIVATE ${HWM_TEST_HOST_INCLUDES})
set(HWM_TEST_HOST_COMPILE_OPTIONS ${HWM_PROVIDER_COMPILE_OPTIONS} ${HWM_FIRMWARE_COMPILE_OPTIONS})
target_compile_options(hwm_test_host_objects PRIVATE ${HWM_TEST_HOST_COMPILE_OPTIONS})
target_compile_features(hwm_test_host_objects PRIVATE cxx_std_20)

# The compile line of a steps file: the flags CMake gives the object above.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
separate_arguments(config_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
set(compile_flags ${config_flags} -std=c++20 ${HWM_TEST_HOST_COMPILE_OPTIONS})
foreach(dir ${HWM_TEST_HOST_INCLUDES})
  list(APPEND compile_flags -I${dir})
endforeach()
string(REPLACE "/entry:HwmProviderEntryPoint" "/entry:HwmTestHostEntryPoint" link_flags
               "${HWM_FIRMWARE_LINK_OPTIONS}")

function(hwm_json_list out)
  list(TRANSFORM ARGN REPLACE "\\\\" "\\\\\\\\")
  list(JOIN ARGN "\", \"" joined)
  set(${out} "[\"${joined}\"]" PARENT_SCOPE)
endfunction()
hwm_json_list(compile_json ${compile_flags})
hwm_json_list(link_json ${link_flags})
hwm_json_list(pack_json pack --name ${HWM_TEST_HOST_FILE_GUID} --depex-push
              ${HWM_MEMORY_DISCOVERED_PPI_GUID} --ui HwmTestHost)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qemu/test-host.json CONTENT "{
  \"compiler\": \"${CMAKE_CXX_COMPILER}\",
  \"compile_flags\": ${compile_json},
  \"linker\": \"${CMAKE_LINKER}\",
  \"link_flags\": ${link_json},
  \"objects\": [\"$<JOIN:$<TARGET_OBJECTS:hwm_test_host_objects>,\", \">\"],
  \"packer\": \"${HWM_FFS_TOOL}\",
  \"pack_flags\": ${pack_json}
}
")

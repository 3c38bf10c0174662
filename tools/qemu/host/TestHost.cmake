# The test host PEIM of the QEMU runs, one per scenario of tools/qemu/scenarios: the same
# toolchain, flags and link rule as the provider's image, the host's own sources and the
# provider's public records in include/ only, and the scenario's steps compiled in. Each is
# packed as HwmTestHost-NAME.ffs, dispatched once permanent memory is installed.
set(HWM_TEST_HOST_FILE_GUID 3F1B0C5E-2A47-4D8E-9B61-7C0D5E4A2B19)
set(HWM_MEMORY_DISCOVERED_PPI_GUID F894643D-C449-42D1-8EA8-85BDD8C65BDE)
set(HWM_TEST_HOST_DIR ${HWM_ROOT}/tools/qemu/host)
set(HWM_MAKE_STEPS ${HWM_ROOT}/tools/qemu/make_steps.py)

file(GLOB HWM_QEMU_SCENARIOS CONFIGURE_DEPENDS ${HWM_ROOT}/tools/qemu/scenarios/*.json)
set(HWM_TEST_HOST_FILES)
foreach(scenario ${HWM_QEMU_SCENARIOS})
  get_filename_component(name ${scenario} NAME_WE)
  set(steps ${CMAKE_BINARY_DIR}/qemu/Steps-${name}.cpp)
  add_custom_command(
    OUTPUT ${steps}
    COMMAND Python3::Interpreter ${HWM_MAKE_STEPS} ${scenario} -o ${steps}
    DEPENDS ${scenario} ${HWM_MAKE_STEPS}
    COMMENT "Compiling the steps of ${name}.json for the test host"
    VERBATIM)
  set(target HwmTestHost-${name})
  add_executable(${target} ${HWM_TEST_HOST_DIR}/TestHost.cpp ${steps})
  target_include_directories(${target} PRIVATE ${HWM_ROOT}/include ${HWM_TEST_HOST_DIR})
  target_compile_options(${target} PRIVATE ${HWM_PROVIDER_COMPILE_OPTIONS}
                                           ${HWM_FIRMWARE_COMPILE_OPTIONS})
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES SUFFIX .efi
                                             RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qemu)
  string(REPLACE "/entry:HwmProviderEntryPoint" "/entry:HwmTestHostEntryPoint" link_options
                 "${HWM_FIRMWARE_LINK_OPTIONS}")
  target_link_options(${target} PRIVATE ${link_options})
  set(file ${CMAKE_BINARY_DIR}/qemu/${target}.ffs)
  add_custom_command(
    OUTPUT ${file}
    COMMAND Python3::Interpreter ${HWM_FFS_TOOL} pack --name ${HWM_TEST_HOST_FILE_GUID}
            --depex-push ${HWM_MEMORY_DISCOVERED_PPI_GUID} --ui HwmTestHost
            --pe32 $<TARGET_FILE:${target}> -o ${file}
    DEPENDS ${target} ${HWM_FFS_TOOL}
    COMMENT "Packing firmware file ${target}.ffs"
    VERBATIM)
  list(APPEND HWM_TEST_HOST_FILES ${file})
endforeach()
add_custom_target(hwm_test_host_files ALL DEPENDS ${HWM_TEST_HOST_FILES})

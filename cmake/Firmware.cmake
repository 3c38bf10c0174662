# The firmware image: the provider compiled for IA32 and linked by lld-link into the PE32 PEIM
# HwmProvider.efi with its link map, the firmware file HwmProvider.ffs that a board's firmware
# volume takes, and report.txt with the image's sizes and stack frames. Only the provider and the
# firmware checks are built here; the simulated platform, the tools and the host tests are not.
if(NOT CMAKE_CXX_COMPILER_TARGET STREQUAL "i686-pc-windows-msvc")
  message(FATAL_ERROR "The firmware image needs the IA32 toolchain: configure with --preset firmware")
endif()

find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter)
find_program(HWM_LLVM_UNDNAME NAMES llvm-undname-14 llvm-undname REQUIRED)
find_program(HWM_LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)

# Name GUID of the firmware file: fixed for good, board descriptions refer to it.
set(HWM_PROVIDER_FILE_GUID 91E7DFF1-7555-4F3B-808D-2BB40B653D37)
# gHwmHostPpiGuid: the PEI dispatcher runs the provider once the host has installed it.
set(HWM_HOST_PPI_GUID 8D5339E3-05C5-4B2A-B930-184853DE6057)
set(HWM_PROVIDER_UI_NAME HwmProvider)
# VERSION_STRING of the binary module's INF.
set(HWM_PROVIDER_VERSION 1.0)
set(HWM_IMAGE_ALIGNMENT 32)
# Budgets of the image, in bytes: its file size and any one function's stack frame (as the
# report reads it from the image: saved registers, locals and pushed arguments). Both are what
# the image reaches; a change that grows it raises them on purpose.
set(HWM_IMAGE_BUDGET 20640)
set(HWM_FRAME_BUDGET 68)

# With an MSVC target clang adds no C++ library include path, and under -Werror it rejects
# -nostdinc++ as unused.
list(REMOVE_ITEM HWM_PROVIDER_COMPILE_OPTIONS -nostdinc++)

# Optimised for size (-Oz: the image has a budget, below). Any IA32 processor from the P6 on,
# general registers only: no x87, MMX or SSE state is touched in PEI. One section per function
# and datum lets the linker drop what the image does not reference (host-only data). A switch
# becomes compares and branches, never a jump table: a table costs a pointer and a relocation a
# case. The objects are LLVM bitcode and lld-link optimises the image as a whole (link-time
# optimisation): calls between files are inlined or take their arguments in registers where that
# is smaller. Stack frames are therefore read from the linked image's code, not from the compiler.
set(HWM_FIRMWARE_COMPILE_OPTIONS
    -Oz -march=i686 -mgeneral-regs-only -fno-stack-protector -ffunction-sections -fdata-sections
    -fno-jump-tables -flto)

# No identical-code folding: the hooks and the family operations keep addresses of their own,
# so that the link map names each slot's function. Section alignment equals file alignment, so
# the image's layout is that of the file. /driver silences lld's warning about an alignment below
# the page size; it changes no byte of the image.
# A fixed header time stamp of 0 keeps the build reproducible; /Brepro would do the same but adds
# a debug directory to .rdata.
set(HWM_FIRMWARE_LINK_OPTIONS
    /machine:x86 /subsystem:efi_boot_service_driver /entry:HwmProviderEntryPoint /nodefaultlib
    /fixed:no /align:${HWM_IMAGE_ALIGNMENT} /filealign:${HWM_IMAGE_ALIGNMENT} /driver /opt:ref
    /opt:noicf /tsaware:no /timestamp:0 /WX)

add_library(hwm_firmware_objects OBJECT ${HWM_PROVIDER_SOURCES} ${HWM_PROVIDER_FIRMWARE_ONLY_SOURCES})
hwm_provider_target(hwm_firmware_objects)
target_compile_options(hwm_firmware_objects PRIVATE ${HWM_FIRMWARE_COMPILE_OPTIONS})

set(HWM_FIRMWARE_IMAGE ${CMAKE_BINARY_DIR}/HwmProvider.efi)
set(HWM_FIRMWARE_MAP ${CMAKE_BINARY_DIR}/HwmProvider.map)
set(HWM_FIRMWARE_FILE ${CMAKE_BINARY_DIR}/HwmProvider.ffs)
# The same image in the Terse Executable form, and the firmware file that holds it.
set(HWM_FIRMWARE_TE_IMAGE ${CMAKE_BINARY_DIR}/HwmProvider.te)
set(HWM_FIRMWARE_TE_FILE ${CMAKE_BINARY_DIR}/HwmProvider-te.ffs)
set(HWM_FIRMWARE_REPORT ${CMAKE_BINARY_DIR}/report.txt)
# The deterministic figures of the image, one "name value" a line, that the documents quote.
set(HWM_FIRMWARE_FIGURES ${CMAKE_BINARY_DIR}/figures.txt)
# The objects of the image, one a line.
set(HWM_FIRMWARE_OBJECT_LIST ${CMAKE_BINARY_DIR}/firmware-objects.txt)

add_executable(HwmProvider $<TARGET_OBJECTS:hwm_firmware_objects>)
set_target_properties(HwmProvider PROPERTIES SUFFIX .efi RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                             ADDITIONAL_CLEAN_FILES ${HWM_FIRMWARE_MAP})
target_link_options(HwmProvider PRIVATE ${HWM_FIRMWARE_LINK_OPTIONS} /map:${HWM_FIRMWARE_MAP})

file(GENERATE OUTPUT ${HWM_FIRMWARE_OBJECT_LIST}
     CONTENT "$<JOIN:$<TARGET_OBJECTS:hwm_firmware_objects>,\n>\n")

set(HWM_FFS_TOOL ${HWM_ROOT}/tools/ffs/hwmffs.py)
# fv.py and the output writer it stands on.
set(HWM_FFS_LIBRARY ${HWM_ROOT}/tools/ffs/fv.py ${HWM_ROOT}/tools/output.py)
add_custom_command(
  OUTPUT ${HWM_FIRMWARE_FILE}
  COMMAND Python3::Interpreter ${HWM_FFS_TOOL} pack --name ${HWM_PROVIDER_FILE_GUID}
          --depex-push ${HWM_HOST_PPI_GUID} --ui ${HWM_PROVIDER_UI_NAME}
          --pe32 ${HWM_FIRMWARE_IMAGE} -o ${HWM_FIRMWARE_FILE}
  DEPENDS HwmProvider ${HWM_FFS_TOOL} ${HWM_FFS_LIBRARY}
  COMMENT "Packing firmware file HwmProvider.ffs"
  VERBATIM)

set(HWM_TE_TOOL ${HWM_ROOT}/tools/ffs/hwmte.py)
set(HWM_PE_LIBRARY ${HWM_ROOT}/tools/ffs/pe.py)
add_custom_command(
  OUTPUT ${HWM_FIRMWARE_TE_IMAGE}
  COMMAND Python3::Interpreter ${HWM_TE_TOOL} ${HWM_FIRMWARE_IMAGE} -o ${HWM_FIRMWARE_TE_IMAGE}
  DEPENDS HwmProvider ${HWM_TE_TOOL} ${HWM_PE_LIBRARY} ${HWM_FFS_LIBRARY}
  COMMENT "Converting the image to TE form HwmProvider.te"
  VERBATIM)
add_custom_command(
  OUTPUT ${HWM_FIRMWARE_TE_FILE}
  COMMAND Python3::Interpreter ${HWM_FFS_TOOL} pack --name ${HWM_PROVIDER_FILE_GUID}
          --depex-push ${HWM_HOST_PPI_GUID} --ui ${HWM_PROVIDER_UI_NAME}
          --te ${HWM_FIRMWARE_TE_IMAGE} --align ${HWM_IMAGE_ALIGNMENT} -o ${HWM_FIRMWARE_TE_FILE}
  DEPENDS ${HWM_FIRMWARE_TE_IMAGE} ${HWM_FFS_TOOL} ${HWM_FFS_LIBRARY} ${HWM_PE_LIBRARY}
  COMMENT "Packing firmware file HwmProvider-te.ffs"
  VERBATIM)

# The same module for an EDK II platform: a binary-module INF naming the image, the raw dependency
# expression (the body of the firmware file's PEI_DEPEX section) and the user-interface name.
set(HWM_FIRMWARE_INF ${CMAKE_BINARY_DIR}/HwmProvider.inf)
set(HWM_FIRMWARE_DEPEX ${CMAKE_BINARY_DIR}/HwmProvider.depex)
set(HWM_FIRMWARE_UI ${CMAKE_BINARY_DIR}/HwmProvider.ui)
set(HWM_INF_TOOL ${HWM_ROOT}/tools/ffs/hwminf.py)
add_custom_command(
  OUTPUT ${HWM_FIRMWARE_INF} ${HWM_FIRMWARE_DEPEX} ${HWM_FIRMWARE_UI}
  COMMAND Python3::Interpreter ${HWM_INF_TOOL} --name ${HWM_PROVIDER_FILE_GUID}
          --depex-push ${HWM_HOST_PPI_GUID} --ui ${HWM_PROVIDER_UI_NAME}
          --version ${HWM_PROVIDER_VERSION} --pe32 ${HWM_FIRMWARE_IMAGE}
          --depex-output ${HWM_FIRMWARE_DEPEX} --ui-output ${HWM_FIRMWARE_UI} -o ${HWM_FIRMWARE_INF}
  DEPENDS ${HWM_INF_TOOL} ${HWM_FFS_LIBRARY}
  COMMENT "Writing binary module HwmProvider.inf with HwmProvider.depex and HwmProvider.ui"
  VERBATIM)

set(HWM_REPORT_TOOL ${HWM_ROOT}/cmake/FirmwareReport.py)
add_custom_command(
  OUTPUT ${HWM_FIRMWARE_REPORT} ${HWM_FIRMWARE_FIGURES}
  COMMAND Python3::Interpreter ${HWM_REPORT_TOOL} --image ${HWM_FIRMWARE_IMAGE}
          --map ${HWM_FIRMWARE_MAP} --objdump ${HWM_LLVM_OBJDUMP} --undname ${HWM_LLVM_UNDNAME}
          --image-budget ${HWM_IMAGE_BUDGET} --frame-budget ${HWM_FRAME_BUDGET}
          --figures ${HWM_FIRMWARE_FIGURES} --size-of ffs.bytes ${HWM_FIRMWARE_FILE}
          --size-of ffs.te_bytes ${HWM_FIRMWARE_TE_FILE} --size-of image.te_bytes
          ${HWM_FIRMWARE_TE_IMAGE} -o ${HWM_FIRMWARE_REPORT}
  DEPENDS HwmProvider ${HWM_REPORT_TOOL} ${HWM_FFS_LIBRARY} ${HWM_FIRMWARE_FILE}
          ${HWM_FIRMWARE_TE_FILE}
  COMMENT "Writing size and stack report report.txt"
  VERBATIM)

add_custom_target(hwm_firmware_files ALL DEPENDS ${HWM_FIRMWARE_FILE} ${HWM_FIRMWARE_TE_FILE}
                                                  ${HWM_FIRMWARE_REPORT})
add_custom_target(hwm_binary_module ALL DEPENDS ${HWM_FIRMWARE_INF})
add_dependencies(hwm_firmware_files hwm_binary_module)

# The test host PEIM that drives the provider under QEMU (tools/qemu).
include(${HWM_ROOT}/tools/qemu/host/TestHost.cmake)

enable_testing()
add_subdirectory(${HWM_ROOT}/tests/firmware ${CMAKE_BINARY_DIR}/tests/firmware)

# The provider's sources and the flags that keep them freestanding. Each
# provider folder lists its own sources in Sources.cmake.
set(HWM_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

foreach(dir host sensors hw port_family mmio_family)
  include(${HWM_ROOT}/${dir}/Sources.cmake)
endforeach()

# Provider sources common to every build, relative to the project root.
set(HWM_PROVIDER_SOURCES
    ${HWM_HOST_SOURCES} ${HWM_SENSORS_SOURCES} ${HWM_HW_SOURCES}
    ${HWM_PORT_FAMILY_SOURCES} ${HWM_MMIO_FAMILY_SOURCES})
list(TRANSFORM HWM_PROVIDER_SOURCES PREPEND ${HWM_ROOT}/)

# Host builds only: the module reload of the simulated platform, built with the
# provider's flags because it writes the provider's module data.
set(HWM_PROVIDER_HOST_ONLY_SOURCES ${HWM_ROOT}/sim/ModuleReload.cpp)

# The firmware image only: the x86 instruction backend.
set(HWM_PROVIDER_FIRMWARE_ONLY_SOURCES ${HWM_ROOT}/hw/backend/X86Backend.cpp)

# Freestanding C++20: no standard headers (not even the compiler's), no
# exceptions, RTTI or thread-safe statics.
set(HWM_PROVIDER_COMPILE_OPTIONS
    -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -Wall -Wextra -Werror)

function(hwm_provider_target target)
  target_include_directories(${target} PUBLIC ${HWM_ROOT}/include ${HWM_ROOT})
  target_compile_options(${target} PRIVATE ${HWM_PROVIDER_COMPILE_OPTIONS})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# Cross toolchain of the firmware image: clang compiles IA32 PE/COFF objects and lld-link links
# them into a PE32 image. Through the clang driver this target would link with the MSVC linker
# and its libraries, so executables get a link rule of their own that runs lld-link directly.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(HWM_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(HWM_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(HWM_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)

set(CMAKE_CXX_COMPILER ${HWM_CLANGXX})
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
# For an MSVC-like target on a Generic system CMake leaves the target off the compile lines,
# so the flags carry it.
set(CMAKE_CXX_FLAGS_INIT --target=${CMAKE_CXX_COMPILER_TARGET})
set(CMAKE_LINKER ${HWM_LLD_LINK})
set(CMAKE_AR ${HWM_LLVM_AR})

# The compiler checks build a library: nothing links before the rule below applies.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")

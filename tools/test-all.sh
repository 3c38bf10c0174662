#!/usr/bin/env bash
# Every test of the project: installs what is missing, checks the formatting,
# builds and tests each build of the provider (host, host32 with the image
# runner, firmware), compares host and host32 and both image engines on the
# scenario corpus and the slow boards, boots the
# firmware file under OVMF on QEMU against hwmsim's prediction, then runs the
# sanitizer build, a bounded fuzz run and the fuzzing engine's build.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs=$(nproc)
# The workflow presets below build and test with every processor too.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs"

echo "=== formatting (clang-format 14, .clang-format)"
tools/check-format.sh

for preset in host host32; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== the built-in provider (host, host32), the native and the emulated engine give the same output"
sh tests/scenarios/compare_builds.sh build/host build/host32 build/host32/firmware/HwmProvider.efi

echo "=== firmware"
cmake --workflow --preset firmware

echo "=== the firmware file under OVMF on QEMU, compared with hwmsim"
tools/qemu/test.sh

echo "=== sanitizers (AddressSanitizer, UndefinedBehaviorSanitizer with function-type checks)"
cmake --workflow --preset sanitize

echo "=== fuzzing, bounded run"
fuzz/run.sh 60

echo "=== the fuzzing engine's build (.clusterfuzzlite), run outside its container"
fuzz/engine-check.sh 5

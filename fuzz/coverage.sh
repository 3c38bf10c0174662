#!/usr/bin/env bash
# Line, function and branch coverage of the provider reached by the fuzz
# corpora: the seeds in the repository plus what fuzz/run.sh found (in
# build/fuzz/corpus). Builds the fuzz-coverage preset, replays every input
# once and prints llvm-cov's report for the provider's sources.
#
# Usage: fuzz/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz-coverage
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage -j "$(nproc)" --target platform_fuzzer scenario_fuzzer >/dev/null

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles" build/fuzz/corpus/platform build/fuzz/corpus/scenario
LLVM_PROFILE_FILE="$profiles/platform-%p.profraw" "$build/bin/platform_fuzzer" -runs=0 \
  build/fuzz/corpus/platform fuzz/corpus/platform 2>/dev/null
LLVM_PROFILE_FILE="$profiles/scenario-%p.profraw" "$build/bin/scenario_fuzzer" -runs=0 \
  build/fuzz/corpus/scenario fuzz/corpus/scenario tests/scenarios 2>/dev/null
llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"

sources=()
for dir in host sensors hw port_family mmio_family; do
  sources+=("$dir"/*.cpp)
done
llvm-cov-14 report "$build/bin/platform_fuzzer" -object "$build/bin/scenario_fuzzer" \
  -instr-profile="$profiles/merged.profdata" "${sources[@]}"

#!/usr/bin/env bash
# Fuzzes for a bounded time: builds the fuzz preset and the firmware image,
# then runs the platform fuzzer (half the time), the differential fuzzer (a
# quarter: the built-in provider against the firmware image on the emulated
# engine, where the build has that engine) and the scenario fuzzer (the
# rest), each from its seed corpus in the repository plus what earlier runs found
# (kept in build/fuzz/corpus, outside the repository). Prints each run's
# executions and coverage. A fault fails the run; its input is left in
# build/fuzz/artifacts, and `build/fuzz/bin/platform_fuzzer FILE` replays it.
#
# Usage: fuzz/run.sh [SECONDS [JOBS]]
#   fuzz/run.sh            about a minute, one process (the test command)
#   fuzz/run.sh 3600 8     an hour on eight processes
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${2:-1}
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$(nproc)" --target HwmProvider >/dev/null

# Leaks count as faults; reports end the process so libFuzzer keeps the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz NAME SECONDS [OPTION...] SEED_DIR...
fuzz() {
  local name=$1 time=$2
  shift 2
  local corpus=$build/corpus/$name log=$build/$name.log
  mkdir -p "$corpus" "$build/artifacts"
  local parallel=()
  if [ "$jobs" -gt 1 ]; then
    parallel=(-fork="$jobs")
  fi
  echo "=== ${name}_fuzzer: $time s, $jobs process(es)"
  if ! "$build/bin/${name}_fuzzer" -max_total_time="$time" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "${parallel[@]}" "$corpus" "$@" 2>"$log"; then
    grep -E 'ERROR|SUMMARY|fuzz:|runtime error|Test unit written' "$log" || tail -40 "$log"
    echo "${name}_fuzzer found a fault; the full report is in $log"
    exit 1
  fi
  # The last status line: "#EXECUTIONS ... cov: EDGES ft: FEATURES corp: UNITS ...".
  grep -E '^#[0-9]+.*cov: ' "$log" | tail -1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
}

platform_time=$((seconds / 2))
differential_time=$((seconds / 4))
fuzz platform "$platform_time" fuzz/corpus/platform
if [ -x "$build/bin/differential_fuzzer" ]; then
  # The emulated engine keeps its translations from input to input, so
  # libFuzzer would take almost every input for a leak and scan the heap
  # after it; leaks are still looked for when the process ends.
  fuzz differential "$differential_time" -detect_leaks=0 fuzz/corpus/platform
else
  echo "=== differential_fuzzer: not in this build (no emulated engine); its time goes to the platform fuzzer"
  fuzz platform "$differential_time" fuzz/corpus/platform
fi
fuzz scenario "$((seconds - platform_time - differential_time))" -dict=fuzz/scenario.dict \
  fuzz/corpus/scenario tests/scenarios

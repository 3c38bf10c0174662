#!/usr/bin/env bash
# Runs the fuzzing engine's build (.clusterfuzzlite/build.sh) outside its
# container, with the environment the engine sets by hand (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer), into a scratch $OUT; then
# checks that every fuzzer has its seed corpus there and runs each from $OUT
# for a few seconds on it, with its options. The differential fuzzer is
# expected wherever the build configured it (it has the emulated engine), and
# runs on the firmware image beside it in $OUT. A fault fails the check.
#
# Usage: fuzz/engine-check.sh [SECONDS]   (default 5 a fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
fuzzers=(platform_fuzzer scenario_fuzzer)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/out" "$scratch/work" "$scratch/src"

flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined"
flags="$flags -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
echo "=== .clusterfuzzlite/build.sh into $scratch/out"
env CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" \
  LIB_FUZZING_ENGINE=-fsanitize=fuzzer FUZZING_ENGINE=libfuzzer SANITIZER=address \
  OUT="$scratch/out" SRC="$scratch/src" WORK="$scratch/work" \
  bash .clusterfuzzlite/build.sh

targets=$(cmake --build "$scratch/work/build" --target help)
if [[ "$targets" == *differential_fuzzer* ]]; then
  fuzzers+=(differential_fuzzer)
  test -s "$scratch/out/HwmProvider.efi" || { echo "engine-check: HwmProvider.efi is missing from \$OUT"; exit 1; }
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$scratch/out"
for fuzzer in "${fuzzers[@]}"; do
  test -x "$fuzzer" || { echo "engine-check: $fuzzer is missing from \$OUT"; exit 1; }
  test -s "${fuzzer}_seed_corpus.zip" || { echo "engine-check: ${fuzzer}_seed_corpus.zip is missing"; exit 1; }
  mkdir -p "seeds/$fuzzer"
  python3 -m zipfile -e "${fuzzer}_seed_corpus.zip" "seeds/$fuzzer"
  # The options file's [libfuzzer] lines become flags, as the engine passes them.
  options=()
  if [ -f "$fuzzer.options" ]; then
    while IFS=' =' read -r key value; do
      case "$key" in '' | '['*) ;; *) options+=("-$key=$value") ;; esac
    done <"$fuzzer.options"
  fi
  echo "=== $fuzzer from \$OUT: $seconds s on $(ls "seeds/$fuzzer" | wc -l) seeds ${options[*]}"
  # The image is the one beside the fuzzer, not one the environment names.
  if ! env -u HWM_FUZZ_IMAGE "./$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      "${options[@]}" "seeds/$fuzzer" 2>"$fuzzer.log"; then
    tail -40 "$fuzzer.log"
    echo "engine-check: $fuzzer failed"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$fuzzer.log"
done

#!/bin/bash -eu
# Builds every fuzz target with the fuzzing engine's compilers and flags
# ($CC, $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE) into $OUT, each with its
# seed corpus ($OUT/NAME_seed_corpus.zip), options and dictionary, and the
# firmware image HwmProvider.efi with its link map beside the differential
# fuzzer, which finds it there. $SRC holds
# the checkout (and nlohmann JSON when the build image supplies it), $WORK the
# build folders. fuzz/engine-check.sh runs this outside a container.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${WORK:-$(mktemp -d)}
jobs=$(nproc)

prefix_path=()
if [ -d "$SRC/json" ]; then
  cmake -S "$SRC/json" -B "$work/json" -DJSON_BuildTests=OFF -DJSON_Install=ON >/dev/null
  cmake --install "$work/json" --prefix "$work/prefix" >/dev/null
  prefix_path=(-DCMAKE_PREFIX_PATH="$work/prefix")
fi

# With libFuzzer's coverage the board model and the trace formatter stay
# uninstrumented, as in the fuzz preset.
ignorelist=""
case "$CXXFLAGS" in
  *fuzzer-no-link*) ignorelist="-fsanitize-coverage-ignorelist=$source_dir/fuzz/uninstrumented.txt" ;;
esac

# No build type: the engine's flags alone decide optimisation, and assertions stay on.
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$CXXFLAGS $ignorelist" \
  -DHWM_FUZZ=ON -DHWM_FUZZ_INSTRUMENT=OFF -DHWM_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" \
  "${prefix_path[@]}" >/dev/null
fuzzers=(platform_fuzzer scenario_fuzzer)
# The differential fuzzer where the build has the emulated engine (Unicorn's
# header installed) and the IA32 toolchain builds its firmware image: the
# firmware build of this checkout, made with the engine's flags cleared.
targets=$(cmake --build "$work/build" --target help)
if [[ "$targets" == *differential_fuzzer* ]]; then
  if env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
      cmake -S "$source_dir" -B "$work/firmware" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/Toolchain-IA32-PE.cmake" -DHWM_FIRMWARE=ON \
      -DCMAKE_BUILD_TYPE=MinSizeRel >"$work/firmware.log" 2>&1 &&
    env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
      cmake --build "$work/firmware" -j "$jobs" --target HwmProvider >>"$work/firmware.log" 2>&1; then
    fuzzers+=(differential_fuzzer)
    cp "$work/firmware/HwmProvider.efi" "$work/firmware/HwmProvider.map" "$OUT/"
  else
    echo "build.sh: the firmware image did not build (the IA32 toolchain: clang, lld-link," \
      "llvm-objdump, llvm-undname); differential_fuzzer is left out:" >&2
    tail -5 "$work/firmware.log" >&2
  fi
fi
cmake --build "$work/build" -j "$jobs" --target "${fuzzers[@]}" >/dev/null

# seed_corpus NAME FILE...: the files, without their folders, as NAME's seed corpus.
seed_corpus() {
  local name=$1
  shift
  rm -f "$OUT/${name}_seed_corpus.zip"
  zip -q -j "$OUT/${name}_seed_corpus.zip" "$@"
}

for fuzzer in "${fuzzers[@]}"; do
  cp "$work/build/bin/$fuzzer" "$OUT/"
done
seed_corpus platform_fuzzer "$source_dir"/fuzz/corpus/platform/*
if [ -x "$OUT/differential_fuzzer" ]; then
  # The emulated engine's Unicorn, which the fuzzer loads from beside itself.
  cp "$work/build/bin/hwmsim-unicorn.so" "$OUT/"
  seed_corpus differential_fuzzer "$source_dir"/fuzz/corpus/platform/*
  # As in fuzz/run.sh: no heap scan after each input, leaks looked for at exit.
  printf '[libfuzzer]\ndetect_leaks = 0\n' >"$OUT/differential_fuzzer.options"
fi
seed_corpus scenario_fuzzer "$source_dir"/fuzz/corpus/scenario/* "$source_dir"/tests/scenarios/*.json
cp "$source_dir/fuzz/scenario.dict" "$OUT/scenario_fuzzer.dict"
printf '[libfuzzer]\ndict = scenario_fuzzer.dict\n' >"$OUT/scenario_fuzzer.options"

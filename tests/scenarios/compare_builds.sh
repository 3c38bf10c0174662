#!/bin/sh
# Runs the whole scenario corpus, the sensors listing (text and JSON, with
# its trace) and `read 15` on the slow boards (tests/image) on the built-in
# provider of two hwmsim builds and, given the firmware image, on the native
# engine (the 32-bit build) and the emulated engine (the 64-bit build) as
# well; fails on any difference in output, messages or exit status.
# Usage: compare_builds.sh BUILD_A BUILD_B [IMAGE]
#   BUILD_A, BUILD_B: build folders or hwmsim binaries, the 64-bit build first
#   when IMAGE (HwmProvider.efi, its map beside it) is given
set -u
binary() {
  if [ -d "$1" ]; then echo "$1/bin/hwmsim"; else echo "$1"; fi
}
a=$(binary "$1")
b=$(binary "$2")
image=${3:-}
folder=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
count=0
# compare NAME ARGS...: the command ARGS run every way, each way's output,
# messages and exit status compared with the first way's.
compare() {
  name=$1
  shift
  count=$((count + 1))
  "$a" "$@" >"$work/a.out" 2>"$work/a.err"
  echo $? >"$work/a.status"
  "$b" "$@" >"$work/b.out" 2>"$work/b.err"
  echo $? >"$work/b.status"
  ways="b"
  if [ -n "$image" ]; then
    "$b" --engine native --image "$image" "$@" >"$work/native.out" 2>"$work/native.err"
    echo $? >"$work/native.status"
    "$a" --engine emulated --image "$image" "$@" >"$work/emulated.out" 2>"$work/emulated.err"
    echo $? >"$work/emulated.status"
    ways="b native emulated"
  fi
  for way in $ways; do
    for part in status out err; do
      if ! cmp -s "$work/a.$part" "$work/$way.$part"; then
        echo "DIFFERENT $name: $way ($part)"
        diff "$work/a.$part" "$work/$way.$part" | head -20
        failed=1
      fi
    done
  done
}

for scenario in "$folder"/*.json; do
  compare "$(basename "$scenario" .json)" run "$scenario"
done
compare "sensors --trace" sensors --trace
compare "sensors --trace --json" sensors --trace --json
for board in "$folder"/../image/slow-board*.json; do
  compare "read 15 on $(basename "$board" .json)" read --board "$board" 15
done
if [ -n "$image" ]; then
  echo "$count commands compared: built-in provider ($a, $b), native engine, emulated engine"
else
  echo "$count commands compared: $a and $b"
fi
exit $failed

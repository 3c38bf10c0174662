#!/bin/sh
# Runs the whole scenario corpus on two hwmsim builds and fails on any
# difference in output or exit status.
# Usage: compare_builds.sh BUILD_A BUILD_B   (build folders or hwmsim binaries)
set -u
binary() {
  if [ -d "$1" ]; then echo "$1/bin/hwmsim"; else echo "$1"; fi
}
a=$(binary "$1")
b=$(binary "$2")
folder=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
count=0
for scenario in "$folder"/*.json; do
  name=$(basename "$scenario" .json)
  count=$((count + 1))
  "$a" run "$scenario" >"$work/a.out" 2>"$work/a.err"
  status_a=$?
  "$b" run "$scenario" >"$work/b.out" 2>"$work/b.err"
  status_b=$?
  if [ "$status_a" -ne "$status_b" ] || ! cmp -s "$work/a.out" "$work/b.out" ||
     ! cmp -s "$work/a.err" "$work/b.err"; then
    echo "DIFFERENT $name: exit status $status_a and $status_b"
    diff "$work/a.out" "$work/b.out" | head -20
    diff "$work/a.err" "$work/b.err" | head -5
    failed=1
  fi
done
echo "$count scenarios compared: $a and $b"
exit $failed

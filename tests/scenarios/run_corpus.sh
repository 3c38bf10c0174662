#!/bin/sh
# Runs every scenario NAME.json of a folder through hwmsim and compares its
# output with NAME.expected.jsonl. Names listed in the folder's PENDING file
# are run and reported but do not fail the corpus.
# Usage: run_corpus.sh HWMSIM [FOLDER]
set -u
hwmsim=$1
folder=${2:-$(dirname "$0")}
pending_list="$folder/PENDING"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

is_pending() {
  [ -f "$pending_list" ] && grep -qx "$1" "$pending_list"
}

failed=0
count=0
for scenario in "$folder"/*.json; do
  name=$(basename "$scenario" .json)
  expected="$folder/$name.expected.jsonl"
  count=$((count + 1))
  if [ ! -f "$expected" ]; then
    echo "FAIL $name: no $name.expected.jsonl"
    failed=1
    continue
  fi
  "$hwmsim" run "$scenario" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -eq 0 ] && cmp -s "$work/out" "$expected"; then
    if is_pending "$name"; then
      echo "PASS $name (listed in PENDING: it can be switched on)"
    else
      echo "PASS $name"
    fi
  elif is_pending "$name"; then
    echo "PENDING $name"
  else
    echo "FAIL $name: exit status $status"
    cat "$work/err"
    diff "$expected" "$work/out" | head -20
    failed=1
  fi
done
echo "$count scenarios"
exit $failed

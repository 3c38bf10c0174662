#!/bin/sh
# Runs every scenario NAME.json of a folder (or those its scenarios.txt lists,
# one file name a line, # for comments) through hwmsim and compares its
# output with NAME.expected.jsonl. With --update it writes each scenario's
# output to NAME.expected.jsonl instead, and names the files that changed.
# A scenario whose run does not end with exit status 0 fails either way, and
# its golden file is left as it was.
# Usage: run_corpus.sh [--update] HWMSIM [FOLDER]
# Exit status: 0 when every scenario passed (or was written), 1 otherwise,
# 2 on bad usage.
set -u
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: run_corpus.sh [--update] HWMSIM [FOLDER]" >&2
  exit 2
fi
hwmsim=$1
folder=${2:-$(dirname "$0")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
count=0
changed=0
if [ -f "$folder/scenarios.txt" ]; then
  grep -v -e '^#' -e '^$' "$folder/scenarios.txt" | sed "s|^|$folder/|" >"$work/list"
else
  for scenario in "$folder"/*.json; do
    printf '%s\n' "$scenario"
  done >"$work/list"
fi
while IFS= read -r scenario; do
  name=$(basename "$scenario" .json)
  expected="$folder/$name.expected.jsonl"
  count=$((count + 1))
  "$hwmsim" run "$scenario" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"
    cat "$work/err"
    failed=1
  elif [ -f "$expected" ] && cmp -s "$work/out" "$expected"; then
    echo "PASS $name"
  elif [ "$update" -eq 1 ]; then
    cp "$work/out" "$expected"
    echo "UPDATED $name"
    changed=$((changed + 1))
  elif [ ! -f "$expected" ]; then
    echo "FAIL $name: no $name.expected.jsonl"
    failed=1
  else
    echo "FAIL $name: output differs"
    diff "$expected" "$work/out" | head -20
    failed=1
  fi
done <"$work/list"
if [ "$update" -eq 1 ]; then
  echo "$count scenarios, $changed golden files written"
else
  echo "$count scenarios"
fi
exit $failed

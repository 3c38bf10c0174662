#!/bin/sh
# Runs every scenario of the corpus through one hwmsim twice, on the built-in
# provider and on the firmware image, and fails on any difference in output,
# messages or exit status. Prints how long each way took.
# Usage: compare_corpus.sh HWMSIM IMAGE [FOLDER]
set -u
hwmsim=$1
image=$2
folder=${3:-$(dirname "$0")/../scenarios}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# run_all WAY [OPTIONS...]: every scenario, its output, messages and exit
# status kept under WAY.
run_all() {
  way=$1
  shift
  mkdir -p "$work/$way"
  for scenario in "$folder"/*.json; do
    name=$(basename "$scenario" .json)
    "$hwmsim" "$@" run "$scenario" >"$work/$way/$name.out" 2>"$work/$way/$name.err"
    echo $? >"$work/$way/$name.status"
  done
}

start=$(now)
run_all builtin
middle=$(now)
run_all image --image "$image"
end=$(now)

failed=0
count=0
for scenario in "$folder"/*.json; do
  name=$(basename "$scenario" .json)
  count=$((count + 1))
  for part in status out err; do
    if ! cmp -s "$work/builtin/$name.$part" "$work/image/$name.$part"; then
      echo "DIFFERENT $name ($part)"
      diff "$work/builtin/$name.$part" "$work/image/$name.$part" | head -20
      failed=1
    fi
  done
done
awk -v count="$count" -v start="$start" -v middle="$middle" -v end="$end" 'BEGIN {
  printf "%d scenarios: built-in provider %.2f s, firmware image %.2f s\n",
         count, middle - start, end - middle }'
exit $failed

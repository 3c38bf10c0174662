#!/bin/sh
# Checks that every tracked C and C++ file is formatted as the project's
# .clang-format asks, with clang-format 14. Lists the files that are not and
# exits with status 1; `clang-format-14 -i FILE` formats one.
# Usage: tools/check-format.sh
set -u
cd "$(dirname "$0")/.." || exit 2
formatter=clang-format-14
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter not found (tools/setup.sh installs it)" >&2
  exit 2
fi
unformatted=0
for file in $(git ls-files '*.c' '*.cpp' '*.h' '*.cpp.in'); do
  if ! "$formatter" --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    unformatted=1
  fi
done
exit $unformatted

#!/usr/bin/env bash
# The EDK II stage of the test command: sets up EDK II from Debian's source package
# (tools/edk2/prepare.sh), then builds the lines of docs/board-integration.md with EDK II's build,
# each form and each planted change of them, and compares the files with build/firmware's
# (tests/edk2/test_lines.py). Needs build/firmware.
# Exit status: 0 as expected, 1 a case failed or EDK II could not be set up, 2 a missing input.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ -f build/firmware/HwmProvider.ffs ] ||
  { echo "edk2: build/firmware/HwmProvider.ffs is missing (cmake --workflow --preset firmware)" >&2; exit 2; }
started=$(date +%s)
tree=$(tools/edk2/prepare.sh build | tail -n 1) || exit 1
work=build/edk2/lines
rm -rf "$work"
. tools/edk2/env.sh "$tree" "$work/conf"
status=0
python3 tests/edk2/test_lines.py --firmware build/firmware --work "$work" \
  --jobs "${HWM_EDK2_JOBS:-$(nproc)}" || status=$?
echo "edk2: $(($(date +%s) - started)) s, $(du -sk build/edk2 | cut -f1) KiB in build/edk2"
exit $status

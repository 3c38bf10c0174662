#!/usr/bin/env bash
# The QEMU stage of the test command: every scenario listed in tools/qemu/scenarios/scenarios.txt
# on both OVMF forms, at most nproc boots at once, each compared with hwmsim and its golden file;
# then open-bus and windows with the TE form of the firmware file.
# Needs build/host and build/firmware; fails when QEMU or OVMF is missing.
# Exit status: 0 every run equal, 1 otherwise, 2 QEMU or OVMF missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in qemu-system-i386 qemu-system-x86_64; do
  command -v "$tool" >/dev/null || { echo "qemu: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done
for image in /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_CODE_4M.fd; do
  [ -f "$image" ] || { echo "qemu: $image is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

folder=tools/qemu/scenarios
started=$(date +%s)
status=0
grep -v -e '^#' -e '^$' "$folder/scenarios.txt" | while IFS= read -r scenario; do
  for ovmf in ia32 x64; do
    printf '%s\0%s\0' "$scenario" "$ovmf"
  done
done | xargs -0 -n 2 -P "$(nproc)" sh -c \
  'exec python3 tools/qemu/run.py "$1/$2" --ovmf "$3" --expect "$1/${2%.json}.expected.jsonl"' \
  run "$folder" || status=1
# The TE form of the firmware file on two of them, in a work folder of its own.
echo "qemu: the TE form, HwmProvider-te.ffs"
for scenario in open-bus.json windows.json; do
  for ovmf in ia32 x64; do
    printf '%s\0%s\0' "$scenario" "$ovmf"
  done
done | xargs -0 -n 2 -P "$(nproc)" sh -c \
  'exec python3 tools/qemu/run.py "$1/$2" --ovmf "$3" --provider build/firmware/HwmProvider-te.ffs --work build/qemu/te --expect "$1/${2%.json}.expected.jsonl"' \
  run "$folder" || status=1
# QEMU's traces (about 90 MB a boot) are deleted once reduced.
for left in build/qemu/*.qemu-trace build/qemu/te/*.qemu-trace; do
  [ -e "$left" ] && { echo "qemu: $left was left behind" >&2; status=1; }
done
echo "qemu: $(($(date +%s) - started)) s, $(du -sk build/qemu | cut -f1) KiB in build/qemu"
exit $status

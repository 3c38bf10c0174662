#!/usr/bin/env bash
# The QEMU stage of the test command: every scenario of tools/qemu/scenarios on both OVMF forms,
# in parallel, each compared with hwmsim. Needs build/host and build/firmware; fails when QEMU or
# OVMF is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in qemu-system-i386 qemu-system-x86_64; do
  command -v "$tool" >/dev/null || { echo "qemu: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done
for image in /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_CODE_4M.fd; do
  [ -f "$image" ] || { echo "qemu: $image is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

work=build/qemu
mkdir -p "$work"
pids=()
for scenario in tools/qemu/scenarios/*.json; do
  name=$(basename "$scenario" .json)
  for ovmf in ia32 x64; do
    python3 tools/qemu/run.py "$scenario" --ovmf "$ovmf" --work "$work" \
      --host "build/firmware/qemu/HwmTestHost-$name.ffs" --provider build/firmware/HwmProvider.ffs \
      --hwmsim build/host/bin/hwmsim &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status

#!/usr/bin/env bash
# The QEMU stage of the test command: every scenario listed in tools/qemu/scenarios/scenarios.txt
# on both of Debian's OVMF forms and on both OVMF forms built from Debian's EDK II source with the
# provider in their FDF (tools/qemu/ovmf.sh, built while Debian's images boot), at most nproc
# boots at once, each compared with hwmsim and its golden file; beside them a provider that is
# never dispatched, which must stop its boot with the runner's line within seconds, and the
# recording that the host build's qemu_runner replays, which must equal a recording made now; then
# open-bus and windows with the TE form of the firmware file on Debian's forms.
# Needs build/host and build/firmware; fails when QEMU or OVMF is missing or EDK II cannot be set
# up (tools/edk2/prepare.sh).
# Exit status: 0 every run as expected, 1 otherwise, 2 QEMU or OVMF missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in qemu-system-i386 qemu-system-x86_64; do
  command -v "$tool" >/dev/null || { echo "qemu: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done
for image in /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_CODE_4M.fd; do
  [ -f "$image" ] || { echo "qemu: $image is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

folder=tools/qemu/scenarios
work=build/qemu
mkdir -p "$work"
scratch=$(mktemp -d "$work/stage.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
started=$(date +%s)
status=0

# OVMF from source, one build per form at once; each prints its image folder last.
tree=$(tools/edk2/prepare.sh build | tail -n 1)
declare -A built
for form in ia32 ia32x64; do
  HWM_EDK2_TREE=$tree tools/qemu/ovmf.sh "$form" build >"$scratch/ovmf-$form.out" &
  built[$form]=$!
done

# The provider packed to wait for a PPI that nothing installs: never dispatched.
python3 tools/ffs/hwmffs.py pack --name 5d1e0c2b-7a49-4e3f-8b6d-0c9e8f7a6b5d \
  --depex-push 0b0a2f4e-3c58-4d86-9f1e-6a7b8c9d0e1f --ui HwmProvider \
  --pe32 build/firmware/HwmProvider.efi -o "$scratch/never-dispatched.ffs"
(
  set +e
  python3 tools/qemu/run.py "$folder/open-bus.json" --ovmf ia32 --label never-dispatched \
    --provider "$scratch/never-dispatched.ffs" --work "$scratch" 2>"$scratch/never-dispatched.err"
  code=$?
  if [ "$code" -ne 3 ] || ! grep -q "the provider did not announce itself within" "$scratch/never-dispatched.err"; then
    echo "qemu: a provider never dispatched gave exit status $code:" >&2
    cat "$scratch/never-dispatched.err" >&2
    exit 1
  fi
  echo "never-dispatched (ia32): stopped with exit status 3 as expected"
) &
never_dispatched=$!
(
  mkdir "$scratch/recording"
  python3 tools/qemu/record.py --output "$scratch/recording" >/dev/null
  for file in tests/qemu/recorded-ia32.*.gz; do
    cmp -s "$file" "$scratch/recording/$(basename "$file")" ||
      { echo "qemu: $file is stale (cmake --build build/host --target update_golden)" >&2; exit 1; }
  done
  echo "recording: tests/qemu/recorded-ia32.*.gz equal a recording made now"
) &
recording=$!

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

# The built forms boot on the machine of Debian's form they match; the image carries the provider.
for form in ia32 ia32x64; do
  wait "${built[$form]}" || { echo "qemu: the OVMF $form build failed" >&2; exit 1; }
done
grep -v -e '^#' -e '^$' "$folder/scenarios.txt" | while IFS= read -r scenario; do
  for pair in ia32:ia32 ia32x64:x64; do
    image=$(tail -n 1 "$scratch/ovmf-${pair%%:*}.out")
    printf '%s\0%s\0%s\0%s\0' "$scenario" "${pair#*:}" "$image" "${pair%%:*}-built"
  done
done | xargs -0 -n 4 -P "$(nproc)" sh -c \
  'exec python3 tools/qemu/run.py "$1/$2" --ovmf "$3" --code "$4/OVMF_CODE.fd" --vars "$4/OVMF_VARS.fd" --carries-provider --label "$5" --expect "$1/${2%.json}.expected.jsonl"' \
  run "$folder" || status=1
wait "$never_dispatched" || status=1
wait "$recording" || status=1
# QEMU's traces (about 90 MB a boot) are deleted once reduced.
for left in "$work"/*.qemu-trace "$work"/te/*.qemu-trace; do
  [ -e "$left" ] && { echo "qemu: $left was left behind" >&2; status=1; }
done
echo "qemu: $(($(date +%s) - started)) s, $(du -sk "$work" | cut -f1) KiB in $work"
exit $status

#!/usr/bin/env bash
# Builds OVMF from Debian's EDK II source package with the provider added as an integrator adds it:
# the INF under the DSC's [Components.IA32], the INF line in the FDF's PEI volume and the rule,
# each taken from docs/board-integration.md itself. Prints, on its last line, the folder holding
# OVMF_CODE.fd and OVMF_VARS.fd.
#
# Usage: tools/qemu/ovmf.sh [--key] FORM BUILD_DIR   (--key prints the image's cache key only)
#   FORM ia32      OvmfPkgIa32.dsc (IA32 PEI and DXE), with SMM as Debian's ovmf-ia32: boots on
#                  run.py's ia32 machine (q35, SMM, secure flash)
#   FORM ia32x64   OvmfPkgIa32X64.dsc (IA32 PEI, X64 DXE), without SMM as Debian's ovmf: boots
#                  on run.py's x64 machine (pc)
# BUILD_DIR holds EDK II (tools/edk2/prepare.sh), the workspace BUILD_DIR/ovmf/work-FORM (kept,
# so that a change of the module or the lines rebuilds only what depends on them) and the built
# images in BUILD_DIR/ovmf/FORM-KEY, KEY a digest of what the image is built from: the EDK II
# source version, the form and its flags, the INF and the binaries it lists, the lines and this
# script.
# An image of the same key is reused; images of other keys are deleted. Two builds in folders of
# different path length differ in a few modules, so the key holds inputs, not the image's bytes.
#
# Environment: HWM_FIRMWARE_BUILD (default build/firmware), HWM_OVMF_JOBS (default nproc),
# HWM_EDK2_TREE (a tree prepare.sh made, instead of running it: for builds run side by side).
# Exit status: 0 built or reused, 1 the build failed (its log is named), 2 bad usage or input.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

key_only=0
if [ "${1:-}" = --key ]; then
  key_only=1
  shift
fi
[ $# -eq 2 ] || { echo "usage: tools/qemu/ovmf.sh [--key] ia32|ia32x64 BUILD_DIR" >&2; exit 2; }
form=$1
build_dir=$(realpath -m "$2")
firmware=$(realpath -m "${HWM_FIRMWARE_BUILD:-build/firmware}")
jobs=${HWM_OVMF_JOBS:-$(nproc)}
case $form in
  ia32)
    dsc=OvmfPkg/OvmfPkgIa32.dsc arch=(-a IA32) output=OvmfIa32
    flags=(-DFD_SIZE_4MB -DSMM_REQUIRE=TRUE -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE) ;;
  ia32x64)
    dsc=OvmfPkg/OvmfPkgIa32X64.dsc arch=(-a IA32 -a X64) output=Ovmf3264
    flags=(-DFD_SIZE_4MB -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE) ;;
  *) echo "ovmf: FORM is ia32 or ia32x64, not $form" >&2; exit 2 ;;
esac
[ -f "$firmware/HwmProvider.inf" ] ||
  { echo "ovmf: $firmware/HwmProvider.inf is missing (build the firmware preset first)" >&2; exit 2; }
# The INF and the binaries it lists.
mapfile -t module < <(echo HwmProvider.inf
  sed -n 's/^[[:space:]]*[A-Z_0-9]*|\([^|]*\)|.*/\1/p' "$firmware/HwmProvider.inf" | tr -d '\r')
for file in "${module[@]}"; do
  [ -f "$firmware/$file" ] || { echo "ovmf: $firmware/$file is missing (build the firmware preset first)" >&2; exit 2; }
done

# The lines of docs/board-integration.md: the DSC's component and the FDF's INF line and rule.
lines=$(python3 "$root/tools/edk2/documented.py" "$root/docs/board-integration.md") ||
  { echo "ovmf: docs/board-integration.md holds no DSC component, FDF INF line and rule" >&2; exit 2; }
component=$(sed -n 1p <<<"$lines")
inf_line=$(sed -n 2p <<<"$lines")
rule=$(sed -n '3,$p' <<<"$lines")
package=$(dirname "$(awk '{print $NF}' <<<"$inf_line")")

tree=${HWM_EDK2_TREE:-$(tools/edk2/prepare.sh "$build_dir" | tail -n 1)}
[ -f "$tree/.hwm-ready" ] || { echo "ovmf: $tree is no EDK II tree made by tools/edk2/prepare.sh" >&2; exit 2; }
version=$(cat "$tree/.hwm-ready")
key=$( {
  printf '%s\n' "$version" "$form" "${flags[@]}" "$lines"
  for file in "${module[@]}"; do sha256sum <"$firmware/$file"; done
  sha256sum <"$0"
} | sha256sum | cut -c1-16)
if ((key_only)); then
  echo "$key"
  exit 0
fi
images=$build_dir/ovmf
done_dir=$images/$form-$key
if [ -f "$done_dir/OVMF_CODE.fd" ] && [ -f "$done_dir/OVMF_VARS.fd" ]; then
  echo "$done_dir"
  exit 0
fi

# The workspace: OvmfPkg copied from the tree (the DSC and FDF fresh each time, CRLF as they
# are), the module in its package folder.
work=$images/work-$form
mkdir -p "$work/$package"
rm -rf "$work/OvmfPkg"
cp -a "$tree/OvmfPkg" "$work/OvmfPkg"
for file in "${module[@]}"; do cp "$firmware/$file" "$work/$package/$file"; done
python3 - "$work/$dsc" "${dsc%.dsc}.fdf" "$work" "$component" "$inf_line" "$rule" <<'EOF'
import sys
dsc, fdf_name, work, component, inf_line, rule = sys.argv[1:]
fdf = f"{work}/{fdf_name}"
with open(dsc, "rb") as stream:
    text = stream.read().decode()
text = text.rstrip("\r\n") + f"\r\n\r\n[Components.IA32]\r\n  {component}\r\n"
with open(dsc, "wb") as stream:
    stream.write(text.encode())
with open(fdf, "rb") as stream:
    lines = stream.read().decode().split("\r\n")
start = lines.index("[FV.PEIFV]")
end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("["))
last = max(i for i in range(start, end) if lines[i].strip().startswith("INF "))
lines.insert(last + 1, f"{inf_line}")
text = "\r\n".join(lines).rstrip("\r\n") + "\r\n\r\n" + "\r\n".join(rule.splitlines()) + "\r\n"
with open(fdf, "wb") as stream:
    stream.write(text.encode())
EOF

log=$images/build-$form.log
started=$(date +%s)
if ! (
  set +u
  . tools/edk2/env.sh "$tree" "$work" >/dev/null
  cd "$work"
  build -p "$dsc" "${arch[@]}" -t GCC5 -b RELEASE -n "$jobs" "${flags[@]}"
) >"$log" 2>&1; then
  echo "ovmf: the $form build failed (see $log): $(grep -m 1 -E 'error|Error' "$log" | cut -c1-200)" >&2
  exit 1
fi
fv=$work/Build/$output/RELEASE_GCC5/FV
partial=$images/.partial-$form-$key
rm -rf "$partial" && mkdir -p "$partial"
cp "$fv/OVMF_CODE.fd" "$fv/OVMF_VARS.fd" "$partial/"
cmp -s "$fv/OVMF_CODE.fd" "$partial/OVMF_CODE.fd" && cmp -s "$fv/OVMF_VARS.fd" "$partial/OVMF_VARS.fd" ||
  { echo "ovmf: the images copied from $fv read back differently" >&2; exit 1; }
sync -f "$partial/OVMF_CODE.fd"
for old in "$images/$form"-*; do [ -e "$old" ] && rm -rf "$old"; done
mv "$partial" "$done_dir"
echo "ovmf: $form built in $(($(date +%s) - started)) s, $(du -sm "$work" | cut -f1) MB in its workspace" >&2
echo "$done_dir"

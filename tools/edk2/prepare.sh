#!/usr/bin/env bash
# Sets up EDK II from Debian's edk2 source package in BUILD_DIR/edk2 and prints, on its last line,
# the path of the ready tree (the folder holding edksetup.sh).
#
# The source package is fetched with apt through a private configuration: a source list of its
# own (deb-src entries for the machine's Debian archive) and its own state, cache and list folders
# under BUILD_DIR/edk2/apt. The machine's apt configuration and package state are not touched.
# The whole tree is unpacked with dpkg-source (Debian's patches applied) into a folder named after
# the source version, and BaseTools' C tools are built there by name. A tree of the same version
# that is already unpacked and built is reused; if the archive cannot be reached, a ready tree
# is reused as well.
#
# Usage: tools/edk2/prepare.sh BUILD_DIR
# Environment: HWM_EDK2_JOBS (make's jobs, default nproc), HWM_DEBIAN_ARCHIVE (archive URL,
# default the first Debian archive of /etc/apt/sources.list*), HWM_DEBIAN_SUITE (default bookworm).
# Exit status: 0 ready, 1 the source package could not be fetched, unpacked or built, 2 bad usage
# or a missing tool.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: tools/edk2/prepare.sh BUILD_DIR" >&2; exit 2; }
for tool in apt-get dpkg-source flock make gcc python3; do
  command -v "$tool" >/dev/null ||
    { echo "edk2: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done
[ -f /usr/include/uuid/uuid.h ] ||
  { echo "edk2: uuid/uuid.h is missing: install uuid-dev (tools/setup.sh does)" >&2; exit 2; }

root=$(realpath -m "$1")/edk2
jobs=${HWM_EDK2_JOBS:-$(nproc)}
suite=${HWM_DEBIAN_SUITE:-bookworm}
# BaseTools' C tools the binary module's build needs, then those an OVMF build needs besides.
tools=(GenFfs GenSec GenFv GenFw LzmaCompress GenCrc32 TianoCompress VolInfo VfrCompile EfiRom
  DevicePath)

# The first Debian archive named by the machine's sources (one-line or deb822 form), not its
# security archive.
archive() {
  if [ -n "${HWM_DEBIAN_ARCHIVE:-}" ]; then
    echo "$HWM_DEBIAN_ARCHIVE"
    return
  fi
  local url
  url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
    2>/dev/null | grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | head -n 1 | tr -d ' ' || true)
  echo "${url:-http://deb.debian.org/debian}"
}

ready_tree() {
  # The newest tree built completely by an earlier run, if any.
  local marker
  marker=$(ls -1d "$root"/tree-*/.hwm-ready 2>/dev/null | sort -V | tail -n 1)
  [ -n "$marker" ] && dirname "$marker"
}

apt_dir=$root/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,parts,preferences.d,download}
# One run at a time sets up a build folder: another waits for it and then reuses its tree.
exec 9>"$root/.lock"
flock 9
: >"$apt_dir/status"
url=$(archive)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[ -f "$keyring" ] && signed="[signed-by=$keyring] "
cat >"$apt_dir/sources.list" <<EOF
deb-src ${signed}${url%/} $suite main
deb-src ${signed}${url%/} $suite-updates main
deb-src ${signed}${url%/}-security $suite-security main
EOF
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::Preferences=$apt_dir/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)" -o "Acquire::Retries=2"
)

if ! apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 ||
  grep -qE '^(E:|W: Failed)' "$apt_dir/update.log"; then
  if tree=$(ready_tree); then
    echo "edk2: $url cannot be reached; reusing $tree" >&2
    echo "$tree"
    exit 0
  fi
  echo "edk2: cannot fetch the edk2 source package list from $url ($(grep -m 1 -E '^(E|W):' "$apt_dir/update.log" | cut -c1-160))" >&2
  exit 1
fi

version=$(apt-cache "${apt_options[@]}" showsrc --only-source edk2 2>/dev/null |
  sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$version" ] || { echo "edk2: no edk2 source package in $url $suite" >&2; exit 1; }
tree=$root/tree-$version
if [ -f "$tree/.hwm-ready" ]; then
  echo "$tree"
  exit 0
fi

download=$apt_dir/download
dsc=$download/edk2_${version#*:}.dsc
if [ ! -f "$dsc" ]; then
  rm -rf "$download" && mkdir -p "$download"
  (cd "$download" && apt-get "${apt_options[@]}" -qq source --download-only "edk2=$version") \
    >"$apt_dir/source.log" 2>&1 ||
    { echo "edk2: cannot download source package edk2 $version ($(grep -m 1 -E '^(E|W):' "$apt_dir/source.log" | cut -c1-160))" >&2; exit 1; }
fi

# Unpacked beside its final place and renamed there only once its tools are built, so that a
# tree with the version's name is always complete.
partial=$root/.partial-$version
rm -rf "$partial" "$tree"
dpkg-source --no-check --no-copy -x "$dsc" "$partial" >"$apt_dir/unpack.log" 2>&1 ||
  { echo "edk2: dpkg-source cannot unpack $dsc (see $apt_dir/unpack.log)" >&2; exit 1; }
[ -f "$partial/edksetup.sh" ] || { echo "edk2: $dsc holds no edksetup.sh" >&2; exit 1; }

# BaseTools' brotli copy is not in Debian's orig tarball, so the tools are built by name rather
# than with BaseTools' top-level makefile.
make_log=$root/basetools-$version.log
if ! { make -C "$partial/BaseTools/Source/C" -j "$jobs" Common &&
  make -C "$partial/BaseTools/Source/C" -j "$jobs" "${tools[@]}"; } >"$make_log" 2>&1; then
  echo "edk2: BaseTools' C tools do not build (see $make_log)" >&2
  exit 1
fi
for tool in "${tools[@]}"; do
  [ -x "$partial/BaseTools/Source/C/bin/$tool" ] ||
    { echo "edk2: BaseTools built no $tool (see $make_log)" >&2; exit 1; }
done
printf '%s\n' "$version" >"$partial/.hwm-ready"
mv "$partial" "$tree"
# Trees of earlier source versions are not used again.
for old in "$root"/tree-*; do
  [ "$old" = "$tree" ] || rm -rf "$old"
done
echo "$tree"

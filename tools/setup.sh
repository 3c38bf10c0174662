#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake g++ g++-multilib clang clang-format-14 lld llvm libclang-rt-14-dev python3
  googletest libbenchmark-dev nlohmann-json3-dev libcli11-dev uefitool-cli valgrind
  qemu-system-x86 ovmf ovmf-ia32 zip libunicorn-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

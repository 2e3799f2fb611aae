#!/usr/bin/env bash
# Installs what building and testing the library needs, from Debian's packages, when missing,
# together with any packages named on the command line (PKG:ARCH enables the foreign
# architecture ARCH first). Safe to run again; does nothing when everything is there.
#
#   scripts/setup.sh [PKG ...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  android-liblog-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs exfatprogs exfat-fuse fuse3 libfuse3-dev bindfs util-linux mount rsync coreutils
  hyperfine jq gnuplot-nox  # bench/compare, and the test that runs it on tiny data
  zsh                       # the test of the tool's zsh completion (bash is always there)
  blueprint-tools           # bpfmt: the build-list check reads Android.bp's syntax with it
  python3                   # the build-list check (cmake/check_build_lists.py)
)
packages+=("$@")

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
for p in "${packages[@]}"; do
  case $p in
    *:*) arch=${p##*:} ;;
    *) continue ;;
  esac
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs what building and testing the library needs, from Debian's packages, when missing.
# Safe to run again; does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  android-liblog-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs exfatprogs exfat-fuse fuse3 libfuse3-dev bindfs util-linux mount rsync coreutils
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

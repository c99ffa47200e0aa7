#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, and does
# nothing when everything is already there. Runs apt-get as root (through
# sudo when not root).
set -euo pipefail

packages=(
  # building
  cmake g++ make binutils coreutils python3
  # host tests
  libgtest-dev libgmock-dev clang libclang-rt-14-dev
  # emulator tests
  qemu-system-x86 gdb
  # boot loaders and the second firmware (tests/loaders)
  syslinux syslinux-common isolinux mtools dosfstools grub-pc-bin grub-common xorriso
  bochs bochsbios vgabios bochs-sdl
  # the PE/COFF header: UEFI firmware, and an independent reader of the format
  ovmf python3-pefile
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

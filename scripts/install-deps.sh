#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, and does nothing when
# they are all there already. Runs apt-get as root (through sudo when not
# root).
#
# usage: scripts/install-deps.sh [--demo]
#   (no option)  everything: building, every test, and the clang build
#   --demo       only what scripts/demo.sh needs: building the setup image,
#                mkboot and the demo kernel, and QEMU to boot it
set -euo pipefail

# Building the setup image, mkboot and the demo (and the README's example).
demo_packages=(cmake make gcc g++ binutils coreutils python3 qemu-system-x86)
# The tests, on top of that.
test_packages=(
  # host tests, and the clang build of the host tools and the fuzz targets
  libgtest-dev libgmock-dev clang libclang-rt-14-dev
  # emulator tests (qemu-system-x86 also brings qemu-system-i386), and the
  # install test's outside project
  gdb pkgconf man-db  # man-db: man mkboot in the install test
  # boot loaders and the second firmware (tests/loaders)
  syslinux syslinux-common isolinux mtools dosfstools grub-pc-bin grub-common xorriso
  bochs bochsbios vgabios bochs-sdl
  # the PE/COFF header: UEFI firmware, and an independent reader of the format
  ovmf python3-pefile
  # UEFI boot loaders and Secure Boot signing (scripts/make-media.sh, and
  # tests/loaders); rEFInd is unpacked below, not installed
  systemd-boot-efi grub-efi-amd64-bin sbsigntool
  # the stick's partition table, and network boot's BIOS loader
  # (scripts/make-media.sh; QEMU's iPXE NIC ROMs come with qemu-system-x86)
  fdisk pxelinux
)
# rEFInd's package would install itself onto an EFI system partition: its
# files are unpacked here instead, where make-media.sh and the tests look.
refind_dir=/opt/rmsetup/refind
refind_efi=$refind_dir/usr/share/refind/refind/refind_x64.efi
# U-Boot's QEMU builds (tests/loaders/test_firmware.py): unpacked the same way.
uboot_dir=/opt/rmsetup/u-boot
uboot_rom=$uboot_dir/usr/lib/u-boot/qemu-x86_64/u-boot.rom

case ${1:-} in
  "") packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  -h|--help) sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "install-deps: unknown option $1 (see --help)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
want_refind=0
[ "${1:-}" = --demo ] || [ -f "$refind_efi" ] || want_refind=1
want_uboot=0
[ "${1:-}" = --demo ] || [ -f "$uboot_rom" ] || want_uboot=1

[ ${#missing[@]} -eq 0 ] && [ "$want_refind" = 0 ] && [ "$want_uboot" = 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "$want_refind" = 1 ]; then
  echo "install-deps: unpacking rEFInd into $refind_dir" >&2
  deb_dir=$(mktemp -d)
  trap 'rm -rf "$deb_dir"' EXIT
  # apt's download user must be able to write there.
  chmod 777 "$deb_dir"
  (cd "$deb_dir" && apt-get download -qq refind)
  "${sudo[@]}" rm -rf "$refind_dir.new"
  "${sudo[@]}" mkdir -p "$refind_dir.new"
  "${sudo[@]}" dpkg-deb -x "$deb_dir"/refind_*.deb "$refind_dir.new"
  "${sudo[@]}" rm -rf "$refind_dir"
  "${sudo[@]}" mv "$refind_dir.new" "$refind_dir"
fi
if [ "$want_uboot" = 1 ]; then
  echo "install-deps: unpacking U-Boot into $uboot_dir" >&2
  uboot_deb=$(mktemp -d)
  chmod 777 "$uboot_deb"
  (cd "$uboot_deb" && apt-get download -qq u-boot-qemu)
  "${sudo[@]}" rm -rf "$uboot_dir.new"
  "${sudo[@]}" mkdir -p "$uboot_dir.new"
  "${sudo[@]}" dpkg-deb -x "$uboot_deb"/u-boot-qemu_*.deb "$uboot_dir.new"
  rm -rf "$uboot_deb"
  "${sudo[@]}" rm -rf "$uboot_dir"
  "${sudo[@]}" mv "$uboot_dir.new" "$uboot_dir"
fi
echo "install-deps: done" >&2

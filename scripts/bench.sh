#!/usr/bin/env bash
# The boot-cost benchmark: builds the setup image, the test payload's boot
# image, the QEMU plugin and the peer kernel, then boots every configuration
# twice under QEMU and prints the instruction counts from the stage's entry
# to the kernel's, the cost per memory-map entry, per character and per VBE
# mode, the end-to-end count from the reset vector against the peer's (a
# kernel QEMU's multiboot loader starts; under SeaBIOS and under qboot),
# the differences from bench/baseline.txt, and the time the long-mode
# entry takes to start and park seven more processors (the 64-bit demo's
# demo64-smp.img under -smp 8). Installs what is missing first.
# With --uefi: the UEFI benchmark instead (bench/uefibench.py): the start
# program's entry to the kernel's under OVMF, through OVMF's own -kernel
# with -initrd (the reference, which must repeat exactly), the boot manager
# and GRUB for EFI's linuxefi (disk paths, measured with a range), by
# firmware service and memory-map reads, against bench/baseline-uefi.txt
# (about six minutes: the boots run under -icount).
# Usage: scripts/bench.sh [--build DIR] [--update-baseline] [--functions]
#                         [--only CONFIG...] [--diff A B] [other bootcost.py options]
#        scripts/bench.sh [--build DIR] --uefi [--update-baseline] [--calls] [--functions]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" >/dev/null
if [ "${1:-}" = "--uefi" ]; then
  shift
  cmake --build "$build" -j "$(nproc)" --target emu_payload_image uefi_start ueficount
  exec python3 "$top/bench/uefibench.py" \
    --image "$build/tests/emu/payload.img" --program "$build/uefi/start/ustart.bin" \
    --elf "$build/uefi/start/ustart.elf" --plugin "$build/bench/libueficount.so" \
    --baseline "$top/bench/baseline-uefi.txt" "$@"
fi
cmake --build "$build" -j "$(nproc)" --target setup_bin emu_payload_image bootcount bench_peer demo64_smp_image
exec python3 "$top/bench/bootcost.py" \
  --image "$build/tests/emu/payload.img" --setup-elf "$build/setup.elf" \
  --plugin "$build/bench/libbootcount.so" --peer "$build/bench/peer.elf" \
  --smp "$build/demo64/demo64-smp.img" \
  --baseline "$top/bench/baseline.txt" "$@"

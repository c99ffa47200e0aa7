#!/usr/bin/env bash
# Boots the demo image (build/demo.img) in QEMU, headless, with the demo
# kernel's report on this terminal (COM1 on standard output), and exits 0
# when the demo kernel reached its end. Builds nothing: build first with
#   cmake -S . -B build && cmake --build build
#
# usage: scripts/run-demo.sh [-B BUILD_DIR] [WORD...] [-- QEMU_OPTION...]
#   -B BUILD_DIR   the build tree holding demo.img (default: build beside
#                  this script's directory; a first argument that is a
#                  directory is taken as the build tree too)
#   WORD...        extra words for the kernel command line, after demo.exit
#                  (demo.exit=N sets the value the demo kernel exits with)
#   -- OPTION...   extra options for QEMU, e.g. -- -m 32 -cpu 486 -vga cirrus
# Environment: QEMU (default qemu-system-x86_64), DEMO_TIMEOUT (seconds, 60).
#
# Exit status: 0 when the demo kernel ended the run with its default value
# (QEMU status 33); the value N when it ended with demo.exit=N (N != 16);
# 124 on a time-out (the kernel halted or hung); 125 when QEMU itself failed
# or the image is missing.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
words=()
qemu_extra=()

if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$1
  shift
fi
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=${2:?"-B needs a build directory"}; shift 2 ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; qemu_extra=("$@"); break ;;
    *) words+=("$1"); shift ;;
  esac
done

image="$build/demo.img"
if [ ! -f "$image" ]; then
  echo "run-demo: $image not found; build it first (cmake --build $build)" >&2
  exit 125
fi

readonly DEMO_EXIT_VALUE=16   # the demo kernel's value for a bare demo.exit
qemu=${QEMU:-qemu-system-x86_64}
timeout "${DEMO_TIMEOUT:-60}" "$qemu" -accel tcg -m 256 -nic none -display none -no-reboot \
  -kernel "$image" -append "demo.exit ${words[*]}" \
  -serial stdio -monitor none \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  "${qemu_extra[@]}" </dev/null
status=$?

# isa-debug-exit ends QEMU with status (value << 1) | 1.
if [ $status -eq 124 ]; then
  echo "run-demo: no exit after ${DEMO_TIMEOUT:-60} s (the demo kernel halted or hung)" >&2
  exit 124
fi
if [ $status -ge 3 ] && [ $((status % 2)) -eq 1 ] && [ $status -le 511 ]; then
  value=$(((status - 1) / 2))
  if [ $value -eq $DEMO_EXIT_VALUE ]; then
    exit 0
  fi
  echo "run-demo: the demo kernel exited with value $value" >&2
  exit $value
fi
echo "run-demo: QEMU ended with status $status before the demo kernel's exit" >&2
exit 125

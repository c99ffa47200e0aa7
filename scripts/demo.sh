#!/usr/bin/env bash
# Builds the setup image, mkboot and the demo kernel (nothing else), then
# boots the demo image under QEMU, headless, with the demo kernel's report
# on this terminal. Installs what is missing first (Debian packages).
#
# usage: scripts/demo.sh [-B BUILD_DIR] [WORD...] [-- QEMU_OPTION...]
#   -B BUILD_DIR   the build tree (default: build/ at the top of the tree);
#                  a new one is configured without the tests
#   WORD...        extra words for the kernel command line
#   -- OPTION...   extra options for QEMU, e.g. -- -m 32 -cpu Conroe
#   -h, --help     this text; installs and builds nothing
# Examples:
#   scripts/demo.sh vga=0x0318           the demo in a VESA graphics mode
#   scripts/demo.sh -- -m 32             on a machine with 32 MiB of memory
# The boot is scripts/run-demo.sh's: its exit status is 0 when the demo
# kernel ran to its end (see scripts/run-demo.sh --help).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build

args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -B) build=${2:?"-B needs a build directory"}; shift 2 ;;
    --) args+=("$@"); break ;;
    *) args+=("$1"); shift ;;
  esac
done

step() {
  echo "demo: $*" >&2
}

step "checking the Debian packages (scripts/install-deps.sh --demo)"
"$top/scripts/install-deps.sh" --demo

# A tree that exists keeps its settings (scripts/test.sh's has the tests on);
# a new one leaves the tests out, so that nothing of them is needed or built.
if [ -f "$build/CMakeCache.txt" ]; then
  step "configuring $build"
  configure=(cmake -S "$top" -B "$build")
else
  step "configuring $build (new, without the tests)"
  configure=(cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF)
fi
if ! log=$("${configure[@]}" 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi

step "building the setup image, mkboot, the demo kernel and demo.img"
cmake --build "$build" --target demo_image -j "$(nproc)"

step "booting $build/demo.img under QEMU (headless; the report is on COM1)"
exec "$top/scripts/run-demo.sh" -B "$build" "${args[@]}"

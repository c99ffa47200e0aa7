#!/usr/bin/env bash
# Builds everything with compiler warnings as errors and runs every test
# (host tests, fuzz targets, image checks, emulator boots, the install
# test) under CTest. Installs what is missing first (Debian packages).
#
# usage: scripts/test.sh [BUILD_DIR] [CTEST_ARGUMENT...]
#   BUILD_DIR      the build tree (default: build/ at the top of the tree)
#   CTEST_ARGUMENT passed to ctest, e.g. -L host, -R emu.qemu, -j 4
#   -h, --help     this text; installs and builds nothing
# Environment: CMAKE_ARGS, extra words for the configuration, e.g.
#   CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug" scripts/test.sh build-debug -L host
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
build=${1:-$top/build}
shift || true

"$top/scripts/install-deps.sh"
# shellcheck disable=SC2086 # CMAKE_ARGS is a list of words
cmake -S "$top" -B "$build" -DBUILD_TESTING=ON -DRMSETUP_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"

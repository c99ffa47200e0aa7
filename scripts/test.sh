#!/usr/bin/env bash
# Builds everything and runs every test (host tests, image checks and the
# emulator boots) under CTest. Installs what is missing first.
# Usage: scripts/test.sh [BUILD_DIR] [extra ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"

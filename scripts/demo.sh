#!/usr/bin/env bash
# Builds the setup image, mkboot and the demo kernel, then boots the demo
# image under QEMU (headless) and shows the demo kernel's report on this
# terminal. Installs what is missing first.
# Usage: scripts/demo.sh [extra kernel command-line words...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
exec "$top/scripts/run-demo.sh" "$build" "$@"

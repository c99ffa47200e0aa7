#!/usr/bin/env bash
# The fault campaign: runs the setup stage's C++ against the fault-injecting
# simulated PC (hostile firmware answers, devices, loaders and command
# lines, all drawn from one seed per run), checks the invariants after every
# run under the address and undefined-behaviour sanitizers, and prints the
# figures: runs, endings, distinct paths, the answer classes each area met,
# and each broken invariant with the seeds that reproduce it. Installs what
# is missing first (Debian packages) and builds the campaign.
#
# usage: scripts/faults.sh [-B BUILD_DIR] [--seeds N] [--first S] [--jobs J]
#        scripts/faults.sh [-B BUILD_DIR] --seconds T [--first S] [--jobs J]
#        scripts/faults.sh [-B BUILD_DIR] --seed S [--seed S ...]
#   --seeds N     run seeds S to S + N - 1 (default 100000; from --first, 0)
#   --seconds T   run for T seconds instead, from S on
#   --jobs J      worker processes (default: the processors, nproc)
#   --seed S      replay one seed: its scenario, the invariants it broke,
#                 the simulated PC's last records and the screen
#   --hang T      a run with no end after T seconds counts as a failure (120)
#   -B BUILD_DIR  the build tree (default: build/ at the top of the tree)
#   -h, --help    this text; installs and builds nothing
# Exit status 0 when every run kept every invariant. One million seeds:
#   scripts/faults.sh --seeds 1000000
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
args=()
jobs=
seeds_given=
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -B) build=${2:?faults.sh: -B needs a directory}; shift 2 ;;
    --jobs) jobs=${2:?faults.sh: --jobs needs a number}; shift 2 ;;
    --seeds|--seconds|--seed) seeds_given=1; args+=("$1" "${2:?faults.sh: $1 needs a value}"); shift 2 ;;
    --first|--hang) args+=("$1" "${2:?faults.sh: $1 needs a value}"); shift 2 ;;
    *) echo "faults.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$seeds_given" ] || args+=(--seeds 100000)

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" --target fault_campaign -j "$(nproc)"
exec "$build/fault_campaign" --jobs "${jobs:-$(nproc)}" "${args[@]}"

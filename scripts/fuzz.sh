#!/usr/bin/env bash
# Runs one fuzz target of the text library for longer than the test suite
# does, keeping what it learns in a corpus that the next run starts from.
# Usage: scripts/fuzz.sh TARGET SECONDS [BUILD_DIR]
#   TARGET: cmdline (the command-line scanners), numbers (the number
#   parsers) or format (the formatter). BUILD_DIR defaults to build/.
# A crash leaves its input in BUILD_DIR/fuzz/crash-TARGET-*; run the
# target with that file as its only argument to replay it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh cmdline|numbers|format SECONDS [BUILD_DIR]}
seconds=${2:?usage: scripts/fuzz.sh cmdline|numbers|format SECONDS [BUILD_DIR]}
build=${3:-$top/build}

case $target in
cmdline) max_len=4096 ;;
numbers) max_len=128 ;;
format) max_len=600 ;;
*) echo "fuzz.sh: unknown target $target (cmdline, numbers or format)" >&2; exit 2 ;;
esac

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" --target "fuzz_$target"

corpus=$build/fuzz/corpus/$target
mkdir -p "$corpus"
exec "$build/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len="$max_len" \
	-timeout=10 -dict="$top/tests/fuzz/$target.dict" \
	-artifact_prefix="$build/fuzz/crash-$target-" -print_final_stats=1

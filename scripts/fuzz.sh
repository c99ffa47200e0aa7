#!/usr/bin/env bash
# Runs one fuzz target for longer than the test suite does, keeping what
# it learns in a corpus that the next run starts from.
# Usage: scripts/fuzz.sh TARGET SECONDS [BUILD_DIR]
#        scripts/fuzz.sh TARGET --runs N [--jobs J] [BUILD_DIR]
#   SECONDS: how long to run; --runs N: how many inputs to run instead
#   (ten million: --runs 10000000), shared out among J processes that
#   work on one corpus (default 1).
#   TARGET: cmdline (the command-line scanners), numbers (the number
#   parsers) or format (the formatter) of the text library; inspect
#   (mkboot's image inspector), kernel (its kernel reader and image
#   builder) or decl (the builder on declaration records) of the host
#   tools, which start from the images and kernels of the build.
#   BUILD_DIR defaults to build/.
# A crash leaves its input in BUILD_DIR/fuzz/crash-TARGET-*; run the
# target with that file as its only argument to replay it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/fuzz.sh cmdline|numbers|format|inspect|kernel|decl SECONDS|--runs N [--jobs J] [BUILD_DIR]"
target=${1:?$usage}
jobs=1
if [ "${2:-}" = --runs ]; then
  runs=${3:?$usage}
  if [ "${4:-}" = --jobs ]; then
    jobs=${5:?$usage}
    shift 2
  fi
  case $runs$jobs in *[!0-9]*) echo "$usage" >&2; exit 2 ;; esac
  [ "$jobs" -ge 1 ] || { echo "$usage" >&2; exit 2; }
  limit=-runs=$(( (runs + jobs - 1) / jobs ))
  build=${4:-$top/build}
else
  limit=-max_total_time=${2:?$usage}
  build=${3:-$top/build}
fi

dict=$top/tests/fuzz/$target.dict
seeds=()
case $target in
cmdline) max_len=4096 ;;
numbers) max_len=128 ;;
format) max_len=600 ;;
inspect) max_len=65536 seeds=(setup.bin tests/emu/payload.img demo.img demo64.img
  tests/pe/fixture-bin.img tests/pe/fixture-elf.img) ;;
kernel) max_len=131072 seeds=(tests/emu/payload/payload.elf demo/demo-kernel.elf
  demo64/demo64-kernel.elf tests/mkboot_fixture/kernel.elf tests/mkboot_fixture/gc_keep.elf
  tests/mkboot_fixture/kernel.bin) ;;
decl) max_len=8192 seeds=(tests/mkboot_fixture/kernel.bin) ;;
*) echo "fuzz.sh: unknown target $target (cmdline, numbers, format, inspect, kernel or decl)" >&2
   exit 2 ;;
esac

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" --target "fuzz_$target"

extra=()
if [ ${#seeds[@]} -gt 0 ]; then
  # The tools' targets: the build's own files as seeds, and their dictionary.
  cmake --build "$build" >/dev/null
  dict=$top/tests/fuzz/tools.dict
  list=$(printf "$build/%s," "${seeds[@]}")
  extra=(-seed_inputs="${list%,}")
fi

corpus=$build/fuzz/corpus/$target
mkdir -p "$corpus"
run() {
	"$build/fuzz/fuzz_$target" "$corpus" "$limit" -max_len="$max_len" \
		-timeout=10 -dict="$dict" "${extra[@]}" -reload=30 \
		-artifact_prefix="$build/fuzz/crash-$target-" -print_final_stats=1 "$@"
}
if [ "$jobs" -eq 1 ]; then
  run
  exit
fi
# Several processes: each writes its log beside the corpus, and the run
# fails if any of them does.
pids=()
for i in $(seq 1 "$jobs"); do
  run > "$build/fuzz/$target-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "fuzz.sh: process $((i + 1)) failed; see $build/fuzz/$target-$((i + 1)).log" >&2
  fi
done
grep -h "^Done " "$build"/fuzz/"$target"-[0-9]*.log
exit $status

#!/usr/bin/env bash
# scripts/test.sh's job counts and step lines, run against stand-ins: a
# copy of the script in a tree whose install-deps.sh does nothing, with
# cmake, ctest and nproc on PATH that only write down how they were called
# (nproc says 7). For each case: the -j of the build and of ctest, and the
# lines the script prints for its steps.
# usage: check_test_jobs.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/tree/build" "$work/bin"
cp "$src/scripts/test.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps.sh"
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
done
printf '#!/bin/sh\necho 7\n' >"$work/bin/nproc"
chmod +x "$work/tree/scripts/"*.sh "$work/bin/"*
status=0

# check NAME "ENV..." "ARGS..." BUILD_JOBS TEST_JOBS [CTEST_TAIL]
check() {
  local name=$1 env=$2 args=$3 build_jobs=$4 test_jobs=$5 tail=${6:-}
  local calls=$work/$name.calls out=$work/$name.out
  rm -f "$calls"
  # shellcheck disable=SC2086 # env and args are lists of words
  if ! env -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL CALLS="$calls" \
      PATH="$work/bin:$PATH" $env "$work/tree/scripts/test.sh" $args >"$out" 2>&1; then
    printf 'FAIL: %s: test.sh failed:\n%s\n' "$name" "$(cat "$out")"
    status=1
    return
  fi
  local want_build="cmake --build $work/tree/build -j $build_jobs"
  local want_test="ctest --output-on-failure -j $test_jobs${tail:+ $tail}"
  local want_steps="test.sh: installing the missing Debian packages (scripts/install-deps.sh)
test.sh: configuring $work/tree/build (the tests on, warnings as errors)
test.sh: building with $build_jobs jobs
test.sh: running the tests with $test_jobs jobs"
  if ! grep -qxF "$want_build" "$calls" || ! grep -qxF "$want_test" "$calls"; then
    printf 'FAIL: %s: want "%s" and "%s"; the calls:\n%s\n' "$name" "$want_build" "$want_test" \
      "$(cat "$calls")"
    status=1
  elif [ "$(grep '^test.sh: ' "$out")" != "$want_steps" ]; then
    printf 'FAIL: %s: the step lines:\n%s\nwant:\n%s\n' "$name" "$(cat "$out")" "$want_steps"
    status=1
  else
    echo "$name: build -j $build_jobs, tests -j $test_jobs"
  fi
}

check default "" "" 7 7
check option "" "--jobs 2" 2 2
check short_option "" "-j 3" 3 3
check option_with_equals "" "--jobs=2 -L host" 2 2 "-L host"
check variables "CMAKE_BUILD_PARALLEL_LEVEL=4 CTEST_PARALLEL_LEVEL=5" "" 4 5
check option_over_variables "CMAKE_BUILD_PARALLEL_LEVEL=4 CTEST_PARALLEL_LEVEL=5" "--jobs 2" 2 2
check ctest_arguments "CTEST_PARALLEL_LEVEL=5" "-j 2 $work/tree/build -R emu" 2 2 "-R emu"

# A count that is no number: refused before anything is installed or built.
for bad in "--jobs 0" "--jobs two" "--jobs" "--jobs="; do
  rm -f "$work/bad.calls"
  # shellcheck disable=SC2086 # bad is a list of words
  if CALLS=$work/bad.calls PATH="$work/bin:$PATH" "$work/tree/scripts/test.sh" $bad \
      >"$work/bad.out" 2>&1 || [ -e "$work/bad.calls" ]; then
    printf 'FAIL: test.sh %s: not refused, or ran:\n%s\n' "$bad" "$(cat "$work/bad.out")"
    status=1
  else
    echo "test.sh $bad: $(cat "$work/bad.out")"
  fi
done
exit $status

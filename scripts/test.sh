#!/usr/bin/env bash
# Builds everything with compiler warnings as errors and runs every test
# (host tests, fuzz targets, image checks, emulator boots, the install
# test) under CTest. Installs what is missing first (Debian packages).
#
# usage: scripts/test.sh [-j N | --jobs N] [BUILD_DIR] [CTEST_ARGUMENT...]
#   -j, --jobs N   build with N jobs and run N tests at a time (default:
#                  CMAKE_BUILD_PARALLEL_LEVEL for the build and
#                  CTEST_PARALLEL_LEVEL for the tests where they are set,
#                  else one job per core)
#   BUILD_DIR      the build tree (default: build/ at the top of the tree)
#   CTEST_ARGUMENT passed to ctest, e.g. -L host, -R emu.qemu (the first
#                  one begins with -)
#   -h, --help     this text; installs and builds nothing
# Environment: CMAKE_ARGS, extra words for the configuration, e.g.
#   CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug" scripts/test.sh build-debug -L host
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

jobs= jobs_given=
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -j|--jobs)
      [ $# -ge 2 ] || { echo "test.sh: $1 needs a number of jobs" >&2; exit 2; }
      jobs=$2 jobs_given=1
      shift 2
      ;;
    --jobs=*) jobs=${1#--jobs=} jobs_given=1; shift ;;
    *) break ;;
  esac
done
# The option overrides the variables, for the build and the tests alike.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
if [ -n "$jobs_given" ]; then
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "test.sh: --jobs needs a number of jobs, not '$jobs'" >&2
    exit 2
  fi
  build_jobs=$jobs test_jobs=$jobs
fi
# The build tree, unless the first word is already one for ctest.
build=$top/build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  build=$1
  shift
fi

step() {
  echo "test.sh: $*" >&2
}

step "installing the missing Debian packages (scripts/install-deps.sh)"
"$top/scripts/install-deps.sh"
step "configuring $build (the tests on, warnings as errors)"
# shellcheck disable=SC2086 # CMAKE_ARGS is a list of words
cmake -S "$top" -B "$build" -DBUILD_TESTING=ON -DRMSETUP_WERROR=ON ${CMAKE_ARGS:-}
step "building with $build_jobs jobs"
cmake --build "$build" -j "$build_jobs"
step "running the tests with $test_jobs jobs"
cd "$build"
ctest --output-on-failure -j "$test_jobs" "$@"

#!/usr/bin/env bash
# A build for the user who only wants the images: configured with
# -DBUILD_TESTING=OFF and every GoogleTest lookup disabled, the project
# must configure and build setup.bin, mkboot and demo.img. The same
# configuration with the tests on must fail on the disabled lookup, which
# shows that the check can see one.
# usage: check_no_tests.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
src=$1 work=$2 cc=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
no_gtest=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")

if cmake -S "$src" -B "$work/with-tests" -DBUILD_TESTING=ON "${no_gtest[@]}" \
    >"$work/with-tests.log" 2>&1; then
  echo "FAIL: with the tests on and GoogleTest disabled, the configuration passed" >&2
  exit 1
fi

if ! cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF "${no_gtest[@]}" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "FAIL: with -DBUILD_TESTING=OFF the configuration failed" >&2
  exit 1
fi
if ! cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "FAIL: with -DBUILD_TESTING=OFF the build failed" >&2
  exit 1
fi
status=0
for out in setup.bin setup.elf mkboot demo.img; do
  if [ ! -s "$work/build/$out" ]; then
    echo "FAIL: no $out in the build without tests" >&2
    status=1
  fi
done
# Nothing of the tests: no test payload, no fuzz targets, no CTest file.
for out in tests fuzz CTestTestfile.cmake; do
  if [ -e "$work/build/$out" ]; then
    echo "FAIL: the build without tests made $out" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "build without tests: setup.bin, setup.elf, mkboot, demo.img; no GoogleTest lookup"
exit $status

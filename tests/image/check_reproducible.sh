#!/bin/sh
# Two builds of the setup image in different directories, with the date and
# the builder pinned, must give the same bytes, and the version text must
# carry the pinned date. Usage: check_reproducible.sh SOURCE_DIR WORK_DIR VERSION
set -eu
src=$1 work=$2 version=$3
rm -rf "$work"
export SOURCE_DATE_EPOCH=946684800   # 2000-01-01 00:00:00 UTC
export SETUP_BUILD_USER=repro SETUP_BUILD_HOST=example
for d in a b; do
	cmake -S "$src/tests/image/repro" -B "$work/$d" -DRMSETUP_VERSION="$version" >/dev/null
	cmake --build "$work/$d" >/dev/null
done
if ! cmp "$work/a/setup.bin" "$work/b/setup.bin"; then
	echo "FAIL two builds of setup.bin differ" >&2
	exit 1
fi
want="$version (repro@example) #1 Sat Jan 01 00:00:00 UTC 2000"
if ! grep -aq "$want" "$work/a/setup.bin"; then
	echo "FAIL version text is not \"$want\"" >&2
	exit 1
fi
echo "PASS setup.bin reproducible: $want"
rm -rf "$work"

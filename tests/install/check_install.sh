#!/usr/bin/env bash
# The installed package as a kernel's own build uses it: cmake --install of
# the build tree into a temporary prefix, then the minimal example kernel
# (examples/minimal) built twice against that prefix alone:
#   - by its own CMake project, through find_package(rmsetup);
#   - by hand, with the flags and paths that pkg-config gives.
# Both images must pass mkboot --info and boot under QEMU to the kernel's
# line on COM1; the installed mkboot, given no --setup, must use the
# installed setup image; man finds mkboot's manual page under the
# prefix, with every option that mkboot --help lists; and the pages of the
# manual that the page points to are installed where it says.
# usage: check_install.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER LINKER PKG_CONFIG QEMU
set -uo pipefail
build=$1 src=$2 work=$3 cc=$4 linker=$5 pkg_config=$6 qemu=$7
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command with its output kept in LOG; shows the log when it fails.
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$*"
  fi
}

run "$work/install.log" cmake --install "$build" --prefix "$prefix"
echo "== installed into the prefix:"
(cd "$prefix" && find . -type f | sort)

# The parts a kernel's build needs, each where the package files say.
libdir=$(cd "$prefix" && dirname "$(find . -path '*/cmake/rmsetup/rmsetupConfig.cmake')")
libdir=${libdir#./}
libdir=${libdir%/cmake/rmsetup}
for f in bin/mkboot share/rmsetup/setup.bin share/man/man1/mkboot.1 include/rmsetup/bootparam.h \
    include/rmsetup/mkboot_decl.h include/rmsetup/screen_info.h \
    "$libdir/cmake/rmsetup/rmsetupConfigVersion.cmake" "$libdir/pkgconfig/rmsetup.pc"; do
  [ -f "$prefix/$f" ] || fail "no $f under the prefix"
done
[ -x "$prefix/bin/mkboot" ] || fail "bin/mkboot is not executable"
cmp -s "$prefix/share/rmsetup/setup.bin" "$build/setup.bin" || fail "the installed setup.bin differs from the build's"

# Boots IMAGE under QEMU until the minimal kernel's line is on COM1.
boot() {
  local image=$1 log=$2
  "$qemu" -accel tcg -m 64 -nic none -display none -no-reboot -kernel "$image" \
    -append "earlyprintk=serial installed" -serial "file:$log" -monitor none </dev/null 2>"$log.stderr" &
  local pid=$! i
  for ((i = 0; i < 300; i++)); do
    if grep -q 'Hello from the minimal kernel: .* command line "earlyprintk=serial installed"' "$log" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      echo "booted: $(grep -a 'Hello from' "$log")"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  cat "$log" >&2
  fail "$image did not boot to the minimal kernel's line"
}

# 1. The example's own CMake project, finding the package by the prefix.
echo "== find_package(rmsetup)"
run "$work/cmake-configure.log" cmake -S "$src/examples/minimal" -B "$work/cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc"
run "$work/cmake-build.log" cmake --build "$work/cmake"
grep -q "rmsetup_DIR:PATH=$prefix/" "$work/cmake/CMakeCache.txt" ||
  fail "find_package found rmsetup somewhere else than the prefix"
run "$work/cmake-info.log" "$prefix/bin/mkboot" --info "$work/cmake/kernel.img"
boot "$work/cmake/kernel.img" "$work/cmake-serial.log"

# 2. By hand, with what pkg-config says; the pkg-config file alone leads to
#    the prefix (PKG_CONFIG_PATH names its directory, nothing else).
echo "== pkg-config rmsetup"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
cflags=$("$pkg_config" --cflags rmsetup) || fail "pkg-config --cflags rmsetup"
mkboot=$("$pkg_config" --variable=mkboot rmsetup)
setup_bin=$("$pkg_config" --variable=setup_bin rmsetup)
version=$("$pkg_config" --modversion rmsetup)
echo "cflags: $cflags  mkboot: $mkboot  setup_bin: $setup_bin  version: $version"
[ "$(realpath "$mkboot")" = "$(realpath "$prefix/bin/mkboot")" ] || fail "pkg-config's mkboot is not the installed one"
[ "$(realpath "$setup_bin")" = "$(realpath "$prefix/share/rmsetup/setup.bin")" ] ||
  fail "pkg-config's setup_bin is not the installed one"
mkdir -p "$work/pc"
# shellcheck disable=SC2086 # cflags is a list of words
run "$work/pc-compile.log" "$cc" -m32 -O2 -Wall -Wextra -ffreestanding -fno-pic -fno-pie \
  -fno-stack-protector -fno-asynchronous-unwind-tables $cflags \
  -c "$src/examples/minimal/kernel.c" -o "$work/pc/kernel.o"
run "$work/pc-link.log" "$linker" -m elf_i386 -T "$src/examples/minimal/kernel.ld" \
  -o "$work/pc/kernel.elf" "$work/pc/kernel.o"
run "$work/pc-mkboot.log" "$mkboot" --kernel "$work/pc/kernel.elf" --setup "$setup_bin" -o "$work/pc/kernel.img"
run "$work/pc-info.log" "$mkboot" --info "$work/pc/kernel.img"
boot "$work/pc/kernel.img" "$work/pc-serial.log"

# 3. The installed mkboot finds the installed setup image by itself. The
#    installed copy is first marked (one letter of its version text
#    changed, so that it is still a valid setup image): an image made from
#    another directory with no --setup must carry the mark.
echo "== installed mkboot without --setup"
installed=$prefix/share/rmsetup/setup.bin
at=$(grep -obaF "$version (" "$installed" | head -1 | cut -d: -f1)
[ -n "$at" ] || fail "no version text \"$version (\" in the installed setup.bin"
printf 'X' | dd of="$installed" bs=1 seek=$((at + ${#version} + 2)) conv=notrunc status=none
cmp -s "$installed" "$build/setup.bin" && fail "the installed setup.bin could not be marked"
(cd "$work" && run "$work/default-mkboot.log" "$mkboot" --kernel pc/kernel.elf -o pc/kernel-default.img)
run "$work/marked-mkboot.log" "$mkboot" --kernel "$work/pc/kernel.elf" --setup "$installed" \
  -o "$work/pc/kernel-marked.img"
cmp -s "$work/pc/kernel-default.img" "$work/pc/kernel-marked.img" ||
  fail "the installed mkboot without --setup did not take the installed setup.bin"
echo "the installed mkboot took $installed"

# 4. man mkboot, through the prefix's manual directory alone: the page
#    renders, names every option of the short help, and tells what the
#    short help leaves to it. (No hyphenation, and runs of spaces squeezed,
#    so that a phrase is found wherever the lines break.)
echo "== man mkboot"
LC_ALL=C MANPATH=$prefix/share/man MANWIDTH=80 MANROFFOPT=-rHY=0 man mkboot >"$work/man.txt" 2>"$work/man.stderr" ||
  { cat "$work/man.stderr" >&2; fail "man mkboot with MANPATH=$prefix/share/man"; }
grep -q '^NAME' "$work/man.txt" && grep -qE '^ +mkboot +- +make +a +boot +image' "$work/man.txt" ||
  { cat "$work/man.txt" >&2; fail "man mkboot shows no NAME line for mkboot"; }
options=$("$prefix/bin/mkboot" --help | grep -oE '^  (-[a-z], )?--[a-z]+' | grep -oE -- '--[a-z]+')
[ -n "$options" ] || fail "mkboot --help lists no options"
for option in $options; do
  grep -qF -- "$option" "$work/man.txt" || fail "the manual page does not name $option"
done
text=$(tr -s ' \n' '  ' <"$work/man.txt")
for topic in "struct mkboot_decl" ".mkboot" "retain attribute" "KEEPs" "p_paddr" "trailing bss" \
    "0x1000, 12, 0x100000 and 0" "initrd_addr_max" "UEFI start program" "compatibility list" \
    "PREFIX/share/rmsetup/setup.bin" "symbolic link" "mode bits" "ld's default address" "AT()" \
    "broken: FIELD holds X, should hold Y" "mkboot: warning: " "EXIT STATUS" "EXAMPLES"; do
  grep -qF -- "$topic" <<<"$text" || fail "the manual page does not tell of \"$topic\""
done
echo "man mkboot: $(grep -c '' "$work/man.txt") lines, options" $options

# 5. The manual the page points to: every page of docs/ and its pictures
#    under share/doc/rmsetup, and each PREFIX/... path the page names there.
echo "== the manual under share/doc/rmsetup"
for f in "$src"/docs/*.md "$src"/docs/*.png; do
  cmp -s "$f" "$prefix/share/doc/rmsetup/${f##*/}" || fail "docs/${f##*/} is not installed as share/doc/rmsetup/${f##*/}"
done
named=$(grep -oE 'PREFIX/share/doc/rmsetup/[A-Za-z0-9._-]*' <<<"$text" | sort -u)
grep -q 'PREFIX/share/doc/rmsetup/mkboot.md' <<<"$named" || fail "the manual page does not point to the installed manual"
for path in $named; do
  [ -e "$prefix/${path#PREFIX/}" ] || fail "the manual page names $path, which is not installed"
done
echo "manual pages:" $(cd "$prefix/share/doc/rmsetup" && ls)
echo "install: both builds against the prefix boot"

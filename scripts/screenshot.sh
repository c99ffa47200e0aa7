#!/usr/bin/env bash
# Boots the demo image (build/demo.img) in QEMU, headless, with a given
# command line, optionally types keys at the setup stage, and saves what the
# screen shows (the monitor's screendump) once the awaited text has appeared
# on COM1. Builds nothing: build first with
#   cmake -S . -B build && cmake --build build
#
# usage: scripts/screenshot.sh [OPTION...] ["COMMAND LINE"] [-- QEMU_OPTION...]
#   -B BUILD_DIR   the build tree holding demo.img (default: build beside
#                  this script's directory)
#   -o FILE        the picture to write (default: screenshot.png); PNG, or
#                  PPM when FILE ends in .ppm
#   -w TEXT        wait until TEXT is on COM1 before the next keys
#   -k KEYS        send KEYS: QEMU key names separated by spaces, e.g. "ret",
#                  "spc", "3", "a", "shift-a", "backspace"
#   -t TEXT        type TEXT: letters, digits and spaces, one key each
#   -s SECONDS     pause before the next step
#   -d TEXT        take the picture once TEXT is on COM1 (default: the demo
#                  kernel's last line, "Halted.")
#   -T SECONDS     give up after this long (default 60)
#   -S FILE        also keep the COM1 log in FILE
#   COMMAND LINE   the kernel command line, e.g. "vga=0x0318"; it must not
#                  hold demo.exit, or the run ends before the picture
#   -- OPTION...   extra options for QEMU, e.g. -- -vga cirrus
# -w, -k, -t and -s are steps run in the order given. COM1 carries the demo
# kernel's report and, with earlyprintk=serial,ttyS0,115200 in the command
# line, the setup stage's own text (its prompts), so -w and -d can wait for
# the setup stage's menu.
#
# Examples:
#   scripts/screenshot.sh -o test-picture.png "vga=0x0318"
#   scripts/screenshot.sh -o menu.png -w "Press <ENTER>" -k ret \
#       -d "Enter a video mode" "vga=ask earlyprintk=serial,ttyS0,115200"
#
# Exit status: 0 when the picture was saved; 1 on bad usage; 124 when the
# awaited text did not come in time; 125 when QEMU failed or the image or
# the picture is missing.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
out=screenshot.png
done_text="Halted."
time_limit=60
serial_copy=
cmdline=
have_cmdline=0
steps=()
qemu_extra=()

usage() {
  sed -n '2,37p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case $1 in
    -B) build=${2:?"-B needs a build directory"}; shift 2 ;;
    -o) out=${2:?"-o needs a file name"}; shift 2 ;;
    -w) steps+=("wait" "${2:?"-w needs a text"}"); shift 2 ;;
    -k) steps+=("keys" "${2:?"-k needs key names"}"); shift 2 ;;
    -t) steps+=("type" "${2:?"-t needs a text"}"); shift 2 ;;
    -s) steps+=("sleep" "${2:?"-s needs seconds"}"); shift 2 ;;
    -d) done_text=${2:?"-d needs a text"}; shift 2 ;;
    -T) time_limit=${2:?"-T needs seconds"}; shift 2 ;;
    -S) serial_copy=${2:?"-S needs a file name"}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; qemu_extra=("$@"); break ;;
    -*) echo "screenshot: unknown option $1 (see --help)" >&2; exit 1 ;;
    *) if [ $have_cmdline -eq 1 ]; then
         echo "screenshot: one command line only (quote it): $1" >&2; exit 1
       fi
       cmdline=$1; have_cmdline=1; shift ;;
  esac
done

case " $cmdline " in
  *" demo.exit "*|*" demo.exit="*)
    echo "screenshot: demo.exit would end the run before the picture" >&2; exit 1 ;;
esac
image="$build/demo.img"
if [ ! -f "$image" ]; then
  echo "screenshot: $image not found; build it first (cmake --build $build)" >&2
  exit 125
fi
case $out in
  /*) ;;
  *) out="$PWD/$out" ;;
esac

work=$(mktemp -d)
qemu_pid=
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
  fi
  [ -n "$serial_copy" ] && [ -f "$work/serial.log" ] && cp "$work/serial.log" "$serial_copy"
  rm -rf "$work"
}
trap cleanup EXIT

# The monitor reads its commands from a pipe that this script holds open.
mkfifo "$work/monitor"
qemu=${QEMU:-qemu-system-x86_64}
"$qemu" -accel tcg -m 256 -nic none -display none -no-reboot \
  -kernel "$image" -append "$cmdline" \
  -serial "file:$work/serial.log" -monitor stdio \
  "${qemu_extra[@]}" <"$work/monitor" >"$work/monitor.log" 2>&1 &
qemu_pid=$!
exec 3>"$work/monitor"

deadline=$((SECONDS + time_limit))

monitor() {
  printf '%s\n' "$1" >&3
}

# Wait until the text is on COM1; 124 on the time limit, 125 when QEMU ended.
wait_for() {
  while ! grep -qF -- "$1" "$work/serial.log" 2>/dev/null; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      echo "screenshot: QEMU ended before \"$1\" came:" >&2
      cat "$work/monitor.log" >&2
      return 125
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "screenshot: no \"$1\" on COM1 after $time_limit s" >&2
      return 124
    fi
    sleep 0.1
  done
}

send_keys() {
  local key
  for key in $1; do
    monitor "sendkey $key"
    sleep 0.1
  done
}

# One key per character: letters, digits, space.
type_text() {
  local text=$1 i c
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [a-z0-9]) send_keys "$c" ;;
      [A-Z]) send_keys "shift-${c,,}" ;;
      " ") send_keys spc ;;
      *) echo "screenshot: cannot type '$c' (letters, digits and spaces only)" >&2; return 1 ;;
    esac
  done
}

i=0
while [ $i -lt ${#steps[@]} ]; do
  kind=${steps[i]} arg=${steps[i + 1]}
  i=$((i + 2))
  case $kind in
    wait) wait_for "$arg" || exit $? ;;
    keys) send_keys "$arg" ;;
    type) type_text "$arg" || exit 1 ;;
    sleep) sleep "$arg" ;;
  esac
done
wait_for "$done_text" || exit $?

# What COM1 shows has been written to the screen just before; give the
# emulated display a moment to catch up, then dump it.
sleep 0.5
rm -f "$out"
# The monitor runs its commands in turn: quit comes after the dump is written.
case $out in
  *.ppm) monitor "screendump \"$out\"" ;;
  *) monitor "screendump \"$out\" -f png" ;;
esac
monitor "quit"
wait "$qemu_pid" 2>/dev/null
qemu_pid=
if [ ! -s "$out" ]; then
  echo "screenshot: QEMU wrote no picture:" >&2
  cat "$work/monitor.log" >&2
  exit 125
fi
echo "screenshot: $out"

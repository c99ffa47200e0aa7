#!/usr/bin/env bash
# Makes boot media for a boot image (made by mkboot) through one boot loader,
# unattended (the serial console, no menu wait), and prints the QEMU command
# that boots it. Needs no root: mtools writes the FAT images.
#
# usage: scripts/make-media.sh --loader LOADER -o OUT IMAGE [--initrd FILE]...
#                              [OPTION]... [-- WORD...]
#   --loader LOADER  syslinux      FAT disk, SYSLINUX (KERNEL, APPEND initrd=)
#                    grub          BIOS CD, GRUB's linux16 and initrd16
#                    uefi          FAT disk, IMAGE as EFI/BOOT/BOOTX64.EFI,
#                                  started by a boot option of OVMF's boot
#                                  manager with the words as load options
#                    systemd-boot  FAT disk, systemd-boot, an efi entry
#                    grub-efi      FAT disk, GRUB for EFI (grub-mkstandalone)
#                    refind        FAT disk, rEFInd, a manual stanza
#   -o OUT           the media; for the UEFI loaders also OUT.vars, the
#                    firmware's variable store (a copy it may write)
#   --initrd FILE    a ramdisk (repeatable; on the media under its own name)
#   -- WORD...       the kernel's command-line words
# Options:
#   --grub-command linuxefi|chainloader  grub-efi's default entry (linuxefi)
#   --uefi-start boot-option|shell       uefi: the words in a boot option
#                    (default), or in startup.nsh run by the firmware's shell
#   --secure-boot    UEFI loaders: OVMF with Secure Boot and the enrolled
#                    snakeoil key (sign the programs with that key)
#   -f, --force      replace an existing OUT
# Ramdisks: SYSLINUX gets an initrd=/FILE,... word, GRUB (initrd16,
# initrdefi) loads the files itself; for the UEFI programs this script
# writes an initrd=\FILE word per file in front of the words (systemd-boot
# gets initrd lines as well). GRUB writes a backslash in a word doubled.
# A word the loader's syntax cannot carry is refused. Output: the QEMU
# command (serial console on stdio), on stdout.
set -euo pipefail
export LC_ALL=C

# Where the loaders are (Debian's packages; rEFInd as scripts/install-deps.sh
# unpacks it).
SYSLINUX_MODULES=${SYSLINUX_MODULES:-/usr/lib/syslinux/modules/bios}
SYSTEMD_BOOT_EFI=${SYSTEMD_BOOT_EFI:-/usr/lib/systemd/boot/efi/systemd-bootx64.efi}
REFIND_EFI=${REFIND_EFI:-/opt/rmsetup/refind/usr/share/refind/refind/refind_x64.efi}
OVMF_DIR=${OVMF_DIR:-/usr/share/OVMF}
QEMU=${QEMU:-qemu-system-x86_64}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; }
die() { echo "make-media: $*" >&2; exit 2; }
fail() { echo "make-media: $*" >&2; exit 1; }

loader="" out="" image="" grub_command="" uefi_start="" secure_boot=0 force=0
initrds=() words=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --loader|-o|--initrd|--grub-command|--uefi-start)
      [ $# -ge 2 ] || die "$1 needs a value (see --help)"
      case $1 in
        --loader) loader=$2 ;;
        -o) out=$2 ;;
        --initrd) initrds+=("$2") ;;
        --grub-command) grub_command=$2 ;;
        --uefi-start) uefi_start=$2 ;;
      esac
      shift 2 ;;
    --secure-boot) secure_boot=1; shift ;;
    -f|--force) force=1; shift ;;
    --) shift; words=("$@"); break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) [ -z "$image" ] || die "one IMAGE only: $image, then $1"
       image=$1; shift ;;
  esac
done

case $loader in
  syslinux|grub) uefi=0 ;;
  uefi|systemd-boot|grub-efi|refind) uefi=1 ;;
  "") die "no --loader (see --help)" ;;
  *) die "unknown loader $loader (syslinux, grub, uefi, systemd-boot, grub-efi, refind)" ;;
esac
[ -z "$grub_command" ] || [ "$loader" = grub-efi ] || die "--grub-command: only for --loader grub-efi"
[ -z "$uefi_start" ] || [ "$loader" = uefi ] || die "--uefi-start: only for --loader uefi"
case ${grub_command:=linuxefi} in linuxefi|chainloader) ;; *) die "--grub-command: linuxefi or chainloader, not $grub_command" ;; esac
case ${uefi_start:=boot-option} in boot-option|shell) ;; *) die "--uefi-start: boot-option or shell, not $uefi_start" ;; esac
[ "$secure_boot" = 0 ] || [ "$uefi" = 1 ] || die "--secure-boot: only for the UEFI loaders"
[ "$secure_boot" = 0 ] || [ "$uefi_start" = boot-option ] ||
  die "--uefi-start shell: under Secure Boot the firmware refuses its own shell"
[ -n "$out" ] || die "no -o OUT (see --help)"
[ -n "$image" ] || die "no IMAGE (see --help)"

# ---- The inputs ------------------------------------------------------------

[ -f "$image" ] || fail "$image: no such file"
[ -r "$image" ] || fail "$image: not readable"
[ "$(od -An -c -j 514 -N 4 "$image" | tr -d ' ')" = HdrS ] ||
  fail "$image: not a boot image (no \"HdrS\" at 0x202)"
out_dir=$(dirname "$out")
[ -d "$out_dir" ] || fail "$out_dir: no such directory (for $out)"
[ ! -d "$out" ] || fail "$out is a directory"
if [ "$force" = 0 ]; then
  [ ! -e "$out" ] || fail "$out exists (--force replaces it)"
  [ "$uefi" = 0 ] || [ ! -e "$out.vars" ] || fail "$out.vars exists (--force replaces it)"
fi

# The ramdisks keep their own names on the media, which every loader's
# syntax takes as they are.
names=()
for f in ${initrds[@]+"${initrds[@]}"}; do
  [ -f "$f" ] || fail "$f: no such file (--initrd)"
  [ -r "$f" ] || fail "$f: not readable (--initrd)"
  name=$(basename "$f")
  [[ $name =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]] ||
    fail "--initrd $f: a name of letters, digits and ._- only, for the loaders' files"
  lower=${name,,}
  case $lower in kernel|kernel.efi|efi|boot|loader|syslinux.cfg|startup.nsh|*.c32)
    fail "--initrd $f: the name $name is one the media uses" ;;
  esac
  for n in ${names[@]+"${names[@]}"}; do
    [ "${n,,}" != "$lower" ] || fail "--initrd $f: a second ramdisk named $name"
  done
  names+=("$name")
done

# A word holds no blank or control character; the characters that the
# loader's configuration syntax would take for its own are refused.
syntax="$loader's configuration"
case $loader in
  grub|grub-efi) special="'" ;;            # each word in single quotes
  systemd-boot|refind) special='"' ;;       # refind: the options in quotes
  uefi) special=""
        [ "$uefi_start" = boot-option ] || special='%^#"<>|' syntax="the shell's startup.nsh" ;;
  *) special="" ;;
esac
for w in ${words[@]+"${words[@]}"}; do
  [ -n "$w" ] || fail "an empty word: the loaders cannot pass it"
  if [[ $w == *[[:space:][:cntrl:]]* ]]; then
    fail "the word $(printf '%q' "$w") holds a blank or control character"
  fi
  for ((i = 0; i < ${#special}; i++)); do
    c=${special:i:1}
    [[ $w != *"$c"* ]] || fail "the word $w holds $c, which $syntax takes for its own"
  done
done

need() {
  for t in "$@"; do
    if [[ $t == /* ]]; then
      [ -e "$t" ] || fail "$t not found (scripts/install-deps.sh installs it)"
    else
      command -v "$t" >/dev/null || fail "$t not found (scripts/install-deps.sh installs it)"
    fi
  done
}
need mcopy mmd mkfs.fat
if [ "$uefi" = 1 ]; then
  if [ "$secure_boot" = 1 ]; then
    ovmf_code=$OVMF_DIR/OVMF_CODE_4M.snakeoil.fd vars_template=$OVMF_DIR/OVMF_VARS_4M.snakeoil.fd
  else
    ovmf_code=$OVMF_DIR/OVMF_CODE_4M.fd vars_template=$OVMF_DIR/OVMF_VARS_4M.fd
  fi
  need "$ovmf_code" "$vars_template"
fi

# ---- Building, in temporaries beside OUT -------------------------------------

work=$(mktemp -d)
tmp_out="" tmp_vars=""
cleanup() {
  rm -rf "$work"
  [ -z "$tmp_out" ] || rm -f "$tmp_out"
  [ -z "$tmp_vars" ] || rm -f "$tmp_vars"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
tmp_out=$(mktemp "$out_dir/.make-media.XXXXXX")
root=$work/root                 # what goes on the media
mkdir -p "$root"

cp "$image" "$root/$([ "$uefi" = 1 ] && echo kernel.efi || echo kernel)"
for f in ${initrds[@]+"${initrds[@]}"}; do
  cp "$f" "$root/"
done

# The initrd=\FILE words through which a UEFI program finds its ramdisks,
# and the words in a line.
initrd_words=()
for n in ${names[@]+"${names[@]}"}; do
  initrd_words+=("initrd=\\$n")
done
line() { local IFS=" "; echo "$*"; }
# Each word in GRUB's single quotes.
grub_words() {
  local w s=""
  for w in "$@"; do s+=" '$w'"; done
  echo "$s"
}
# A menu entry: the kernel command, the ramdisks through the ramdisk
# command when one is named, and the boot; a kernel that fails to load
# halts the machine rather than leaving GRUB at a prompt.
grub_entry() {
  echo "menuentry $1 {"
  echo "  if $2; then"
  if [ -n "${3:-}" ] && [ ${#names[@]} -gt 0 ]; then
    echo "    $3$(printf ' /%s' "${names[@]}")"
  fi
  echo "    boot"
  echo "  fi"
  echo "  halt"
  echo "}"
}
crlf() { sed 's/$/\r/'; }

grub_menu_head() {
  printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input serial" \
    "terminal_output serial" "set timeout=0" "set default=$1"
}

case $loader in
  syslinux)
    need syslinux "$SYSLINUX_MODULES/poweroff.c32"
    append=()
    if [ ${#names[@]} -gt 0 ]; then
      s=$(printf '/%s,' "${names[@]}")
      append+=("initrd=${s%,}")
    fi
    append+=(${words[@]+"${words[@]}"})
    # ONERROR: a kernel that fails to load powers the machine off rather
    # than waiting at a prompt.
    printf '%s\n' "SERIAL 0 115200" "PROMPT 0" "TIMEOUT 0" "ONERROR poweroff.c32" \
      "DEFAULT rmsetup" "LABEL rmsetup" "  KERNEL /kernel" \
      "  APPEND $(line ${append[@]+"${append[@]}"})" >"$root/syslinux.cfg"
    for m in poweroff.c32 libcom32.c32 libutil.c32; do
      cp "$SYSLINUX_MODULES/$m" "$root/"
    done
    ;;
  grub)
    need grub-mkrescue xorriso /usr/lib/grub/i386-pc/linux16.mod
    mkdir -p "$root/boot/grub"
    {
      grub_menu_head 0
      grub_entry rmsetup "linux16 /kernel$(grub_words ${words[@]+"${words[@]}"})" initrd16
    } >"$root/boot/grub/grub.cfg"
    ;;
  uefi)
    mkdir -p "$root/EFI/BOOT"
    mv "$root/kernel.efi" "$root/EFI/BOOT/BOOTX64.EFI"
    options=$(line ${initrd_words[@]+"${initrd_words[@]}"} ${words[@]+"${words[@]}"})
    if [ "$uefi_start" = shell ]; then
      # The shell runs startup.nsh at once (-delay 0), from the first
      # file system: this disk's.
      printf '%s\n' "fs0:" "\\EFI\\BOOT\\BOOTX64.EFI${options:+ $options}" | crlf >"$root/startup.nsh"
      boot_option=(--shell --options "Shell.efi -delay 0")
    else
      boot_option=(--file '\EFI\BOOT\BOOTX64.EFI' --options "$options")
    fi
    ;;
  systemd-boot)
    need "$SYSTEMD_BOOT_EFI"
    mkdir -p "$root/EFI/BOOT" "$root/loader/entries"
    cp "$SYSTEMD_BOOT_EFI" "$root/EFI/BOOT/BOOTX64.EFI"
    printf '%s\n' "timeout 0" "default rmsetup.conf" "editor no" >"$root/loader/loader.conf"
    {
      echo "title rmsetup"
      echo "efi /kernel.efi"
      echo "options $(line ${initrd_words[@]+"${initrd_words[@]}"} ${words[@]+"${words[@]}"})"
      for n in ${names[@]+"${names[@]}"}; do echo "initrd /$n"; done
    } >"$root/loader/entries/rmsetup.conf"
    ;;
  grub-efi)
    need grub-mkstandalone /usr/lib/grub/x86_64-efi/linuxefi.mod
    default=0
    [ "$grub_command" = linuxefi ] || default=1
    {
      grub_menu_head "$default"
      echo "search --no-floppy --file --set=root /kernel.efi"
      grub_entry linuxefi "linuxefi /kernel.efi$(grub_words ${words[@]+"${words[@]}"})" initrdefi
      grub_entry chainloader \
        "chainloader /kernel.efi$(grub_words ${initrd_words[@]+"${initrd_words[@]}"} ${words[@]+"${words[@]}"})"
    } >"$work/grub.cfg"
    mkdir -p "$root/EFI/BOOT"
    grub-mkstandalone -O x86_64-efi -o "$root/EFI/BOOT/BOOTX64.EFI" \
      --modules="part_gpt part_msdos fat search linuxefi chain serial halt" \
      "boot/grub/grub.cfg=$work/grub.cfg" >"$work/log" 2>&1 ||
      fail "grub-mkstandalone failed: $(tail -1 "$work/log")"
    ;;
  refind)
    need "$REFIND_EFI"
    mkdir -p "$root/EFI/BOOT"
    cp "$REFIND_EFI" "$root/EFI/BOOT/BOOTX64.EFI"
    # timeout -1: the default entry at once; scanfor manual: no other
    # loaders looked for.
    {
      printf '%s\n' "timeout -1" "textonly" "scanfor manual" "default_selection rmsetup" \
        'menuentry "rmsetup" {' "  loader /kernel.efi"
      # The ramdisks as words of the options: rEFInd's own initrd line
      # takes one file and appends its initrd= word behind the options.
      echo "  options \"$(line ${initrd_words[@]+"${initrd_words[@]}"} ${words[@]+"${words[@]}"})\""
      echo "}"
    } >"$work/refind.conf"
    cp "$work/refind.conf" "$root/EFI/BOOT/refind.conf"
    ;;
esac

# A FAT disk of the files under $root: FAT16 (FAT32 from 2 GiB on) with room
# to spare, an unpartitioned disk as SYSLINUX and the firmware take it.
fat_disk() {
  local img=$1 bytes mib fat=16
  bytes=$(du -sb "$root" | cut -f1)
  mib=$(( bytes * 5 / 4 / 1048576 + 4 ))
  [ "$mib" -ge 16 ] || mib=16
  [ "$mib" -lt 2048 ] || fat=32
  truncate -s "${mib}M" "$img"
  mkfs.fat -F "$fat" -i 524d5354 -n RMSETUP "$img" >"$work/log" 2>&1 ||
    fail "mkfs.fat failed: $(tail -1 "$work/log")"
  [ "$loader" != syslinux ] || syslinux --install "$img" >"$work/log" 2>&1 ||
    fail "syslinux --install failed: $(tail -1 "$work/log")"
  local d f
  while IFS= read -r d; do
    mmd -i "$img" "::/$d" >"$work/log" 2>&1 || fail "mmd failed on /$d: $(tail -1 "$work/log")"
  done < <(cd "$root" && find . -mindepth 1 -type d | sed 's|^\./||' | sort)
  while IFS= read -r f; do
    mcopy -i "$img" "$root/$f" "::/$f" >"$work/log" 2>&1 ||
      fail "mcopy failed on /$f: $(tail -1 "$work/log")"
  done < <(cd "$root" && find . -type f | sed 's|^\./||' | sort)
}

if [ "$loader" = grub ]; then
  grub-mkrescue -o "$tmp_out" "$root" >"$work/log" 2>&1 ||
    fail "grub-mkrescue failed: $(tail -1 "$work/log")"
else
  rm -f "$tmp_out"
  fat_disk "$tmp_out"
fi

if [ "$uefi" = 1 ]; then
  tmp_vars=$(mktemp "$out_dir/.make-media.XXXXXX")
  if [ "$loader" = uefi ]; then
    python3 "$here/efi-boot-option.py" --template "$vars_template" -o "$tmp_vars" \
      --description rmsetup "${boot_option[@]}" 2>"$work/log" ||
      fail "the boot option: $(tail -1 "$work/log")"
  else
    cp "$vars_template" "$tmp_vars"
  fi
  chmod 644 "$tmp_vars"
  mv -f "$tmp_vars" "$out.vars"
  tmp_vars=""
fi
chmod 644 "$tmp_out"
mv -f "$tmp_out" "$out"
tmp_out=""

# ---- The command that boots it ------------------------------------------------

# QEMU's option syntax doubles a comma in a file name.
abs=$(cd "$out_dir" && pwd)/$(basename "$out")
abs=${abs//,/,,}
code=${ovmf_code:-}
code=${code//,/,,}
cmd=("$QEMU" -accel tcg -m 256 -nic none -display none -monitor none -no-reboot
     -serial stdio -device "isa-debug-exit,iobase=0xf4,iosize=0x04")
case $loader in
  syslinux) cmd+=(-drive "file=$abs,format=raw,if=ide" -boot c) ;;
  grub) cmd+=(-drive "file=$abs,format=raw,media=cdrom" -boot d) ;;
  *) # The Secure Boot build of the firmware keeps its variables in SMM.
     [ "$secure_boot" = 0 ] ||
       cmd+=(-machine "q35,smm=on" -global "driver=cfi.pflash01,property=secure,value=on")
     cmd+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
           -drive "if=pflash,format=raw,unit=1,file=$abs.vars"
           -drive "file=$abs,format=raw,if=ide") ;;
esac
# Each word as the shell reads it back: quoted only where it needs to be.
sep=""
for w in "${cmd[@]}"; do
  if [[ ! $w =~ ^[A-Za-z0-9_./:=,+@%-]+$ ]]; then
    q="'\\''"
    w="'${w//\'/$q}'"
  fi
  printf '%s%s' "$sep" "$w"
  sep=" "
done
echo

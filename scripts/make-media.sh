#!/usr/bin/env bash
# Makes boot media for a boot image (made by mkboot) through one boot loader,
# unattended (the serial console, no menu wait), and prints the QEMU command
# that boots it. Needs no root: mtools writes the FAT images.
#
# usage: scripts/make-media.sh --loader LOADER -o OUT IMAGE [--initrd FILE]...
#                              [OPTION]... [-- WORD...]
#   --loader LOADER  syslinux      FAT disk, SYSLINUX (KERNEL, APPEND initrd=)
#                    iso           one ISO 9660 image for BIOS and UEFI, as a
#                                  CD and written to a disk or stick alike:
#                                  GRUB with one menu, linux16 and initrd16
#                                  under BIOS, linuxefi and initrdefi under
#                                  UEFI; no variable store
#                    grub          the same ISO (the older name)
#                    usb           a GPT disk image for a stick: an EFI system
#                                  partition with GRUB for EFI and the files,
#                                  GRUB for BIOS in a BIOS boot partition,
#                                  one menu on the partition as for iso; no
#                                  variable store
#                    pxe           a TFTP tree in the directory OUT: PXELINUX
#                                  (pxelinux.0, pxelinux.cfg/default) for
#                                  BIOS, an iPXE script (boot.ipxe) for UEFI;
#                                  files there of other names are left alone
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
#   --firmware bios|uefi  iso, grub, usb, pxe: the printed command boots the
#                    media under SeaBIOS (default) or under OVMF (its build
#                    that keeps no variable store: OVMF.fd as -bios); for
#                    pxe over QEMU's isolated network, its NIC's iPXE ROM
#                    fetching pxelinux.0 or boot.ipxe
#   --uefi-start boot-option|shell       uefi: the words in a boot option
#                    (default), or in startup.nsh run by the firmware's shell
#   --secure-boot    UEFI loaders: OVMF with Secure Boot and the enrolled
#                    snakeoil key; IMAGE and the loader's program must be
#                    signed with that key (not grub-efi: its GRUB is built
#                    here, unsigned)
#   -f, --force      replace an existing OUT (a regular file, or the one a
#                    symbolic link leads to; never an input of the media)
# Ramdisks: SYSLINUX gets an initrd=/FILE,... word, GRUB (initrd16,
# initrdefi) loads the files itself; for the UEFI programs this script
# writes an initrd=\FILE word per file in front of the words (systemd-boot
# gets initrd lines as well). The printed command's memory (-m) grows with
# the ramdisks.
# Words: each arrives as written or is refused with a line saying what the
# loader cannot carry. A blank only inside double quotes (name="a b");
# characters beyond ASCII as UTF-8 (not through GRUB's chainloader).
# IMAGE must pass `mkboot --info` (MKBOOT, else the tree's build/mkboot,
# else mkboot on the PATH). Output: the QEMU command (serial console on
# stdio), on stdout.
set -euo pipefail
export LC_ALL=C

# Where the loaders are (Debian's packages; rEFInd as scripts/install-deps.sh
# unpacks it).
SYSLINUX_MODULES=${SYSLINUX_MODULES:-/usr/lib/syslinux/modules/bios}
PXELINUX=${PXELINUX:-/usr/lib/PXELINUX/pxelinux.0}
SYSTEMD_BOOT_EFI=${SYSTEMD_BOOT_EFI:-/usr/lib/systemd/boot/efi/systemd-bootx64.efi}
REFIND_EFI=${REFIND_EFI:-/opt/rmsetup/refind/usr/share/refind/refind/refind_x64.efi}
OVMF_DIR=${OVMF_DIR:-/usr/share/OVMF}
# OVMF in one file, which keeps its variables in memory: for the media
# that need no variable store.
OVMF_BIOS=${OVMF_BIOS:-/usr/share/ovmf/OVMF.fd}
SNAKEOIL_CERT=${SNAKEOIL_CERT:-/usr/share/ovmf/PkKek-1-snakeoil.pem}
QEMU=${QEMU:-qemu-system-x86_64}
here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; }
die() { echo "make-media: $*" >&2; exit 2; }
fail() { echo "make-media: $*" >&2; exit 1; }

loader="" out="" image="" grub_command="" uefi_start="" firmware="" secure_boot=0 force=0
initrds=() words=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --loader|-o|--initrd|--grub-command|--uefi-start|--firmware)
      [ $# -ge 2 ] || die "$1 needs a value (see --help)"
      case $1 in
        --loader) loader=$2 ;;
        -o) out=$2 ;;
        --initrd) initrds+=("$2") ;;
        --grub-command) grub_command=$2 ;;
        --uefi-start) uefi_start=$2 ;;
        --firmware) firmware=$2 ;;
      esac
      shift 2 ;;
    --secure-boot) secure_boot=1; shift ;;
    -f|--force) force=1; shift ;;
    --) shift; words=("$@"); break ;;
    -*) die "unknown option $1 (see --help; the kernel's words go after --)" ;;
    *) [ -z "$image" ] || die "one IMAGE only, not $image and $1: the kernel's words go after -- (... $image -- $1)"
       image=$1; shift ;;
  esac
done

case $loader in
  syslinux|grub|iso|usb|pxe) uefi=0 ;;
  uefi|systemd-boot|grub-efi|refind) uefi=1 ;;
  "") die "no --loader (see --help)" ;;
  *) die "unknown loader $loader (syslinux, iso, grub, usb, pxe, uefi, systemd-boot, grub-efi, refind)" ;;
esac
[ -z "$grub_command" ] || [ "$loader" = grub-efi ] || die "--grub-command: only for --loader grub-efi"
[ -z "$uefi_start" ] || [ "$loader" = uefi ] || die "--uefi-start: only for --loader uefi"
case $loader in
  grub|iso|usb|pxe) ;;
  *) [ -z "$firmware" ] || die "--firmware: only for --loader iso, grub, usb and pxe (the others are for one kind)" ;;
esac
case ${firmware:=bios} in bios|uefi) ;; *) die "--firmware: bios or uefi, not $firmware" ;; esac
case ${grub_command:=linuxefi} in linuxefi|chainloader) ;; *) die "--grub-command: linuxefi or chainloader, not $grub_command" ;; esac
case ${uefi_start:=boot-option} in boot-option|shell) ;; *) die "--uefi-start: boot-option or shell, not $uefi_start" ;; esac
[ "$secure_boot" = 0 ] || [ "$uefi" = 1 ] || die "--secure-boot: only for the UEFI loaders"
[ "$secure_boot" = 0 ] || [ "$uefi_start" = boot-option ] ||
  die "--uefi-start shell: under Secure Boot the firmware refuses its own shell"
[ "$secure_boot" = 0 ] || [ "$loader" != grub-efi ] ||
  die "--secure-boot: the GRUB that grub-mkstandalone builds here is unsigned, and the firmware would refuse it"
[ -n "$out" ] || die "no -o OUT (see --help)"
[ -n "$image" ] || die "no IMAGE (see --help)"

# A path that begins with "-" would be read as an option by the tools it
# is handed to.
dashless() { case $1 in -*) echo "./$1" ;; *) echo "$1" ;; esac; }
out=$(dashless "$out")
for i in ${initrds[@]+"${!initrds[@]}"}; do initrds[i]=$(dashless "${initrds[i]}"); done

# The firmware and loader files, which OUT must not be either.
if [ "$uefi" = 1 ]; then
  if [ "$secure_boot" = 1 ]; then
    ovmf_code=$OVMF_DIR/OVMF_CODE_4M.snakeoil.fd vars_template=$OVMF_DIR/OVMF_VARS_4M.snakeoil.fd
  else
    ovmf_code=$OVMF_DIR/OVMF_CODE_4M.fd vars_template=$OVMF_DIR/OVMF_VARS_4M.fd
  fi
fi
case $loader in
  systemd-boot) loader_efi=$SYSTEMD_BOOT_EFI ;;
  refind) loader_efi=$REFIND_EFI ;;
  *) loader_efi="" ;;
esac

# ---- The inputs ------------------------------------------------------------

# input FILE WHAT: FILE is a readable regular file (WHAT names it in the
# messages).
input() {
  if [ -d "$1" ]; then
    fail "$1: a directory, not a file ($2)"
  elif [ ! -e "$1" ]; then
    case $1 in
      *=*) fail "$1: no such file ($2; the kernel's words go after --)" ;;
      *) fail "$1: no such file ($2)" ;;
    esac
  fi
  [ -f "$1" ] || fail "$1: not a regular file ($2)"
  [ -r "$1" ] || fail "$1: not readable ($2)"
}
# u32 FILE OFFSET: the little-endian 32-bit value at OFFSET.
u32() { od -An -t u4 -j "$2" -N 4 -- "$1" | tr -d ' '; }
u16() { od -An -t u2 -j "$2" -N 2 -- "$1" | tr -d ' '; }

image=$(dashless "$image")
input "$image" IMAGE
[ "$(od -An -t x1 -N 4 -- "$image" | tr -d ' ')" != 7f454c46 ] ||
  fail "$image: an ELF file, not a boot image: make one first, mkboot --kernel $image -o IMAGE (docs/mkboot.md)"
[ "$(od -An -c -j 514 -N 4 -- "$image" | tr -d ' ')" = HdrS ] ||
  fail "$image: not a boot image (no \"HdrS\" at 0x202)"
[ "$(u32 "$image" 500)" != 0 ] ||
  fail "$image: a setup image with no kernel (syssize 0): mkboot --kernel KERNEL -o IMAGE makes a boot image"
# The builder's inspector checks the rest: a head of an image, a header
# that breaks the format's rules.
mkboot=${MKBOOT:-}
if [ -z "$mkboot" ]; then
  if [ -x "$here/../build/mkboot" ]; then
    mkboot=$here/../build/mkboot
  else
    mkboot=$(command -v mkboot) || fail "mkboot not found to check $image (build the tree, or set MKBOOT)"
  fi
fi
if ! info=$("$mkboot" --info "$image" 2>&1); then
  said=$(grep -m1 '^broken: ' <<<"$info" || true)
  said=${said#broken: }
  fail "$image: mkboot --info finds it broken: ${said:-$(tail -n1 <<<"$info")}"
fi
# cmdline_size, from protocol 2.06 on (255 bytes before).
if [ "$(u16 "$image" 518)" -ge $((0x206)) ]; then
  cmdline_size=$(u32 "$image" 568)
else
  cmdline_size=255
fi

# The ramdisks keep their own names on the media, which every loader's
# syntax takes as they are.
names=() ramdisk_bytes=0
for f in ${initrds[@]+"${initrds[@]}"}; do
  input "$f" --initrd
  [ -s "$f" ] || fail "$f: an empty file (--initrd): no loader hands over an empty ramdisk"
  name=$(basename -- "$f")
  [[ $name =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]] ||
    fail "--initrd $f: a name of letters, digits and ._- only, for the loaders' files"
  lower=${name,,}
  case $lower in kernel|kernel.efi|efi|boot|loader|syslinux.cfg|startup.nsh|*.c32|pxelinux.0|pxelinux.cfg|boot.ipxe)
    fail "--initrd $f: the name $name is one the media uses" ;;
  esac
  for n in ${names[@]+"${names[@]}"}; do
    [ "${n,,}" != "$lower" ] || fail "--initrd $f: a second ramdisk named $name"
  done
  names+=("$name")
  ramdisk_bytes=$((ramdisk_bytes + $(stat -L -c %s -- "$f")))
done

# Secure Boot: the firmware starts only programs signed with the key it
# enrolls, the image and the loader's own program alike.
# signed FILE WHAT: refuses FILE when its PE header names no certificate
# table, or (where sbverify is installed) none with that key.
signed() {
  local pe magic dir
  pe=$(u32 "$1" 60)
  magic=$(u16 "$1" $((pe + 24)))
  case $magic in
    523) dir=$((pe + 24 + 112)) ;;      # PE32+
    267) dir=$((pe + 24 + 96)) ;;       # PE32
    *) fail "$1: not a PE program ($2)" ;;
  esac
  [ "$(u32 "$1" $((dir + 36)))" != 0 ] ||
    fail "$1: unsigned ($2): under --secure-boot the firmware starts only programs signed with its key (docs/loaders.md, Secure Boot)"
  if command -v sbverify >/dev/null && [ -e "$SNAKEOIL_CERT" ]; then
    sbverify --cert "$SNAKEOIL_CERT" "$1" >/dev/null 2>&1 ||
      fail "$1: not signed with the key the firmware enrolls ($2; sbverify --cert $SNAKEOIL_CERT)"
  fi
}
if [ "$secure_boot" = 1 ]; then
  signed "$image" IMAGE
  [ -z "$loader_efi" ] || [ ! -e "$loader_efi" ] || signed "$loader_efi" "the loader's program"
fi

# ---- OUT ---------------------------------------------------------------------

# target NAME: the file NAME writes (through a symbolic link, the file it
# leads to) in $target. Only a regular file or a new name is replaced, and
# never one of the inputs; without --force nothing is.
inputs=("$image" ${initrds[@]+"${initrds[@]}"} ${ovmf_code:+"$ovmf_code"} ${vars_template:+"$vars_template"}
        ${loader_efi:+"$loader_efi"})
roles=(IMAGE)
for f in ${initrds[@]+"${initrds[@]}"}; do roles+=(--initrd); done
roles+=(${ovmf_code:+"the firmware"} ${vars_template:+"the firmware's variable store"}
        ${loader_efi:+"the loader's program"})
target() {
  local name=$1 t=$1 shown=$1 f i id
  if [ -L "$name" ]; then
    t=$(readlink -f -- "$name") || fail "$name: a symbolic link that leads nowhere"
    shown="$name (a link to $t)"
  fi
  if [ -e "$t" ]; then
    if [ -d "$t" ]; then
      fail "$shown is a directory"
    elif [ ! -f "$t" ]; then
      local kind="not a regular file"
      if [ -p "$t" ]; then kind="a FIFO"
      elif [ -c "$t" ]; then kind="a character device"
      elif [ -b "$t" ]; then kind="a block device"
      elif [ -S "$t" ]; then kind="a socket"
      fi
      fail "$shown is $kind: make-media replaces only regular files, also with --force"
    fi
    id=$(stat -L -c %d:%i -- "$t")
    for i in "${!inputs[@]}"; do
      f=${inputs[i]}
      [ ! -e "$f" ] || [ "$(stat -L -c %d:%i -- "$f")" != "$id" ] ||
        fail "$shown is the same file as ${roles[i]} $f, an input of the media: give another OUT"
    done
    [ "$force" = 1 ] || fail "$shown exists (--force replaces it)"
  elif [ -L "$name" ] && [ "$force" = 0 ]; then
    fail "$shown exists (--force writes the file it leads to)"
  fi
  target=$t
}
if [ "$loader" = pxe ]; then
  # A directory, made when it is not there; of the files in it only the
  # tree's own are written (with --force over ones there before).
  if [ -e "$out" ] || [ -L "$out" ]; then
    [ -d "$out" ] || fail "$out is not a directory (--loader pxe writes a TFTP tree into OUT)"
  else
    [ -d "$(dirname -- "$out")" ] || fail "$(dirname -- "$out"): no such directory (for $out)"
  fi
  [ ! -e "$out/pxelinux.cfg" ] || [ -d "$out/pxelinux.cfg" ] || fail "$out/pxelinux.cfg is not a directory"
  tree=(pxelinux.0 ldlinux.c32 poweroff.c32 libcom32.c32 libutil.c32 pxelinux.cfg/default boot.ipxe kernel.efi
        ${names[@]+"${names[@]}"})
  tree_targets=()
  for f in "${tree[@]}"; do target "$out/$f"; tree_targets+=("$target"); done
  out_dir=$out
else
  target "$out"
  out_file=$target
  out_dir=$(dirname -- "$out_file")
  [ -d "$out_dir" ] || fail "$out_dir: no such directory (for $out)"
fi
if [ "$uefi" = 1 ]; then
  target "$out.vars"
  vars_file=$target
  [ "$vars_file" != "$out_file" ] || fail "$out.vars leads to $out itself"
  vars_dir=$(dirname -- "$vars_file")
  [ -d "$vars_dir" ] || fail "$vars_dir: no such directory (for $out.vars)"
fi

# ---- The words ------------------------------------------------------------------

# What the kernel finds: the loader's own words in front (measured), then
# the words; and the most bytes of it that the loader carries whole
# (SYSLINUX and GRUB's linuxefi keep one byte less than cmdline_size).
most=$cmdline_size lead=""
initrd_words=()
for n in ${names[@]+"${names[@]}"}; do
  initrd_words+=("initrd=\\$n")
done
case $loader in
  syslinux) via=SYSLINUX lead="BOOT_IMAGE=/kernel " most=$((cmdline_size - 1)) ;;
  # PXELINUX as SYSLINUX, with the file's name as TFTP gives it; iPXE's
  # line is checked below.
  pxe) via="PXELINUX and iPXE" lead="BOOT_IMAGE=kernel.efi " most=$((cmdline_size - 1)) ;;
  # One menu for both platforms: linuxefi keeps one byte less than
  # linux16, and the line must fit both.
  grub|iso|usb) via="GRUB's linux16 and linuxefi" lead="BOOT_IMAGE=/kernel " most=$((cmdline_size - 1)) ;;
  grub-efi)
    if [ "$grub_command" = linuxefi ]; then
      via="GRUB's linuxefi" lead="BOOT_IMAGE=/kernel.efi " most=$((cmdline_size - 1))
    else
      via="GRUB's chainloader"
    fi ;;
  uefi) if [ "$uefi_start" = shell ]; then via="the firmware's shell (startup.nsh)"; else via="the boot option"; fi ;;
  systemd-boot) via=systemd-boot ;;
  refind) via=rEFInd ;;
esac
line() { local IFS=" "; echo "$*"; }
# The UEFI programs' options: the initrd= words, then the words.
options=$(line ${initrd_words[@]+"${initrd_words[@]}"} ${words[@]+"${words[@]}"})

# shown WORD: the word for a message, in quotes (control characters
# written out).
shown() {
  if [[ $1 == *[[:cntrl:]]* || ( $1 == *\'* && $1 == *\"* ) ]]; then printf '%q' "$1"
  elif [[ $1 == *\'* ]]; then printf '"%s"' "$1"
  else printf "'%s'" "$1"
  fi
}
for w in ${words[@]+"${words[@]}"}; do
  [ -n "$w" ] || fail "an empty word: the loaders cannot pass it"
  [[ $w != *[[:cntrl:]]* ]] || fail "the word $(shown "$w") holds a control character"
  # The kernel's quoting: a blank only between double quotes, which pair.
  bare=$w
  while [[ $bare =~ ^([^\"]*)\"[^\"]*\"(.*)$ ]]; do bare=${BASH_REMATCH[1]}${BASH_REMATCH[2]}; done
  [[ $bare != *\"* ]] ||
    fail "the word $(shown "$w") holds an unpaired double quote: the kernel would take the words behind it for part of it"
  [[ $bare != *" "* ]] ||
    fail "the word $(shown "$w") holds a blank outside double quotes: it would arrive as two words (the kernel's way: name=\"a b\")"
  # What the loader cannot carry (measured).
  case $loader/$grub_command/$uefi_start in
    grub/*|iso/*|usb/*|grub-efi/linuxefi/*)
      if [ "$loader" = grub-efi ]; then other="GRUB's chainloader"; else other=SYSLINUX; fi
      for c in '"' "'" '\'; do
        [[ $w != *"$c"* ]] ||
          fail "the word $(shown "$w") holds $c, which $via writes as \\$c: it cannot carry \", ' or \\ ($other can)"
      done ;;
    grub-efi/chainloader/*)
      [[ $w != *[$'\x80'-$'\xff']* ]] ||
        fail "the word $(shown "$w") holds characters beyond ASCII, which $via widens byte by byte: it carries ASCII only (linuxefi carries them)" ;;
    pxe/*)
      [[ $w != *'${'* ]] ||
        fail "the word $(shown "$w") holds \${, which iPXE's script expands: it cannot carry \${ (SYSLINUX can)"
      [[ $w != *[$'\x80'-$'\xff']* ]] ||
        fail "the word $(shown "$w") holds characters beyond ASCII, which iPXE widens byte by byte for UEFI: it carries ASCII only (--loader iso carries them)" ;;
    refind/*)
      [[ $w != *\"* ]] ||
        fail "the word $(shown "$w") holds \", which would end rEFInd's quoted options: rEFInd cannot carry \" (systemd-boot and the boot option can)" ;;
    uefi/*/shell)
      own='%^#<>|'
      for ((i = 0; i < ${#own}; i++)); do
        c=${own:i:1}
        [[ $w != *"$c"* ]] ||
          fail "the word $(shown "$w") holds $c, which $via takes for its own: it cannot carry % ^ # < > | (the boot option can)"
      done ;;
  esac
  if [ "$uefi" = 1 ] && [ "$via" != "GRUB's linuxefi" ] && [[ $w == *[$'\x80'-$'\xff']* ]]; then
    printf '%s' "$w" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
      fail "the word $(shown "$w") is not UTF-8 text, which $via needs (its options are UTF-16)"
    [ "$loader" != systemd-boot ] || [[ $w != *[$'\xf0'-$'\xf7']* ]] ||
      fail "the word $(shown "$w") holds a character beyond U+FFFF, which systemd-boot drops: it carries U+0001 to U+FFFF"
  fi
done
if [ ${#words[@]} -gt 0 ]; then
  # The start program takes a first word ending in .efi for its own file
  # name where only the words reach it (no shell to say what its name is).
  first=${words[0]//\"/}
  case $via in
    "the boot option"|systemd-boot|rEFInd|"GRUB's chainloader")
      [ ${#names[@]} != 0 ] || [[ ${first,,} != *.efi || $first == *=* ]] ||
        fail "the first word $(shown "${words[0]}") ends in .efi, which the UEFI start program takes for its own name and drops: put another word first" ;;
  esac
  [ "$loader" != systemd-boot ] || [ ${#names[@]} != 0 ] || [[ $options != \"*\" ]] ||
    fail "the words begin and end with \", which systemd-boot strips from its options line: add a word before or after them"
  [ "$loader" != syslinux ] && [ "$loader" != pxe ] || [ ${#names[@]} != 0 ] || [ "$(line "${words[@]}")" != - ] ||
    fail "the one word -: SYSLINUX reads APPEND - as no words at all"
fi

case $loader in
  syslinux|pxe)
    append=()
    if [ ${#names[@]} -gt 0 ]; then
      if [ "$loader" = pxe ]; then s=$(printf '%s,' "${names[@]}"); else s=$(printf '/%s,' "${names[@]}"); fi
      append+=("initrd=${s%,}")
    fi
    append+=(${words[@]+"${words[@]}"})
    kernel_line="$lead$(line ${append[@]+"${append[@]}"})" ;;
  grub|iso|usb|grub-efi)
    if [ "$grub_command" = linuxefi ] || [ "$loader" != grub-efi ]; then
      kernel_line="$lead$(line ${words[@]+"${words[@]}"})"
    else
      kernel_line=$options
    fi ;;
  *) kernel_line=$options ;;
esac
[ ${#kernel_line} -le "$most" ] ||
  fail "the command line would be ${#kernel_line} bytes${lead:+ with \"$lead\" in front}, more than $via carries for this image (cmdline_size $cmdline_size: at most $most bytes)"
if [ "$loader" = pxe ]; then
  # iPXE's: an initrd=FILE word for each ramdisk, then the words (its own
  # first word, the file's name, the start program drops).
  ipxe_words=()
  for n in ${names[@]+"${names[@]}"}; do ipxe_words+=("initrd=$n"); done
  ipxe_line=$(line ${ipxe_words[@]+"${ipxe_words[@]}"} ${words[@]+"${words[@]}"})
  [ ${#ipxe_line} -le "$cmdline_size" ] ||
    fail "the command line would be ${#ipxe_line} bytes through iPXE, more than it carries for this image (cmdline_size $cmdline_size)"
fi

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
[ "$firmware" = bios ] || need "$OVMF_BIOS"
[ "$uefi" = 0 ] || need "$ovmf_code" "$vars_template" iconv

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
[ "$loader" = pxe ] || tmp_out=$(mktemp "$out_dir/.make-media.XXXXXX")
root=$work/root                 # what goes on the media
mkdir -p "$root"

cp -- "$image" "$root/$([ "$uefi" = 1 ] || [ "$loader" = pxe ] && echo kernel.efi || echo kernel)"
for f in ${initrds[@]+"${initrds[@]}"}; do
  cp -- "$f" "$root/"
done

# Each word in GRUB's single quotes (a quote of its own as '\'').
grub_words() {
  local w s="" q="'\\''"
  for w in "$@"; do s+=" '${w//\'/$q}'"; done
  echo "$s"
}
# A menu entry: the kernel command, the ramdisks through the ramdisk
# command when one is named, and the boot; a kernel or a ramdisk that
# fails to load halts the machine rather than leaving GRUB at a prompt or
# starting the kernel without its ramdisk.
grub_entry() {
  echo "menuentry $1 {"
  echo "  if $2; then"
  if [ -n "${3:-}" ] && [ ${#names[@]} -gt 0 ]; then
    echo "    if $3$(printf ' /%s' "${names[@]}"); then"
    echo "      boot"
    echo "    fi"
  else
    echo "    boot"
  fi
  echo "  fi"
  echo "  halt"
  echo "}"
}
# A menu entry for GRUB for BIOS and for EFI alike: KERNEL with the words
# through the 16-bit commands under BIOS, through the EFI hand-over
# commands under UEFI (grub_entry's form under each).
grub_platform_entry() {
  echo "menuentry $1 {"
  echo '  if [ "$grub_platform" = efi ]; then'
  grub_entry efi "linuxefi $2$3" initrdefi | sed -n '/^  if/,/^  fi/s/^/  /p'
  echo "  else"
  grub_entry bios "linux16 $2$3" initrd16 | sed -n '/^  if/,/^  fi/s/^/  /p'
  echo "  fi"
  echo "  halt"
  echo "}"
}
# UTF-16 text with its byte-order mark and CR LF line ends, which the
# firmware's shell and rEFInd read as it is (8-bit text they widen byte by
# byte, which spoils every character beyond ASCII).
utf16() { printf '\xff\xfe'; printf '%s\r\n' "$@" | iconv -f UTF-8 -t UTF-16LE; }

grub_menu_head() {
  printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input serial" \
    "terminal_output serial" "set timeout=0" "set default=$1"
}

case $loader in
  syslinux)
    need syslinux "$SYSLINUX_MODULES/poweroff.c32"
    # ONERROR: a kernel that fails to load powers the machine off rather
    # than waiting at a prompt.
    printf '%s\n' "SERIAL 0 115200" "PROMPT 0" "TIMEOUT 0" "ONERROR poweroff.c32" \
      "DEFAULT rmsetup" "LABEL rmsetup" "  KERNEL /kernel" \
      "  APPEND $(line ${append[@]+"${append[@]}"})" >"$root/syslinux.cfg"
    for m in poweroff.c32 libcom32.c32 libutil.c32; do
      cp "$SYSLINUX_MODULES/$m" "$root/"
    done
    ;;
  pxe)
    need "$PXELINUX" "$SYSLINUX_MODULES/ldlinux.c32" "$SYSLINUX_MODULES/poweroff.c32"
    cp "$PXELINUX" "$root/"
    for m in ldlinux.c32 poweroff.c32 libcom32.c32 libutil.c32; do
      cp "$SYSLINUX_MODULES/$m" "$root/"
    done
    mkdir -p "$root/pxelinux.cfg"
    printf '%s\n' "SERIAL 0 115200" "PROMPT 0" "TIMEOUT 0" "ONERROR poweroff.c32" \
      "DEFAULT rmsetup" "LABEL rmsetup" "  KERNEL kernel.efi" \
      "  APPEND $(line ${append[@]+"${append[@]}"})" >"$root/pxelinux.cfg/default"
    # iPXE starts kernel.efi as a UEFI program, its name and the words as
    # the load options, and serves the ramdisks as files beside it for the
    # initrd= words. A failed fetch ends the script, and iPXE goes on.
    {
      echo "#!ipxe"
      echo "kernel tftp://\${next-server}/kernel.efi${ipxe_line:+ $ipxe_line}"
      for n in ${names[@]+"${names[@]}"}; do echo "initrd tftp://\${next-server}/$n"; done
      echo "boot"
    } >"$root/boot.ipxe"
    ;;
  grub|iso)
    # grub-mkrescue writes a BIOS and a UEFI El Torito image, an MBR that
    # BIOS firmware boots from a disk, and a partition table whose EFI
    # system partition UEFI firmware finds there. GRUB for EFI has no
    # 16-bit commands, GRUB for BIOS no EFI hand-over: the menu picks by
    # the platform it runs on.
    need grub-mkrescue xorriso /usr/lib/grub/i386-pc/linux16.mod /usr/lib/grub/x86_64-efi/linuxefi.mod
    mkdir -p "$root/boot/grub"
    kernel_words=$(grub_words ${words[@]+"${words[@]}"})
    {
      grub_menu_head 0
      grub_platform_entry rmsetup /kernel "$kernel_words"
    } >"$root/boot/grub/grub.cfg"
    ;;
  usb)
    # GRUB for each platform, built with what it needs inside, finds the
    # partition by its volume serial number (not the first volume with a
    # menu: the machine's own disks may have one) and reads the menu there.
    need grub-mkimage sfdisk python3 /usr/lib/grub/i386-pc/boot.img /usr/lib/grub/i386-pc/linux16.mod \
      /usr/lib/grub/x86_64-efi/linuxefi.mod
    fat_serial=$(od -An -t x4 -N 4 /dev/urandom | tr -d ' ')
    fat_serial=${fat_serial^^}
    mkdir -p "$root/boot/grub" "$root/EFI/BOOT"
    {
      grub_menu_head 0
      grub_platform_entry rmsetup /kernel "$(grub_words ${words[@]+"${words[@]}"})"
    } >"$root/boot/grub/grub.cfg"
    printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input serial" "terminal_output serial" \
      "search --no-floppy --fs-uuid --set=root ${fat_serial:0:4}-${fat_serial:4:4}" \
      'set prefix=($root)/boot/grub' "configfile /boot/grub/grub.cfg" >"$work/early.cfg"
    grub_modules="part_gpt fat search configfile normal serial terminal halt test"
    grub-mkimage -O x86_64-efi -c "$work/early.cfg" -p /boot/grub -o "$root/EFI/BOOT/BOOTX64.EFI" \
      $grub_modules linuxefi >"$work/log" 2>&1 || fail "grub-mkimage failed: $(tail -1 "$work/log")"
    grub-mkimage -O i386-pc -c "$work/early.cfg" -p /boot/grub -o "$work/core.img" \
      $grub_modules biosdisk linux16 >"$work/log" 2>&1 || fail "grub-mkimage failed: $(tail -1 "$work/log")"
    ;;
  uefi)
    mkdir -p "$root/EFI/BOOT"
    mv "$root/kernel.efi" "$root/EFI/BOOT/BOOTX64.EFI"
    if [ "$uefi_start" = shell ]; then
      # The shell runs startup.nsh at once (-delay 0), from the first
      # file system: this disk's.
      utf16 "fs0:" "\\EFI\\BOOT\\BOOTX64.EFI${options:+ $options}" >"$root/startup.nsh"
      boot_option=(--shell "--options=Shell.efi -delay 0")
    else
      boot_option=('--file=\EFI\BOOT\BOOTX64.EFI' "--options=$options")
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
      echo "options $options"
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
    # loaders looked for. The ramdisks as words of the options: rEFInd's
    # own initrd line takes one file and appends its initrd= word behind
    # the options.
    utf16 "timeout -1" "textonly" "scanfor manual" "default_selection rmsetup" \
      'menuentry "rmsetup" {' "  loader /kernel.efi" "  options \"$options\"" "}" \
      >"$root/EFI/BOOT/refind.conf"
    ;;
esac

# A FAT disk of the files under $root: FAT16 (FAT32 from 2 GiB on) with room
# to spare, an unpartitioned disk as SYSLINUX and the firmware take it.
fat_disk() {
  local img=$1 bytes mib fat=16 serial=${fat_serial:-524d5354}
  bytes=$(du -sb "$root" | cut -f1)
  mib=$(( bytes * 5 / 4 / 1048576 + 4 ))
  [ "$mib" -ge 16 ] || mib=16
  [ "$mib" -lt 2048 ] || fat=32
  truncate -s "${mib}M" "$img"
  mkfs.fat -F "$fat" -i "$serial" -n RMSETUP "$img" >"$work/log" 2>&1 ||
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

if [ "$loader" = grub ] || [ "$loader" = iso ]; then
  grub-mkrescue -o "$tmp_out" "$root" >"$work/log" 2>&1 ||
    fail "grub-mkrescue failed: $(tail -1 "$work/log")"
elif [ "$loader" = pxe ]; then
  # Each file beside its place, then renamed into it.
  mkdir -p -- "$out/pxelinux.cfg"
  for i in "${!tree[@]}"; do
    t=${tree_targets[i]}
    tmp_out=$(mktemp "$(dirname -- "$t")/.make-media.XXXXXX")
    cp -- "$root/${tree[i]}" "$tmp_out"
    chmod 644 "$tmp_out"
    mv -f -- "$tmp_out" "$t"
  done
  tmp_out=""
elif [ "$loader" = usb ]; then
  # The disk: the GPT and 1 MiB up to the BIOS boot partition, which holds
  # GRUB's BIOS core (its first sector loads the rest, the MBR loads the
  # first), the EFI system partition from the next MiB, then the backup
  # GPT's 33 sectors.
  fat_disk "$work/esp.img"
  core_sectors=$(( ($(stat -c %s "$work/core.img") + 511) / 512 ))
  bios_sectors=$(( (core_sectors + 2047) / 2048 * 2048 ))
  esp_start=$((2048 + bios_sectors))
  esp_sectors=$(( $(stat -c %s "$work/esp.img") / 512 ))
  truncate -s $(( (esp_start + esp_sectors + 33) * 512 )) "$tmp_out"
  printf '%s\n' "label: gpt" "first-lba: 2048" \
    "start=2048, size=$bios_sectors, type=21686148-6449-6E6F-744E-656564454649, name=\"BIOS boot\"" \
    "start=$esp_start, size=$esp_sectors, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system\"" |
    sfdisk -q "$tmp_out" >"$work/log" 2>&1 || fail "sfdisk failed: $(tail -1 "$work/log")"
  dd if="$work/esp.img" of="$tmp_out" bs=1M seek=$((esp_start / 2048)) conv=notrunc status=none
  # What GRUB's installer writes: in the MBR's code (the partition table
  # behind it kept) the core's first sector and no drive check (a hard
  # disk); in that sector the list of the core's other sectors. The
  # protective partition is marked active, which some BIOS firmware wants
  # before it boots a disk and UEFI firmware ignores.
  python3 - "$tmp_out" "$work/core.img" /usr/lib/grub/i386-pc/boot.img 2048 <<'EOF' ||
import struct, sys
disk, core, boot, lba = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
core = bytearray(open(core, "rb").read())
core += bytes(-len(core) % 512)
struct.pack_into("<QH", core, 0x1F4, lba + 1, len(core) // 512 - 1)  # start, sectors (segment 0x820 kept)
boot = bytearray(open(boot, "rb").read())
struct.pack_into("<Q", boot, 0x5C, lba)                             # the core's first sector
boot[0x66:0x68] = b"\x90\x90"                                       # no floppy drive check
with open(disk, "r+b") as f:
    mbr = bytearray(f.read(512))
    mbr[:440] = boot[:440]
    mbr[0x1BE] = 0x80
    f.seek(0)
    f.write(mbr)
    f.seek(lba * 512)
    f.write(core)
EOF
    fail "writing GRUB's boot sectors failed"
else
  rm -f "$tmp_out"
  fat_disk "$tmp_out"
fi

if [ "$uefi" = 1 ]; then
  tmp_vars=$(mktemp "$vars_dir/.make-media.XXXXXX")
  if [ "$loader" = uefi ]; then
    python3 "$here/efi-boot-option.py" "--template=$vars_template" "-o$tmp_vars" \
      --description=rmsetup "${boot_option[@]}" 2>"$work/log" ||
      fail "the boot option: $(tail -1 "$work/log")"
  else
    cp "$vars_template" "$tmp_vars"
  fi
  chmod 644 "$tmp_vars"
  mv -f -- "$tmp_vars" "$vars_file"
  tmp_vars=""
fi
if [ -n "$tmp_out" ]; then
  chmod 644 "$tmp_out"
  mv -f -- "$tmp_out" "$out_file"
  tmp_out=""
fi

# ---- The command that boots it ------------------------------------------------

# QEMU's option syntax doubles a comma in a file name.
abs=$(cd "$(dirname -- "$out")" && pwd)/$(basename -- "$out")
abs=${abs//,/,,}
code=${ovmf_code:-}
code=${code//,/,,}
# The memory: 256 MiB, and twice the ramdisks' size beyond 128 MiB
# (the firmware and GRUB for EFI each need room for the ramdisk and their
# own: a 200 MiB ramdisk needs more than 320 MiB through GRUB for EFI),
# in steps of 64 MiB.
mib=$(( (128 + 2 * ((ramdisk_bytes + 1048575) / 1048576) + 63) / 64 * 64 ))
[ "$mib" -ge 256 ] || mib=256
# No network, but for network boot QEMU's isolated one (restrict=on: the
# guest reaches nothing beyond QEMU's own DHCP and TFTP).
if [ "$loader" = pxe ]; then
  if [ "$firmware" = bios ]; then bootfile=pxelinux.0; else bootfile=boot.ipxe; fi
  nic=(-nic "user,model=e1000,restrict=on,tftp=$abs,bootfile=$bootfile")
else
  nic=(-nic none)
fi
cmd=("$QEMU" -accel tcg -m "$mib" "${nic[@]}" -display none -monitor none -no-reboot
     -serial stdio -device "isa-debug-exit,iobase=0xf4,iosize=0x04")
case $loader in
  pxe)
    if [ "$firmware" = bios ]; then cmd+=(-boot n); else cmd+=(-bios "${OVMF_BIOS//,/,,}"); fi ;;
  syslinux) cmd+=(-drive "file=$abs,format=raw,if=ide" -boot c) ;;
  grub|iso|usb)
    [ "$firmware" = bios ] || cmd+=(-bios "${OVMF_BIOS//,/,,}")
    if [ "$loader" = usb ]; then
      cmd+=(-drive "file=$abs,format=raw,if=ide")
    else
      cmd+=(-drive "file=$abs,format=raw,media=cdrom" -boot d)
    fi ;;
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

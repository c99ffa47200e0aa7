#!/usr/bin/env python3
"""Boot media made by scripts/make-media.sh, one case per loader and kernel:
the media built, booted with the QEMU command the script prints (OVMF for
the UEFI loaders), and the demo kernel's report read off the serial port:
its entry check passes, the command line is the words byte for byte (with
what the loader adds of its own), and the ramdisk the kernel finds has the
size and CRC-32 of the files given, one after another.

The words are a table of the hard cases (a blank inside double quotes,
quotes, a backslash, characters of two, three and four UTF-8 bytes, the
firmware shell's own characters, a word that looks like an option), each
with the loaders that cannot carry it. Every boot carries all the words
its loader can, padded to the longest command line the loader carries for
the image's cmdline_size, and the case "refusals" runs make-media.sh with
each word through each loader that cannot carry it, and with a line one
byte longer, which must be refused without a boot.

The ramdisk files are made here. Every one but the last has a size that is
a multiple of 4 and of no larger unit: loaders that join several files pad
each to 4 bytes (GRUB does), so the joined bytes are the same either way,
while a file cut to whole sectors still shows.

Secure Boot (OVMF with the snakeoil key enrolled): the image signed with
that key boots through the boot manager; the unsigned one put on such
media is refused by the firmware; the test payload, signed, finds
secure_boot set in its zero page.

The 64-bit demo declared movable, with a 64 MiB bss (more than OVMF leaves
free from 0x100000): each UEFI loader's path puts it where the firmware has
room, on a multiple of 2 MiB below 4 GiB, and the kernel finds that base in
the zero page (the BIOS loaders, which leave it at 0x100000, are
tests/emu/test_boot64.py's).

The probe (efiprobe.S, a kernel whose own firmware entry runs) shows each
UEFI loader's load options exactly, which must be as measured, and whether
a ramdisk is offered on the initrd device path. The case "refusals" runs
make-media.sh on inputs it must refuse, "accepted" on inputs at the edge
that it must take, neither booting.

Usage: test_media.py --list
       test_media.py --case NAME --build BUILD_DIR --make-media SCRIPT
Exit status 77 (skipped) when a loader is not installed.
"""

import argparse
import dataclasses
import json
import os
import random
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emu"))
import bootlib  # noqa: E402
import ovmflib  # noqa: E402

SKIP = 77
DEMO_EXIT_STATUS = 33          # demo.exit: isa-debug-exit value 0x10
CMDLINE_SIZE_AT = 0x238        # the setup header's cmdline_size
DEMO_SHOWN = 120               # the demo shows this many bytes of its command line

# The loaders as make-media.sh is asked for them: --loader and its options.
FORMS = {
    "syslinux": ("syslinux", ()),
    "linux16": ("grub", ()),
    "iso": ("iso", ()),
    "usb": ("usb", ()),
    # The TFTP tree, booted under SeaBIOS through PXELINUX and under OVMF
    # through the iPXE script.
    "pxelinux": ("pxe", ("--firmware", "bios")),
    "ipxe": ("pxe", ("--firmware", "uefi")),
    # The same tree's iPXE script from a BIOS iPXE (QEMU's NIC ROM): the
    # printed command's bootfile made boot.ipxe.
    "ipxe_bios": ("pxe", ("--firmware", "bios")),
    "boot-option": ("uefi", ()),
    "shell": ("uefi", ("--uefi-start", "shell")),
    "systemd-boot": ("systemd-boot", ()),
    "linuxefi": ("grub-efi", ()),
    "chainloader": ("grub-efi", ("--grub-command", "chainloader")),
    "refind": ("refind", ()),
}
# What each puts in front of the words (measured), and how many bytes less
# than cmdline_size it carries whole (SYSLINUX and linuxefi one: a longer
# line is cut).
LEAD = {"syslinux": "BOOT_IMAGE=/kernel ", "linux16": "BOOT_IMAGE=/kernel ", "iso": "BOOT_IMAGE=/kernel ",
        "usb": "BOOT_IMAGE=/kernel ", "pxelinux": "BOOT_IMAGE=kernel.efi ",
        "linuxefi": "BOOT_IMAGE=/kernel.efi "}
# The ISO's menu (grub's, the same ISO, and the stick's) boots through linux16 or
# linuxefi, whichever the platform has: the line must fit both.
SHORT_BY = {"syslinux": 1, "linuxefi": 1, "linux16": 1, "iso": 1, "usb": 1, "pxelinux": 1}
# The PXE tree's words are one line for both: PXELINUX's is the longer.
PAD_AS = {"ipxe": "pxelinux", "ipxe_bios": "pxelinux"}
# iPXE's script gives the same line under either firmware.
SAME_AS = {"ipxe_bios": "ipxe"}
# GRUB's commands, for BIOS and for EFI.
GRUB = ("linux16", "iso", "usb", "linuxefi")
# The hard words, each with the loaders that cannot carry it (make-media.sh
# refuses it for them).
HARD_WORDS = [
    ("console=ttyS0", ()),
    ("-x", ()),                                         # looks like an option
    ("p=$b;c,d!&()*+./:=?@[]_`{}~", ()),                # punctuation every syntax takes
    ("h=#%^<>|", ("shell",)),                           # the shell's own characters
    (r"b=\a", GRUB),                                   # GRUB writes \\
    ("s='t'", GRUB),                                    # GRUB writes \'
    ('v="a b"', (*GRUB, "refind")),                     # a value with a blank, the kernel's way
    ("u=\u00e9\u20ac", ("chainloader", "pxelinux", "ipxe")),  # two and three UTF-8 bytes
    ("w=\U0001f600", ("chainloader", "systemd-boot", "pxelinux", "ipxe")),  # four: beyond U+FFFF
    ("demo.exit", ()),
]
RAMDISK_SIZES = [300004, 40961]
REFIND_EFI = os.environ.get("REFIND_EFI", "/opt/rmsetup/refind/usr/share/refind/refind/refind_x64.efi")
SECURE_BOOT_FIELD_AT = 0x1EC   # the zero page's secure_boot
SECURE_BOOT_ENABLED = 3


def words_for(form):
    form = SAME_AS.get(form, form)
    return [w for w, cannot in HARD_WORDS if form not in cannot]


def kernel_line(form, names, words):
    """The command line the kernel finds through a loader."""
    form = SAME_AS.get(form, form)
    if form == "syslinux":
        ramdisks = ["initrd=" + ",".join("/" + n for n in names)] if names else []
    elif form == "pxelinux":
        ramdisks = ["initrd=" + ",".join(names)] if names else []
    elif form == "ipxe":
        ramdisks = [f"initrd={n}" for n in names]
    elif form in GRUB:
        ramdisks = []
    else:
        ramdisks = [f"initrd=\\{n}" for n in names]
    return LEAD.get(form, "") + " ".join(ramdisks + list(words))


def padded(form, names, words, cmdline_size):
    """The words with filler words behind them, so that the kernel's line
    is as long as the loader carries for cmdline_size."""
    words = list(words)
    form = PAD_AS.get(form, form)
    room = cmdline_size - SHORT_BY.get(form, 0) - len(kernel_line(form, names, words).encode())
    assert room != 1
    while room > 0:
        # A word and its blank, never leaving room for a blank alone.
        n = 98 if room == 101 else min(room - 1, 99)
        words.append((f"z{len(words)}=" + "z" * n)[:n])
        room -= n + 1
    return words


def cmdline_size(image):
    with open(image, "rb") as f:
        f.seek(CMDLINE_SIZE_AT)
        return struct.unpack("<I", f.read(4))[0]


REPORT_START = re.compile(r"Demo kernel(?: \(64-bit\))?: (?:hand-over received|entered)")
CHECK_LINE = re.compile(r"Check: (?:all (\d+) items as expected|(\d+) of (\d+) unexpected:\n.*)")
CMDLINE_LINE = re.compile(r"Command line \(0x[0-9a-f]+, (\d+) bytes[^)]*\): ?(.*)|Command line: none")
RAMDISK_LINE = re.compile(r"Ramdisk (.*)")
RAMDISK_READ = re.compile(r"0x([0-9a-f]{8}) size (\d+) crc32 0x([0-9a-f]{8})$")
BASE_LINE = re.compile(r"Kernel at [0-9a-f]{16} \(physical base ([0-9a-f]{8})\)")
INIT_SIZE_AT = 0x260           # the header's init_size
MOVABLE_ALIGNMENT = 0x200000   # the demo's, mkboot's default
REPORT_END = re.compile(r"Ending the emulator run|Halted\.")
ACCESS_DENIED = re.compile(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "rmsetup"[^\n]*: Access Denied')


@dataclasses.dataclass
class Case:
    form: str                    # a loader of FORMS
    kernel: str = "demo"         # demo (32-bit), demo64, payload or efiprobe
    ramdisks: int = 1
    options: tuple = ()          # more make-media.sh options
    signed: bool | None = None   # Secure Boot: the image signed or not
    # The probe's load options: the words (and initrd= words) after this
    # word of the loader's own, and whether a NUL unit ends them.
    program_word: str = ""
    nul: bool = True
    # A ramdisk too large for the machine (in MiB): the loader must stop
    # rather than start the kernel without it.
    memory: int = 0
    # The media for both firmware kinds: booted under this one (seabios or
    # ovmf), as a CD or as a plain disk (the image written to a stick).
    firmware: str = ""
    medium: str = ""
    # The movable 64-bit demo's physical base: where the firmware has room.
    moved: bool = False

    @property
    def loader(self):
        return FORMS[self.form][0]

    def make_options(self):
        firmware = ("--firmware", "uefi" if self.firmware == "ovmf" else "bios") if self.firmware else ()
        return FORMS[self.form][1] + self.options + firmware

    def tools(self):
        grub = ["grub-mkrescue", "xorriso", "/usr/lib/grub/x86_64-efi/linuxefi.mod"]
        usb = ["grub-mkimage", "sfdisk", "/usr/lib/grub/i386-pc/linux16.mod", "/usr/lib/grub/x86_64-efi/linuxefi.mod"]
        pxe = ["/usr/lib/PXELINUX/pxelinux.0", "/usr/lib/syslinux/modules/bios/ldlinux.c32", "/usr/share/ovmf/OVMF.fd"]
        return {"syslinux": ["syslinux"], "grub": grub, "iso": grub, "usb": usb, "pxe": pxe,
                "systemd-boot": ["/usr/lib/systemd/boot/efi/systemd-bootx64.efi"],
                "grub-efi": ["grub-mkstandalone", "/usr/lib/grub/x86_64-efi/linuxefi.mod"],
                "refind": [REFIND_EFI]}.get(self.loader, []) + (
            ["sbsign", "openssl", ovmflib.SNAKEOIL_KEY] if self.signed is not None else [])


def _table():
    cases = {
        # SYSLINUX and GRUB's 16-bit commands, with the 32-bit demo: each
        # loads both ramdisks itself.
        "syslinux": Case("syslinux", ramdisks=2),
        "grub": Case("linux16", ramdisks=2),
        # A ramdisk GRUB cannot load in 32 MiB: it halts.
        "grub.ramdisk_fails": Case("linux16", memory=32),
        # grub's ISO carries GRUB for EFI too (grub-mkrescue adds it),
        # whose menu must not ask for the 16-bit commands it lacks.
        "grub.ovmf": Case("linux16", firmware="ovmf", medium="cd"),
        # One ISO for both firmware kinds, as a CD and written to a disk:
        # the 32-bit demo in all four, the 64-bit one under each firmware
        # and on each medium once.
        **{f"iso.{fw}.{medium}.{kernel}": Case("iso", kernel=kernel, ramdisks=2, firmware=fw, medium=medium)
           for fw, medium, kernel in [("seabios", "cd", "demo"), ("seabios", "disk", "demo"),
                                      ("ovmf", "cd", "demo"), ("ovmf", "disk", "demo"),
                                      ("seabios", "disk", "demo64"), ("ovmf", "cd", "demo64")]},
        # The stick: a GPT disk that both firmware kinds boot, with no
        # variable store.
        **{f"usb.{fw}.{kernel}": Case("usb", kernel=kernel, ramdisks=2, firmware=fw)
           for fw in ("seabios", "ovmf") for kernel in ("demo", "demo64")},
        # Network boot, over QEMU's isolated network: one tree, both demos.
        **{f"pxe.{form}.{kernel}": Case(form, kernel=kernel, ramdisks=2)
           for form in ("pxelinux", "ipxe") for kernel in ("demo", "demo64")},
        "pxe.ipxe_bios.demo": Case("ipxe_bios", ramdisks=2),
        # Two ramdisks through initrd= words: the start program reads each.
        "uefi.two_ramdisks": Case("boot-option", ramdisks=2),
        "systemd_boot.two_ramdisks": Case("systemd-boot", ramdisks=2),
        # Secure Boot, through the boot manager.
        "secure_boot.signed": Case("boot-option", options=("--secure-boot",), signed=True),
        "secure_boot.unsigned": Case("boot-option", options=("--secure-boot",), signed=False),
        # The test payload, which dumps the zero page it is handed.
        "secure_boot.zero_page": Case("boot-option", kernel="payload", ramdisks=0,
                                      options=("--secure-boot",), signed=True),
    }
    # The movable 64-bit demo: moved by each UEFI loader's path (the start
    # program from the boot manager, the shell, systemd-boot and rEFInd,
    # GRUB's hand-over entry); the BIOS loaders leave it at 0x100000
    # (tests/emu/test_boot64.py).
    for name, case in {
        "uefi": Case("boot-option", moved=True),
        "uefi_shell": Case("shell", moved=True),
        "systemd_boot": Case("systemd-boot", moved=True),
        "refind": Case("refind", moved=True),
        "grub_efi.linuxefi": Case("linuxefi", ramdisks=2, moved=True),
    }.items():
        cases[f"{name}.demo64_movable"] = dataclasses.replace(case, kernel="demo64_movable")
    for kernel in ("demo", "demo64"):
        for name, case in {
            "uefi": Case("boot-option"),                 # OVMF's boot manager, a boot option
            "uefi_shell": Case("shell"),                 # its shell
            "systemd_boot": Case("systemd-boot"),
            "grub_efi.chainloader": Case("chainloader"),
            # GRUB's EFI hand-over entry (the start program's, at
            # handover_offset + 0x200): GRUB loads the ramdisks itself and
            # writes the line as its 16-bit command does (measured).
            "grub_efi.linuxefi": Case("linuxefi", ramdisks=2),
            "refind": Case("refind"),
        }.items():
            cases[f"{name}.{kernel}"] = dataclasses.replace(case, kernel=kernel)
    # What each UEFI loader hands a program as its load options, exactly
    # (efiprobe.S): the boot option's optional data as written, the shell's
    # command line with its program word, the loaders' options with a NUL.
    for name, case in {
        "uefi": Case("boot-option", nul=False),
        "uefi_shell": Case("shell", program_word="\\EFI\\BOOT\\BOOTX64.EFI "),
        "systemd_boot": Case("systemd-boot", ramdisks=2),
        "grub_efi.chainloader": Case("chainloader"),
        "refind": Case("refind"),
    }.items():
        cases[f"{name}.efiprobe"] = dataclasses.replace(case, kernel="efiprobe")
    return cases


CASES = _table()
KERNELS = {"demo": ("demo.img",), "demo64": ("demo64.img",),
           "demo64_movable": ("demo64", "demo64-movable.img"), "payload": ("tests", "emu", "payload.img"),
           "efiprobe": ("tests", "loaders", "efiprobe.img")}


def missing(tools):
    return [t for t in tools if not (os.path.exists(t) if t.startswith("/") else shutil.which(t))]


def ramdisk_files(tmp, count):
    paths = []
    for i, size in enumerate(RAMDISK_SIZES[:count]):
        path = os.path.join(tmp, f"ramdisk{i + 1}.img")
        with open(path, "wb") as f:
            f.write(random.Random(f"media {i}").randbytes(size))
        paths.append(path)
    return paths


def make_media(script, build, tmp, loader, image, ramdisks, words, options=()):
    """The media through make-media.sh (with this build's mkboot); the QEMU
    command it prints, as a list."""
    out = os.path.join(tmp, "media.img")
    cmd = [script, "--loader", loader, "-o", out, image, *options]
    for r in ramdisks:
        cmd += ["--initrd", r]
    env = dict(os.environ, MKBOOT=os.path.join(build, "mkboot"))
    res = subprocess.run(cmd + ["--", *words], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise RuntimeError(f"make-media.sh failed ({res.returncode}): {res.stderr.strip()}")
    return shlex.split(res.stdout)


def as_disk(argv):
    """The printed command for a CD, with the same file as a plain disk
    instead (as written to a stick)."""
    argv = [a.replace(",media=cdrom", ",if=ide") if a.endswith(",media=cdrom") else a for a in argv]
    i = argv.index("-boot")
    return argv[:i] + argv[i + 2:]


def boot(argv, until, timeout):
    """Run a QEMU command with the serial port on stdout until QEMU ends or
    until(console text) holds; then QEMU gets a few seconds to end by
    itself (the kernel's last line comes just before its end of the run).
    Returns (exit status or None, console text)."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = bytearray()
    lock = threading.Lock()

    def read():
        for chunk in iter(lambda: proc.stdout.read1(65536), b""):
            with lock:
                out.extend(chunk)

    def text():
        with lock:
            return ovmflib.plain(bytes(out).decode("latin-1"))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + timeout
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            if until(text()):
                deadline = min(deadline, time.monotonic() + 3)
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        reader.join(5)
    return (proc.returncode if proc.returncode >= 0 else None), text()


def demo_report(text):
    m = REPORT_START.search(text)
    text = text[m.start():] if m else ""
    check = CHECK_LINE.search(text)
    cmdline = CMDLINE_LINE.search(text)
    ramdisk = RAMDISK_LINE.search(text)
    return {"text": text, "check": check and check.group(0), "check_ok": bool(check and check.group(1)),
            "cmdline": cmdline and (int(cmdline.group(1) or 0), cmdline.group(2) or ""),
            "ramdisk": ramdisk and ramdisk.group(1)}


def demo_shows(line):
    """The demo's report of a command line: its length in bytes, and its
    first bytes with a dot for each byte that is not printable ASCII."""
    b = line.encode()
    shown = "".join(chr(c) if 0x20 <= c < 0x7F else "." for c in b[:DEMO_SHOWN])
    return len(b), shown + ("..." if len(b) > DEMO_SHOWN else "")


def payload_zero_page(c, argv, tmp):
    """The test payload's run: the zero page it dumps on the debug console."""
    e9 = os.path.join(tmp, "e9.log")
    status, text = boot(argv + ["-debugcon", "file:" + e9], lambda t: False, timeout=60)
    rep = bootlib.parse_report(bootlib.read_log(e9))
    c.true("the payload's report", rep["end"] and rep["zero_page"] is not None,
           "\n".join(text.splitlines()[-10:]))
    if rep["zero_page"] is not None:
        c.eq("the zero page's secure_boot under Secure Boot", rep["zero_page"][SECURE_BOOT_FIELD_AT],
             SECURE_BOOT_ENABLED)


PROBE_OPTIONS = re.compile(r"efiprobe: options 0x([0-9a-f]{8}):((?: [0-9a-f]{4})*)\n")
PROBE_INITRD = re.compile(r"efiprobe: initrd device path: .*")


def probe(c, case, argv, names, words):
    """The probe's run: its load options, unit by unit, against what the
    case says the loader passes. Whether a handle offers the ramdisk on the
    initrd device path is shown, not checked: the start program reads
    initrd= words."""
    status, text = boot(argv, PROBE_INITRD.search, timeout=60)
    m = PROBE_OPTIONS.search(text)
    c.true("the probe's options line", m, "\n".join(text.splitlines()[-10:]))
    if not m:
        return
    units = [int(u, 16) for u in m.group(2).split()]
    got = struct.pack(f"<{len(units)}H", *units).decode("utf-16-le", "surrogatepass")
    want = case.program_word + kernel_line(case.form, names, words) + ("\0" if case.nul else "")
    print(f"load options ({int(m.group(1), 16)} bytes): {got!r}")
    initrd = PROBE_INITRD.search(text)
    print(initrd.group(0) if initrd else "no initrd device path line")
    c.eq("the options' size in bytes", int(m.group(1), 16), 2 * len(units))
    c.eq("the load options", got, want)


def unsigned_media(c, argv, tmp, unsigned):
    """Secure Boot media holding an unsigned image (make-media.sh refuses
    one, so the signed image is swapped for it on the disk): the firmware
    must refuse it."""
    subprocess.run(["mcopy", "-o", "-i", os.path.join(tmp, "media.img"), unsigned, "::/EFI/BOOT/BOOTX64.EFI"],
                   check=True)
    status, text = boot(argv, ACCESS_DENIED.search, timeout=60)
    print("\n".join(l for l in text.splitlines() if "BdsDxe" in l))
    c.true("the firmware refused the unsigned image (Access Denied)", ACCESS_DENIED.search(text),
           "\n".join(text.splitlines()[-10:]))
    c.true("no kernel ran", not REPORT_START.search(text))


def ramdisk_fails(c, argv, case):
    """GRUB that cannot load the ramdisk (too little memory) must halt, not
    start the kernel without it."""
    argv[argv.index("-m") + 1] = str(case.memory)
    status, text = boot(argv, lambda t: False, timeout=60)
    print("\n".join(l for l in text.splitlines() if "error" in l or "Ramdisk" in l))
    c.true("GRUB said it could not load the ramdisk", "error: out of memory" in text,
           "\n".join(text.splitlines()[-10:]))
    c.true("no kernel ran", not REPORT_START.search(text), "\n".join(text.splitlines()[-10:]))


def run_case(c, case, build, script):
    image = os.path.join(build, *KERNELS[case.kernel])
    words = words_for(case.form)
    with tempfile.TemporaryDirectory(prefix="media-") as tmp:
        if case.memory:
            # Zeros, more than the machine has.
            ramdisks = [os.path.join(tmp, "large.img")]
            with open(ramdisks[0], "wb") as f:
                f.truncate(case.memory * 5 // 4 << 20)
        else:
            ramdisks = ramdisk_files(tmp, case.ramdisks)
        names = [os.path.basename(r) for r in ramdisks]
        unsigned = image
        if case.signed is not None:
            image = ovmflib.sign_image(tmp, image, os.path.join(tmp, "signed.img"))
        if case.kernel in ("demo", "demo64"):
            words = padded(case.form, names, words, cmdline_size(image))
        argv = make_media(script, build, tmp, case.loader, image, ramdisks, words, case.make_options())
        if case.memory:
            return ramdisk_fails(c, argv, case)
        if case.kernel == "payload":
            return payload_zero_page(c, argv, tmp)
        if case.kernel == "efiprobe":
            return probe(c, case, argv, names, words)
        if case.signed is False:
            return unsigned_media(c, argv, tmp, unsigned)
        if case.medium == "disk":
            argv = as_disk(argv)
        if case.form == "ipxe_bios":
            argv = [a.replace("bootfile=pxelinux.0", "bootfile=boot.ipxe") for a in argv]
        start = time.monotonic()
        status, text = boot(argv, REPORT_END.search, timeout=60)
        print(f"{case.loader} {case.firmware} {case.medium} with {case.kernel}.img: QEMU ended after {time.monotonic() - start:.1f} s,"
              f" status {status}")
        files = [open(r, "rb").read() for r in ramdisks]
        if case.form == "ipxe_bios":
            # A BIOS iPXE puts each file on a page of its own, zeros between.
            files = [f + bytes(-len(f) % 4096) for f in files[:-1]] + files[-1:]
        joined = b"".join(files)
        init_size = int.from_bytes(open(image, "rb").read()[INIT_SIZE_AT:INIT_SIZE_AT + 4], "little")

    rep = demo_report(text)
    for line in text.splitlines():
        if line.startswith(("BdsDxe", "error:")) or any(
                k in line for k in ("Check:", "Command line", "Ramdisk", "EFER", "Ending")):
            print("  " + line.strip())
    c.true("the demo kernel's report", rep["check"] is not None, "\n".join(text.splitlines()[-12:]))
    if rep["check"] is None:
        return
    c.eq("the demo ended the run (demo.exit)", status, DEMO_EXIT_STATUS)
    c.true("its entry check passes", rep["check_ok"], rep["check"])
    c.eq("the command line (bytes, and as the demo shows them)", rep["cmdline"],
         demo_shows(kernel_line(case.form, names, words)))
    got = RAMDISK_READ.match(rep["ramdisk"] or "")
    c.true("the ramdisk read", got, repr(rep["ramdisk"]))
    if got:
        c.eq("the ramdisk's size and CRC-32: the files' one after another",
             (int(got[2]), int(got[3], 16)), (len(joined), zlib.crc32(joined)))
    if case.moved:
        check_base(c, rep["text"], init_size)


def check_base(c, text, init_size):
    """The physical base the kernel reports (from the zero page; its
    mapping check walked the page tables from there): moved, since
    0x100000 has no room for it, on a multiple of 2 MiB, below 4 GiB."""
    m = BASE_LINE.search(text)
    c.true("the kernel's physical base line", m, "\n".join(text.splitlines()[:12]))
    if not m:
        return
    base = int(m.group(1), 16)
    print(f"  the kernel's physical base: {base:#x}")
    c.true("the physical base: moved, since 0x100000 has no room for it", base != 0x100000, hex(base))
    c.eq("the physical base on a multiple of 2 MiB", base % MOVABLE_ALIGNMENT, 0)
    c.true("the kernel's memory below 4 GiB", base + init_size <= 1 << 32, f"{base:#x} + {init_size:#x}")


# ---- make-media.sh without a boot ---------------------------------------------

def write(path, data=b"x" * 100):
    with open(path, "wb") as f:
        f.write(data)
    return path


def snapshot(tmp):
    """Each name under tmp with its kind and, for files, contents."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(tmp):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    seen[path] = ("file", zlib.crc32(f.read()))
            elif stat.S_ISLNK(st.st_mode):
                seen[path] = ("link", os.readlink(path))
            else:
                seen[path] = (stat.S_IFMT(st.st_mode), st.st_rdev)
    return seen


def refusals(build):
    """(what, the message's text, make(tmp) -> the script's arguments after
    --loader LOADER) for make-media.sh's refusals."""
    demo = os.path.join(build, "demo.img")
    rows = []

    def row(what, said, loader, make):
        rows.append((what, said, loader, make))

    def out(tmp):
        return os.path.join(tmp, "media.img")

    # IMAGE and the ramdisks.
    row("not a boot image", "not a boot image", "syslinux",
        lambda t: ["-o", out(t), write(os.path.join(t, "text"), b"not an image\n" * 100)])
    row("an ELF file as IMAGE", "mkboot --kernel", "uefi",
        lambda t: ["-o", out(t), os.path.join(build, "demo", "demo-kernel.elf")])
    row("the first KiB of an image", "truncated", "uefi",
        lambda t: ["-o", out(t), write(os.path.join(t, "head.img"), open(demo, "rb").read(1024))])
    row("the setup image alone", "no kernel", "syslinux", lambda t: ["-o", out(t), os.path.join(build, "setup.bin")])
    row("a directory as IMAGE", "a directory", "uefi", lambda t: ["-o", out(t), t])
    row("a ramdisk that does not exist", "no such file", "uefi",
        lambda t: ["-o", out(t), demo, "--initrd", os.path.join(t, "missing.img")])
    row("a directory as a ramdisk", "a directory", "syslinux",
        lambda t: ["-o", out(t), demo, "--initrd", t])
    row("an empty ramdisk", "empty", "uefi",
        lambda t: ["-o", out(t), demo, "--initrd", write(os.path.join(t, "empty.img"), b"")])
    row("the kernel's words before --", "after --", "uefi", lambda t: ["-o", out(t), demo, "console=ttyS0"])
    row("--firmware for media of one kind", "only for", "syslinux",
        lambda t: ["--firmware", "uefi", "-o", out(t), demo])
    row("pxe: a word iPXE's script would expand", "${", "pxe", lambda t: ["-o", out(t), demo, "--", "a=${net0/ip}"])
    row("pxe: a file as OUT", "not a directory", "pxe", lambda t: ["-o", write(out(t)), demo])

    def tree_again(t):
        os.mkdir(out(t))
        write(os.path.join(out(t), "pxelinux.0"))
        return ["-o", out(t), demo]
    row("pxe: a tree's file there before, without --force", "exists", "pxe", tree_again)

    # OUT: only a new name or a regular file, never an input.
    row("OUT in a directory that does not exist", "no such directory", "uefi",
        lambda t: ["-o", os.path.join(t, "nodir", "media.img"), demo])
    row("an OUT that exists", "exists", "uefi", lambda t: ["-o", write(out(t)), demo])

    def fifo(t):
        os.mkfifo(out(t))
        return ["-f", "-o", out(t), demo]
    row("--force on a FIFO", "a FIFO", "syslinux", fifo)

    def link_to_fifo(t):
        os.mkfifo(os.path.join(t, "fifo"))
        os.symlink("fifo", out(t))
        return ["-f", "-o", out(t), demo]
    row("--force on a link to a FIFO", "a FIFO", "uefi", link_to_fifo)
    if os.geteuid() == 0:
        def device(t):
            # A node of our own for the null device, in the temporary
            # directory: the system's is never named.
            os.mknod(out(t), stat.S_IFCHR | 0o600, os.makedev(1, 3))
            return ["-f", "-o", out(t), demo]
        row("--force on a device node", "a character device", "grub", device)

    def directory(t):
        os.mkdir(out(t))
        return ["-f", "-o", out(t), demo]
    row("--force on a directory", "a directory", "syslinux", directory)

    def image_itself(t):
        image = write(os.path.join(t, "image.img"), open(demo, "rb").read())
        return ["-f", "-o", image, image]
    row("--force on IMAGE itself", "same file as IMAGE", "uefi", image_itself)

    def ramdisk_link(t):
        rd = write(os.path.join(t, "rd.img"))
        os.link(rd, out(t))
        return ["-f", "-o", out(t), demo, "--initrd", rd]
    row("--force on a hard link to a ramdisk", "same file as --initrd", "systemd-boot", ramdisk_link)

    def vars_directory(t):
        os.mkdir(out(t) + ".vars")
        return ["-f", "-o", out(t), demo]
    row("--force on an OUT.vars that is a directory", "a directory", "uefi", vars_directory)

    # Words.
    for what, loader, word, said in [
        ("a blank outside double quotes", "syslinux", "a b", "blank outside double quotes"),
        ("an unpaired double quote", "uefi", 'q=x"y', "unpaired double quote"),
        ("a control character", "systemd-boot", "a\tb", "control character"),
        ("8-bit text that is not UTF-8", "uefi", b"u=\xe9", "not UTF-8"),
        ("a first word ending in .efi", "uefi", "tool.efi", ".efi"),
        ("options in quotes for systemd-boot", "systemd-boot", '"a b"', "strips"),
        ("the one word - for SYSLINUX", "syslinux", "-", "APPEND -"),
    ]:
        row(what, said, loader, lambda t, w=word: ["-o", out(t), demo, "--", w])
    # The hard words each through each loader that cannot carry it.
    for word, cannot in HARD_WORDS:
        for form in cannot:
            loader, options = FORMS[form]
            row(f"{word} through {form}", word, loader,
                lambda t, o=options, w=word: ["-o", out(t), demo, *o, "--", "a", w])
    # One byte more than each loader carries, with a ramdisk (whose word
    # counts where the script or the loader writes one).
    size = cmdline_size(demo)
    for form, (loader, options) in FORMS.items():
        def long_line(t, f=form, o=options):
            rd = write(os.path.join(t, "rd.img"))
            words = padded(f, ["rd.img"], ["a"], size)
            words[-1] += "x"
            return ["-o", out(t), demo, *o, "--initrd", rd, "--", *words]
        row(f"a line one byte too long for {form}", f"cmdline_size {size}", loader, long_line)

    # Secure Boot wants signed programs.
    row("--secure-boot and an unsigned image", "unsigned", "uefi", lambda t: ["--secure-boot", "-o", out(t), demo])
    row("--secure-boot and GRUB for EFI", "unsigned", "grub-efi", lambda t: ["--secure-boot", "-o", out(t), demo])
    if not missing(["sbsign", "openssl", ovmflib.SNAKEOIL_KEY]):
        def other_key(t):
            key, cert = os.path.join(t, "other.key"), os.path.join(t, "other.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            signed = os.path.join(t, "signed.img")
            subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, demo],
                           check=True, capture_output=True)
            return ["--secure-boot", "-o", out(t), signed]
        row("--secure-boot and an image signed with another key", "not signed with the key", "uefi", other_key)
        row("--secure-boot and an unsigned loader", "the loader's program", "systemd-boot",
            lambda t: ["--secure-boot", "-o", out(t), ovmflib.sign_image(t, demo, os.path.join(t, "s.img"))])

    def mcopy_fails(t):
        os.mkdir(os.path.join(t, "bin"))
        write(os.path.join(t, "bin", "mcopy"), b"#!/bin/sh\necho mcopy: disk full >&2\nexit 1\n")
        os.chmod(os.path.join(t, "bin", "mcopy"), 0o755)
        return ["-o", out(t), demo]
    row("a tool failing half-way", "mcopy failed", "uefi", mcopy_fails)
    return rows


def run_refusals(c, build, script):
    """Each refusal fails with one line saying so, and leaves the directory
    as it was: no OUT, no temporary, every file there untouched."""
    env = dict(os.environ, MKBOOT=os.path.join(build, "mkboot"))
    for what, said, loader, make in refusals(build):
        with tempfile.TemporaryDirectory(prefix="media-") as tmp:
            args = make(tmp)
            before = snapshot(tmp)
            run_env = dict(env, PATH=os.path.join(tmp, "bin") + os.pathsep + env["PATH"])
            res = subprocess.run([script, "--loader", loader, *args], capture_output=True, env=run_env,
                                 stdin=subprocess.DEVNULL, timeout=60)
            stderr = res.stderr.decode("utf-8", "replace")
            lines = stderr.splitlines()
            c.true(f"{what}: refused", res.returncode != 0 and not res.stdout, f"status {res.returncode}")
            c.true(f"{what}: one line saying so ({said})", len(lines) == 1 and said in lines[0] and
                   lines[0].startswith("make-media: "), repr(stderr))
            c.eq(f"{what}: the directory as it was", snapshot(tmp), before)
            print(f"{what}: {lines[-1] if lines else ''}")


def run_accepted(c, build, script):
    """Inputs at the edge that make-media.sh must take: --force on a
    regular file and through a link to one, an OUT beginning with "-", and
    a large ramdisk, for which the printed command's memory grows."""
    demo = os.path.join(build, "demo.img")
    env = dict(os.environ, MKBOOT=os.path.join(build, "mkboot"))

    def run(tmp, *args):
        res = subprocess.run([os.path.abspath(script), *args], capture_output=True, text=True, env=env, cwd=tmp,
                             stdin=subprocess.DEVNULL, timeout=120)
        c.true(f"{' '.join(args[:4])}...: made", res.returncode == 0, res.stderr.strip())
        return shlex.split(res.stdout)

    def fat(path):
        """Whether path is a FAT16 disk, as make-media.sh writes one."""
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            return f.read(512)[54:59] == b"FAT16"
    with tempfile.TemporaryDirectory(prefix="media-") as tmp:
        old = write(os.path.join(tmp, "old.img"))
        run(tmp, "--loader", "syslinux", "-f", "-o", old, demo)
        c.true("--force on a regular file: replaced by the media", fat(old))
        target = write(os.path.join(tmp, "target.img"))
        os.symlink("target.img", os.path.join(tmp, "link.img"))
        run(tmp, "--loader", "uefi", "-f", "-o", "link.img", demo)
        c.true("--force through a link: the file it leads to replaced", fat(target))
        link = os.path.join(tmp, "link.img")
        c.eq("--force through a link: the link kept", os.readlink(link) if os.path.islink(link) else None,
             "target.img")
        argv = run(tmp, "--loader", "uefi", "-o", "-dash.img", demo, "--", "-x")
        c.true("an OUT beginning with -: made, and booted by the printed command",
               fat(os.path.join(tmp, "-dash.img")) and f"file={tmp}/-dash.img,format=raw,if=ide" in argv, argv)
        # 200 MiB: the firmware and GRUB for EFI need more than 320 MiB
        # for it (measured), the default 256 MiB being enough for a few.
        large = os.path.join(tmp, "large.img")
        with open(large, "wb") as f:
            f.truncate(200 << 20)
        small = run(tmp, "--loader", "uefi", "-o", "small-rd.img", demo, "--initrd", old)
        c.eq("a small ramdisk: -m", small[small.index("-m") + 1], "256")
        os.remove(os.path.join(tmp, "small-rd.img"))
        argv = run(tmp, "--loader", "grub-efi", "-o", "large-rd.img", demo, "--initrd", large)
        mem = int(argv[argv.index("-m") + 1]) if "-m" in argv else 0
        c.true("a 200 MiB ramdisk: -m above 320", mem > 320, f"-m {mem}")
        # The stick: what U-Boot's UEFI autoboot looks for (a partition
        # table, an EFI system partition holding \EFI\BOOT\BOOTX64.EFI),
        # and no larger than its contents need.
        if not missing(["sfdisk", "grub-mkimage", "mdir"]):
            rd = os.path.join(tmp, "rd20.img")
            with open(rd, "wb") as f:
                f.write(random.Random("stick").randbytes(20 << 20))
            run(tmp, "--loader", "usb", "-o", "stick.img", demo, "--initrd", rd)
            stick = os.path.join(tmp, "stick.img")
            table = subprocess.run(["sfdisk", "--json", stick], capture_output=True, text=True)
            parts = table.returncode == 0 and json.loads(table.stdout)["partitiontable"]
            esp = [p for p in (parts["partitions"] if parts else [])
                   if p["type"] == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"]
            c.true("usb: a GPT with one EFI system partition", parts and parts["label"] == "gpt" and len(esp) == 1,
                   table.stdout)
            if esp:
                listing = subprocess.run(["mdir", "-b", "-i", f"{stick}@@{esp[0]['start'] * 512}", "::/EFI/BOOT"],
                                         capture_output=True, text=True).stdout
                c.true("usb: \\EFI\\BOOT\\BOOTX64.EFI on it", "BOOTX64.EFI" in listing, listing)
            size = os.path.getsize(stick) >> 20
            c.true("usb: sized to its contents (a 20 MiB ramdisk: at most 32 MiB)", 20 < size <= 32, f"{size} MiB")
        # The PXE tree into a TFTP root that holds other files: made again
        # with --force, the tree's files replaced, the others left alone.
        if not missing(["/usr/lib/PXELINUX/pxelinux.0"]):
            tftp = os.path.join(tmp, "tftp")
            os.mkdir(tftp)
            other = write(os.path.join(tftp, "other.img"), b"another machine's\n")
            run(tmp, "--loader", "pxe", "-o", "tftp", demo, "--", "first")
            run(tmp, "--loader", "pxe", "-f", "-o", "tftp", demo, "--", "second")
            with open(os.path.join(tftp, "pxelinux.cfg", "default")) as f:
                c.true("pxe -f: the tree's files replaced", "second" in f.read())
            c.eq("pxe -f: another file there left alone", open(other, "rb").read(), b"another machine's\n")


NO_BOOT = {"refusals": run_refusals, "accepted": run_accepted}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case", choices=sorted([*NO_BOOT, *CASES]))
    ap.add_argument("--build")
    ap.add_argument("--make-media")
    args = ap.parse_args()
    if args.list:
        print("\n".join([*NO_BOOT, *CASES]))
        return 0
    if not (args.case and args.build and args.make_media):
        ap.error("--case, --build and --make-media are needed")
    if args.case in NO_BOOT:
        c = bootlib.Checker(f"make-media.sh: inputs it {'refuses' if args.case == 'refusals' else 'takes'}")
        NO_BOOT[args.case](c, args.build, args.make_media)
        return c.finish()
    case = CASES[args.case]
    gone = missing(case.tools() + [bootlib.QEMU])
    if gone:
        hint = " (scripts/install-deps.sh unpacks it)" if REFIND_EFI in gone else ""
        print("SKIP: not installed: " + " ".join(gone) + hint)
        return SKIP
    c = bootlib.Checker(f"{case.form} media ({' '.join(case.options) or 'default'}), "
                        f"{case.kernel}.img, {case.ramdisks} ramdisk(s)")
    try:
        run_case(c, case, args.build, args.make_media)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        c.true("the media", False, str(e))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

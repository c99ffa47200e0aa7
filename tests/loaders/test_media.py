#!/usr/bin/env python3
"""Boot media made by scripts/make-media.sh, one case per loader and kernel:
the media built, booted with the QEMU command the script prints (OVMF for
the UEFI loaders), and the demo kernel's report read off the serial port:
its entry check passes, the command line is the words as written (with what
the loader adds of its own), and the ramdisk the kernel finds has the size
and CRC-32 of the files given, one after another.

The ramdisk files are made here. Every one but the last has a size that is
a multiple of 4 and of no larger unit: loaders that join several files pad
each to 4 bytes (GRUB does), so the joined bytes are the same either way,
while a file cut to whole sectors still shows.

Secure Boot (OVMF with the snakeoil key enrolled): the image signed with
that key boots through the boot manager; the unsigned one is refused; the
test payload, signed, finds secure_boot set in its zero page.

The 64-bit demo declared movable, with a 64 MiB bss (more than OVMF leaves
free from 0x100000): each UEFI loader's path puts it where the firmware has
room, on a multiple of 2 MiB below 4 GiB, and the kernel finds that base in
the zero page (the BIOS loaders, which leave it at 0x100000, are
tests/emu/test_boot64.py's).

The probe (efiprobe.S, a kernel whose own firmware entry runs) shows each
UEFI loader's load options exactly, which must be as measured, and whether
a ramdisk is offered on the initrd device path. The case "refusals" runs
make-media.sh on inputs it must refuse.

Usage: test_media.py --list
       test_media.py --case NAME --build BUILD_DIR --make-media SCRIPT
Exit status 77 (skipped) when a loader is not installed.
"""

import argparse
import dataclasses
import os
import random
import re
import shlex
import shutil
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
# Words that each loader's syntax must pass on untouched: a backslash, a
# dollar sign, a semicolon and a comma, as kernel options may hold them.
WORDS = ["console=ttyS0", r"probe=\a$b;c,d", "demo.exit"]
RAMDISK_SIZES = [300004, 40961]
REFIND_EFI = os.environ.get("REFIND_EFI", "/opt/rmsetup/refind/usr/share/refind/refind/refind_x64.efi")
SECURE_BOOT_FIELD_AT = 0x1EC   # the zero page's secure_boot
SECURE_BOOT_ENABLED = 3

REPORT_START = re.compile(r"Demo kernel(?: \(64-bit\))?: (?:hand-over received|entered)")
CHECK_LINE = re.compile(r"Check: (?:all (\d+) items as expected|(\d+) of (\d+) unexpected:\n.*)")
CMDLINE_LINE = re.compile(r"Command line \([^)]*\): ?(.*)|Command line: none")
RAMDISK_LINE = re.compile(r"Ramdisk (.*)")
RAMDISK_READ = re.compile(r"0x([0-9a-f]{8}) size (\d+) crc32 0x([0-9a-f]{8})$")
BASE_LINE = re.compile(r"Kernel at [0-9a-f]{16} \(physical base ([0-9a-f]{8})\)")
INIT_SIZE_AT = 0x260           # the header's init_size
MOVABLE_ALIGNMENT = 0x200000   # the demo's, mkboot's default
REPORT_END = re.compile(r"Ending the emulator run|Halted\.")
ACCESS_DENIED = re.compile(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "rmsetup"[^\n]*: Access Denied')


@dataclasses.dataclass
class Case:
    loader: str                  # make-media.sh --loader
    kernel: str = "demo"         # demo (32-bit), demo64, payload or efiprobe
    ramdisks: int = 1
    options: tuple = ()          # more make-media.sh options
    # The command line the kernel finds: the loader's own prefix, and
    # whether the script's initrd=\FILE words come before the words.
    prefix: str = ""
    initrd_words: bool = True
    signed: bool | None = None   # Secure Boot: the image signed or not
    # GRUB's kernel commands write each backslash of a word doubled, for a
    # kernel's parser that reads backslash escapes.
    doubles_backslash: bool = False
    # The probe's load options: the words (and initrd= words) after this
    # word of the loader's own, and whether a NUL unit ends them.
    program_word: str = ""
    nul: bool = True
    # The movable 64-bit demo's physical base: where the firmware has room.
    moved: bool = False

    def tools(self):
        return {"syslinux": ["syslinux"], "grub": ["grub-mkrescue", "xorriso"],
                "systemd-boot": ["/usr/lib/systemd/boot/efi/systemd-bootx64.efi"],
                "grub-efi": ["grub-mkstandalone", "/usr/lib/grub/x86_64-efi/linuxefi.mod"],
                "refind": [REFIND_EFI]}.get(self.loader, []) + (
            ["sbsign", "openssl", ovmflib.SNAKEOIL_KEY] if self.signed is not None else [])


def _table():
    cases = {
        # SYSLINUX and GRUB's 16-bit commands, with the 32-bit demo: each
        # loads both ramdisks itself.
        "syslinux": Case("syslinux", ramdisks=2, prefix="BOOT_IMAGE=/kernel ", initrd_words=False),
        "grub": Case("grub", ramdisks=2, prefix="BOOT_IMAGE=/kernel ", initrd_words=False,
                     doubles_backslash=True),
        # Two ramdisks through initrd= words: the start program reads each.
        "uefi.two_ramdisks": Case("uefi", ramdisks=2),
        "systemd_boot.two_ramdisks": Case("systemd-boot", ramdisks=2),
        # Secure Boot, through the boot manager.
        "secure_boot.signed": Case("uefi", options=("--secure-boot",), signed=True),
        "secure_boot.unsigned": Case("uefi", options=("--secure-boot",), signed=False),
        # The test payload, which dumps the zero page it is handed.
        "secure_boot.zero_page": Case("uefi", kernel="payload", ramdisks=0, options=("--secure-boot",),
                                      signed=True),
    }
    # The movable 64-bit demo: moved by each UEFI loader's path (the boot
    # manager's start program, systemd-boot's, GRUB's hand-over entry);
    # the BIOS loaders leave it at 0x100000 (tests/emu/test_boot64.py).
    for name, case in {
        "uefi": Case("uefi", moved=True),
        "systemd_boot": Case("systemd-boot", moved=True),
        "grub_efi.linuxefi": Case("grub-efi", ramdisks=2, prefix="BOOT_IMAGE=/kernel.efi ",
                                  initrd_words=False, doubles_backslash=True, moved=True),
    }.items():
        cases[f"{name}.demo64_movable"] = dataclasses.replace(case, kernel="demo64_movable")
    for kernel in ("demo", "demo64"):
        for name, case in {
            "uefi": Case("uefi"),                          # OVMF's boot manager, a boot option
            "uefi_shell": Case("uefi", options=("--uefi-start", "shell")),   # its shell
            "systemd_boot": Case("systemd-boot"),
            "grub_efi.chainloader": Case("grub-efi", options=("--grub-command", "chainloader")),
            # GRUB's EFI hand-over entry (the start program's, at
            # handover_offset + 0x200): GRUB loads the ramdisks itself and
            # writes the line as its 16-bit command does (measured).
            "grub_efi.linuxefi": Case("grub-efi", ramdisks=2, prefix="BOOT_IMAGE=/kernel.efi ",
                                      initrd_words=False, doubles_backslash=True),
            "refind": Case("refind"),
        }.items():
            cases[f"{name}.{kernel}"] = dataclasses.replace(case, kernel=kernel)
    # What each UEFI loader hands a program as its load options, exactly
    # (efiprobe.S): the boot option's optional data as written, the shell's
    # command line with its program word, the loaders' options with a NUL.
    for name, case in {
        "uefi": Case("uefi", nul=False),
        "uefi_shell": Case("uefi", options=("--uefi-start", "shell"),
                           program_word="\\EFI\\BOOT\\BOOTX64.EFI "),
        "systemd_boot": Case("systemd-boot", ramdisks=2),
        "grub_efi.chainloader": Case("grub-efi", options=("--grub-command", "chainloader")),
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


def make_media(script, tmp, loader, image, ramdisks, words, options=()):
    """The media through make-media.sh; the QEMU command it prints, as a list."""
    out = os.path.join(tmp, "media.img")
    cmd = [script, "--loader", loader, "-o", out, image, *options]
    for r in ramdisks:
        cmd += ["--initrd", r]
    res = subprocess.run(cmd + ["--", *words], capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"make-media.sh failed ({res.returncode}): {res.stderr.strip()}")
    return shlex.split(res.stdout)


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
            "cmdline": cmdline and (cmdline.group(1) or ""), "ramdisk": ramdisk and ramdisk.group(1)}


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


def probe(c, case, argv, ramdisks):
    """The probe's run: its load options against what the case says the
    loader passes. Whether a handle offers the ramdisk on the initrd
    device path is shown, not checked: the start program reads initrd=
    words."""
    status, text = boot(argv, PROBE_INITRD.search, timeout=60)
    m = PROBE_OPTIONS.search(text)
    c.true("the probe's options line", m, "\n".join(text.splitlines()[-10:]))
    if not m:
        return
    units = [int(u, 16) for u in m.group(2).split()]
    got = "".join(map(chr, units))
    words = [f"initrd=\\{os.path.basename(r)}" for r in ramdisks] + WORDS
    want = case.program_word + " ".join(words) + ("\0" if case.nul else "")
    print(f"load options ({int(m.group(1), 16)} bytes): {got!r}")
    initrd = PROBE_INITRD.search(text)
    print(initrd.group(0) if initrd else "no initrd device path line")
    c.eq("the options' size in bytes", int(m.group(1), 16), 2 * len(units))
    c.eq("the load options", got, want)


def run_case(c, case, build, script):
    image = os.path.join(build, *KERNELS[case.kernel])
    with tempfile.TemporaryDirectory(prefix="media-") as tmp:
        ramdisks = ramdisk_files(tmp, case.ramdisks)
        if case.signed:
            image = ovmflib.sign_image(tmp, image, os.path.join(tmp, "signed.img"))
        argv = make_media(script, tmp, case.loader, image, ramdisks, WORDS, case.options)
        if case.kernel == "payload":
            return payload_zero_page(c, argv, tmp)
        if case.kernel == "efiprobe":
            return probe(c, case, argv, ramdisks)
        if case.signed is False:
            status, text = boot(argv, ACCESS_DENIED.search, timeout=60)
            print("\n".join(l for l in text.splitlines() if "BdsDxe" in l))
            c.true("the firmware refused the unsigned image (Access Denied)", ACCESS_DENIED.search(text),
                   "\n".join(text.splitlines()[-10:]))
            c.true("no kernel ran", not REPORT_START.search(text))
            return
        start = time.monotonic()
        status, text = boot(argv, REPORT_END.search, timeout=60)
        print(f"{case.loader} with {case.kernel}.img: QEMU ended after {time.monotonic() - start:.1f} s,"
              f" status {status}")
        joined = b"".join(open(r, "rb").read() for r in ramdisks)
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
    names = [os.path.basename(r) for r in ramdisks]
    words = [w.replace("\\", "\\\\") for w in WORDS] if case.doubles_backslash else WORDS
    want = case.prefix + " ".join(([f"initrd=\\{n}" for n in names] if case.initrd_words else []) +
                                  (["initrd=" + ",".join("/" + n for n in names)]
                                   if case.loader == "syslinux" else []) + words)
    c.eq("the command line", rep["cmdline"], want)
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


# make-media.sh's refusals: (what, loader, words, a change to the call, the
# message's text). Each must fail with one line, leave no OUT behind (nor a
# temporary beside it) and keep an OUT that was there.
REFUSALS = [
    ("not a boot image", "syslinux", [], "image=text", "not a boot image"),
    ("a ramdisk that does not exist", "uefi", [], "initrd=missing", "no such file"),
    ("OUT in a directory that does not exist", "uefi", [], "out=nodir", "no such directory"),
    ("an OUT that exists", "uefi", [], "out=exists", "exists"),
    ("a blank in a word", "syslinux", ["a b"], "", "blank"),
    ("a quote in a word for GRUB", "grub-efi", ["a'b"], "", "holds '"),
    ("a quote in a word for rEFInd", "refind", ['a"b'], "", "holds \""),
    ("a caret in a word for the shell", "uefi", ["a^b"], "shell", "holds ^"),
    ("a tool failing half-way", "uefi", [], "mcopy=fails", "mcopy failed"),
]


def run_refusals(c, build, script):
    image = os.path.join(build, "demo.img")
    for what, loader, words, change, said in REFUSALS:
        with tempfile.TemporaryDirectory(prefix="media-") as tmp:
            out = os.path.join(tmp, "nodir" if change == "out=nodir" else "", "media.img")
            img, options, env = image, [], dict(os.environ)
            if change == "image=text":
                img = os.path.join(tmp, "text")
                with open(img, "w") as f:
                    f.write("not an image\n" * 100)
            elif change == "initrd=missing":
                options = ["--initrd", os.path.join(tmp, "missing.img")]
            elif change == "out=exists":
                with open(out, "w") as f:
                    f.write("kept")
            elif change == "shell":
                options = ["--uefi-start", "shell"]
            elif change == "mcopy=fails":
                os.mkdir(os.path.join(tmp, "bin"))
                fake = os.path.join(tmp, "bin", "mcopy")
                with open(fake, "w") as f:
                    f.write("#!/bin/sh\necho mcopy: disk full >&2\nexit 1\n")
                os.chmod(fake, 0o755)
                env["PATH"] = os.path.join(tmp, "bin") + os.pathsep + env["PATH"]
            res = subprocess.run([script, "--loader", loader, "-o", out, img, *options, "--", *words],
                                 capture_output=True, text=True, env=env)
            lines = res.stderr.splitlines()
            c.true(f"{what}: refused", res.returncode != 0 and not res.stdout, f"status {res.returncode}")
            c.true(f"{what}: one line saying so", len(lines) == 1 and said in lines[0] and
                   lines[0].startswith("make-media: "), repr(res.stderr))
            left = sorted(os.listdir(os.path.dirname(out))) if os.path.isdir(os.path.dirname(out)) else []
            want = ["media.img"] if change == "out=exists" else []
            c.eq(f"{what}: what is left beside OUT",
                 [n for n in left if n not in ("text", "bin")], want)
            if change == "out=exists":
                c.eq(f"{what}: OUT as it was", open(out).read(), "kept")
            print(f"{what}: {lines[-1] if lines else ''}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case", choices=sorted(["refusals", *CASES]))
    ap.add_argument("--build")
    ap.add_argument("--make-media")
    args = ap.parse_args()
    if args.list:
        print("\n".join(["refusals", *CASES]))
        return 0
    if not (args.case and args.build and args.make_media):
        ap.error("--case, --build and --make-media are needed")
    if args.case == "refusals":
        c = bootlib.Checker("make-media.sh: inputs it refuses")
        run_refusals(c, args.build, args.make_media)
        return c.finish()
    case = CASES[args.case]
    gone = missing(case.tools() + [bootlib.QEMU])
    if gone:
        hint = " (scripts/install-deps.sh unpacks it)" if REFIND_EFI in gone else ""
        print("SKIP: not installed: " + " ".join(gone) + hint)
        return SKIP
    c = bootlib.Checker(f"{case.loader} media ({' '.join(case.options) or 'default'}), "
                        f"{case.kernel}.img, {case.ramdisks} ramdisk(s)")
    try:
        run_case(c, case, args.build, args.make_media)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        c.true("the media", False, str(e))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

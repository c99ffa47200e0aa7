#!/usr/bin/env python3
"""The other processors started for a 64-bit kernel that asks for them:
the 64-bit demo's demo64-smp.img booted by QEMU's loader under SeaBIOS
with a number of processors, and its lines "Processors: ..." read back.
The demo sends every parked processor on and checks that each arrived
once, on its own park record and stack; this test wants that line, the
counts the machine has, and where a machine gives the kernel fewer
processors than it has (no ACPI, a broken MADT, the command line's
rmsetup.nosmp), the record's flag and the long-mode entry's one line on
the debug port.

A broken MADT cannot be given here: QEMU lists a table of -acpitable's
behind its own, and the entry takes the first "APIC" table whose checksum
holds (the host tests, tests/host/smp_test.cpp, read broken ones).

Through a loader (--loader syslinux-floppy or grub-cd, SYSLINUX's and
GRUB's 16-bit command under SeaBIOS) the case runs from that loader's
disk, whose setup segment and command line differ from QEMU's; with
--loader ovmf, OVMF's boot manager starts the image's UEFI start program
from a disk of its own (no command line: the run is ended once the demo's
last "Processors:" line is there); with --loader grub-efi, GRUB for EFI's
linuxefi under OVMF from the disk scripts/make-media.sh makes (--loader
grub-efi), booted by the QEMU command the script prints.

Usage: test_smp.py --image IMG --case NAME [--loader LOADER]  (NAME: one of CASES)
       [--make-media SCRIPT --mkboot MKBOOT]  (for --loader grub-efi)
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import bootlib
import ovmflib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
import loaderlib  # noqa: E402
import test_matrix  # noqa: E402  (the loaders as measured: disks, setup segments, prefixes)

SKIP = 77

APPEND = "root=/dev/null demo.exit"
DEMO_EXIT_STATUS = 33          # demo.exit: isa-debug-exit value 0x10

# name: (QEMU options, extra words, listed, parked, the flag's words on
# the "listed" line, the entry's line on the debug port or None)
CASES = {
    "smp1": (["-smp", "1"], "", 1, 0, "", None),
    "smp2": (["-smp", "2"], "", 2, 1, "", None),
    "smp4": (["-smp", "4"], "", 4, 3, "", None),
    "smp8": (["-smp", "8"], "", 8, 7, "", None),
    "acpi_off": (["-smp", "4", "-machine", "acpi=off"], "", 1, 0, ", no MADT",
                 "rmsetup: no ACPI tables (no MADT): the kernel runs on the boot processor alone"),
    "nosmp": (["-smp", "4"], " rmsetup.nosmp", 4, 0, ", turned off", None),
}


def through_ovmf(args, opts, listed, parked):
    c = bootlib.Checker(f"{args.case} via OVMF's boot manager: {' '.join(opts)}")
    try:
        with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": args.image}, debugcon=True, extra=opts) as s:
            s.wait_serial(r"Processors: (each of|FAILED)", timeout=120)
            serial = s.serial()
            debug = s.debugcon()
    except ovmflib.FirmwareMissing:
        print("SKIP: OVMF is not installed")
        return SKIP
    except TimeoutError as e:
        c.true("the demo's processor lines", False, str(e))
        return c.finish()
    return check_report(c, args.case, serial, debug)


def through_grub_efi(args, opts, words):
    """GRUB for EFI's linuxefi under OVMF: the disk make-media.sh makes,
    booted by the command it prints with the case's processors and the
    debug port added; the demo ends the run (demo.exit)."""
    need = ["grub-mkstandalone", "/usr/lib/grub/x86_64-efi/linuxefi.mod", "/usr/share/OVMF/OVMF_CODE_4M.fd"]
    gone = [t for t in need if not (os.path.exists(t) if t.startswith("/") else shutil.which(t))]
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return SKIP
    c = bootlib.Checker(f"{args.case} via GRUB's linuxefi: {' '.join(opts)}{words}")
    with tempfile.TemporaryDirectory(prefix="smp-") as tmp:
        made = subprocess.run([args.make_media, "--loader", "grub-efi", "-o", os.path.join(tmp, "media.img"),
                               args.image, "--", *(APPEND + words).split()],
                              capture_output=True, text=True, env=dict(os.environ, MKBOOT=args.mkboot))
        if made.returncode != 0:
            c.true("make-media.sh made the disk", False, made.stderr.strip())
            return c.finish()
        e9 = os.path.join(tmp, "e9.log")
        argv = shlex.split(made.stdout) + opts + ["-debugcon", "file:" + e9]
        try:
            run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            status, out = run.returncode, run.stdout
        except subprocess.TimeoutExpired as e:
            status, out = None, e.stdout or b""
        serial = ovmflib.plain(out.decode("latin-1"))
        debug = bootlib.read_log(e9)
    c.true("the demo ended the run (isa-debug-exit)", status == DEMO_EXIT_STATUS,
           f"exit status {status}; the last lines: " + " | ".join(serial.splitlines()[-10:]))
    return check_report(c, args.case, serial, debug)


def check_report(c, case, serial, debug, flags=""):
    """The demo's lines on the serial port and the long-mode entry's on the
    debug port, as the case wants them."""
    _, _, listed, parked, _, entry_line = CASES[case]
    lines = serial.splitlines()
    # Without ACPI the demo's own item for the ACPI root differs (there is
    # none), and only that one may.
    m = re.search(r"Check: (?:all \d+ items as expected|\d+ of \d+ unexpected:\n(.*))", serial)
    off = set(m.group(1).split()) if m and m.group(1) else set()
    c.true("the demo's entry checks", m is not None and off <= ({"bi.acpi=1"} if case == "acpi_off" else set()),
           m.group(0) if m else "no 'Check:' line")
    want = f"Processors: {listed} listed, {parked} parked, boot APIC ID 0, xAPIC{flags}"
    c.true("the record's counts", want in lines, f"want {want!r}; got {[l for l in lines if 'Processors:' in l]}")
    each = f"Processors: each of the {parked} sent on arrived once, on its own record and stack"
    c.true("each parked processor arrived once on its own record and stack", each in lines,
           "; ".join(l for l in lines if l.startswith("Processors:")))
    c.eq("the long-mode entry's lines", [l for l in debug.splitlines() if l.startswith("rmsetup:")],
         [entry_line] if entry_line else [])
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--loader", default="qemu", choices=["qemu", "syslinux-floppy", "grub-cd", "ovmf", "grub-efi"])
    ap.add_argument("--make-media", help="scripts/make-media.sh (for --loader grub-efi)")
    ap.add_argument("--mkboot", help="the build's mkboot, for make-media.sh")
    args = ap.parse_args()
    opts, words, listed, parked, flags, entry_line = CASES[args.case]

    if args.loader == "qemu":
        res = bootlib.qemu_boot(args.image, append=APPEND + words, extra=opts, timeout=60.0)
    elif args.loader == "ovmf":
        return through_ovmf(args, opts, listed, parked)
    elif args.loader == "grub-efi":
        return through_grub_efi(args, opts, words)
    else:
        ld = test_matrix.LOADERS[args.loader]
        gone = loaderlib.missing_tools(*ld.tools, loaderlib.QEMU)
        if gone:
            print("SKIP: not installed: " + " ".join(gone))
            return SKIP
        with tempfile.TemporaryDirectory(prefix="smp-") as tmp:
            disk = ld.make_disk(tmp, args.image, APPEND + words)
            res = loaderlib.qemu_run([a.format(disk) for a in ld.qemu_drive] + opts, timeout=60.0)

    c = bootlib.Checker(f"{args.case} via {args.loader}: {' '.join(opts)}{words}")
    c.true("the demo ended the run", res.finished, res.describe())
    return check_report(c, args.case, res.serial.replace("\r", ""), res.debugcon.replace("\r", ""), flags)

if __name__ == "__main__":
    sys.exit(main())

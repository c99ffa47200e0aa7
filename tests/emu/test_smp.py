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
last "Processors:" line is there).

Usage: test_smp.py --image IMG --case NAME [--loader LOADER]  (NAME: one of CASES)
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import os
import re
import sys
import tempfile

import bootlib
import ovmflib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
import loaderlib  # noqa: E402
import test_matrix  # noqa: E402  (the loaders as measured: disks, setup segments, prefixes)

SKIP = 77

APPEND = "root=/dev/null demo.exit"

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
    lines = serial.splitlines()
    # Without ACPI the demo's own item for the ACPI root differs (there is
    # none), and only that one may.
    m = re.search(r"Check: (?:all \d+ items as expected|\d+ of \d+ unexpected:\n(.*))", serial)
    off = set(m.group(1).split()) if m and m.group(1) else set()
    c.true("the demo's entry checks", m is not None and off <= ({"bi.acpi=1"} if args.case == "acpi_off" else set()),
           m.group(0) if m else "no 'Check:' line")
    want = f"Processors: {listed} listed, {parked} parked, boot APIC ID 0, xAPIC"
    c.true("the record's counts", want in lines, f"want {want!r}; got {[l for l in lines if 'Processors:' in l]}")
    each = f"Processors: each of the {parked} sent on arrived once, on its own record and stack"
    c.true("each parked processor arrived once on its own record and stack", each in lines,
           "; ".join(l for l in lines if l.startswith("Processors:")))
    c.eq("the long-mode entry's lines", [l for l in debug.splitlines() if l.startswith("rmsetup:")], [])
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--loader", default="qemu", choices=["qemu", "syslinux-floppy", "grub-cd", "ovmf"])
    args = ap.parse_args()
    opts, words, listed, parked, flags, entry_line = CASES[args.case]

    if args.loader == "qemu":
        res = bootlib.qemu_boot(args.image, append=APPEND + words, extra=opts, timeout=60.0)
    elif args.loader == "ovmf":
        return through_ovmf(args, opts, listed, parked)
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
    serial = res.serial.replace("\r", "")
    c.true("the demo ended the run", res.finished, res.describe())
    # Without ACPI the demo's own item for the ACPI root differs (there is
    # none), and only that one may.
    m = re.search(r"Check: (?:all \d+ items as expected|\d+ of \d+ unexpected:\n(.*))", serial)
    off = set(m.group(1).split()) if m and m.group(1) else set()
    c.true("the demo's entry checks", m is not None and off <= ({"bi.acpi=1"} if args.case == "acpi_off" else set()),
           m.group(0) if m else "no 'Check:' line")
    want = f"Processors: {listed} listed, {parked} parked, boot APIC ID 0, xAPIC{flags}"
    c.true("the record's counts", want in serial.splitlines(),
           f"want {want!r}; got {[l for l in serial.splitlines() if l.startswith('Processors:')]}")
    each = f"Processors: each of the {parked} sent on arrived once, on its own record and stack"
    c.true("each parked processor arrived once on its own record and stack", each in serial.splitlines(),
           "; ".join(l for l in serial.splitlines() if l.startswith("Processors:")))
    lines = [l for l in res.debugcon.replace("\r", "").splitlines() if l.startswith("rmsetup:")]
    c.eq("the long-mode entry's lines", lines, [entry_line] if entry_line else [])
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

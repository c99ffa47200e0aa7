#!/usr/bin/env python3
"""A 64-bit kernel booted through mkboot's long-mode entry: the 64-bit demo
kernel (demo64/, higher-half or identity-mapped, with a 4 MiB zero-filled
tail) through QEMU's own loader, SYSLINUX or GRUB's 16-bit command under
SeaBIOS.

The kernel checks its entry state against the README's table itself and
says "Check: all N items as expected" on COM1; this test wants that line
with every item, and checks what the kernel cannot know: that RSI is the
zero page of the setup segment this loader uses, that RIP is the ELF entry,
that the command line is the one this loader passes, and that the image
stores none of the zero-filled tail.

Usage: test_boot64.py --image IMG --elf ELF --setup-elf SETUP_ELF
                      [--loader qemu|syslinux-floppy|grub-cd] [--cpu MODEL]
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import os
import re
import struct
import sys
import tempfile

import bootlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
import loaderlib  # noqa: E402
import test_matrix  # noqa: E402  (the loaders as measured: disks, setup segments, prefixes)

SKIP = 77
APPEND = "root=/dev/null demo.exit"
CHECK_ITEMS = 52           # the demo kernel's check list (demo64/demo64.cpp)
TAIL = 4 << 20             # its zero-filled tail
INIT_SIZE_OFFSET = 0x260


def elf_entry(elf):
    with open(elf, "rb") as f:
        head = f.read(64)
    return struct.unpack_from("<Q", head, 24)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--loader", default="qemu", choices=["qemu"] + sorted(test_matrix.LOADERS))
    ap.add_argument("--cpu", default=None, help="QEMU processor model")
    args = ap.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    syms = bootlib.symbols(args.setup_elf)
    extra = ["-cpu", args.cpu] if args.cpu else []
    c = bootlib.Checker(f"64-bit kernel {os.path.basename(args.elf)} via {args.loader}"
                        + (f", -cpu {args.cpu}" if args.cpu else ""))

    if args.loader == "qemu":
        res = bootlib.qemu_boot(args.image, append=APPEND, extra=extra)
        serial, finished, ending = res.serial, res.finished, res.ending
        setup_seg, cmdline = bootlib.QEMU_SETUP_SEG, APPEND
    else:
        ld = test_matrix.LOADERS[args.loader]
        gone = loaderlib.missing_tools(*ld.tools, loaderlib.QEMU)
        if gone:
            print("SKIP: not installed: " + " ".join(gone))
            return SKIP
        with tempfile.TemporaryDirectory(prefix="boot64-") as tmp:
            disk = ld.make_disk(tmp, args.image, APPEND)
            run = loaderlib.qemu_run([a.format(disk) for a in ld.qemu_drive] + extra)
        serial, finished, ending = run.serial, run.finished, run.ending
        setup_seg, cmdline = ld.setup_seg, ld.cmdline_prefix + APPEND

    tail = serial[serial.find("Demo kernel (64-bit)"):] if "Demo kernel (64-bit)" in serial else serial
    c.true("the kernel ended the run", finished, ending + "\n" + tail[-1500:])
    want = f"Check: all {CHECK_ITEMS} items as expected"
    c.true(f"the kernel's own check: {want!r}", want in serial,
           "\n".join(l for l in tail.splitlines() if "Check" in l or l.startswith(" ") and "=" in l)
           or tail[-1500:])
    m = re.search(r"RIP ([0-9a-f]{16})  RSP ([0-9a-f]{16})  RSI ([0-9a-f]{16})", serial)
    if not m:
        c.true("the kernel's register line", False, tail[-1500:])
        return c.finish()
    rip, rsp, rsi = (int(g, 16) for g in m.groups())
    c.eq("RIP (the ELF entry)", rip, elf_entry(args.elf))
    c.eq("RSI (the zero page in the setup segment)", rsi, (setup_seg << 4) + syms["boot_params"])
    init_size = struct.unpack_from("<I", image, INIT_SIZE_OFFSET)[0]
    c.eq("RSP (the top of the memory init_size covers)", rsp, 0x100000 + init_size)
    # The image holds the stored bytes, the long-mode entry and the UEFI
    # start program: some tens of KiB, a small part of the 4 MiB tail.
    c.true("the image stores none of the zero-filled tail",
           init_size > TAIL and len(image) < TAIL // 16, f"image {len(image)} bytes, init_size 0x{init_size:x}")
    shown = re.search(r"Command line \(0x[0-9a-f]+, \d+ bytes\): (.*)", serial)
    c.eq("command line", shown.group(1).rstrip("\r") if shown else None, cmdline)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

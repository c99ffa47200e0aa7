#!/usr/bin/env python3
"""A kernel that needs more memory than the machine has, booted through
QEMU's own loader: the stage must stop before the jump, with its one line
on the screen and (through earlyprintk=serial) on COM1, and halt: the
kernel never entered, the machine not reset.

The kernel is an image (the test payload declaring a 16 MiB init_size,
under -m 16), or a 64-bit one made here (--make-kernel, the kernels of
test_boot64.py: a 512 MiB zero-filled tail under -m 256), which the stage
stops just the same before its long-mode entry runs.

Usage: test_kernel_memory.py (--image IMG | --make-kernel KIND --mkboot MKBOOT)
                             --mem MiB --expect TEXT
"""

import argparse
import os
import subprocess
import sys
import tempfile

import bootlib
import test_boot64

APPEND = "earlyprintk=serial"
HALT_AFTER = 3.0  # seconds; a stage that halts is still running then


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--make-kernel", choices=sorted(test_boot64.MADE_KERNELS))
    ap.add_argument("--mkboot")
    ap.add_argument("--mem", required=True)
    ap.add_argument("--expect", required=True, help="the stage's line, without 'rmsetup: '")
    args = ap.parse_args()
    if not args.image and not (args.make_kernel and args.mkboot):
        ap.error("--image, or --make-kernel and --mkboot")

    with tempfile.TemporaryDirectory(prefix="kernel-memory-") as tmp:
        image = args.image
        if args.make_kernel:
            elf = os.path.join(tmp, "kernel.elf")
            image = os.path.join(tmp, "kernel.img")
            test_boot64.write_elf64(elf, test_boot64.MADE_KERNELS[args.make_kernel], test_boot64.KERNEL_AT)
            subprocess.run([args.mkboot, "--kernel", elf, "-o", image], check=True, stderr=subprocess.DEVNULL)
        res = bootlib.qemu_boot(image, append=APPEND, mem=args.mem, screen_after=HALT_AFTER)

    line = "rmsetup: " + args.expect
    c = bootlib.Checker(f"{os.path.basename(image)} under -m {args.mem}")
    c.true("halted (still running, not reset)", res.timed_out, res.ending)
    c.eq("COM1: the line alone", res.serial.replace("\r", ""), line + "\n")
    # 80 columns: the line wraps.
    c.true("the line on the screen", line in "".join(r.ljust(80) for r in res.screen.splitlines()),
           "screen:\n" + res.screen)
    # Neither the payload's report nor a stop line of the long-mode entry.
    c.eq("nothing on the debug port (the kernel and the entry never ran)", res.debugcon, "")
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

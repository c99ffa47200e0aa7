#!/usr/bin/env python3
"""Boot an image of the test payload with QEMU's own loader and check the
hand-over state and the zero page against what they must be.

Usage: test_handover.py --image IMG --setup-elf ELF [--mem MiB] [--append TEXT]
"""

import argparse
import sys

import bootlib

# QEMU's loader keeps its stack: SS = DS at entry, SP 0xFFF0.
QEMU_STACK_TOP = 0xFFF0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--mem", default="256")
    ap.add_argument("--append", default=None)
    args = ap.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    header = dict(bootlib.QEMU_LOADER)
    header["loadflags"] = bootlib.field(image, "loadflags") | bootlib.CAN_USE_HEAP
    want = bootlib.BootExpect(
        context=f"QEMU -kernel x SeaBIOS, {args.mem} MiB, append {args.append!r}",
        firmware="seabios", setup_seg=bootlib.QEMU_SETUP_SEG, header=header,
        cmdline=args.append if args.append is not None else "",  # QEMU always gives one
        stack_top=QEMU_STACK_TOP, entry=bootlib.field(image, "code32_start"))

    res = bootlib.qemu_boot(args.image, append=args.append, mem=args.mem)
    c = bootlib.Checker(want.context)
    bootlib.check_boot(c, res, image, bootlib.symbols(args.setup_elf), want)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

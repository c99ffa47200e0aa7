#!/usr/bin/env python3
"""An image whose last stored setup sector is not loaded: the stage must
print its bad-signature message on the screen and halt, and never reach
the kernel.

The copy of the image gets a setup_sects that stops just short of the
sector holding the signature, so the loader reads one sector too few.

Usage: test_bad_signature.py --image IMG --setup-elf ELF
"""

import argparse
import os
import sys
import tempfile

import bootlib

MESSAGE = "No setup signature found..."


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf", required=True)
    args = ap.parse_args()

    with open(args.image, "rb") as f:
        image = bytearray(f.read())
    syms = bootlib.symbols(args.setup_elf)
    sig = syms["setup_sig"]
    short_sects = sig // 512 - 1  # sectors 0 .. sig//512 - 1: without the signature's
    c = bootlib.Checker(f"setup_sects {image[0x1F1]} -> {short_sects}, signature at 0x{sig:x}")
    c.true("the signature's sector lies past the first three", short_sects >= 2, str(short_sects))
    c.eq("image signature bytes", bytes(image[sig:sig + 4]), b"\x55\xAA\x5A\x5A")
    image[0x1F1] = short_sects

    with tempfile.TemporaryDirectory(prefix="badsig-") as tmp:
        bad = os.path.join(tmp, "bad.img")
        with open(bad, "wb") as f:
            f.write(image)
        res = bootlib.qemu_boot(bad, append="", mem="64", screen_after=3.0)
        # The bell does not show on the screen: catch the first character
        # written, as the argument of the stage's putchar.
        first = bootlib.first_hit_eax(bad, (bootlib.QEMU_SETUP_SEG << 4) + syms["_Z7putchari"])

    c.true("halted (QEMU still running after 3 s)", res.timed_out, f"status {res.status}")
    c.true("the kernel is never entered", not res.report["end"] and not res.report["handover"])
    c.eq("first character written (the bell)", None if first is None else first & 0xFF, 0x07)
    c.true("message on the screen", MESSAGE in res.screen, "screen:\n" + res.screen)
    # The message is one line: nothing of the stage follows it.
    lines = [l for l in res.screen.splitlines() if l.strip()]
    c.true("message is the last line", bool(lines) and lines[-1].strip().endswith(MESSAGE),
           "screen:\n" + res.screen)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

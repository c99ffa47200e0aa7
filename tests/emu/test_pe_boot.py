#!/usr/bin/env python3
"""A kernel's own 64-bit firmware entry as the PE entry point: QEMU with
OVMF (Debian's ovmf) finds the image (build/demo/demo-efi64.img, the demo
kernel with efi64.S) as EFI/BOOT/BOOTX64.EFI on a FAT disk made from a host
directory, and the firmware console on the serial port shows the entry's
line, with the firmware vendor and the address the entry was loaded at
(the image base on a page boundary, not where a BIOS loader puts the
kernel), then the firmware going on to its next boot option, the
application having succeeded. Kernels without an entry of their own get
mkboot's UEFI start program: test_uefi.py.

Usage: test_pe_boot.py --image IMAGE [--timeout S]
"""

import argparse
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(__file__))
import bootlib  # noqa: E402
import ovmflib  # noqa: E402

DEMO_LINE = re.compile(r"Demo kernel: started by UEFI firmware \((.+)\) as a PE application, "
                       r"entry at 0x([0-9A-F]{16})\.")
# What the firmware's boot manager prints around a boot option.
STARTING = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4}) ')
KERNEL_LOAD_ADDR = 0x100000
SECTION_ALIGNMENT = 0x1000


def boot(image, done, timeout):
    """Start OVMF with image as the removable-media boot file; wait until
    done(console text) holds or the time runs out. Returns (console text,
    seconds, finished), or (None, 0, False) without the firmware."""
    try:
        with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": image}, mem=256) as s:
            try:
                s.wait("the expected console output", lambda: True if done(s.serial()) else None,
                       timeout)
                finished = True
            except TimeoutError:
                finished = False
            return s.serial(), s.elapsed, finished
    except ovmflib.FirmwareMissing:
        return None, 0, False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        img = f.read()
    entry_rva = struct.unpack_from("<I", img, 0x40 + 4 + 20 + 0x10)[0]  # AddressOfEntryPoint
    setup_size = (img[0x1F1] + 1) * 512  # where .text, the kernel's first byte, starts
    c = bootlib.Checker(f"UEFI firmware starts {os.path.basename(args.image)} at its own entry")

    # Done once the boot manager has moved on from the demo's boot option.
    def done(text):
        m = DEMO_LINE.search(text)
        return m is not None and "BdsDxe:" in text[m.end():]

    text, elapsed, finished = boot(args.image, done, args.timeout)
    if text is None:
        c.true("OVMF firmware found", False, "install Debian's ovmf")
        return c.finish()
    print(f"firmware console after {elapsed:.1f} s:")
    for line in re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text).splitlines()[-12:]:
        print("  " + line.rstrip("\r"))
    c.true(f"expected console output within {args.timeout:.0f} s", finished)

    started = STARTING.findall(text)
    m = DEMO_LINE.search(text)
    c.true("the demo kernel's line", m is not None)
    if m:
        vendor, entry = m.group(1), int(m.group(2), 16)
        base = entry - entry_rva
        c.true("firmware vendor named", vendor.strip() != "", repr(vendor))
        c.eq("image base on a page boundary", base % SECTION_ALIGNMENT, 0)
        c.true("the entry ran where the firmware put it, not where a BIOS loader would",
               entry != KERNEL_LOAD_ADDR + entry_rva - setup_size, hex(entry))
        rest = text[m.end():]
        c.true("the application returned success: its boot option did not fail",
               "failed to start" not in rest, rest.strip()[:200])
        c.true("the firmware went on after the application returned",
               re.search(r"BdsDxe: (loading|starting) ", rest) is not None)
    c.true("the firmware started a boot option from the disk", len(started) > 0)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

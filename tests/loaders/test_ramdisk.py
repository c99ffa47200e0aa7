#!/usr/bin/env python3
"""A ramdisk through each boot loader, under QEMU with SeaBIOS: the demo
image booted with a file of pseudo-random bytes made here, by QEMU's own
loader (-initrd), by SYSLINUX (the word initrd= on its APPEND line) and by
GRUB (its 16-bit ramdisk command beside its 16-bit kernel command).

The stage passes ramdisk_image and ramdisk_size on untouched, and the demo
kernel reports them in one line with the CRC-32 of the bytes it finds there
("Ramdisk 0x... size N crc32 0x..."). That line must give the file's size
and zlib's CRC-32 of it, at a place inside the image's limit (the last byte
at or below initrd_addr_max) and clear of the kernel's memory (0x100000 to
0x100000 + init_size); the kernel's hand-over check must still pass.

The case "testloader" has the test loader of this directory write the
ramdisk fields itself, for places no loader picks: on the kernel, on the
zero page (in the setup segment) and past 4 GiB, where the demo kernel must
say why it did not read the bytes and go on; and a small ramdisk the loader
wrote above the kernel, read whole.

The case "qemu-low-limit" boots a demo kernel that declares initrd_addr_max
0x01ffffff: without that limit QEMU puts the ramdisk at the top of the
256 MiB, far above it.

Usage: test_ramdisk.py --case NAME --image IMG [--loader-bin BIN]
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import os
import random
import re
import struct
import sys
import tempfile
import zlib

import loaderlib as L

SKIP = 77
INITRD_ADDR_MAX_AT = 0x22C
INIT_SIZE_AT = 0x260
KERNEL_LOAD_ADDR = 0x100000
RAMDISK_LINE = re.compile(r"^Ramdisk (.*)$", re.M)
RAMDISK_READ = re.compile(r"0x([0-9a-f]{8}) size (\d+) crc32 0x([0-9a-f]{8})$")


def qemu(tmp, image, ramdisk):
    return ["-kernel", image, "-initrd", ramdisk, "-append", "demo.exit"]


def syslinux(tmp, image, ramdisk):
    disk = L.syslinux_floppy(tmp, image, "initrd=/initrd demo.exit", initrd=ramdisk)
    return ["-drive", f"file={disk},format=raw,if=floppy", "-boot", "a"]


def grub(tmp, image, ramdisk):
    disk = L.grub_iso(tmp, image, "demo.exit", initrd=ramdisk)
    return ["-cdrom", disk, "-boot", "d"]


DEFAULT_LIMIT = 0x7FFFFFFF   # mkboot's for a kernel that declares none
LOW_LIMIT = 0x01FFFFFF       # demo/decl.cpp's in the low-limit build

# name: (how the loader is given the ramdisk, its tools, the ramdisk's
# size, the image's initrd_addr_max). Sizes are no multiple of a sector or
# a page, so that a ramdisk cut to whole units shows in the size or the
# checksum; the floppy holds the SYSLINUX one.
CASES = {
    "qemu": (qemu, (), 393219, DEFAULT_LIMIT),
    "syslinux": (syslinux, ("syslinux", "mkfs.fat", "mcopy", L.SYSLINUX_MODULES), 262145, DEFAULT_LIMIT),
    "grub": (grub, ("grub-mkrescue", "xorriso", "mformat"), 458757, DEFAULT_LIMIT),
    "qemu-low-limit": (qemu, (), 300003, LOW_LIMIT),
    "testloader": (None, (), 0, DEFAULT_LIMIT),
}


RAMDISK_IMAGE_AT, RAMDISK_SIZE_AT = 0x218, 0x21C
CMDLINE_AT = 0x30000
SETUP_SEG = 0x1000
# (what, ramdisk_image, ramdisk_size or the bytes the loader writes there,
# the line's text after "Ramdisk ").
PLACES = [
    ("on the kernel", 0x100400, 0x1000, re.compile(
        r"0x00100400 size 4096 not read: overlaps the kernel \(0x00100000-0x001[0-9a-f]{5}\)$")),
    ("over the setup segment and its zero page", 0x10000, 0x10000, re.compile(
        r"0x00010000 size 65536 not read: overlaps the zero page \(0x0001[0-9a-f]{4}-0x000[12][0-9a-f]{4}\)$")),
    ("past 4 GiB", 0xFFFFF000, 0x2000, re.compile(r"0xfffff000 size 8192 not read: ends past 4 GiB$")),
    ("above the kernel, written by the loader", 0x800000, random.Random("testloader").randbytes(0x1400),
     None),
]


def testloader_cases(c, image, loader_bin):
    hdr = L.image_header(image)
    for what, addr, content, want in PLACES:
        size = len(content) if isinstance(content, bytes) else content
        block = bytearray(L.bootlib.expected_header(image, {
            "type_of_loader": 0xFF, "loadflags": hdr["loadflags"] | L.CAN_USE_HEAP,
            "heap_end_ptr": 0xFE00, "cmd_line_ptr": CMDLINE_AT}))
        struct.pack_into("<II", block, RAMDISK_IMAGE_AT - 0x1F1, addr, size)
        writes = [((SETUP_SEG << 4) + 0x1F1, bytes(block)), (CMDLINE_AT, b"demo.exit\0")]
        if isinstance(content, bytes):
            writes.append((addr, content))
        rec = L.LoaderRecord(setup_seg=SETUP_SEG, entry_ss=SETUP_SEG, entry_sp=0xFFF0,
                             kernel_sectors=L.kernel_sectors(image), writes=writes)
        with tempfile.TemporaryDirectory(prefix="ramdisk-") as tmp:
            disk = L.testloader_disk(tmp, loader_bin, rec, image)
            run = L.qemu_run(["-drive", f"file={disk},format=raw,if=ide", "-boot", "c"])
        c.true(f"{what}: the demo kernel ended the run", run.finished, run.ending + "\n" + run.serial[-600:])
        lines = RAMDISK_LINE.findall(run.serial.replace("\r", ""))
        line = lines[0] if len(lines) == 1 else repr(lines)
        if want is None:
            want = re.compile(f"0x{addr:08x} size {size} crc32 0x{zlib.crc32(content):08x}$")
        c.true(f"{what}: the Ramdisk line", want.match(line), f"{line!r}, want {want.pattern!r}")
        print(f"{what}: Ramdisk {line}")
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--image", required=True)
    ap.add_argument("--loader-bin")
    args = ap.parse_args()

    drive, tools, size, want_limit = CASES[args.case]
    gone = L.missing_tools(L.QEMU, *tools)
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return SKIP
    with open(args.image, "rb") as f:
        image = f.read()
    limit = struct.unpack_from("<I", image, INITRD_ADDR_MAX_AT)[0]
    kernel_end = KERNEL_LOAD_ADDR + struct.unpack_from("<I", image, INIT_SIZE_AT)[0]
    data = random.Random(args.case).randbytes(size)
    c = L.bootlib.Checker(f"ramdisk through {args.case}" + (f", {size} bytes" if size else "") +
                          f", initrd_addr_max {limit:#x}")
    c.eq("initrd_addr_max in the image", limit, want_limit)
    if args.case == "testloader":
        return testloader_cases(c, image, args.loader_bin)

    with tempfile.TemporaryDirectory(prefix="ramdisk-") as tmp:
        ramdisk = os.path.join(tmp, "ramdisk")
        with open(ramdisk, "wb") as f:
            f.write(data)
        run = L.qemu_run(drive(tmp, args.image, ramdisk))
    c.true("the demo kernel ended the run", run.finished, run.ending + "\n" + run.serial[-600:])
    c.true("the hand-over check passed", re.search(r"Check: all \d+ items as expected", run.serial),
           run.serial[-600:])
    lines = RAMDISK_LINE.findall(run.serial.replace("\r", ""))
    got = RAMDISK_READ.match(lines[0]) if len(lines) == 1 else None
    c.true("one Ramdisk line, with the bytes read", got, repr(lines))
    if not got:
        return c.finish()
    addr, got_size, crc = int(got[1], 16), int(got[2]), int(got[3], 16)
    print(f"{args.case}: ramdisk at {addr:#010x}-{addr + got_size - 1:#010x}, "
          f"limit {limit:#010x}, kernel to {kernel_end:#x}")
    c.eq("ramdisk_size", got_size, size)
    c.eq("crc32 of its bytes", f"{crc:#010x}", f"{zlib.crc32(data):#010x}")
    c.true("its last byte at or below initrd_addr_max", addr + size - 1 <= limit,
           f"{addr + size - 1:#x} > {limit:#x}")
    c.true("clear of the kernel's memory", addr >= kernel_end or addr + size <= KERNEL_LOAD_ADDR,
           f"{addr:#x}+{size:#x} against {KERNEL_LOAD_ADDR:#x}-{kernel_end:#x}")
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boot an image of the test payload with QEMU's own loader and check the
hand-over state and the zero page against what they must be.

Usage: test_handover.py --image IMG --setup-elf ELF [--mem MiB] [--append TEXT]
"""

import argparse
import struct
import sys

import bootlib

# The flat descriptor table of the hand-over; the task descriptor is busy
# once TR has been loaded.
WANT_GDT = {
    0: 0,
    1: 0,
    2: 0x00CF9B000000FFFF,
    3: 0x00CF93000000FFFF,
    4: 0x00008B0010000067,
}

EFLAGS_IF = 1 << 9
EFLAGS_DF = 1 << 10
CR0_PE, CR0_EM, CR0_TS, CR0_PG = 1 << 0, 1 << 2, 1 << 3, 1 << 31


def ram_above_1m(e820):
    """End of the usable region that starts at 1 MiB, below 4 GiB."""
    for start, size, typ in e820:
        if start == 0x100000 and typ == 1:
            return min(start + size, 1 << 32)
    return None


def check(args):
    with open(args.image, "rb") as f:
        image = f.read()
    syms = bootlib.symbols(args.setup_elf)
    seg_base = bootlib.QEMU_SETUP_SEG << 4

    res = bootlib.qemu_boot(args.image, append=args.append, mem=args.mem)
    c = bootlib.Checker(f"QEMU -kernel, SeaBIOS, {args.mem} MiB, append {args.append!r}")
    rep = res.report
    if not rep["end"] or rep["zero_page"] is None:
        c.true("payload report", False, "incomplete: " + res.describe())
        return c.finish()
    c.eq("QEMU exit status (payload reached its end)", res.status, 0x21)

    h = rep["handover"]
    entry = bootlib.field(image, "code32_start")
    c.eq("CS", h.get("cs"), 0x10)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        c.eq(seg.upper(), h.get(seg), 0x18)
    c.eq("EAX (code32_start)", h.get("eax"), entry)
    c.eq("ESI (zero page)", h.get("esi"), seg_base + syms["boot_params"])
    for reg in ("ebx", "ecx", "edx", "ebp", "edi"):
        c.eq(reg.upper(), h.get(reg), 0)
    esp = h.get("esp", 0)
    c.true("ESP inside the setup segment's stack",
           seg_base + syms["_end"] < esp <= seg_base + 0xFFFC and esp % 4 == 0,
           hex(esp))
    eflags = h.get("eflags", -1)
    c.eq("EFLAGS.IF", eflags & EFLAGS_IF, 0)
    c.eq("EFLAGS.DF", eflags & EFLAGS_DF, 0)
    cr0 = h.get("cr0", 0)
    c.eq("CR0 PE/EM/TS/PG", cr0 & (CR0_PE | CR0_EM | CR0_TS | CR0_PG), CR0_PE)
    c.eq("GDTR base", h.get("gdtr.base"), seg_base + syms["_ZL8boot_gdt"])
    c.eq("GDTR limit", h.get("gdtr.limit"), 0x27)
    c.eq("IDTR base", h.get("idtr.base"), 0)
    c.eq("IDTR limit", h.get("idtr.limit"), 0)
    c.eq("TR", h.get("tr"), 0x20)
    c.eq("LDTR", h.get("ldtr"), 0)
    c.eq("primary interrupt mask", h.get("pic1"), 0xFB)
    c.eq("secondary interrupt mask", h.get("pic2"), 0xFF)
    c.eq("A20", h.get("a20"), 1)
    for i, want in WANT_GDT.items():
        c.eq(f"GDT[{i}]", rep["gdt"].get(i), want)

    zp = rep["zero_page"]
    # The header copy: the image's bytes, with what QEMU's loader writes.
    want_hdr = bytearray(image[0x1F1:0x26C])
    got_hdr = zp[0x1F1:0x26C]
    for name, value in bootlib.QEMU_LOADER.items():
        off, fmt = bootlib.HDR[name]
        struct.pack_into("<" + fmt, want_hdr, off - 0x1F1, value)
    want_hdr[0x211 - 0x1F1] |= 0x80  # loadflags: the loader gave a heap end
    for i, (g, w) in enumerate(zip(got_hdr, want_hdr)):
        if g != w:
            c.failures.append(f"zero page header byte 0x{0x1F1 + i:x}: got 0x{g:02x}, want 0x{w:02x}")
    c.eq("zero page 0x1EF (sentinel)", zp[0x1EF], 0)
    c.eq("zero page 0x1F0", zp[0x1F0], 0)

    e820 = bootlib.seabios_e820(res.seabios)
    if e820 is None:
        c.true("firmware memory map", False, "SeaBIOS printed none")
    else:
        c.eq("e820_entries", zp[0x1E8], len(e820))
        c.eq("e820_table", bootlib.zero_page_e820(zp), e820)
        top = ram_above_1m(e820)
        if top is not None:
            alt_mem_k = struct.unpack_from("<I", zp, 0x1E0)[0]
            ext_mem_k = struct.unpack_from("<H", zp, 0x002)[0]
            # Function 0xE801: KiB up to 16 MiB, then 64 KiB blocks above it.
            if top >= 16 << 20:
                want_alt = 0x3C00 + ((top - (16 << 20)) >> 16) * 64
            else:
                want_alt = (top - (1 << 20)) >> 10
            c.eq("alt_mem_k", alt_mem_k, want_alt)
            # Function 0x88: KiB above 1 MiB, at most what 16 bits of the
            # firmware's answer hold below 64 MiB.
            c.eq("ext_mem_k", ext_mem_k, min((top - (1 << 20)) >> 10, 0xFC00))
    want_cmdline = args.append if args.append is not None else ""
    c.eq("command line", rep["cmdline"], want_cmdline)
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--mem", default="256")
    ap.add_argument("--append", default=None)
    return check(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The stored setup image against its own link: every constant field of the
setup header, the fields that the build computes, the fixed offsets, the
fillers and the signature.

Usage: check_layout.py SETUP_BIN SETUP_ELF
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "emu"))
import bootlib  # noqa: E402


# Every field of the setup header that the build does not compute, as the
# stored setup.bin must hold it: (name, offset, struct format, value). The
# fields mkboot fills later hold 0 here.
CONSTANT_FIELDS = [
    ("root_flags", 0x1F2, "H", 0x0001),
    ("syssize before mkboot", 0x1F4, "I", 0),
    ("ram_size", 0x1F8, "H", 0),
    ("vid_mode", 0x1FA, "H", 0xFFFF),
    ("root_dev", 0x1FC, "H", 0),
    ("boot_flag", 0x1FE, "H", 0xAA55),
    ("header magic", 0x202, "4s", b"HdrS"),
    ("protocol version", 0x206, "H", 0x020F),
    ("realmode_swtch", 0x208, "I", 0),
    ("start_sys_seg", 0x20C, "H", 0x1000),
    ("type_of_loader", 0x210, "B", 0),
    ("loadflags", 0x211, "B", 0x01),
    ("setup_move_size", 0x212, "H", 0x8000),
    ("code32_start", 0x214, "I", 0x100000),
    ("ramdisk_image", 0x218, "I", 0),
    ("ramdisk_size", 0x21C, "I", 0),
    ("bootsect_kludge", 0x220, "I", 0),
    ("ext_loader_ver", 0x226, "B", 0),
    ("ext_loader_type", 0x227, "B", 0),
    ("cmd_line_ptr", 0x228, "I", 0),
    ("initrd_addr_max", 0x22C, "I", 0x7FFFFFFF),
    ("kernel_alignment", 0x230, "I", 0x200000),
    ("relocatable_kernel", 0x234, "B", 1),
    ("min_alignment", 0x235, "B", 21),
    ("xloadflags", 0x236, "H", 0x007F),
    ("cmdline_size", 0x238, "I", 2047),
    ("hardware_subarch", 0x23C, "I", 0),
    ("hardware_subarch_data", 0x240, "Q", 0),
    ("payload_offset before mkboot", 0x248, "I", 0),
    ("payload_length before mkboot", 0x24C, "I", 0),
    ("setup_data", 0x250, "Q", 0),
    ("pref_address", 0x258, "Q", 0x1000000),
    ("init_size before mkboot", 0x260, "I", 0),
    ("handover_offset before mkboot", 0x264, "I", 0),
    ("kernel_info_offset before mkboot", 0x268, "I", 0),
]


def main():
    binpath, elf = sys.argv[1:3]
    with open(binpath, "rb") as f:
        img = f.read()
    s = bootlib.symbols(elf)
    c = bootlib.Checker(f"layout of {os.path.basename(binpath)}")
    f = lambda name: bootlib.field(img, name)  # noqa: E731

    setup_size = s["setup_size"]
    c.eq("file size = setup_size", len(img), setup_size)
    c.eq("setup_size is a multiple of 4096", setup_size % 4096, 0)
    c.eq("setup_size = stored end rounded up to 4096", setup_size, (s["setup_sig"] + 4 + 4095) & ~4095)
    c.eq("setup_sects = setup_size / 512 - 1", f("setup_sects"), setup_size // 512 - 1)
    c.true("setup_sects within what loaders take (64)", f("setup_sects") <= 64, str(f("setup_sects")))
    c.eq("\"MZ\" at 0", img[0:2], b"MZ")
    c.eq("0xFF from 0x198 to 0x1F0", img[0x198:0x1F1], b"\xff" * (0x1F1 - 0x198))
    for name, off, fmt, value in CONSTANT_FIELDS:
        c.eq(f"{name} at 0x{off:X}", struct.unpack_from("<" + fmt, img, off)[0], value)
    c.eq("jump at 0x200", img[0x200:0x202], bytes([0xEB, s["start_of_setup"] - 0x202]))
    c.eq("start_of_setup", s["start_of_setup"], 0x26C)
    c.eq("kernel_version + 0x200 = the version text", f("kernel_version") + 0x200, s["kernel_version"])
    text_end = img.index(b"\0", s["kernel_version"])
    text = img[s["kernel_version"]:text_end].decode()
    c.true("version text names the release and a date", text.split()[0].count(".") == 2 and "UTC" in text, text)
    c.eq("heap_end_ptr + 0x200 = _end + 0x400", f("heap_end_ptr") + 0x200, s["_end"] + 0x400)
    c.eq("signature: the last stored bytes", img[s["setup_sig"]:s["setup_sig"] + 4], b"\x55\xAA\x5A\x5A")
    c.eq("only zeros behind the signature", img[s["setup_sig"] + 4:], bytes(len(img) - s["setup_sig"] - 4))
    c.true("bad-signature path in the first three sectors", s["__end_init"] <= 0x600, hex(s["__end_init"]))
    c.eq(".pecompat on a 4096-byte boundary", s["pecompat_fstart"] % 4096, 0)
    c.true("zero page in the cleared data", s["__bss_start"] <= s["boot_params"] < s["_end"])
    c.eq("old command-line record at 0x20", s["old_cmdline"], 0x20)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

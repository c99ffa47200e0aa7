#!/usr/bin/env python3
"""The stored setup image against its own link: the header fields that the
build computes, the fixed offsets, the fillers and the signature.

Usage: check_layout.py SETUP_BIN SETUP_ELF
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "emu"))
import bootlib  # noqa: E402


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
    c.eq("boot_flag", f("boot_flag"), 0xAA55)
    c.eq("jump at 0x200", img[0x200:0x202], bytes([0xEB, s["start_of_setup"] - 0x202]))
    c.eq("start_of_setup", s["start_of_setup"], 0x26C)
    c.eq("header magic", img[0x202:0x206], b"HdrS")
    c.eq("protocol version", f("version"), 0x020F)
    c.eq("code32_start", f("code32_start"), 0x100000)
    c.eq("loadflags", f("loadflags"), 0x01)
    c.eq("vid_mode", f("vid_mode"), 0xFFFF)
    c.eq("setup_move_size", f("setup_move_size"), 0x8000)
    c.eq("syssize before mkboot", f("syssize"), 0)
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

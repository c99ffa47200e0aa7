#!/usr/bin/env python3
"""The PE/COFF header of a built image, read three ways: by mkboot --info,
by pefile (Debian's python3-pefile) and by objdump (binutils' pei-x86-64
reader). The independent readers must agree with the inspector on every
field of the header, the inspector must find every rule kept, and the
values must be those of the image format.

Usage: pe_readers.py --mkboot MKBOOT --image IMAGE [--objdump OBJDUMP]
"""

import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import bootlib  # noqa: E402

try:
    import pefile
except ImportError:
    pefile = None

# The format's constants, by pefile's names.
FILE_HEADER = {
    "Machine": 0x8664, "NumberOfSections": 4, "TimeDateStamp": 0, "PointerToSymbolTable": 0,
    "NumberOfSymbols": 1, "SizeOfOptionalHeader": 0xA0, "Characteristics": 0x0206,
}
OPTIONAL_HEADER = {
    "Magic": 0x020B, "MajorLinkerVersion": 0x02, "MinorLinkerVersion": 0x14,
    "SizeOfUninitializedData": 0, "ImageBase": 0, "SectionAlignment": 0x1000,
    "FileAlignment": 0x200, "MajorOperatingSystemVersion": 0, "MinorOperatingSystemVersion": 0,
    "MajorImageVersion": 3, "MinorImageVersion": 0, "MajorSubsystemVersion": 0,
    "MinorSubsystemVersion": 0, "Reserved1": 0, "SizeOfHeaders": 0x1000, "CheckSum": 0,
    "Subsystem": 10, "DllCharacteristics": 0x0100, "SizeOfStackReserve": 0,
    "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0, "SizeOfHeapCommit": 0, "LoaderFlags": 0,
    "NumberOfRvaAndSizes": 6,
}
SECTIONS = [(".setup", 0x42000040), (".compat", 0x42000040), (".text", 0x60000020),
            (".data", 0xC0000040)]
SECTION_FIELDS = ["Misc_VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData",
                  "PointerToRelocations", "PointerToLinenumbers", "NumberOfRelocations",
                  "NumberOfLinenumbers", "Characteristics"]
# The inspector's names where they differ from pefile's.
INSPECTOR_NAME = {"Misc_VirtualSize": "VirtualSize", "Reserved1": "Win32VersionValue"}
# pefile's warnings that are right for a setup image with no kernel: its
# entry point is 0 and .text is empty.
NO_KERNEL_WARNINGS = ("SizeOfHeaders is smaller than AddressOfEntryPoint",
                      "AddressOfEntryPoint lies outside the sections' boundaries")
# A guess from the contents, not the format: a small kernel padded to the
# section boundaries is mostly zeros, and the 16-bit stage's code is rich
# in operand-size prefixes (0x66).
CONTENT_WARNINGS = ("Byte 0x00 makes up", "Byte 0x66 makes up")

# objdump -x: its name for each optional header field, and the base it prints in.
OBJDUMP_FIELDS = {
    "Magic": ("Magic", 16), "MajorLinkerVersion": ("MajorLinkerVersion", 10),
    "MinorLinkerVersion": ("MinorLinkerVersion", 10), "SizeOfCode": ("SizeOfCode", 16),
    "SizeOfInitializedData": ("SizeOfInitializedData", 16),
    "SizeOfUninitializedData": ("SizeOfUninitializedData", 16),
    "AddressOfEntryPoint": ("AddressOfEntryPoint", 16), "BaseOfCode": ("BaseOfCode", 16),
    "ImageBase": ("ImageBase", 16), "SectionAlignment": ("SectionAlignment", 16),
    "FileAlignment": ("FileAlignment", 16),
    "MajorOperatingSystemVersion": ("MajorOSystemVersion", 10),
    "MinorOperatingSystemVersion": ("MinorOSystemVersion", 10),
    "MajorImageVersion": ("MajorImageVersion", 10), "MinorImageVersion": ("MinorImageVersion", 10),
    "MajorSubsystemVersion": ("MajorSubsystemVersion", 10),
    "MinorSubsystemVersion": ("MinorSubsystemVersion", 10), "Reserved1": ("Win32Version", 16),
    "SizeOfImage": ("SizeOfImage", 16), "SizeOfHeaders": ("SizeOfHeaders", 16),
    "CheckSum": ("CheckSum", 16), "Subsystem": ("Subsystem", 16),
    "DllCharacteristics": ("DllCharacteristics", 16),
    "SizeOfStackReserve": ("SizeOfStackReserve", 16), "SizeOfStackCommit": ("SizeOfStackCommit", 16),
    "SizeOfHeapReserve": ("SizeOfHeapReserve", 16), "SizeOfHeapCommit": ("SizeOfHeapCommit", 16),
    "LoaderFlags": ("LoaderFlags", 16), "NumberOfRvaAndSizes": ("NumberOfRvaAndSizes", 16),
}
# objdump shows the symbols-stripped bit on top of the file's Characteristics
# when the file has no symbol table (PointerToSymbolTable 0): not in the file.
OBJDUMP_ADDED_FLAGS = 0x0008


def inspector_fields(text):
    """The fields of mkboot --info: {name: value}, and the sections as dicts."""
    fields, sections = {}, []
    part = None
    for line in text.splitlines():
        if not line.startswith("  "):
            part = {"PE/COFF header": "pe", "Section table": "sections"}.get(
                line.split(" at ")[0], None)
            continue
        if part == "sections":
            m = re.match(r"  (\.\w+)\s+VirtualSize", line)
            if m:
                sections.append({"Name": m.group(1)})
            if sections and (m or line.startswith("   ")):
                sections[-1].update({k: int(v, 0) for k, v in
                                     re.findall(r"(\w+) (0x[0-9a-f]+|\d+)", line)})
        elif part == "pe":
            m = re.match(r"  DataDirectory (\d+)\s+VirtualAddress (0x[0-9a-f]+)  Size (0x[0-9a-f]+)", line)
            if m:
                fields[f"DataDirectory{m.group(1)}"] = (int(m.group(2), 16), int(m.group(3), 16))
                continue
            m = re.match(r"  (\w+)\s+(0x[0-9a-f]+|\d+)", line)
            if m:
                fields[m.group(1)] = int(m.group(2), 0)
    return fields, sections


def objdump_fields(objdump, image):
    out = subprocess.run([objdump, "-x", image], capture_output=True, text=True)
    if out.returncode != 0 or "file format pei-x86-64" not in out.stdout:
        return None
    text = out.stdout
    fields = {}
    for name, (theirs, base) in OBJDUMP_FIELDS.items():
        m = re.search(rf"^{theirs}\s+([0-9a-fA-F]+)", text, re.M)
        fields[name] = int(m.group(1), base) if m else None
    m = re.search(r"^Characteristics 0x([0-9a-f]+)", text, re.M)
    fields["Characteristics"] = int(m.group(1), 16) & ~OBJDUMP_ADDED_FLAGS if m else None
    m = re.search(r"^start address 0x([0-9a-f]+)", text, re.M)
    fields["start address"] = int(m.group(1), 16) if m else None
    fields["directories"] = [(int(a, 16), int(s, 16)) for a, s in
                             re.findall(r"^Entry [0-9a-f] ([0-9a-f]{16}) ([0-9a-f]{8})", text, re.M)]
    fields["sections"] = [
        {"Name": n, "Size": int(size, 16), "VMA": int(vma, 16), "File off": int(off, 16)}
        for n, size, vma, off in re.findall(
            r"^\s+\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", text, re.M)]
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mkboot", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--objdump", default="objdump")
    args = ap.parse_args()
    name = os.path.basename(args.image)
    c = bootlib.Checker(f"PE/COFF readers on {name}")
    if pefile is None:
        c.true("pefile importable", False, "install Debian's python3-pefile")
        return c.finish()
    with open(args.image, "rb") as f:
        img = f.read()
    setup_size = (img[0x1F1] + 1) * 512
    syssize = bootlib.field(img, "syssize")

    # The inspector: every rule kept, and its view of the fields.
    info = subprocess.run([args.mkboot, "--info", "--verbose", args.image], capture_output=True, text=True)
    c.eq("mkboot --info exit status", info.returncode, 0)
    c.true("mkboot --info: all rules hold", info.stdout.endswith("All rules hold.\n"),
           "\n".join(line for line in info.stdout.splitlines() if line.startswith("broken:")))
    mine, my_sections = inspector_fields(info.stdout)

    # pefile, against the format and against the inspector.
    pe = pefile.PE(args.image)
    warnings = [w for w in pe.get_warnings() if not w.startswith(CONTENT_WARNINGS)
                and not (syssize == 0 and w.startswith(NO_KERNEL_WARNINGS))]
    c.eq("pefile warnings", warnings, [])
    c.eq("pefile e_magic", pe.DOS_HEADER.e_magic, 0x5A4D)
    c.eq("pefile e_lfanew", pe.DOS_HEADER.e_lfanew, 0x40)
    c.eq("boot image magic at 0x38", struct.unpack_from("<I", img, 0x38)[0], 0x818223CD)
    c.eq("pefile Signature", pe.NT_HEADERS.Signature, 0x4550)
    for hdr, want in ((pe.FILE_HEADER, FILE_HEADER), (pe.OPTIONAL_HEADER, OPTIONAL_HEADER)):
        for key in hdr.__keys__:
            field = key[0]
            theirs = getattr(hdr, field)
            if field in want:
                c.eq(f"pefile {field} (the format's value)", theirs, want[field])
            c.eq(f"{field}: inspector against pefile", mine.get(INSPECTOR_NAME.get(field, field)), theirs)
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    c.eq("pefile data directories", len(dirs), 6)
    for i, d in enumerate(dirs):
        c.eq(f"DataDirectory {i}: inspector against pefile", mine.get(f"DataDirectory{i}"),
             (d.VirtualAddress, d.Size))
        c.eq(f"pefile DataDirectory {i} empty", (d.VirtualAddress, d.Size), (0, 0))

    c.eq("pefile section names", [s.Name.rstrip(b"\0").decode() for s in pe.sections],
         [n for n, _ in SECTIONS])
    c.eq("inspector section names", [s["Name"] for s in my_sections], [n for n, _ in SECTIONS])
    for s, mine_s, (sname, flags) in zip(pe.sections, my_sections, SECTIONS):
        c.eq(f"pefile {sname} Characteristics", s.Characteristics, flags)
        for field in SECTION_FIELDS:
            c.eq(f"{sname} {field}: inspector against pefile",
                 mine_s.get(INSPECTOR_NAME.get(field, field)), getattr(s, field))

    # The layout, as pefile reads it.
    opt = pe.OPTIONAL_HEADER
    setup, compat, text, data = pe.sections
    c.eq(".setup from SizeOfHeaders", (setup.VirtualAddress, setup.PointerToRawData), (0x1000, 0x1000))
    c.eq(".compat ends at setup_size", compat.VirtualAddress + compat.Misc_VirtualSize, setup_size)
    c.eq(".text at setup_size", (text.VirtualAddress, text.PointerToRawData), (setup_size, setup_size))
    c.eq(".data right behind .text", data.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize)
    c.eq("SizeOfImage = the end of .data", opt.SizeOfImage, data.VirtualAddress + data.Misc_VirtualSize)
    c.eq("file = setup_size + syssize * 16", len(img), setup_size + syssize * 16)
    c.eq("file ends with .data's bytes", len(img), data.PointerToRawData + data.SizeOfRawData)
    c.eq("0xFF from 0x198 to 0x1F0", img[0x198:0x1F1], b"\xff" * (0x1F1 - 0x198))
    if text.Misc_VirtualSize:
        c.true("entry point in .text", 0 <= opt.AddressOfEntryPoint - text.VirtualAddress
               < text.Misc_VirtualSize, hex(opt.AddressOfEntryPoint))
    else:
        c.eq("no kernel: entry point", opt.AddressOfEntryPoint, 0)

    # objdump, where it reads the image as a PE32+ file.
    od = objdump_fields(args.objdump, args.image)
    c.true("objdump reads the image as pei-x86-64", od is not None)
    if od is not None:
        for field in OBJDUMP_FIELDS:
            c.eq(f"{field}: objdump against pefile", od[field], getattr(opt, field))
        c.eq("Characteristics: objdump against pefile", od["Characteristics"],
             pe.FILE_HEADER.Characteristics)
        c.eq("start address: objdump", od["start address"], opt.ImageBase + opt.AddressOfEntryPoint)
        c.eq("data directories: objdump", od["directories"][:6], [(0, 0)] * 6)
        want = [{"Name": s.Name.rstrip(b"\0").decode(),
                 "Size": min(s.Misc_VirtualSize, s.SizeOfRawData) if s.Misc_VirtualSize else s.SizeOfRawData,
                 "VMA": opt.ImageBase + s.VirtualAddress, "File off": s.PointerToRawData}
                for s in pe.sections]
        c.eq("sections: objdump against pefile", od["sections"], want)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

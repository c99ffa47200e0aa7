#!/usr/bin/env python3
"""The bad-signature path must work when only the first three sectors of
the setup image were loaded. The link places that path's code before
__end_init; this check makes sure the code calls nothing behind it: every
branch that the entry and init sections make (relocations kept with
--emit-relocs) must land below __end_init. The one call out is main, made
only after the signature was found.

Usage: check_init.py READELF NM ELF
"""

import subprocess
import sys

ALLOWED = {"main"}  # reached only once the whole image is known to be there


def main():
    readelf, nm, elf = sys.argv[1:4]
    syms = {}
    for line in subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    end_init = syms["__end_init"]

    out = subprocess.run([readelf, "-rW", elf], check=True, capture_output=True, text=True).stdout
    section, bad = None, []
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            section = line.split("'")[1]
            continue
        parts = line.split()
        if section not in (".rel.entrytext", ".rel.inittext") or len(parts) < 5 \
                or not parts[2].startswith("R_386_"):
            continue
        rtype, value, name = parts[2], int(parts[3], 16), parts[4]
        if rtype.startswith("R_386_PC") and name not in ALLOWED and value >= end_init:
            bad.append(f"{section[5:]} at 0x{int(parts[0], 16):x} branches to {name} (0x{value:x})")
    if bad:
        for b in bad:
            print(f"{elf}: the bad-signature path leaves the first sectors: {b}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

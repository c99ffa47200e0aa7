#!/usr/bin/env python3
"""The setup image's size report, printed by every build of setup.bin, and
its budget: the build fails when setup_size outgrows it.

Usage: size_report.py NM OBJDUMP ELF BUDGET
"""

import collections
import os
import subprocess
import sys

# Heap ends the common loaders give (heap_end_ptr) with their stack tops.
LOADERS = (("QEMU, SYSLINUX", 0xFE00, 0xFFF0), ("GRUB", 0x8E00, 0x9000))
STACK_SIZE = 0x400


def run(*cmd, stdin=None):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, input=stdin).stdout


def main():
    nm, objdump, elf, budget = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 0)
    syms = {}
    for line in run(nm, "--defined-only", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)

    # Code per source file, from the line table: every byte counts to the
    # file its line is in, so code inlined from a header counts to the header
    # (with whole-program optimisation the objects no longer tell).
    per_file = collections.Counter()
    prev = None
    for line in run(objdump, "--dwarf=decodedline", elf).splitlines():
        parts = line.split()
        if len(parts) < 3 or not parts[2].startswith("0x"):
            continue
        addr = int(parts[2], 16)
        if prev is not None:
            per_file[prev[1]] += addr - prev[0]
        prev = None if parts[1] == "-" else (addr, parts[0])
    sections = collections.Counter()
    for line in run(objdump, "-h", elf).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].isdigit() and parts[1].startswith("."):
            sections[parts[1]] = int(parts[2], 16)

    stored = syms["__setup_stored_end"]
    setup_size = syms["setup_size"]
    end = syms["_end"]
    code = sum(sections[s] for s in (".entrytext", ".inittext", ".text", ".text32"))
    const = sum(sections[s] for s in (".bstext", ".header", ".initdata", ".pecompat", ".rodata",
                                      ".signature"))

    print(f"setup.bin: {stored} bytes stored (0x{stored:x}), setup_size 0x{setup_size:x} "
          f"({setup_size // 512 - 1} setup sectors), _end 0x{end:x}, budget 0x{budget:x}")
    print(f"  code {code} bytes, constant {const} (headers, tables, text), "
          f"initialised {sections['.data']}, zero-initialised {sections['.bss']}")
    print(f"  filler before .pecompat {syms['pecompat_fstart'] - (syms['__end_init'] + sections['.text'] + sections['.text32'])}, "
          f"after the signature {setup_size - stored}")
    for name, heap_end_ptr, sp in LOADERS:
        heap_end = min(heap_end_ptr + 0x200, sp - STACK_SIZE)
        print(f"  heap under heap_end_ptr 0x{heap_end_ptr:x} ({name}): {heap_end - end} bytes")
    print("  code per file: " + ", ".join(f"{f} {n}" for f, n in per_file.most_common() if n))

    if setup_size > budget:
        print(f"size_report: setup_size 0x{setup_size:x} exceeds the budget 0x{budget:x} "
              "(SETUP_SIZE_BUDGET in setup/CMakeLists.txt)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

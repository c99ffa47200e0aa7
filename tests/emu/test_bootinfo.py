#!/usr/bin/env python3
"""The boot-information records on machines the loader matrix does not
boot: the demo kernels (demo/, demo64/) walk and check every record
themselves ("Check: all N items as expected" counts those items); this
test wants every item passed and checks what a kernel cannot know itself:
each module's CRC-32 and name against the file it came from, the seed
differing between two boots, the console the command line asked for, and
the machine's own size and processor in the paging record.

  bios     QEMU's loader under SeaBIOS, -m 6G, RDRAND, a ramdisk and
           earlyprintk=serial: the 64-bit demo (the direct map reaching RAM
           above 4 GiB, written and read back), then the 32-bit demo; the
           joined ramdisk's one module, the UART's record, two seeds.
  64g      the 64-bit demo under -m 64G: the direct map covering it all,
           the top of RAM written through it; the run stays quick.
  la57     the 64-bit demo's link that declares five-level paging, a
           64 KiB stack and its own direct-map offset: on a processor with
           LA57 (and 1 GiB pages) it runs with CR4.LA57 and the record says
           five levels, 1 GiB pages; on qemu64, four levels, 2 MiB pages.
  uefi     OVMF's boot manager (make-media.sh --loader uefi) with two
           initrd= files and a virtio RNG: one module per file with its
           path as its name, the firmware's RNG as the seed's source, both
           demos, two seeds; and the memory map as the firmware gave it,
           every descriptor (more than the zero page's 128 where OVMF has
           that many).

Usage: test_bootinfo.py --case NAME --build BUILD_DIR
Exit status 77 (skipped) when OVMF or a tool is not installed.
"""

import argparse
import os
import random
import re
import sys
import tempfile
import time
import zlib

import bootlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
import test_media  # noqa: E402  (make-media.sh and its boots)

SKIP = 77
WORDS = "demo.exit"
RAMDISK_SIZES = (300004, 40961)
ADDRESS_4G = 1 << 32

CHECK_LINE = re.compile(r"Check: (?:all (\d+) items as expected|(\d+) of (\d+) unexpected:\n(.*))")
MODULE_LINE = re.compile(r"^ module 0x([0-9a-f]+) size (\d+) crc32 0x([0-9a-f]{8}) flags ([0-9a-f]+)[^\"]* "
                         r"name \"(.*)\"$", re.M)
ENTROPY_LINE = re.compile(r"^ entropy: (.+), (\d+) bytes ([0-9a-f]{64})$", re.M)
CONSOLE_LINE = re.compile(r"^ console: (.*)$", re.M)
PAGING_LINE = re.compile(r"^ paging: (\d) levels, flags ([0-9a-f]+), direct map at ([0-9a-f]{16}), (\d+) MiB "
                         r"in (\d+) MiB pages, stack (\d+) KiB$", re.M)
HIGH_LINE = re.compile(r"Direct map: RAM above 4 GiB written and read back at ([0-9a-f]{16}) "
                       r"\(physical ([0-9a-f]+)\)")
MAP_LINE = re.compile(r"^ memory map: (\d+) runs \(the firmware reported (\d+)\)(.*)$", re.M)
ZP_MAP_LINE = re.compile(r"^Memory map: (\d+) entries$", re.M)
CR4_LINE = re.compile(r"CR4 ([0-9a-f]{8})")
TIME_LINE = re.compile(r"^ time: (\d{4})-\d\d-\d\d \d\d:\d\d:\d\d \((.*?)[,)].*TSC ([\d.]+) MHz \+- (\d+) ppm \((.*)\)$",
                       re.M)
CR4_LA57 = 1 << 12
MODULE_JOINED = 1


def report_of(text):
    """The demo's report from its title on, with "\\r" dropped; its check
    line and its records are shown in the test's log."""
    text = text.replace("\r", "")
    m = test_media.REPORT_START.search(text)
    rep = text[m.start():] if m else ""
    shown = [l for l in rep.splitlines() if "Check:" in l or l.startswith(" bi.")]
    records = re.search(r"^Boot records.*?(?=^\S)", rep, re.M | re.S)
    print("\n".join(shown) + "\n" + (records.group(0) if records else "no records section\n") if rep
          else "no report:\n" + text[-1500:])
    return rep


def check_all_items(c, what, rep):
    m = CHECK_LINE.search(rep)
    c.true(f"{what}: the demo's check, every item as expected", m and m.group(1),
           m.group(0) if m else "see the log")
    return m


def check_modules(c, what, rep, files, names=None, joined=False):
    """The module lines against the files: each one's size and CRC-32 (the
    loader's joined ramdisk: one module of all of them, one after another)."""
    got = MODULE_LINE.findall(rep)
    if joined:
        data = b"".join(files)
        want = [(len(data), zlib.crc32(data), "")]
    else:
        want = [(len(f), zlib.crc32(f), n) for f, n in zip(files, names)]
    c.eq(f"{what}: the modules (size, CRC-32, name)", [(int(s), int(crc, 16), n) for _, s, crc, _, n in got], want)
    if joined and got:
        c.true(f"{what}: the module marked joined", int(got[0][3], 16) & MODULE_JOINED, got[0][3])


def seed_of(c, what, rep, source):
    m = ENTROPY_LINE.search(rep)
    c.true(f"{what}: the entropy line, source {source}", m and m.group(1) == source and m.group(2) == "32",
           m.group(0) if m else "none")
    return m.group(3) if m else None


def paging_of(c, what, rep):
    m = PAGING_LINE.search(rep)
    c.true(f"{what}: the paging line", m, "see the log")
    if not m:
        return None
    levels, flags, offset, mib, page_mib, stack_kib = m.groups()
    return {"levels": int(levels), "flags": int(flags, 16), "offset": int(offset, 16), "size": int(mib) << 20,
            "page": int(page_mib) << 20, "stack": int(stack_kib) << 10}


def check_time(c, what, rep, clock, source):
    """The date from the clock, and the TSC's frequency measured against
    the timer each path uses (QEMU's qemu64 has no CPUID leaf 0x15 or
    0x16): the PIT over the stage's run on BIOS, the ACPI PM timer over the
    start program's on UEFI. A plausible frequency (100 MHz to 20 GHz)
    with a bound beyond the timer crystal's 100 ppm and within 10%: the
    demo's own item takes a frequency of source none as consistent, this
    case wants one."""
    t = TIME_LINE.search(rep)
    c.true(f"{what}: the date from the {clock}", t and int(t.group(1)) >= 2020 and t.group(2) == clock,
           t and t.group(0))
    c.true(f"{what}: the TSC's frequency measured against the {source}, with its bound",
           t and 100 <= float(t.group(3)) <= 20000 and 100 < int(t.group(4)) <= 100000 and t.group(5) == source,
           t and t.group(0))


def ramdisks(tmp):
    paths = []
    for i, size in enumerate(RAMDISK_SIZES):
        path = os.path.join(tmp, f"rd{i + 1}.img")
        with open(path, "wb") as f:
            f.write(random.Random(f"bootinfo {i}").randbytes(size))
        paths.append(path)
    return paths


def qemu(image, append, mem, cpu="qemu64", initrd=None, timeout=60.0):
    extra = ["-cpu", cpu] + (["-initrd", initrd] if initrd else [])
    if mem.endswith("G"):
        # The guest's RAM without a reservation of host memory: QEMU under
        # TCG touches only the pages the guest does, so a machine larger
        # than the host's memory runs, where the kernel's default
        # overcommit check would refuse the allocation whole.
        extra += ["-object", f"memory-backend-ram,id=ram0,size={mem},reserve=off", "-machine", "memory-backend=ram0"]
    start = time.monotonic()
    res = bootlib.qemu_boot(image, append=append, mem=mem, extra=extra, timeout=timeout)
    print(f"{os.path.basename(image)} -m {mem} -cpu {cpu}: {time.monotonic() - start:.1f} s, {res.ending}")
    return res, report_of(res.serial)


def case_bios(c, build, tmp):
    files_paths = ramdisks(tmp)[:1]
    files = [open(p, "rb").read() for p in files_paths]
    append = "earlyprintk=serial,ttyS0,115200 " + WORDS
    seeds = []
    for what, image in (("64-bit demo", os.path.join(build, "demo64.img")), ("32-bit demo", os.path.join(build, "demo.img"))):
        res, rep = qemu(image, append, "6G", cpu="qemu64,+rdrand", initrd=files_paths[0])
        c.true(f"{what}: the demo ended the run", res.finished, res.ending)
        check_all_items(c, what, rep)
        check_modules(c, what, rep, files, joined=True)
        seeds.append(seed_of(c, what, rep, "RDRAND"))
        con = CONSOLE_LINE.search(rep)
        c.eq(f"{what}: the console record", con and con.group(1), "UART at port 0x3f8, 115200 baud, 8n1")
        m, zp = MAP_LINE.search(rep), ZP_MAP_LINE.search(rep)
        c.true(f"{what}: the full map (E820) no shorter than the zero page's",
               m and zp and int(m.group(1)) >= int(zp.group(1)) and "E820" in m.group(3),
               (m and m.group(0), zp and zp.group(0)))
        check_time(c, what, rep, "RTC", "PIT")
        if what.startswith("64"):
            high = HIGH_LINE.search(rep)
            c.true(f"{what}: RAM above 4 GiB written through the direct map",
                   high and int(high.group(2), 16) >= ADDRESS_4G, "see the log")
            p = paging_of(c, what, rep)
            if p:
                c.eq(f"{what}: four levels on qemu64", p["levels"], 4)
                c.true(f"{what}: the direct map covers the 6 GiB", p["size"] >= 6 << 30, p)
    c.true("two boots, two seeds", len(set(seeds)) == 2 and None not in seeds, seeds)


def case_64g(c, build, tmp):
    start = time.monotonic()
    res, rep = qemu(os.path.join(build, "demo64.img"), WORDS, "64G")
    took = time.monotonic() - start
    c.true("the demo ended the run", res.finished, res.ending)
    check_all_items(c, "64 GiB", rep)
    p = paging_of(c, "64 GiB", rep)
    if p:
        c.true("the direct map covers 64 GiB of RAM", p["size"] >= 64 << 30, p)
    high = HIGH_LINE.search(rep)
    c.true("the top of RAM (above 60 GiB) written through the direct map",
           high and int(high.group(2), 16) >= 60 << 30, "see the log")
    c.true("the run stays quick (under 30 s)", took < 30, f"{took:.1f} s")


def case_la57(c, build, tmp):
    image = os.path.join(build, "demo64", "demo64-la57.img")
    # Five levels with 1 GiB pages, four with 2 MiB pages (qemu64 has no
    # 1 GiB pages of its own).
    for cpu, levels, page in (("qemu64,+la57,+pdpe1gb", 5, 1 << 30), ("qemu64", 4, 2 << 20)):
        what = f"-cpu {cpu}"
        res, rep = qemu(image, WORDS, "256", cpu=cpu)
        c.true(f"{what}: the demo ended the run", res.finished, res.ending)
        check_all_items(c, what, rep)
        cr4 = CR4_LINE.search(rep)
        c.eq(f"{what}: CR4.LA57", cr4 and bool(int(cr4.group(1), 16) & CR4_LA57), levels == 5)
        p = paging_of(c, what, rep)
        if p:
            c.eq(f"{what}: the paging record's levels", p["levels"], levels)
            c.eq(f"{what}: the direct map's page size", p["page"], page)
            c.eq(f"{what}: the declared direct-map offset", p["offset"], 0xFFFF900000000000)
            c.eq(f"{what}: the declared stack", p["stack"], 64 << 10)


def case_uefi(c, build, tmp):
    paths = ramdisks(tmp)
    files = [open(p, "rb").read() for p in paths]
    names = [os.path.basename(p) for p in paths]
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-media.sh")
    seeds = []
    for what, image in (("32-bit demo", "demo.img"), ("64-bit demo", "demo64.img")):
        argv = test_media.make_media(script, build, tmp, "uefi", os.path.join(build, image), paths, WORDS.split())
        argv += ["-device", "virtio-rng-pci"]
        start = time.monotonic()
        status, text = test_media.boot(argv, test_media.REPORT_END.search, timeout=90)
        print(f"{image} through the boot manager: {time.monotonic() - start:.1f} s, status {status}")
        rep = report_of(text)
        c.eq(f"{what}: the demo ended the run (status)", status, test_media.DEMO_EXIT_STATUS)
        check_all_items(c, what, rep)
        check_modules(c, what, rep, files, names=[f"\\{n}" for n in names])
        seeds.append(seed_of(c, what, rep, "UEFI RNG"))
        m, zp = MAP_LINE.search(rep), ZP_MAP_LINE.search(rep)
        c.true(f"{what}: the full map, every descriptor, no shorter than the zero page's",
               m and zp and int(m.group(1)) == int(m.group(2)) and int(m.group(1)) >= int(zp.group(1))
               and "UEFI" in m.group(3) and "TRUNCATED" not in m.group(3), (m and m.group(0), zp and zp.group(0)))
        if m:
            print(f"  {what}: the firmware's map has {m.group(2)} descriptors, the zero page {zp and zp.group(1)}")
        check_time(c, what, rep, "UEFI GetTime", "PM timer")
        if image == "demo64.img":
            p = paging_of(c, what, rep)
            if p:
                c.true(f"{what}: the frame buffer mapped write-combining", p["flags"] & 2, p)
        for made in ("media.img", "media.img.vars"):
            if os.path.exists(os.path.join(tmp, made)):
                os.remove(os.path.join(tmp, made))
    c.true("two boots, two seeds", len(set(seeds)) == 2 and None not in seeds, seeds)


CASES = {"bios": case_bios, "64g": case_64g, "la57": case_la57, "uefi": case_uefi}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    if args.case == "uefi":
        gone = test_media.missing([test_media.ovmflib.OVMF_PFLASH[0][0], "mcopy", "mkfs.fat"])
        if gone:
            print("SKIP: not installed: " + " ".join(gone))
            return SKIP
    c = bootlib.Checker(f"boot records: {args.case}")
    with tempfile.TemporaryDirectory(prefix="bootinfo-") as tmp:
        CASES[args.case](c, args.build, tmp)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

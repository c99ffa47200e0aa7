#!/usr/bin/env python3
"""Images started by UEFI firmware (OVMF) through mkboot's start program,
which hands over to the kernel's 32-bit entry as the BIOS path does.

  --case shell     the demo image started from the firmware's shell as
                   \\demo.efi with a command line and initrd=\\initrd.img,
                   after the shell's memmap has listed the firmware's map:
                   the demo's hand-over check passes with as many items as
                   from QEMU's BIOS loader (booted too, with the same
                   command line and -initrd); the command line arrives
                   without the shell's program word (a later word ending in
                   .efi stays); the memory map equals memmap's converted
                   here; alt_mem_k and ext_mem_k follow
                   from it; the ramdisk's size and checksum are the file's,
                   as through the BIOS loader. With --mem 5120 the map
                   reaches above 4 GiB.
  --case bootmgr   the demo image as EFI/BOOT/BOOTX64.EFI from the boot
                   manager, with no command line: it hands over, and a
                   screen dump shows its test picture in the firmware's
                   frame buffer (demo/check_picture.py).
  --case payload   the test payload as BOOTX64.EFI: its registers, its
                   descriptor table (its task state segment in the start
                   program's low block) and the zero page it dumps, whose
                   setup header is the image's apart from the fields a
                   loader writes.
  --case demo64    the 64-bit demo kernel (higher-half, through mkboot's
                   long-mode entry behind the start program) from the shell
                   with a command line and initrd=: all 76 items of its
                   entry check hold, RSI is the zero page below 1 MiB, the
                   command line and the ramdisk arrive.
  --case initrds   the demo image from the shell, typed without its .efi
                   ending, with two initrd= words: the command line arrives
                   without the program's word (the shell's parameters name
                   it), and the ramdisk is both files joined, the second
                   starting at the first 4-byte boundary behind the first,
                   zero bytes between: its size and checksum are the
                   joined files'.
  --case kernel    QEMU's own -kernel/-initrd/-append under OVMF: the
                   firmware starts the demo image from QEMU's configuration
                   device, with the command line as its load options (OVMF
                   adds " initrd=initrd") and the ramdisk offered through
                   LoadFile2 on the initrd media device path: the hand-over
                   check passes, the command line and the ramdisk (size,
                   CRC-32) arrive.
  --case failures  an image whose kernel cannot be placed (payload-
                   unplaceable.img: 16 MiB from 0x100000, not relocatable)
                   as BOOTX64.EFI, then, from the shell the boot manager
                   goes on to, the demo image with a ramdisk that does not
                   exist: each gives one line on the console and an error
                   status back to the firmware, which goes on; the first
                   line says what is free at 0x100000 and what to change,
                   and stays 5 s before the firmware goes on.

Usage: test_uefi.py --case NAME --build BUILD_DIR [--mem MiB] [--check-picture PY]
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import bootlib  # noqa: E402
import ovmflib  # noqa: E402

MEM_MIB = 256                  # the machine's RAM unless --mem says otherwise
# Its first word ends in ".efi" too: the shell passes its own word for the
# program first, and only that one is dropped.
SHELL_CMDLINE = r"next=boot.efi console=ttyS0 initrd=\initrd.img demo.exit"
DEMO_EXIT_STATUS = 33          # demo.exit: isa-debug-exit value 0x10
START_PREFIX = "rmsetup: "     # the start program's lines on the firmware console
CHECK_LINE = re.compile(r"Check: (all (\d+) items as expected|(\d+) of (\d+) unexpected:\n.*)")
CMDLINE_LINE = re.compile(r"Command line \((0x[0-9a-f]+|\(nil\)|[0-9a-fx]+), (\d+) bytes[^)]*\): ?(.*)")
E820_LINE = re.compile(r"^ ([0-9a-f]{16})-([0-9a-f]{16}) +\S+ \S+  (usable|reserved|ACPI data|ACPI NVS|"
                       r"unusable|type \d+)$", re.M)
E820_NAMES = {"usable": 1, "reserved": 2, "ACPI data": 3, "ACPI NVS": 4, "unusable": 5}
MEM_K_LINE = re.compile(r"alt_mem_k (\d+) .*ext_mem_k (\d+)")
RAMDISK_LINE = re.compile(r"Ramdisk( none|.*)")
RAMDISK_READ = re.compile(r"Ramdisk 0x([0-9a-f]+) size (\d+) crc32 0x([0-9a-f]{8})")
UEFI_LINE = re.compile(r"UEFI signature ([0-9a-f]{8}).*system table 0x([0-9a-f]+)")

# The firmware's memory types as the shell's memmap names them, and the
# classic type each becomes; unknown names are reserved.
MEMMAP_TYPES = {
    "Available": 1, "LoaderCode": 1, "LoaderData": 1, "BS_Code": 1, "BS_Data": 1,
    "ACPI_Recl": 3, "ACPI_NVS": 4, "Unusable": 5, "Persistent": 7,
    "Reserved": 2, "RT_Code": 2, "RT_Data": 2, "MMIO": 2, "MMIO_Port": 2, "PalCode": 2,
}
# Where descriptors overlap, the most restrictive type wins.
RESTRICTIVE = [1, 3, 7, 4, 5, 2]


def classic_map(memmap):
    """The firmware's map in the classic form: types mapped, sorted, each
    byte the most restrictive type covering it, touching runs of one type
    merged. Written from the documented rules, not from the start program."""
    edges = sorted({a for _, a, _, _, _ in memmap} | {e + 1 for _, _, e, _, _ in memmap})
    runs = []
    for lo, hi in zip(edges, edges[1:]):
        types = [MEMMAP_TYPES.get(name, 2) for name, a, e, _, _ in memmap if a <= lo and hi <= e + 1]
        if not types:
            continue
        t = max(types, key=RESTRICTIVE.index)
        if runs and runs[-1][2] == t and runs[-1][0] + runs[-1][1] == lo:
            runs[-1] = (runs[-1][0], hi - runs[-1][0], t)
        else:
            runs.append((lo, hi - lo, t))
    return runs


def mem_k(e820):
    """alt_mem_k and ext_mem_k as the BIOS path derives them from its
    firmware's answers: from the usable memory that runs on from 1 MiB."""
    top = bootlib.ram_above_1m(e820)
    if top is None:
        return 0, 0
    if top >= 16 << 20:
        alt = 0x3C00 + ((top - (16 << 20)) >> 16) * 64
    else:
        alt = (top - (1 << 20)) >> 10
    return alt, min((top - (1 << 20)) >> 10, 0xFC00)


def demo_report(text, start="Demo kernel: hand-over received"):
    """What the demo kernel's report says, from its first line (start) on."""
    at = text.find(start)
    text = text[at:] if at >= 0 else ""
    r = {"text": text}
    m = CHECK_LINE.search(text)
    r["check"] = m.group(0) if m else None
    r["items"] = int(m.group(2) or m.group(4)) if m else None
    r["check_ok"] = bool(m and m.group(2))
    m = CMDLINE_LINE.search(text)
    r["cmdline"] = m.group(3) if m else (None if "Command line: none" not in text else "")
    r["e820"] = [(int(a, 16), int(b, 16) - int(a, 16) + 1,
                  E820_NAMES.get(t) or int(t.split()[1])) for a, b, t in E820_LINE.findall(text)]
    m = MEM_K_LINE.search(text)
    r["mem_k"] = (int(m.group(1)), int(m.group(2))) if m else None
    m = RAMDISK_LINE.search(text)
    r["ramdisk_line"] = m.group(0) if m else None
    m = RAMDISK_READ.search(text)
    r["ramdisk"] = (int(m.group(1), 16), int(m.group(2)), int(m.group(3), 16)) if m else None
    m = UEFI_LINE.search(text)
    r["uefi"] = (int(m.group(1), 16), int(m.group(2), 16)) if m else None
    return r


def initrd_bytes():
    """A ramdisk of an odd size with bytes a wrong offset or a short copy
    changes the checksum of."""
    size = 300 * 1024 + 123
    return bytes((i * 7 + (i >> 9)) & 0xFF for i in range(size))


def check_handed_over(c, rep, want_items, where):
    c.true(f"{where}: the demo kernel's report", rep["check"] is not None,
           rep["text"][-600:] or "no report")
    if rep["check"] is None:
        return False
    c.true(f"{where}: the hand-over check passes", rep["check_ok"], rep["check"])
    if want_items is not None:
        c.eq(f"{where}: hand-over items, as many as from the BIOS loader", rep["items"], want_items)
    c.true(f"{where}: started from UEFI (efi_info's system table)",
           rep["uefi"] is not None and rep["uefi"][1] != 0, str(rep["uefi"]))
    return True


def bios_demo(image, initrd_path, append, mem):
    """The demo image through QEMU's BIOS loader: its report."""
    res = bootlib.qemu_boot(image, append=append, mem=str(mem), extra=["-initrd", initrd_path],
                            timeout=30)
    return demo_report(res.serial.replace("\r", ""))


# The shell's last startup line: it runs only when the image returns.
RETURNED = "echo the-image-returned %lasterror%"


def wait_demo_end(s, timeout):
    """Until the demo ends the run (QEMU exits), or the image returns to the
    shell, which the demo does not; QEMU's status and the console."""
    s.wait("the demo's end of the run",
           lambda: True if s.proc.poll() is not None or "\nthe-image-returned" in s.serial()
           else None, timeout=timeout)
    return s.wait_exit(timeout=2), s.serial()


def case_shell(c, build, image, mem):
    initrd = initrd_bytes()
    startup = ["memmap", "fs0:", "\\demo.efi " + SHELL_CMDLINE, RETURNED]
    with tempfile.TemporaryDirectory(prefix="uefi-") as tmp:
        initrd_path = os.path.join(tmp, "initrd.img")
        with open(initrd_path, "wb") as f:
            f.write(initrd)
        bios = bios_demo(image, initrd_path, SHELL_CMDLINE, mem)
    c.true("BIOS loader: the demo's report", bios["check_ok"], str(bios["check"]))

    with ovmflib.OvmfSession({"demo.efi": image, "initrd.img": initrd}, startup=startup,
                             mem=mem, exit_device=True) as s:
        s.wait_serial(ovmflib.SHELL_BANNER, timeout=40)
        shell_at = s.elapsed
        status, text = wait_demo_end(s, timeout=40)
        print(f"shell after {shell_at:.1f} s, QEMU ended after {s.elapsed:.1f} s, status {status}")
    c.eq("the demo ended the run (demo.exit)", status, DEMO_EXIT_STATUS)
    memmap = ovmflib.parse_memmap(text)
    c.true("the shell's memmap listing", bool(memmap))
    rep = demo_report(text)
    for line in text[text.find("Demo kernel: hand-over"):].splitlines()[:40]:
        print("  " + line)
    if not check_handed_over(c, rep, bios["items"], "shell"):
        return
    c.eq("command line: the shell's words without the program's own", rep["cmdline"], SHELL_CMDLINE)
    c.eq("command line as through the BIOS loader", rep["cmdline"], bios["cmdline"])
    if memmap:
        want = classic_map(memmap)
        c.eq("memory map: the firmware's (memmap) converted", rep["e820"], want)
        c.eq("alt_mem_k, ext_mem_k derived from the map", rep["mem_k"], mem_k(want))
    crc = zlib.crc32(initrd)
    c.true("the ramdisk line", rep["ramdisk"] is not None, str(rep["ramdisk_line"]))
    if rep["ramdisk"]:
        addr, size, got_crc = rep["ramdisk"]
        c.eq("ramdisk size", size, len(initrd))
        c.eq("ramdisk CRC-32", got_crc, crc)
        limit = struct.unpack_from("<I", open(image, "rb").read(), 0x22C)[0]
        c.true("ramdisk below initrd_addr_max", addr + size - 1 <= limit, hex(addr))
        c.eq("ramdisk size and CRC-32 as through the BIOS loader",
             (size, got_crc), (bios["ramdisk"] or (0, 0, 0))[1:])


DEMO64_ITEMS = 76              # the 64-bit demo's entry check (demo64/demo64.cpp)
RSI_LINE = re.compile(r"RSI ([0-9a-f]{16})")


def case_demo64(c, build, image):
    initrd = initrd_bytes()
    cmdline = r"console=ttyS0 initrd=\initrd.img demo.exit"
    startup = ["fs0:", "\\demo64.efi " + cmdline, RETURNED]
    with ovmflib.OvmfSession({"demo64.efi": image, "initrd.img": initrd}, startup=startup,
                             mem=MEM_MIB, exit_device=True) as s:
        status, text = wait_demo_end(s, timeout=60)
    rep = demo_report(text, "Demo kernel (64-bit): entered")
    for line in rep["text"].splitlines()[:14]:
        print("  " + line)
    c.eq("the demo ended the run (demo.exit)", status, DEMO_EXIT_STATUS)
    c.eq("its entry check", rep["check"], f"Check: all {DEMO64_ITEMS} items as expected")
    m = RSI_LINE.search(rep["text"])
    c.true("RSI: the zero page, below 1 MiB", m is not None and int(m.group(1), 16) < 0x100000,
           m.group(0) if m else "no RSI")
    c.eq("the command line", rep["cmdline"], cmdline)
    c.eq("the ramdisk's size and CRC-32", (rep["ramdisk"] or (0, 0, 0))[1:],
         (len(initrd), zlib.crc32(initrd)))


def case_initrds(c, build, image):
    first = initrd_bytes()                        # an odd size: padding follows
    second = bytes((i * 5 + 3) & 0xFF for i in range(70001))
    joined = first + bytes(-len(first) % 4) + second
    cmdline = r"console=ttyS0 initrd=\a.img initrd=/b.img demo.exit"
    startup = ["fs0:", "demo " + cmdline, RETURNED]
    with ovmflib.OvmfSession({"demo.efi": image, "a.img": first, "b.img": second}, startup=startup,
                             mem=MEM_MIB, exit_device=True) as s:
        status, text = wait_demo_end(s, timeout=60)
    rep = demo_report(text)
    for line in rep["text"].splitlines()[:12]:
        print("  " + line)
    c.eq("the demo ended the run (demo.exit)", status, DEMO_EXIT_STATUS)
    if not check_handed_over(c, rep, None, "shell"):
        return
    c.eq("command line: without the program's word typed as 'demo'", rep["cmdline"], cmdline)
    c.eq("the ramdisk: both files joined, 4-byte aligned (size, CRC-32)", (rep["ramdisk"] or (0, 0, 0))[1:],
         (len(joined), zlib.crc32(joined)))


# What OVMF appends to QEMU's -append when -initrd is given: the word that
# names the ramdisk in its kernel file system.
OVMF_INITRD_WORD = " initrd=initrd"


def case_kernel(c, build, image, report_start="Demo kernel: hand-over received"):
    initrd = initrd_bytes()
    append = "console=ttyS0 demo.exit"
    with tempfile.TemporaryDirectory(prefix="uefi-") as tmp:
        initrd_path = os.path.join(tmp, "initrd.img")
        with open(initrd_path, "wb") as f:
            f.write(initrd)
        with ovmflib.OvmfSession({}, mem=MEM_MIB, exit_device=True,
                                 extra=["-kernel", image, "-initrd", initrd_path, "-append", append]) as s:
            # The run ends with the demo, or the firmware goes on to its
            # boot options and shell when the image returns.
            s.wait("the demo's end of the run, or the firmware's shell",
                   lambda: True if s.proc.poll() is not None or ovmflib.SHELL_BANNER in s.serial()
                   else None, timeout=40)
            status = s.wait_exit(timeout=2)
            text = s.serial()
            print(f"QEMU ended after {s.elapsed:.1f} s, status {status}")
    rep = demo_report(text, report_start)
    said = [line.strip() for line in text.splitlines() if line.strip().startswith(START_PREFIX)]
    for line in said + rep["text"].splitlines()[:12]:
        print("  " + line)
    c.eq("the demo ended the run (demo.exit)", status, DEMO_EXIT_STATUS)
    c.eq("no line from the start program", said, [])
    if not check_handed_over(c, rep, None, "-kernel"):
        return
    c.true("the command line: -append's words (and OVMF's initrd= word)",
           rep["cmdline"] in (append, append + OVMF_INITRD_WORD), repr(rep["cmdline"]))
    c.eq("the ramdisk: -initrd's file (size, CRC-32)", (rep["ramdisk"] or (0, 0, 0))[1:],
         (len(initrd), zlib.crc32(initrd)))


def case_bootmgr(c, build, image, check_picture):
    with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": image}, mem=MEM_MIB) as s:
        s.wait_serial(r"Halted\.|Test picture not drawn", timeout=40)
        print(f"report done after {s.elapsed:.1f} s")
        text = s.serial()
        pic = s.screendump()
    rep = demo_report(text)
    for line in rep["text"].splitlines()[:40]:
        print("  " + line)
    started = ovmflib.BDS_STARTING.findall(text)
    c.true("the boot manager started the disk's boot file",
           any("HARDDISK" in name for _, name in started), str(started))
    if not check_handed_over(c, rep, None, "boot manager"):
        return
    c.true("no command line from the boot manager", rep["cmdline"] in ("", None), repr(rep["cmdline"]))
    c.true("the firmware's frame buffer described", "UEFI graphics output" in text)
    with tempfile.TemporaryDirectory(prefix="uefi-") as tmp:
        ppm = os.path.join(tmp, "screen.ppm")
        log = os.path.join(tmp, "serial.log")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (pic.width, pic.height) + pic.rgb)
        with open(log, "w") as f:
            f.write(text)
        out = subprocess.run([sys.executable, check_picture, ppm, log], capture_output=True, text=True)
    print(out.stdout.rstrip())
    c.eq("the test picture in the screen dump (check_picture.py)", out.returncode, 0)


TSS_BASE_BITS = 0xFF0000FFFFFF0000  # a descriptor's base: bits 16 to 39 and 56 to 63


def case_payload(c, build, image):
    with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": image}, mem=MEM_MIB, exit_device=True,
                             debugcon=True) as s:
        status = s.wait_exit(timeout=40)
        print(f"QEMU ended after {s.elapsed:.1f} s, status {status}")
        debug = s.debugcon()
        text = s.serial()
    rep = bootlib.parse_report(debug)
    if not rep["end"] or rep["zero_page"] is None:
        c.true("the payload's report", False, "\n".join(text.splitlines()[-15:]))
        return
    c.eq("the payload ended the run", status, bootlib.PAYLOAD_QEMU_STATUS)
    m = re.search(r"CHECK ok=(\d+) failed=(\d+)", debug)
    c.true("the payload's hand-over check", m is not None and m.group(2) == "0",
           " ".join(re.findall(r"CHECK FAIL \S+", debug)))
    img = open(image, "rb").read()
    h = rep["handover"]
    c.eq("CS", h.get("cs"), 0x10)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        c.eq(seg.upper(), h.get(seg), 0x18)
    c.eq("EAX (code32_start)", h.get("eax"), bootlib.field(img, "code32_start"))
    for reg in ("ebx", "ecx", "edx", "ebp", "edi"):
        c.eq(reg.upper(), h.get(reg), 0)
    c.eq("EFLAGS.IF, DF", h.get("eflags", -1) & (bootlib.EFLAGS_IF | bootlib.EFLAGS_DF), 0)
    c.eq("CR0 PE/EM/TS/PG", h.get("cr0", 0) & (bootlib.CR0_PE | bootlib.CR0_EM | bootlib.CR0_TS |
                                               bootlib.CR0_PG), bootlib.CR0_PE)
    for name, want in (("gdtr.limit", 0x27), ("idtr.base", 0), ("idtr.limit", 0), ("tr", 0x20),
                       ("ldtr", 0), ("pic1", 0xFB), ("pic2", 0xFF), ("a20", 1)):
        c.eq(name, h.get(name), want)
    # The task state segment lies in the start program's low block, beside
    # the table (not at 0x1000, which the program does not own).
    tss = rep["gdt"].get(4, 0)
    tss_base = (tss >> 16 & 0xFFFFFF) | (tss >> 56) << 24
    for i, g in bootlib.WANT_GDT.items():
        want = g & ~TSS_BASE_BITS | tss & TSS_BASE_BITS if i == 4 else g
        c.eq(f"GDT[{i}]", rep["gdt"].get(i), want)
    c.true("the task state segment in the low block, after the table",
           h.get("gdtr.base", 0) < tss_base and tss_base + 104 <= (h.get("gdtr.base", 0) & ~0xFFF) + 0x1000,
           f"TSS at {tss_base:#x}, table at {h.get('gdtr.base', 0):#x}")
    c.true("zero page below 4 GiB, page-aligned", h.get("esi", 1) % 4096 == 0, hex(h.get("esi", 0)))

    zp = rep["zero_page"]
    # The header is the image's but for what a loader writes into it.
    loader_fields = {"type_of_loader", "ext_loader_ver", "ext_loader_type", "cmd_line_ptr",
                     "ramdisk_image", "ramdisk_size", "heap_end_ptr", "loadflags", "setup_data"}
    offsets = {"ext_loader_ver": (0x226, "B"), "ext_loader_type": (0x227, "B"),
               "ramdisk_image": (0x218, "I"), "ramdisk_size": (0x21C, "I"),
               "setup_data": (0x250, "Q")}
    fields = dict(bootlib.HDR, **offsets)
    for i in range(0x1F1, 0x26C):
        name = next((n for n, (o, f) in fields.items() if o <= i < o + struct.calcsize(f)), "")
        if name in loader_fields or zp[i] == img[i]:
            continue
        c.failures.append(f"zero page header byte 0x{i:x} {name}: got 0x{zp[i]:02x}, "
                          f"image 0x{img[i]:02x}")
    c.eq("loadflags but for CAN_USE_HEAP", zp[0x211] & ~bootlib.CAN_USE_HEAP & 0xFF,
         img[0x211] & ~bootlib.CAN_USE_HEAP & 0xFF)
    c.eq("zero page 0x1EF (sentinel)", zp[0x1EF], 0)
    c.eq("no command line: cmd_line_ptr 0 or an empty line", rep["cmdline"] or "", "")
    c.eq("no ramdisk", struct.unpack_from("<II", zp, 0x218), (0, 0))
    e820 = bootlib.zero_page_e820(zp)
    c.true("e820 map sorted, without overlap, touching runs of one type merged",
           all(a[0] + a[1] <= b[0] and not (a[0] + a[1] == b[0] and a[2] == b[2])
               for a, b in zip(e820, e820[1:])), str(e820))
    si = bootlib.screen_info(zp)
    c.eq("orig_video_isVGA: the firmware's frame buffer", si["orig_video_isVGA"], 0x70)
    c.eq("no text mode", (si["orig_video_cols"], si["orig_video_lines"], si["orig_video_mode"]),
         (0, 0, 0))


def one_line_between(text, start, end):
    """The non-empty lines of text between the first line holding start and
    the next one holding end (None when start is absent)."""
    lines = text.splitlines()
    i = next((k for k, line in enumerate(lines) if start in line), None)
    if i is None:
        return None
    out = []
    for line in lines[i + 1:]:
        if end in line:
            break
        if line.strip():
            out.append(line.strip())
    return out


def case_failures(c, build, image, unplaceable):
    startup = ["fs0:", r"\demo.efi initrd=\missing.img", "echo after-the-image %lasterror%",
               "memmap", "echo after-the-map"]
    with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": unplaceable, "demo.efi": image},
                             startup=startup, mem=MEM_MIB) as s:
        m = s.wait_serial(r"\nafter-the-image (\S+)", timeout=50)
        print(f"the shell went on after {s.elapsed:.1f} s")
        s.wait_serial(r"\nafter-the-map", timeout=20)
        text = s.serial()
        # How long the line for the kernel that does not fit stayed before
        # the firmware went on.
        line = s.arrived(START_PREFIX + "no room for the kernel")
        went_on = s.arrived("BdsDxe: failed to start", line[1]) if line else None
        stayed = went_on[0] - line[0] if went_on else None
    for line in text.splitlines():
        if "BdsDxe" in line or "demo.efi" in line or "after-the-image" in line:
            print("  " + line.strip())

    # The premise: the firmware keeps memory of its own in the 16 MiB from
    # 0x100000 that the unplaceable kernel needs.
    memmap = ovmflib.parse_memmap(text)
    c.true("the firmware's map has no usable run holding 0x100000-0x10fffff",
           memmap is not None and not any(t == 1 and a <= 0x100000 and a + n >= 0x1100000
                                          for a, n, t in classic_map(memmap)), str(memmap)[:300])

    # The boot manager: the disk's boot file fails with one line, and the
    # firmware goes on to its next option (the shell).
    disk = re.search(r'BdsDxe: starting (Boot[0-9A-F]{4}) "UEFI QEMU HARDDISK[^\n]*\n', text)
    failed = ovmflib.BDS_FAILED.search(text, disk.end() if disk else 0)
    c.true("the boot manager started the disk's boot file", disk is not None)
    if disk and failed:
        c.eq("the disk's boot option failed", failed.group(1), disk.group(1))
        said = [line.strip() for line in text[disk.end():failed.start()].splitlines() if line.strip()]
        c.eq("one line for the kernel that does not fit", len(said), 1)
        c.true("the start program's line", all(line.startswith(START_PREFIX) for line in said), str(said))
        c.true("the line gives what is free at 0x100000 and what to change",
               any(re.search(r"are not free, 0x[0-9a-f]+ are \(.*\): make its init_size smaller, link it "
                             r"where more is free, or declare it relocatable$", line) for line in said),
               str(said))
        c.true("the line stays 5 s before the firmware goes on", stayed is not None and stayed >= 4.5,
               f"{stayed} s")
        print(f"  unplaceable kernel: {said} -> {failed.group(3)}, after {stayed if stayed is None else round(stayed, 1)} s")
    else:
        c.true("the boot manager reports the boot option failed", False)
    c.true("the firmware went on to its shell", ovmflib.SHELL_BANNER in text[failed.end() if failed else 0:])

    # The shell: the missing ramdisk gives one line and an error status.
    said = one_line_between(text, r"\demo.efi initrd=\missing.img", "after-the-image")
    c.true("the shell ran the image", said is not None)
    if said is not None:
        c.eq("one line for the missing ramdisk", len(said), 1)
        c.true("the start program's line", all(line.startswith(START_PREFIX) for line in said), str(said))
        c.true("the line names the ramdisk", any("missing.img" in line for line in said), str(said))
        print(f"  missing ramdisk: {said} -> status {m.group(1)}")
    c.true("an error status back to the shell", m.group(1) not in ("0", "0x0"), m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=["shell", "bootmgr", "payload", "demo64", "initrds", "kernel",
                                       "kernel_movable", "failures"],
                    required=True)
    ap.add_argument("--build", required=True, help="the build tree (demo.img, tests/emu/*.img)")
    ap.add_argument("--mem", type=int, default=MEM_MIB, help="MiB of RAM for the shell case")
    ap.add_argument("--check-picture", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                            "demo", "check_picture.py"))
    args = ap.parse_args()
    demo = os.path.join(args.build, "demo.img")
    mem = args.mem if args.case == "shell" else MEM_MIB
    c = bootlib.Checker(f"UEFI firmware (OVMF, {mem} MiB): {args.case}")
    try:
        if args.case == "shell":
            case_shell(c, args.build, demo, mem)
        elif args.case == "bootmgr":
            case_bootmgr(c, args.build, demo, args.check_picture)
        elif args.case == "initrds":
            case_initrds(c, args.build, demo)
        elif args.case == "kernel":
            case_kernel(c, args.build, demo)
        elif args.case == "kernel_movable":
            case_kernel(c, args.build, os.path.join(args.build, "demo64", "demo64-movable.img"),
                        "Demo kernel (64-bit): entered")
        elif args.case == "demo64":
            case_demo64(c, args.build, os.path.join(args.build, "demo64.img"))
        elif args.case == "payload":
            case_payload(c, args.build, os.path.join(args.build, "tests", "emu", "payload.img"))
        else:
            case_failures(c, args.build, demo,
                          os.path.join(args.build, "tests", "emu", "payload-unplaceable.img"))
    except (TimeoutError, ovmflib.FirmwareMissing) as e:
        c.true("the run", False, str(e))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

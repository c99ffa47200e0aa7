#!/usr/bin/env python3
"""A 64-bit kernel booted through mkboot's long-mode entry: the 64-bit demo
kernel (demo64/, higher-half or identity-mapped, with a 4 MiB zero-filled
tail, declaring an init_size beyond its memory, or declared movable with a
64 MiB bss) through QEMU's own
loader, SYSLINUX or GRUB's 16-bit command under SeaBIOS, or through GRUB's
32-bit kernel command under UEFI, which enters the long-mode entry directly
in GRUB's own state (the firmware's interrupt table in IDTR).

The kernel checks its entry state against the README's table itself and
says "Check: all N items as expected" on COM1; this test wants that line
with every item, and checks what the kernel cannot know: that RSI is the
zero page of the setup segment this loader uses, that RIP is the ELF entry,
that the command line is the one this loader passes, that the kernel's
physical base (which it reads from the zero page) is 0x100000 behind a
BIOS loader, movable or not, that the reserved memory lies behind the
kernel (and behind a declared init_size) and ends at the stack's top, the
base + init_size, and that the image stores none of the zero-filled tail. Behind a loader that skips the stage the kernel
finds that loader's zero page and interrupt masks: there only those items
may differ, never IDTR.

With --expect-stop the boot must end in one line "rmsetup: TEXT" on COM1
and the debug port, the machine halted (still running, not reset): the
long-mode entry refusing to go on, the kernel never entered; or, with
--append "rmsetup.faults", the early fault report of a kernel that
faults. --make-kernel builds such a kernel here: "fault" writes to an
address nothing maps, with RSP 0 ("big", a 512 MiB zero-filled tail,
too big for -m 256, is test_kernel_memory.py's). The entry's processor
check needs a loader that skips the stage (the stage refuses such a
processor first): GRUB's 32-bit command under SeaBIOS (grub-cd-direct).

With --expect-exit a kernel made here ("la57", "direct_map") reports
what it found through isa-debug-exit: CR4.LA57, or the direct map reaching
RAM above 4 GiB and reading what the identity map wrote.

Usage: test_boot64.py (--image IMG --elf ELF | --make-kernel KIND --mkboot MKBOOT)
                      --setup-elf SETUP_ELF [--loader LOADER] [--cpu MODEL]
                      [--declared-init-size N] [--expect-stop TEXT [--append LINE]]
                      [--mkboot-option OPT]... [--mem M] [--expect-exit 0x10|0x11]
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

import bootlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
import loaderlib  # noqa: E402
import test_matrix  # noqa: E402  (the loaders as measured: disks, setup segments, prefixes)

SKIP = 77
APPEND = "root=/dev/null demo.exit"
CHECK_ITEMS = 76           # the demo kernel's check list (demo64/demo64.cpp)
TAIL = 4 << 20             # its zero-filled tail
KERNEL_AT = 0x100000
SETUP_SECTS_OFFSET = 0x1F1
CODE32_START_OFFSET = 0x214
INIT_SIZE_OFFSET = 0x260
LM_PARAMS_OFFSET = 0x10    # the long-mode entry's parameter block (longmode/params.h)
LM_PARAMS_MAGIC = 0x3436424D
STOP_TIMEOUT = 30.0        # for the line of a run that is meant to halt
STOP_SETTLE = 1.0          # then how long nothing may follow

# GRUB's 32-bit kernel command (and its module): the names of its 16-bit
# and EFI commands without their suffixes.
GRUB_DIRECT_COMMAND = "linux16".removesuffix("16")
GRUB_EFI_DIRECT_MODULE = "linuxefi".removesuffix("efi")
GRUB_EFI_DIRECT_TOOLS = ("grub-mkstandalone", f"/usr/lib/grub/x86_64-efi/{GRUB_EFI_DIRECT_MODULE}.mod")
# What such a loader hands over otherwise than the stage, and the kernel's
# check reports: a zero page without the header's boot_flag, its own
# interrupt masks; and none of the stage's boot records (the firmware's
# tables, the full map, the time, the seed, the console, the zero page's
# region), only the long-mode entry's.
DIRECT_DIFFERENCES = {"zp.hdr.boot_flag", "pic1", "pic2",
                      "bi.firmware.kind", "bi.acpi", "bi.smbios", "bi.map", "bi.map.count", "bi.regions.cover",
                      "bi.time.date", "bi.time.tsc", "bi.time.tsc_order", "bi.entropy", "bi.console"}
DIRECT_LOADERS = ("grub-cd-direct", "grub-efi-direct")


def elf_entry(elf):
    with open(elf, "rb") as f:
        head = f.read(64)
    return struct.unpack_from("<Q", head, 24)[0]


def write_elf64(path, segments, entry):
    """An x86-64 ELF executable: segments (vaddr, paddr, stored bytes, memsz,
    flags), each segment's bytes at its own 4 KiB-aligned file offset."""
    out = bytearray(0x1000)
    phdrs = b""
    for vaddr, paddr, data, memsz, flags in segments:
        offset = len(out) if data else 0
        out += data + bytes(-len(data) % 0x1000)
        phdrs += struct.pack("<IIQQQQQQ", 1, flags, offset, vaddr, paddr, len(data), memsz, 0x1000)
    out[0:64] = struct.pack("<4s5B7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, 62, 1, entry, 64, 0, 0,
                            64, 56, len(segments), 0, 0, 0)
    out[64:64 + len(phdrs)] = phdrs
    with open(path, "wb") as f:
        f.write(out)


# Kernels made here: one whose memory the machine does not have as RAM,
# which the boot must refuse (its code halts: it must never run); and one
# that faults at once, for the early fault report.
HALT = b"\xf4\xeb\xfd"     # hlt; jmp back to it
FAULT = (b"\x31\xe4"                                  # xorl %esp, %esp: no stack at all
         b"\x48\xb8\x00\x90\x78\x56\x34\x12\x00\x00"  # movabsq $0x123456789000, %rax
         b"\xc6\x00\x01"                              # movb $1, (%rax): nothing mapped there
         + HALT)
# Two that end the run through isa-debug-exit (port 0xF4) with what they
# found, 0x10 or 0x11 (QEMU's status 33 or 35): "la57", CR4.LA57 (0x11:
# set); "direct_map", a write and read back at 5 GiB through the direct map
# at its default offset (a fault there resets the machine) and a value
# written through the identity map at 0x8000 read through the direct map
# (0x10: both as expected).
EXIT = b"\x66\xba\xf4\x00\xef" + HALT    # mov $0xf4, %dx; out %eax, %dx
LA57 = (b"\x0f\x20\xe0"                      # mov %cr4, %rax
        b"\x48\xc1\xe8\x0c"                  # shr $12, %rax
        b"\x83\xe0\x01"                      # and $1, %eax
        b"\x83\xc0\x10"                      # add $0x10, %eax
        + EXIT)
DIRECT_MAP = (b"\x48\xb8\x00\x00\x00\x40\x01\x80\xff\xff"  # movabs $0xffff800140000000, %rax
              b"\x48\xc7\x00\x34\x12\x00\x00"              # movq $0x1234, (%rax)
              b"\x48\x8b\x10"                              # mov (%rax), %rdx
              b"\x48\x81\xfa\x34\x12\x00\x00"              # cmp $0x1234, %rdx
              b"\x75\x26"                                  # jne fail
              b"\xc7\x04\x25\x00\x80\x00\x00\xcd\xab\x00\x00"  # movl $0xabcd, 0x8000
              b"\x48\xb8\x00\x80\x00\x00\x00\x80\xff\xff"  # movabs $0xffff800000008000, %rax
              b"\x8b\x10"                                  # mov (%rax), %edx
              b"\x81\xfa\xcd\xab\x00\x00"                  # cmp $0xabcd, %edx
              b"\x75\x07"                                  # jne fail
              b"\xb8\x10\x00\x00\x00"                      # mov $0x10, %eax
              b"\xeb\x05"                                  # jmp out
              b"\xb8\x11\x00\x00\x00"                      # fail: mov $0x11, %eax
              + EXIT)                                      # out: ...
MADE_KERNELS = {
    # A 512 MiB zero-filled tail, under -m 256.
    "big": [(KERNEL_AT, KERNEL_AT, HALT, 0x20000000, 7)],
    # A write to an address nothing maps, at KERNEL_AT + 12, on RSP 0.
    "fault": [(KERNEL_AT, KERNEL_AT, FAULT, len(FAULT), 5)],
    "la57": [(KERNEL_AT, KERNEL_AT, LA57, len(LA57), 5)],
    "direct_map": [(KERNEL_AT, KERNEL_AT, DIRECT_MAP, len(DIRECT_MAP), 5)],
}
EXIT_STATUS = {0x10: 33, 0x11: 35}


def make_image(tmp, kind, mkboot, options=()):
    elf = os.path.join(tmp, kind + ".elf")
    image = os.path.join(tmp, kind + ".img")
    write_elf64(elf, MADE_KERNELS[kind], KERNEL_AT)
    subprocess.run([mkboot, "--kernel", elf, "-o", image, *options], check=True, stderr=subprocess.DEVNULL)
    return elf, image


def run_until_exit(image, qemu_args, mem, timeout=60):
    """QEMU's loader on the image until the kernel ends the run; returns
    QEMU's exit status (None on a timeout)."""
    cmd = [bootlib.QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none", "-display", "none", "-no-reboot",
           "-serial", "null", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", image, "-append", APPEND] + list(qemu_args)
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return None


def lm_params(image):
    """The long-mode entry's parameter block in the image: reserve_base and
    reserve_size, or None when there is none."""
    setup_size = (image[SETUP_SECTS_OFFSET] + 1) * 512
    code32 = struct.unpack_from("<I", image, CODE32_START_OFFSET)[0]
    at = setup_size + code32 - KERNEL_AT + LM_PARAMS_OFFSET
    magic, = struct.unpack_from("<I", image, at)
    if magic != LM_PARAMS_MAGIC:
        return None
    return struct.unpack_from("<II", image, at + 12)


def run_until_stop(qemu_args, mem=256):
    """QEMU until the debug port holds a whole line and STOP_SETTLE more
    seconds passed, or STOP_TIMEOUT; returns (serial, debugcon, still running)."""
    with tempfile.TemporaryDirectory(prefix="boot64-stop-") as tmp:
        serial, e9 = os.path.join(tmp, "serial.log"), os.path.join(tmp, "e9.log")
        cmd = [bootlib.QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none", "-display", "none",
               "-no-reboot", "-serial", "file:" + serial, "-debugcon", "file:" + e9,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + list(qemu_args)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + STOP_TIMEOUT
            while time.monotonic() < deadline and proc.poll() is None:
                if "\n" in bootlib.read_log(e9):
                    time.sleep(STOP_SETTLE)
                    break
                time.sleep(0.1)
            running = proc.poll() is None
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        return bootlib.read_log(serial), bootlib.read_log(e9), running


def grub_efi_direct(image, timeout=90.0):
    """The image through GRUB for EFI's 32-bit kernel command under OVMF;
    returns (serial, finished)."""
    import ovmflib
    with tempfile.TemporaryDirectory(prefix="boot64-grub-efi-") as tmp:
        cfg = os.path.join(tmp, "grub.cfg")
        with open(cfg, "w") as f:
            f.write("serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\n"
                    "set timeout=0\nsearch --no-floppy --file --set=root /image\n"
                    f"menuentry t {{\n  {GRUB_DIRECT_COMMAND} /image {APPEND}\n  boot\n  halt\n}}\n")
        grub = os.path.join(tmp, "BOOTX64.EFI")
        loaderlib.run(["grub-mkstandalone", "-O", "x86_64-efi", "-o", grub,
                       f"--modules=part_gpt part_msdos fat search {GRUB_EFI_DIRECT_MODULE} serial halt",
                       "boot/grub/grub.cfg=" + cfg])
        with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": grub, "image": image}, exit_device=True) as s:
            status = s.wait_exit(timeout)
            return s.serial(), status == bootlib.PAYLOAD_QEMU_STATUS


def check_stop(c, serial, debugcon, running, want):
    line = "rmsetup: " + want
    c.true(f"the line {line!r} on the debug port", debugcon.splitlines()[:1] == [line], repr(debugcon[-500:]))
    c.true(f"the line {line!r} on COM1", line + "\n" in serial.replace("\r", ""), repr(serial[-500:]))
    c.true("the machine halted (still running, not reset)", running)
    c.true("nothing after the line", debugcon.rstrip("\r\n") == line, repr(debugcon[-500:]))
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--elf")
    ap.add_argument("--make-kernel", choices=sorted(MADE_KERNELS))
    ap.add_argument("--mkboot")
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--loader", default="qemu",
                    choices=["qemu"] + sorted(test_matrix.LOADERS) + list(DIRECT_LOADERS))
    ap.add_argument("--cpu", default=None, help="QEMU processor model")
    ap.add_argument("--declared-init-size", type=lambda v: int(v, 0), default=None)
    ap.add_argument("--expect-stop", default=None, help="the entry's line, without 'rmsetup: '")
    ap.add_argument("--append", default=APPEND, help="the command line of an --expect-stop run")
    ap.add_argument("--mkboot-option", action="append", default=[], help="for --make-kernel")
    ap.add_argument("--mem", default="256", help="QEMU's -m of an --expect-exit run")
    ap.add_argument("--expect-exit", type=lambda v: int(v, 0), default=None,
                    help="what a made kernel reports (0x10 or 0x11)")
    args = ap.parse_args()
    if not (args.make_kernel and args.mkboot) and not (args.image and args.elf):
        ap.error("--image and --elf, or --make-kernel and --mkboot")

    extra = ["-cpu", args.cpu] if args.cpu else []
    name = os.path.basename(args.elf) if args.elf else f"made ({args.make_kernel})"
    c = bootlib.Checker(f"64-bit kernel {name} via {args.loader}" + (f", -cpu {args.cpu}" if args.cpu else ""))
    needs = {"grub-cd-direct": test_matrix.LOADERS["grub-cd"].tools, "grub-efi-direct": GRUB_EFI_DIRECT_TOOLS}
    if args.loader in test_matrix.LOADERS or args.loader in needs:
        tools = needs.get(args.loader) or test_matrix.LOADERS[args.loader].tools
        gone = loaderlib.missing_tools(*tools, loaderlib.QEMU)
        if gone:
            print("SKIP: not installed: " + " ".join(gone))
            return SKIP

    with tempfile.TemporaryDirectory(prefix="boot64-") as tmp:
        if args.make_kernel:
            args.elf, args.image = make_image(tmp, args.make_kernel, args.mkboot, args.mkboot_option)
        with open(args.image, "rb") as f:
            image = f.read()

        if args.expect_exit is not None:
            status = run_until_exit(args.image, extra, args.mem)
            c.eq(f"the kernel's report ({' '.join(args.mkboot_option) or 'no option'}, -m {args.mem})",
                 status, EXIT_STATUS[args.expect_exit])
            return c.finish()

        if args.expect_stop is not None:
            if args.loader == "qemu":
                qemu_args = ["-kernel", args.image, "-append", args.append]
            elif args.loader == "grub-cd-direct":
                iso = loaderlib.grub_iso(tmp, args.image, args.append, command=GRUB_DIRECT_COMMAND)
                qemu_args = ["-cdrom", iso, "-boot", "d"]
            else:
                ap.error("--expect-stop: through qemu or grub-cd-direct")
            return check_stop(c, *run_until_stop(qemu_args + extra), args.expect_stop)

        if args.loader == "qemu":
            res = bootlib.qemu_boot(args.image, append=APPEND, extra=extra)
            serial, finished, ending = res.serial, res.finished, res.ending
            setup_seg, cmdline = bootlib.QEMU_SETUP_SEG, APPEND
        elif args.loader == "grub-efi-direct":
            serial, finished = grub_efi_direct(args.image)
            ending = "" if finished else "the kernel did not end the run"
            setup_seg, cmdline = None, "BOOT_IMAGE=/image " + APPEND
        else:
            ld = test_matrix.LOADERS["grub-cd" if args.loader == "grub-cd-direct" else args.loader]
            if args.loader == "grub-cd-direct":
                disk = loaderlib.grub_iso(tmp, args.image, APPEND, command=GRUB_DIRECT_COMMAND)
            else:
                disk = ld.make_disk(tmp, args.image, APPEND)
            run = loaderlib.qemu_run([a.format(disk) for a in ld.qemu_drive] + extra)
            serial, finished, ending = run.serial, run.finished, run.ending
            setup_seg = None if args.loader == "grub-cd-direct" else ld.setup_seg
            cmdline = ld.cmdline_prefix + APPEND

    serial = serial.replace("\r", "")
    tail = serial[serial.find("Demo kernel (64-bit)"):] if "Demo kernel (64-bit)" in serial else serial
    c.true("the kernel ended the run", finished, ending + "\n" + tail[-1500:])
    want = f"Check: all {CHECK_ITEMS} items as expected"
    if args.loader in DIRECT_LOADERS:
        # The loader's own zero page and masks may differ; the entry's state may not.
        m = re.search(rf"Check: (?:all {CHECK_ITEMS} items as expected|\d+ of {CHECK_ITEMS} unexpected:\n(.*))",
                      serial)
        off = {kv.split("=")[0] for kv in m.group(1).split()} if m and m.group(1) else set()
        c.true(f"the kernel's own check: {CHECK_ITEMS} items, none unexpected but the loader's "
               f"{sorted(DIRECT_DIFFERENCES)}", m and off <= DIRECT_DIFFERENCES,
               m.group(0) if m else tail[-1500:])
        c.true("IDTR base 0, limit 0", "IDTR 00000000/0000" in serial, tail[-1500:])
    else:
        c.true(f"the kernel's own check: {want!r}", want in serial,
               "\n".join(l for l in tail.splitlines() if "Check" in l or l.startswith(" ") and "=" in l)
               or tail[-1500:])
    m = re.search(r"RIP ([0-9a-f]{16})  RSP ([0-9a-f]{16})  RSI ([0-9a-f]{16})", serial)
    b = re.search(r"Kernel at [0-9a-f]{16} \(physical base ([0-9a-f]{8})\)", serial)
    if not m or not b:
        c.true("the kernel's register and base lines", False, tail[-1500:])
        return c.finish()
    rip, rsp, rsi = (int(g, 16) for g in m.groups())
    base = int(b.group(1), 16)
    if args.loader != "grub-efi-direct":
        c.eq("the kernel's physical base (from a BIOS loader)", base, KERNEL_AT)
    c.eq("RIP (the ELF entry)", rip, elf_entry(args.elf))
    if setup_seg is not None:
        c.eq("RSI (the zero page in the setup segment)", rsi,
             (setup_seg << 4) + bootlib.symbols(args.setup_elf)["boot_params"])
    init_size = struct.unpack_from("<I", image, INIT_SIZE_OFFSET)[0]
    c.eq("RSP (the top of the memory init_size covers)", rsp, base + init_size)
    params = lm_params(image)
    c.true("the image holds the long-mode entry's parameter block", params is not None)
    if params:
        reserve, size = params
        c.eq("the reserved memory ends at the stack's top", reserve - KERNEL_AT + base + size, rsp)
        if args.declared_init_size is not None:
            c.eq("the reserved memory starts right behind the declared init_size", reserve,
                 KERNEL_AT + args.declared_init_size)
    # The image holds the stored bytes, the long-mode entry and the UEFI
    # start program: some tens of KiB, a small part of the 4 MiB tail.
    c.true("the image stores none of the zero-filled tail",
           init_size > TAIL and len(image) < TAIL // 16, f"image {len(image)} bytes, init_size 0x{init_size:x}")
    shown = re.search(r"Command line \(0x[0-9a-f]+, \d+ bytes\): (.*)", serial)
    c.eq("command line", shown.group(1) if shown else None, cmdline)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

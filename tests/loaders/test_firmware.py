#!/usr/bin/env python3
"""The demo kernels booted by two more firmware: qboot (QEMU's minimal
firmware) and U-Boot (Debian's u-boot-qemu, unpacked by
scripts/install-deps.sh, never installed), each with a command line and a
ramdisk made here; the demo kernel's report is read off the serial port.

  qboot.demo, qboot.demo64   -bios qboot.rom with -kernel/-initrd/-append:
      the setup stage runs; its entry check passes, the command line and
      the ramdisk (size, CRC-32) arrive, and the memory figures are qboot's
      mended: no entry of 0 bytes in the map (qboot answers its last E820
      call with an all-zero record) and ext_mem_k 0 (its AH=88h call fails).
  uboot.bootefi.demo, uboot.bootefi.demo64   the x86_64 build's UEFI
      (bootefi) starts the image from a FAT disk, the command line from
      bootargs with an initrd= word. U-Boot's memory map calls its own live
      stack (near 0x10e000) and interrupt table (0x120000) free: the 32-bit
      demo fits below them and boots; the 64-bit demo (5 MiB from 0x100000)
      boots when it declares itself relocatable and is placed clear of
      them, else it is refused with one line that names what is in its
      way, and U-Boot goes on to its prompt.
  uboot.bootefi.demo64_movable   the 64-bit demo's movable build (64 MiB
      of bss, placed where the firmware has room) boots through bootefi.
  uboot.autoboot.usb   the x86_64 build left to its own boot command
      finds the stick of make-media.sh --loader usb (GPT, an EFI system
      partition) and starts its GRUB for EFI, whose menu entry runs. GRUB's
      linuxefi then copies the whole protected-mode part of a kernel that
      cannot move to 0x100000, over the live stack U-Boot calls free (near
      0x10c000): the demo image, with the start program behind it, is
      larger than that gap, so the run ends there, before this image's
      code is entered (docs/loaders.md).
  uboot.zboot.demo   the 32-bit build's own loader (qfw load, zboot)
      enters the 32-bit entry directly, skipping the stage, as GRUB's
      plain 32-bit command does: the kernel ends the run with the command
      line and the ramdisk, its entry check reporting the state a loader
      that skips the stage leaves.

U-Boot is driven through its console on COM1 (QEMU's stdio): the autoboot
countdown stopped with a key, then one command per prompt.

Usage: test_firmware.py --list
       test_firmware.py --case NAME --build BUILD_DIR
Exit status 77 (skipped) when the firmware is not installed.
"""

import argparse
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emu"))
import bootlib  # noqa: E402

SKIP = 77
DEMO_EXIT_STATUS = 33          # demo.exit: isa-debug-exit value 0x10
QBOOT_ROM = os.environ.get("QBOOT_ROM", "/usr/share/qemu/qboot.rom")
UBOOT_DIR = os.environ.get("UBOOT_DIR", "/opt/rmsetup/u-boot/usr/lib/u-boot")
UBOOT_ROM = {"x86_64": os.path.join(UBOOT_DIR, "qemu-x86_64", "u-boot.rom"),
             "x86": os.path.join(UBOOT_DIR, "qemu-x86", "u-boot.rom")}
RELOCATABLE_AT = 0x234         # the setup header's relocatable_kernel
RAMDISK_SIZE = 200003          # no multiple of a sector or a page
WORDS = "console=ttyS0 fw.word=1 demo.exit"
MAKE_MEDIA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-media.sh")

CHECK_LINE = re.compile(r"Check: (?:all (\d+) items as expected|(\d+) of (\d+) unexpected)")
CMDLINE_LINE = re.compile(r"^Command line \(0x[0-9a-f]+, \d+ bytes\): (.*)$", re.M)
RAMDISK_READ = re.compile(r"^Ramdisk 0x([0-9a-f]{8}) size (\d+) crc32 0x([0-9a-f]{8})$", re.M)
E820_LINE = re.compile(r"^ ([0-9a-f]{16})-([0-9a-f]{16}) +(\S+ \S+)  (.+)$", re.M)
MAP_COUNT = re.compile(r"^Memory map: (\d+) entries$", re.M)
MEM_K_LINE = re.compile(r"alt_mem_k (\d+) .*ext_mem_k (\d+)")
IN_THE_WAY = re.compile(r"rmsetup: the kernel's memory 0x100000 to 0x[0-9a-f]+ covers (.+?) at "
                        r"0x[0-9a-f]+ to 0x[0-9a-f]+ \(free in the memory map but in use\); "
                        r"the kernel is not relocatable")


def qemu_base(rom):
    return [bootlib.QEMU, "-accel", "tcg", "-m", "256", "-bios", rom, "-nic", "none",
            "-display", "none", "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]


class Console:
    """A QEMU run whose COM1 is this process's pipe."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd + ["-serial", "stdio", "-monitor", "none"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.out = b""
        self.seen = 0

    def _read(self, until):
        r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, min(0.2, until - time.time())))
        if not r:
            return True
        data = os.read(self.proc.stdout.fileno(), 65536)
        self.out += data
        return bool(data)

    def wait_for(self, text, timeout=30.0):
        """Read until text appears behind what was waited for before."""
        until = time.time() + timeout
        while time.time() < until:
            at = self.out.find(text.encode(), self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return True
            if not self._read(until):
                break
        return False

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\r")
        self.proc.stdin.flush()

    def finish(self, timeout=30.0):
        """Read until QEMU ends (or the time is up: it is then killed)."""
        until = time.time() + timeout
        while self.proc.poll() is None and time.time() < until:
            self._read(until)
        if self.proc.poll() is None:
            self.proc.kill()
        self.out += self.proc.communicate()[0]
        return self.proc.returncode

    @property
    def text(self):
        return self.out.decode(errors="replace").replace("\r", "")


def uboot_run(rom, commands, extra=(), timeout=40.0, end_text=None):
    """U-Boot's prompt reached and the commands given one a prompt; the
    console's text and QEMU's exit status (None: killed). With end_text,
    the run is ended once U-Boot has printed it."""
    con = Console(qemu_base(rom) + list(extra))
    ok = con.wait_for("Hit any key to stop autoboot")
    if ok:
        con.send("")
        for c in commands:
            if not con.wait_for("=> "):
                ok = False
                break
            con.send(c)
    if ok and end_text:
        con.wait_for(end_text, timeout)
        ok = False
    status = con.finish(timeout) if ok else None
    if con.proc.poll() is None:
        con.proc.kill()
        con.finish(1)
    return con.text, status


def check_report(c, text, status, ramdisk, words, full_check=True):
    """The demo kernel's report: it ended the run, its entry check, the
    command line and the ramdisk."""
    c.eq("the demo kernel ended the run (QEMU exit status)", status, DEMO_EXIT_STATUS)
    check = CHECK_LINE.search(text)
    if full_check:
        c.true("the entry check passes", check and check.group(1), check.group(0) if check else text[-800:])
    else:
        c.true("an entry check line", check, text[-800:])
    line = CMDLINE_LINE.search(text)
    c.true("the command line ends with the words", line and line.group(1).endswith(words),
           repr(line.group(1)) if line else "no command line")
    rd = RAMDISK_READ.search(text)
    c.true("the ramdisk read", rd, "no Ramdisk line with a CRC")
    if rd:
        c.eq("ramdisk_size", int(rd.group(2)), len(ramdisk))
        c.eq("crc32 of the ramdisk", int(rd.group(3), 16), zlib.crc32(ramdisk))


def qboot(c, build, kernel, ramdisk_path, ramdisk):
    image = os.path.join(build, kernel + ".img")
    con = Console(qemu_base(QBOOT_ROM) + ["-kernel", image, "-initrd", ramdisk_path, "-append", WORDS])
    status = con.finish(30.0)
    text = con.text
    check_report(c, text, status, ramdisk, WORDS)
    entries = E820_LINE.findall(text)
    count = MAP_COUNT.search(text)
    c.true("a memory map", entries and count, text[-800:])
    if count:
        c.eq("entries listed", len(entries), int(count.group(1)))
    for lo, hi, size, kind in entries:
        c.true("no entry of 0 bytes or of type 0", size != "0 B" and kind != "type 0",
               f"{lo}-{hi} {size} {kind}")
    mem = MEM_K_LINE.search(text)
    c.true("the memory sizes line", mem, text[-800:])
    if mem:
        c.eq("ext_mem_k (qboot's AH=88h fails)", int(mem.group(2)), 0)
    print("\n".join(l for l in text.splitlines() if l.startswith((" 0", "Memory map", " Usable"))))


def fat_disk(tmp, files):
    disk = os.path.join(tmp, "disk.img")
    subprocess.run(["mkfs.fat", "-C", disk, "16384"], check=True, stdout=subprocess.DEVNULL)
    for path, name in files:
        subprocess.run(["mcopy", "-i", disk, path, "::" + name], check=True)
    return disk


def bootefi(c, build, kernel, tmp, ramdisk_path, ramdisk):
    image = os.path.join(build, kernel + ".img")
    with open(image, "rb") as f:
        relocatable = f.read()[RELOCATABLE_AT] != 0
    # The 32-bit demo is small enough to fit below U-Boot's stack; the
    # 64-bit one covers it and must move.
    boots = kernel == "demo" or relocatable
    disk = fat_disk(tmp, [(image, "kernel.efi"), (ramdisk_path, "rd.img")])
    # The shell eats a backslash outside quotes. Where the kernel is
    # refused, U-Boot's next prompt prints a line the typed command does
    # not hold.
    text, status = uboot_run(UBOOT_ROM["x86_64"], [
        "ide reset", "load ide 0 ${kernel_addr_r} kernel.efi", "setenv m prompt",
        "setenv bootargs 'initrd=\\rd.img %s'" % WORDS, "bootefi ${kernel_addr_r}"] +
        ([] if boots else ["echo back at the ${m}"]),
        extra=["-drive", f"file={disk},format=raw,if=ide"], end_text=None if boots else "back at the prompt\r")
    if boots:
        check_report(c, text, status, ramdisk, WORDS)
        print("\n".join(l for l in text.splitlines() if "physical base" in l))
        return
    # The kernel cannot move: one line, and U-Boot goes on.
    lines = IN_THE_WAY.findall(text)
    c.true("one line naming what is in the kernel's way", len(lines) == 1, text[-800:])
    # The echo's own line (the typed command holds "${m}", not "prompt");
    # the run is ended on its carriage return, before its line feed may come.
    c.true("U-Boot goes on to its prompt", re.search(r"^back at the prompt$", text, re.M), text[-400:])
    c.true("no hand-over", "Demo kernel" not in text)
    print("\n".join(l for l in text.splitlines() if l.startswith("rmsetup:")))


def autoboot(c, build, kernel, tmp, ramdisk_path, ramdisk):
    """U-Boot left to its own boot command: it finds the stick's EFI system
    partition and its \\EFI\\BOOT\\BOOTX64.EFI (GRUB for EFI), whose menu
    boots the kernel through linuxefi."""
    stick = os.path.join(tmp, "stick.img")
    made = subprocess.run(["bash", MAKE_MEDIA, "--loader", "usb", "-o", stick,
                           os.path.join(build, kernel + ".img"), "--initrd", ramdisk_path, "--", *WORDS.split()],
                          capture_output=True, text=True, env=dict(os.environ, MKBOOT=os.path.join(build, "mkboot")))
    if made.returncode != 0:
        c.true("make-media.sh --loader usb", False, made.stderr[-600:])
        return
    con = Console(qemu_base(UBOOT_ROM["x86_64"]) + ["-drive", f"file={stick},format=raw,if=ide"])
    ok = con.wait_for("Booting `rmsetup'", timeout=60)
    con.finish(timeout=5)
    c.true("U-Boot finds the stick's EFI system partition and its loader",
           "Found EFI removable media binary efi/boot/bootx64.efi" in con.text, con.text[-800:])
    c.true("GRUB for EFI runs the stick's menu entry", ok, con.text[-800:])


def zboot(c, build, kernel, ramdisk_path, ramdisk):
    image = os.path.join(build, kernel + ".img")
    text, status = uboot_run(UBOOT_ROM["x86"], ["qfw load", "zboot 02000000 0 04000000 ${filesize}"],
                             extra=["-kernel", image, "-initrd", ramdisk_path, "-append", WORDS])
    # The stage is skipped: the entry check sees U-Boot's own state.
    check_report(c, text, status, ramdisk, WORDS, full_check=False)


CASES = {
    "qboot.demo": ("qboot", "demo"),
    "qboot.demo64": ("qboot", "demo64"),
    "uboot.bootefi.demo": ("bootefi", "demo"),
    "uboot.bootefi.demo64": ("bootefi", "demo64"),
    "uboot.bootefi.demo64_movable": ("bootefi", "demo64/demo64-movable"),
    "uboot.zboot.demo": ("zboot", "demo"),
    "uboot.autoboot.usb": ("autoboot", "demo"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case", choices=sorted(CASES))
    ap.add_argument("--build")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    how, kernel = CASES[args.case]
    needs = {"qboot": [QBOOT_ROM], "bootefi": [UBOOT_ROM["x86_64"], "mkfs.fat", "mcopy"],
             "zboot": [UBOOT_ROM["x86"]], "autoboot": [UBOOT_ROM["x86_64"], "mcopy", "sfdisk"]}[how]
    gone = [t for t in needs + [bootlib.QEMU]
            if not (os.path.exists(t) if t.startswith("/") else shutil.which(t))]
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return SKIP
    c = bootlib.Checker(args.case)
    ramdisk = random.Random(args.case).randbytes(RAMDISK_SIZE)
    with tempfile.TemporaryDirectory(prefix="fw-") as tmp:
        rd = os.path.join(tmp, "ramdisk")
        with open(rd, "wb") as f:
            f.write(ramdisk)
        if how == "qboot":
            qboot(c, args.build, kernel, rd, ramdisk)
        elif how == "bootefi":
            bootefi(c, args.build, kernel, tmp, rd, ramdisk)
        elif how == "autoboot":
            autoboot(c, args.build, kernel, tmp, rd, ramdisk)
        else:
            zboot(c, args.build, kernel, rd, ramdisk)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

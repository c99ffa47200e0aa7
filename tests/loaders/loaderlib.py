"""Booting the test payload's image through real boot loaders (SYSLINUX,
GRUB), a second firmware (Bochs with its own BIOS and VGA BIOS) and the test
loader of this directory, and checking what arrived at the hand-over.

Disks are built without root: mtools writes into FAT images, syslinux
installs itself into an image file, grub-mkrescue makes a CD image, and the
test loader's disk is a plain file laid out here.

Every check names the loader, the firmware and the field that differed; the
expectation of a run is a BootExpect, which says what the loader writes.
"""

import dataclasses
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emu"))
import bootlib  # noqa: E402  (the lead's QEMU runner, parser and checker)

QEMU = bootlib.QEMU
BOCHS = os.environ.get("BOCHS", "bochs")
SECTOR = 512

EARLY_CONSOLE_LINE = "early console in setup code"
ANCIENT_LOADER_LINE = "WARNING: Ancient bootloader, some functionality may be limited!"

# The check of a boot is the harness's, shared with the tests of QEMU's own loader.
from bootlib import (BootExpect, CAN_USE_HEAP, EFLAGS_DF, EFLAGS_IF,  # noqa: E402,F401
                     PAYLOAD_QEMU_STATUS, STACK_SIZE, check_boot, check_memory,
                     expected_header, ram_above_1m)

SYSLINUX_MODULES = "/usr/lib/syslinux/modules/bios"
BOCHS_BIOS = "/usr/share/bochs/BIOS-bochs-latest"
BOCHS_VGABIOS = "/usr/share/bochs/VGABIOS-lgpl-latest"

# Flat hard-disk images are made a whole number of cylinders of 16 heads and
# 63 sectors, the geometry Bochs is given for them.
BOCHS_CYLINDERS, BOCHS_HEADS, BOCHS_SPT = 32, 16, 63


def missing_tools(*tools):
    """The tools of the list that are not installed (commands or files)."""
    gone = []
    for t in tools:
        if t.startswith("/"):
            if not os.path.exists(t):
                gone.append(t)
        elif shutil.which(t) is None:
            gone.append(t)
    return gone


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


# ---- Disks -----------------------------------------------------------------

def syslinux_cfg(append):
    # SERIAL: SYSLINUX talks on COM1 too; ONERROR: a failed load powers off
    # instead of waiting at a prompt.
    return ("SERIAL 0 115200\nPROMPT 0\nTIMEOUT 0\nONERROR poweroff.c32\n"
            "DEFAULT t\nLABEL t\n  KERNEL /image\n  APPEND %s\n" % append)


def _syslinux_fill(fs_img, image, append, tmp, initrd=None):
    run(["syslinux", "--install", fs_img])
    cfg = os.path.join(tmp, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write(syslinux_cfg(append))
    run(["mcopy", "-i", fs_img, image, "::image"])
    if initrd:
        # SYSLINUX loads it for the word "initrd=/initrd" in the APPEND line.
        run(["mcopy", "-i", fs_img, initrd, "::initrd"])
    run(["mcopy", "-i", fs_img, cfg, "::syslinux.cfg"])
    for mod in ("poweroff.c32", "libcom32.c32", "libutil.c32"):
        run(["mcopy", "-i", fs_img, os.path.join(SYSLINUX_MODULES, mod), "::" + mod])


def syslinux_floppy(tmp, image, append, initrd=None):
    """A 1.44 MB FAT12 floppy with SYSLINUX and the image as /image (and a
    ramdisk file as /initrd)."""
    fd = os.path.join(tmp, "fd.img")
    run(["mkfs.fat", "-C", fd, "1440"])
    _syslinux_fill(fd, image, append, tmp, initrd)
    return fd


def syslinux_fat16(tmp, image, append):
    """An unpartitioned FAT16 hard disk (about 16 MB) with SYSLINUX."""
    hd = os.path.join(tmp, "hd.img")
    with open(hd, "wb") as f:
        f.truncate(BOCHS_CYLINDERS * BOCHS_HEADS * BOCHS_SPT * SECTOR)
    run(["mkfs.fat", "-F", "16", hd])
    _syslinux_fill(hd, image, append, tmp)
    return hd


def grub_iso(tmp, image, append, initrd=None, command="linux16"):
    """A GRUB rescue CD whose one menu entry boots /image with the 16-bit
    kernel command (or the command given: the plain 32-bit one enters
    code32_start directly, skipping the setup stage), and loads /initrd with
    the 16-bit ramdisk command when a ramdisk file is given; the console is
    COM1, and a failed boot halts."""
    root = os.path.join(tmp, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image, os.path.join(root, "image"))
    ramdisk = ""
    if initrd:
        shutil.copy(initrd, os.path.join(root, "initrd"))
        ramdisk = "  initrd16 /initrd\n"
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("serial --unit=0 --speed=115200\nterminal_input serial\n"
                "terminal_output serial\nset timeout=0\nset default=0\n"
                "menuentry t {\n  %s /image %s\n%s  boot\n  halt\n}\n" % (command, append, ramdisk))
    iso = os.path.join(tmp, "grub.iso")
    run(["grub-mkrescue", "-o", iso, root])
    return iso


# ---- Runs ------------------------------------------------------------------

@dataclasses.dataclass
class Run:
    """What one boot left behind."""
    debugcon: str          # port 0xE9
    serial: str
    firmware_log: str      # SeaBIOS's debug port 0x402, or bochs.log
    finished: bool         # the payload ended the run itself
    ending: str            # how the emulator ended, for messages
    screen: str = ""       # read at a time-out
    gdb: str = ""          # output of the gdb script, if any

    @property
    def report(self):
        return bootlib.parse_report(self.debugcon)

    def lines(self, prefix):
        return [l for l in self.debugcon.splitlines() if l.startswith(prefix)]

    def describe(self):
        tail = "\n".join(self.debugcon.splitlines()[-6:])
        return f"{self.ending}; last debug-console lines:\n{tail}" + (
            f"\nscreen:\n{self.screen.rstrip()}" if self.screen.strip() else "")


def qemu_run(drive_args, mem=256, timeout=20.0, gdb_commands=None):
    """Boot QEMU (SeaBIOS) from the given drives until the payload ends it.

    With gdb_commands, QEMU waits for gdb, which runs them (after
    "target remote"); their output is in Run.gdb.
    """
    with tempfile.TemporaryDirectory(prefix="ldr-") as tmp:
        e9 = os.path.join(tmp, "e9.log")
        serial = os.path.join(tmp, "serial.log")
        bios = os.path.join(tmp, "seabios.log")
        mon = os.path.join(tmp, "mon.sock")
        gsock = os.path.join(tmp, "gdb.sock")
        cmd = [QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none", "-display", "none",
               "-no-reboot", "-serial", "file:" + serial, "-debugcon", "file:" + e9,
               "-chardev", "file,id=seabios,path=" + bios,
               "-device", "isa-debugcon,iobase=0x402,chardev=seabios",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-monitor", "unix:%s,server=on,wait=off" % mon] + list(drive_args)
        if gdb_commands is not None:
            cmd += ["-S", "-gdb", "unix:%s,server=on,wait=on" % gsock]
        start = time.time()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        gdb_out = ""
        screen = ""
        timed_out = False
        try:
            if gdb_commands is not None:
                for _ in range(200):
                    if os.path.exists(gsock):
                        break
                    time.sleep(0.02)
                args = ["gdb", "-batch", "-nx", "-ex", "target remote " + gsock]
                for c in gdb_commands:
                    args += ["-ex", c]
                try:
                    gdb_out = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT, text=True,
                                             timeout=timeout).stdout
                except subprocess.TimeoutExpired as e:
                    partial = e.stdout or ""
                    gdb_out = partial.decode(errors="replace") if isinstance(partial, bytes) else partial
                    timed_out = True
            try:
                proc.wait(timeout=max(1.0, timeout - (time.time() - start)))
            except subprocess.TimeoutExpired:
                timed_out = True
            if timed_out and proc.poll() is None:
                try:
                    screen = bootlib.read_screen(mon, tmp)
                except OSError:
                    pass
        finally:
            if proc.poll() is None:
                proc.kill()
            out = proc.communicate()[0].decode(errors="replace")
        status = proc.returncode
        finished = status == PAYLOAD_QEMU_STATUS
        ending = (f"QEMU timed out after {timeout:.0f} s" if timed_out and not finished
                  else f"QEMU exit status {status}")
        said = [l for l in out.splitlines() if l.strip() and "gdb" not in l.lower()]
        if said:
            ending += "; QEMU said: " + said[-1]
        return Run(bootlib.read_log(e9), bootlib.read_log(serial), bootlib.read_log(bios),
                   finished, ending, screen, gdb_out)


def bochs_run(disk=None, cdrom=None, floppy=None, megs=64, timeout=30.0):
    """Boot Bochs (its own BIOS and VGA BIOS) from a flat hard disk, a CD or
    a 1.44 MB floppy image until the payload writes "Shutdown" to port
    0x8900."""
    with tempfile.TemporaryDirectory(prefix="bochs-") as tmp:
        log = os.path.join(tmp, "bochs.log")
        com1 = os.path.join(tmp, "com1.log")
        cfg = [f"megs: {megs}", f"romimage: file={BOCHS_BIOS}", f"vgaromimage: file={BOCHS_VGABIOS}",
               "display_library: sdl2",
               f"com1: enabled=1, mode=file, dev={com1}", "port_e9_hack: enabled=1",
               f"log: {log}", "panic: action=fatal", "cpu: reset_on_triple_fault=0",
               "clock: sync=none, time0=946681200", "speaker: enabled=0",
               "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy"]
        if disk:
            cylinders = os.path.getsize(disk) // (BOCHS_HEADS * BOCHS_SPT * SECTOR)
            cfg += [f"ata0-master: type=disk, path={disk}, mode=flat, cylinders={cylinders}, "
                    f"heads={BOCHS_HEADS}, spt={BOCHS_SPT}", "boot: disk"]
        elif cdrom:
            cfg += [f"ata1-master: type=cdrom, path={cdrom}, status=inserted", "boot: cdrom"]
        else:
            cfg += [f"floppya: 1_44={floppy}, status=inserted", "boot: floppy"]
        bxrc = os.path.join(tmp, "run.bxrc")
        with open(bxrc, "w") as f:
            f.write("\n".join(cfg) + "\n")
        rc = os.path.join(tmp, "cont.rc")
        with open(rc, "w") as f:
            f.write("c\n")   # Debian's build starts in its debugger
        env = dict(os.environ, SDL_VIDEODRIVER="dummy")
        timed_out = False
        try:
            res = subprocess.run([BOCHS, "-q", "-f", bxrc, "-rc", rc], stdin=subprocess.DEVNULL,
                                 capture_output=True, env=env, timeout=timeout)
            out = res.stdout.decode("latin-1")
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode("latin-1")
            timed_out = True
        blog = bootlib.read_log(log)
        # Bochs exits 1 for every ending: its log says which one it was.
        if "Shutdown port: shutdown requested" in blog:
            finished, ending = True, "Bochs shut down by the payload"
        elif "3rd (13) exception with no resolution" in blog:
            finished, ending = False, "Bochs: triple fault"
        elif timed_out:
            finished, ending = False, f"Bochs timed out after {timeout:.0f} s"
        else:
            last = [l for l in blog.splitlines() if ">>PANIC<<" in l or "[SIM" in l]
            finished, ending = False, "Bochs ended: " + (last[-1] if last else "unknown")
        return Run(out, bootlib.read_log(com1), blog, finished, ending)


def image_header(image):
    return {name: bootlib.field(image, name) for name in bootlib.HDR}


# ---- The test loader's disk ------------------------------------------------

LOADER_BASE = 0x7C00
RECORD_OFFSET = 0x1000
RECORD_MAX = 0x2000          # LBA 8 to 23
LOADER_SECTORS = 24
IMAGE_LBA = 64
RECORD_MAGIC = 0x314E4353    # "SCN1"
FLAG_ENTRY_SEG20 = 0x0001
FLAG_FORCE_CHS = 0x0002
A20_OFF = {None: 0, "kbc": 1, "port92": 2}
FIRST_MIB = 0x100000


@dataclasses.dataclass
class LoaderRecord:
    setup_seg: int
    entry_ss: int
    entry_sp: int
    setup_load: int = 0               # 0: setup_sects + 1
    kernel_sectors: int = 0
    entry_seg20: bool = False
    force_chs: bool = False
    a20_off: str | None = None        # None, "kbc" or "port92"
    writes: list = dataclasses.field(default_factory=list)   # (linear, bytes)

    def pack(self):
        flags = (FLAG_ENTRY_SEG20 if self.entry_seg20 else 0) | (FLAG_FORCE_CHS if self.force_chs else 0)
        out = bytearray(struct.pack("<IIHHHHHHBBH", RECORD_MAGIC, IMAGE_LBA, self.setup_load,
                                    self.kernel_sectors, self.setup_seg, flags, self.entry_ss,
                                    self.entry_sp, A20_OFF[self.a20_off], 0, len(self.writes)))
        for addr, data in self.writes:
            if addr >= FIRST_MIB and len(data) % 2:
                raise ValueError(f"a write at 0x{addr:x} above 1 MiB needs an even length")
            out += struct.pack("<IH", addr, len(data)) + data + (b"\0" if len(data) % 2 else b"")
        if len(out) > RECORD_MAX:
            raise ValueError("scenario record too large")
        return bytes(out)


def testloader_disk(tmp, loader_bin, record, image):
    """The raw disk: loader, record, and the image from LBA IMAGE_LBA."""
    with open(loader_bin, "rb") as f:
        loader = f.read()
    if len(loader) > RECORD_OFFSET:
        raise ValueError("loader overlaps the record")
    disk = bytearray(IMAGE_LBA * SECTOR)
    disk[:len(loader)] = loader
    rec = record.pack()
    disk[RECORD_OFFSET:RECORD_OFFSET + len(rec)] = rec
    disk += image
    disk += bytes(-len(disk) % SECTOR)
    # At least a megabyte, a whole number of 16x63 cylinders: a plain disk
    # for any firmware's geometry.
    cyl = BOCHS_HEADS * BOCHS_SPT * SECTOR
    disk += bytes(max(cyl, -(-len(disk) // cyl) * cyl) - len(disk))
    path = os.path.join(tmp, "disk.img")
    with open(path, "wb") as f:
        f.write(disk)
    return path


def kernel_sectors(image):
    setup = (image[0x1F1] or 4) + 1
    return -(-(len(image) - setup * SECTOR) // SECTOR)


def gdb_values(text, tag):
    """The key=value pairs of the gdb output line that starts with tag."""
    for line in text.splitlines():
        if line.startswith(tag + " "):
            return {k: int(v, 16) for k, v in re.findall(r"(\S+)=([0-9a-f]+)", line)}
    return None


def kv_line(text, prefix):
    """The key=value pairs of the first debug-console line with prefix."""
    for line in text.splitlines():
        if line.startswith(prefix):
            return dict(re.findall(r"(\S+)=(\S+)", line))
    return None

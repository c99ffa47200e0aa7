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

EFLAGS_IF = 1 << 9
EFLAGS_DF = 1 << 10
CR0_PE, CR0_EM, CR0_TS, CR0_PG = 1 << 0, 1 << 2, 1 << 3, 1 << 31
CAN_USE_HEAP = 0x80          # loadflags bit 7: heap_end_ptr holds a value
STACK_SIZE = 0x400           # the stage's stack below its top
PAYLOAD_QEMU_STATUS = 0x21   # isa-debug-exit status of the payload's end

EARLY_CONSOLE_LINE = "early console in setup code"
ANCIENT_LOADER_LINE = "WARNING: Ancient bootloader, some functionality may be limited!"

# The flat descriptor table of the hand-over; the task descriptor is busy
# once TR has been loaded.
WANT_GDT = {0: 0, 1: 0, 2: 0x00CF9B000000FFFF, 3: 0x00CF93000000FFFF, 4: 0x00008B0010000067}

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


def _syslinux_fill(fs_img, image, append, tmp):
    run(["syslinux", "--install", fs_img])
    cfg = os.path.join(tmp, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write(syslinux_cfg(append))
    run(["mcopy", "-i", fs_img, image, "::image"])
    run(["mcopy", "-i", fs_img, cfg, "::syslinux.cfg"])
    for mod in ("poweroff.c32", "libcom32.c32", "libutil.c32"):
        run(["mcopy", "-i", fs_img, os.path.join(SYSLINUX_MODULES, mod), "::" + mod])


def syslinux_floppy(tmp, image, append):
    """A 1.44 MB FAT12 floppy with SYSLINUX and the image as /image."""
    fd = os.path.join(tmp, "fd.img")
    run(["mkfs.fat", "-C", fd, "1440"])
    _syslinux_fill(fd, image, append, tmp)
    return fd


def syslinux_fat16(tmp, image, append):
    """An unpartitioned FAT16 hard disk (about 16 MB) with SYSLINUX."""
    hd = os.path.join(tmp, "hd.img")
    with open(hd, "wb") as f:
        f.truncate(BOCHS_CYLINDERS * BOCHS_HEADS * BOCHS_SPT * SECTOR)
    run(["mkfs.fat", "-F", "16", hd])
    _syslinux_fill(hd, image, append, tmp)
    return hd


def grub_iso(tmp, image, append):
    """A GRUB rescue CD whose one menu entry boots /image with the 16-bit
    kernel command; the console is COM1, and a failed boot halts."""
    root = os.path.join(tmp, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image, os.path.join(root, "image"))
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("serial --unit=0 --speed=115200\nterminal_input serial\n"
                "terminal_output serial\nset timeout=0\nset default=0\n"
                "menuentry t {\n  linux16 /image %s\n  boot\n  halt\n}\n" % append)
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


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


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
        return Run(_read(e9), _read(serial), _read(bios), finished, ending, screen, gdb_out)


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
        blog = _read(log)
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
        return Run(out, _read(com1), blog, finished, ending)


# ---- What a loader writes, and the check of a boot ---------------------------

@dataclasses.dataclass
class BootExpect:
    """What one boot must hand over. context names loader and firmware."""
    context: str
    firmware: str                      # "seabios" or "bochs"
    setup_seg: int
    header: dict                       # header fields as the loader leaves them (name: value)
    cmdline: str | None                # the text the stage gets, None: no command line
    stack_top: int                     # the stage's stack top (offset in the setup segment)
    entry: int = 0x100000              # code32_start as the loader leaves it
    interrupts_on: bool = False        # a hook left IF set
    screen_has: tuple = ()
    screen_lacks: tuple = ()


def expected_header(image, header):
    """The image's header bytes 0x1F1..0x26B with the loader's values in."""
    want = bytearray(image[0x1F1:0x26C])
    for name, value in header.items():
        off, fmt = bootlib.HDR[name]
        struct.pack_into("<" + fmt, want, off - 0x1F1, value)
    return bytes(want)


def ram_above_1m(e820):
    """End of the usable region that starts at 1 MiB, below 4 GiB."""
    for start, size, typ in e820:
        if start == 0x100000 and typ == 1:
            return min(start + size, 1 << 32)
    return None


def check_boot(c, run_, image, syms, want):
    """Check the hand-over state, the zero page and the screen of a run
    against want; mismatches go to the Checker c. Returns the report."""
    rep = run_.report
    if not rep["end"] or rep["zero_page"] is None:
        c.true("payload report", False, "incomplete: " + run_.describe())
        return rep
    c.true("the payload ended the run", run_.finished, run_.ending)

    seg_base = want.setup_seg << 4
    h = rep["handover"]
    c.eq("CS", h.get("cs"), 0x10)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        c.eq(seg.upper(), h.get(seg), 0x18)
    c.eq("EAX (code32_start)", h.get("eax"), want.entry)
    c.eq("ESI (zero page in the setup segment)", h.get("esi"), seg_base + syms["boot_params"])
    for reg in ("ebx", "ecx", "edx", "ebp", "edi"):
        c.eq(reg.upper(), h.get(reg), 0)
    # The stage's stack at the jump lies in its 0x400 bytes below the top
    # it chose: the top is the loader's SP or the one built from the header.
    top = seg_base + want.stack_top
    esp = h.get("esp", 0)
    c.true(f"ESP in the stack below its top 0x{top:x}",
           top - STACK_SIZE <= esp < top and esp % 4 == 0, hex(esp))
    eflags = h.get("eflags", -1)
    c.eq("EFLAGS.IF", eflags & EFLAGS_IF, EFLAGS_IF if want.interrupts_on else 0)
    c.eq("EFLAGS.DF", eflags & EFLAGS_DF, 0)
    c.eq("CR0 PE/EM/TS/PG", h.get("cr0", 0) & (CR0_PE | CR0_EM | CR0_TS | CR0_PG), CR0_PE)
    c.eq("GDTR base", h.get("gdtr.base"), seg_base + syms["_ZL8boot_gdt"])
    c.eq("GDTR limit", h.get("gdtr.limit"), 0x27)
    c.eq("IDTR base", h.get("idtr.base"), 0)
    c.eq("IDTR limit", h.get("idtr.limit"), 0)
    c.eq("TR", h.get("tr"), 0x20)
    c.eq("LDTR", h.get("ldtr"), 0)
    c.eq("primary interrupt mask", h.get("pic1"), 0xFB)
    c.eq("secondary interrupt mask", h.get("pic2"), 0xFF)
    c.eq("A20", h.get("a20"), 1)
    for i, g in WANT_GDT.items():
        c.eq(f"GDT[{i}]", rep["gdt"].get(i), g)

    zp = rep["zero_page"]
    want_hdr = expected_header(image, want.header)
    for i, (g, w) in enumerate(zip(zp[0x1F1:0x26C], want_hdr)):
        if g != w:
            name = next((n for n, (o, f) in bootlib.HDR.items()
                         if o <= 0x1F1 + i < o + struct.calcsize(f)), "")
            c.failures.append(f"zero page header byte 0x{0x1F1 + i:x} {name}: "
                              f"got 0x{g:02x}, want 0x{w:02x}")
    c.eq("zero page 0x1EF (sentinel)", zp[0x1EF], 0)
    c.eq("zero page 0x1F0", zp[0x1F0], 0)
    c.eq("command line", rep["cmdline"], want.cmdline)
    check_memory(c, run_, zp, want.firmware)

    screen = "\n".join(rep["screen"])
    for line in want.screen_has:
        c.true(f"screen shows {line!r}", line in screen, "screen:\n" + screen.rstrip())
    for line in want.screen_lacks:
        c.true(f"screen does not show {line!r}", line not in screen, "screen:\n" + screen.rstrip())
    return rep


def check_memory(c, run_, zp, firmware):
    """The memory map and sizes: SeaBIOS prints its map on its debug port;
    Bochs's BIOS does not, so its map is checked for its own shape."""
    got = bootlib.zero_page_e820(zp)
    if firmware == "seabios":
        e820 = bootlib.seabios_e820(run_.firmware_log)
        if e820 is None:
            c.true("firmware memory map", False, "SeaBIOS printed none")
            return
        c.eq("e820_table (SeaBIOS's map)", got, e820)
    else:
        e820 = got
        c.true("e820 map from Bochs's BIOS", 3 <= len(got) <= 128, str(got))
        c.true("e820 map sorted, without overlap",
               all(a[0] + a[1] <= b[0] for a, b in zip(got, got[1:])), str(got))
        c.true("e820 map has Bochs's ACPI (type 3) region", any(t == 3 for _, _, t in got), str(got))
    top = ram_above_1m(e820)
    if firmware == "bochs" and top is not None:
        # Bochs's BIOS counts its ACPI tables (the type-3 region at the top
        # of RAM) in its answers to functions 0xE801 and 0x88: its sizes
        # reach the end of RAM, not the end of the usable region.
        top = max([top] + [s + n for s, n, t in e820 if t == 3 and s + n <= 1 << 32])
    if top is None:
        c.true("usable memory at 1 MiB in the map", False, str(e820))
        return
    alt_mem_k = struct.unpack_from("<I", zp, 0x1E0)[0]
    ext_mem_k = struct.unpack_from("<H", zp, 0x002)[0]
    if top >= 16 << 20:
        want_alt = 0x3C00 + ((top - (16 << 20)) >> 16) * 64
    else:
        want_alt = (top - (1 << 20)) >> 10
    c.eq("alt_mem_k", alt_mem_k, want_alt)
    c.eq("ext_mem_k", ext_mem_k, min((top - (1 << 20)) >> 10, 0xFC00))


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

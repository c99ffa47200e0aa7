"""Booting images under QEMU for the emulator tests, and reading back what
the test payload and the firmware report.

The test payload prints lines on the debug console (port 0xE9):
  HANDOVER key=value ...     the processor state at its entry
  GDT <index> 0x<descriptor> each descriptor of the table GDTR names
  CMDLINE <text>             the command line (absent: no command line)
  SCREEN <row> <text>        the text screen as the stage left it
  ZP 0x<offset> <hex bytes>  the zero page, 64 bytes a line
  END                        the report is complete
and then ends QEMU through the isa-debug-exit device.
"""

import dataclasses
import os
import re
import socket
import struct
import subprocess
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-x86_64")

# QEMU's own loader, as measured: where it puts the setup segment and what
# it writes into the header.
QEMU_SETUP_SEG = 0x1000
QEMU_LOADER = {
    "type_of_loader": 0xB0,
    "heap_end_ptr": 0xFE00,
    "cmd_line_ptr": 0x20000,
}

# Offsets of setup header fields in the image and the zero page.
HDR = {
    "setup_sects": (0x1F1, "B"),
    "syssize": (0x1F4, "I"),
    "vid_mode": (0x1FA, "H"),
    "boot_flag": (0x1FE, "H"),
    "header": (0x202, "I"),
    "version": (0x206, "H"),
    "realmode_swtch": (0x208, "I"),
    "kernel_version": (0x20E, "H"),
    "type_of_loader": (0x210, "B"),
    "loadflags": (0x211, "B"),
    "setup_move_size": (0x212, "H"),
    "code32_start": (0x214, "I"),
    "heap_end_ptr": (0x224, "H"),
    "cmd_line_ptr": (0x228, "I"),
}
SETUP_DATA = 0x250  # hdr.setup_data, the head of the records' list


class BootResult:
    def __init__(self, status, debugcon, serial, seabios, screen, timed_out):
        self.status = status
        self.debugcon = debugcon
        self.serial = serial
        self.seabios = seabios
        self.screen = screen
        self.timed_out = timed_out
        self.report = parse_report(debugcon)

    @property
    def finished(self):
        """The payload ended the run itself."""
        return self.status == PAYLOAD_QEMU_STATUS

    @property
    def ending(self):
        return f"QEMU exit status {self.status}" + (", timed out" if self.timed_out else "")

    @property
    def firmware_log(self):
        return self.seabios

    def describe(self):
        tail = "\n".join(self.debugcon.splitlines()[-5:])
        return (f"QEMU status {self.status}, timed out {self.timed_out}; "
                f"last debug-console lines:\n{tail}\nscreen:\n{self.screen.rstrip()}")


def read_log(path):
    """A log file QEMU wrote (a serial port, the debug console), as text;
    "" when the run never created it."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def qemu_boot(image, append=None, mem="256", extra=(), timeout=20.0, screen_after=None):
    """Boot image with QEMU's own loader; return a BootResult.

    With screen_after set, the text screen is read that many seconds after
    the start and QEMU is stopped: for runs that are meant to halt.
    """
    with tempfile.TemporaryDirectory(prefix="emu-") as tmp:
        e9 = os.path.join(tmp, "e9.log")
        serial = os.path.join(tmp, "serial.log")
        seabios = os.path.join(tmp, "seabios.log")
        mon = os.path.join(tmp, "mon.sock")
        cmd = [QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none",
               "-display", "none", "-no-reboot", "-kernel", image,
               "-serial", "file:" + serial, "-debugcon", "file:" + e9,
               "-chardev", "file,id=seabios,path=" + seabios,
               "-device", "isa-debugcon,iobase=0x402,chardev=seabios",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-monitor", "unix:%s,server=on,wait=off" % mon]
        if append is not None:
            cmd += ["-append", append]
        cmd += list(extra)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        screen = ""
        timed_out = False
        try:
            # A run that is meant to halt is stopped after screen_after seconds.
            proc.wait(timeout=screen_after if screen_after is not None else timeout)
        except subprocess.TimeoutExpired:
            screen = read_screen(mon, tmp)
            timed_out = True
            proc.kill()
        out = proc.communicate()[0].decode(errors="replace")

        return BootResult(proc.returncode, read_log(e9), read_log(serial),
                          read_log(seabios) + out, screen, timed_out)


def monitor_command(sock_path, command, wait=0.5):
    deadline = time.time() + 5
    while True:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock_path)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    with s:
        s.settimeout(2)
        time.sleep(0.1)
        s.sendall(command.encode() + b"\n")
        time.sleep(wait)


def read_screen(sock_path, tmp):
    """The 80x25 text screen at 0xB8000, as lines of text."""
    dump = os.path.join(tmp, "screen.bin")
    monitor_command(sock_path, 'pmemsave 0xb8000 4000 "%s"' % dump)
    for _ in range(40):
        if os.path.exists(dump) and os.path.getsize(dump) == 4000:
            break
        time.sleep(0.05)
    try:
        with open(dump, "rb") as f:
            cells = f.read()
    except FileNotFoundError:
        return ""
    chars = bytes(cells[0::2]).decode("latin-1")
    return "\n".join(chars[i:i + 80].rstrip() for i in range(0, len(chars), 80))


def parse_report(text):
    """The payload's lines as a dict: handover, gdt, cmdline, zero_page, end."""
    rep = {"handover": {}, "gdt": {}, "cmdline": None, "zero_page": None, "end": False,
           "screen": []}
    zp = bytearray(4096)
    seen_zp = set()
    for line in text.splitlines():
        line = line.rstrip("\r")
        if line.startswith("HANDOVER "):
            for kv in line.split()[1:]:
                if "=" in kv:
                    k, v = kv.split("=", 1)
                    rep["handover"][k] = int(v, 0)
        elif line.startswith("GDT "):
            parts = line.split()
            rep["gdt"][int(parts[1], 0)] = int(parts[2], 16)
        elif line.startswith("CMDLINE"):
            rep["cmdline"] = unescape(line[len("CMDLINE "):]) if len(line) > 7 else ""
        elif line.startswith("SCREEN "):
            rep["screen"].append(unescape(line[len("SCREEN 00 "):]))
        elif line.startswith("ZP "):
            parts = line.split()
            off = int(parts[1], 16)
            data = bytes.fromhex("".join(parts[2:]))
            if 0 <= off and off + len(data) <= 4096:
                zp[off:off + len(data)] = data
                seen_zp.add(off)
        elif line.strip() == "END":
            rep["end"] = True
    if seen_zp:
        rep["zero_page"] = bytes(zp)
    return rep


def unescape(text):
    """The payload's escaping: "\\\\" for a backslash, "\\xNN" for other bytes."""
    return re.sub(r"\\(\\|x[0-9a-f]{2})",
                  lambda m: "\\" if m.group(1) == "\\" else chr(int(m.group(1)[1:], 16)), text)


def field(buf, name):
    off, fmt = HDR[name]
    return struct.unpack_from("<" + fmt, buf, off)[0]


def symbols(elf):
    """Symbol values of a linked image, by name (nm)."""
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def seabios_e820(log):
    """The memory map that SeaBIOS prints on its debug port before booting."""
    blocks = re.findall(r"e820 map has (\d+) items:\n((?:\s+\d+: .*\n)*)", log)
    if not blocks:
        return None
    n, body = blocks[-1]
    entries = []
    for m in re.finditer(r"\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", body):
        start, end, typ = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
        entries.append((start, end - start, typ))
    assert len(entries) == int(n), "unreadable SeaBIOS memory map"
    return entries


def zero_page_e820(zp):
    n = zp[0x1E8]
    return [struct.unpack_from("<QQI", zp, 0x2D0 + 20 * i) for i in range(n)]


EFLAGS_IF = 1 << 9
EFLAGS_DF = 1 << 10
CR0_PE, CR0_EM, CR0_TS, CR0_PG = 1 << 0, 1 << 2, 1 << 3, 1 << 31
CAN_USE_HEAP = 0x80          # loadflags bit 7: heap_end_ptr holds a value
STACK_SIZE = 0x400           # the stage's stack below its top
PAYLOAD_QEMU_STATUS = 0x21   # isa-debug-exit status of the payload's end

# The flat descriptor table of the hand-over; the task descriptor is busy
# once TR has been loaded.
WANT_GDT = {0: 0, 1: 0, 2: 0x00CF9B000000FFFF, 3: 0x00CF93000000FFFF, 4: 0x00008B0010000067}

# ---- What a loader writes, and the check of a boot -------------------------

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
        off, fmt = HDR[name]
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
    # hdr.setup_data: the stage chains its boot-information records in
    # front of the loader's list, in its own segment, 8-byte aligned (or
    # leaves the loader's value where the heap is too small for them).
    sd = SETUP_DATA - 0x1F1
    got_sd = struct.unpack_from("<Q", zp, SETUP_DATA)[0]
    if bytes(zp[SETUP_DATA:SETUP_DATA + 8]) != bytes(want_hdr[sd:sd + 8]):
        c.true("hdr.setup_data: the stage's records, in its segment",
               seg_base <= got_sd < seg_base + 0x10000 and got_sd % 8 == 0, hex(got_sd))
    for i, (g, w) in enumerate(zip(zp[0x1F1:0x26C], want_hdr)):
        if sd <= i < sd + 8:
            continue
        if g != w:
            name = next((n for n, (o, f) in HDR.items()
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
    got = zero_page_e820(zp)
    if firmware == "seabios":
        e820 = seabios_e820(run_.firmware_log)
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


class Checker:
    """Collects mismatches so one run reports every field that differed."""

    def __init__(self, context):
        self.context = context
        self.failures = []

    def eq(self, what, got, want):
        if got == want:
            return
        if isinstance(got, (bytes, bytearray)) and isinstance(want, (bytes, bytearray)):
            # Name the first differing byte, not the whole block.
            i = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            self.failures.append(f"{what}: {len(got)} bytes, want {len(want)}; first difference at +0x{i:x}: "
                                 f"got {bytes(got[i:i + 8]).hex()}, want {bytes(want[i:i + 8]).hex()}")
            return
        g = hex(got) if isinstance(got, int) else repr(got)
        w = hex(want) if isinstance(want, int) else repr(want)
        self.failures.append(f"{what}: got {g}, want {w}")

    def true(self, what, cond, detail=""):
        if not cond:
            self.failures.append(f"{what}: {detail}" if detail else what)

    def finish(self):
        if self.failures:
            print(f"FAIL {self.context}")
            for f in self.failures:
                print("  " + f)
            return 1
        print(f"PASS {self.context}")
        return 0


def first_hit_eax(image, linear, mem="64", timeout=30.0):
    """EAX at the first time the processor reaches a linear address.

    QEMU waits for gdb, which sets one hardware breakpoint there, reads EAX
    (the first argument of a stage routine) and ends the run. Returns None
    when the address is never reached in time.
    """
    with tempfile.TemporaryDirectory(prefix="gdb-") as tmp:
        sock = os.path.join(tmp, "gdb.sock")
        qemu = subprocess.Popen(
            [QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none", "-display", "none",
             "-no-reboot", "-kernel", image, "-S", "-gdb", "unix:%s,server=on,wait=on" % sock],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if os.path.exists(sock):
                    break
                time.sleep(0.05)
            out = subprocess.run(
                ["gdb", "-batch", "-nx", "-ex", "target remote " + sock,
                 "-ex", "hbreak *0x%x" % linear, "-ex", "continue",
                 "-ex", "printf \"EAX=%x\\n\", $eax", "-ex", "kill"],
                capture_output=True, text=True, timeout=timeout).stdout
        except subprocess.TimeoutExpired:
            out = ""
        finally:
            qemu.kill()
            qemu.wait()
    m = re.search(r"EAX=([0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


# ---- A run the harness drives: monitor, keys, memory, screen ---------------

# The firmware data area (segment 0): what the video firmware keeps there.
BDA_BASE = 0x400
BDA_SIZE = 0x100
BDA_MODE = 0x449          # current firmware mode
BDA_COLUMNS = 0x44A       # 16 bits
BDA_CURSOR = 0x450        # page 0: column, row
BDA_ROWS_MINUS_1 = 0x484
BDA_POINTS = 0x485        # 16 bits: character height in scan lines

TEXT_BUFFER = 0xB8000


class Monitor:
    """QEMU's human monitor on a Unix socket, one connection for the run:
    each command returns its output once the next prompt appears."""

    PROMPT = b"(qemu) "

    def __init__(self, sock_path, timeout=10.0):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(sock_path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.settimeout(timeout)
        self._read_to_prompt()

    def _read_to_prompt(self):
        buf = b""
        while not buf.endswith(self.PROMPT):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            buf += chunk
        return buf

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        out = self._read_to_prompt().decode("latin-1")
        # The monitor echoes the command line with terminal controls: keep
        # what follows the echo.
        out = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out).replace("\r", "")
        lines = out.split("\n")
        return "\n".join(lines[1:-1]) if len(lines) > 1 else ""

    def close(self):
        self.sock.close()


# Names of QEMU's sendkey for the characters the tests type.
KEY_NAMES = {"\r": "ret", "\n": "ret", " ": "spc", "\b": "backspace"}


def key_name(ch):
    if ch in KEY_NAMES:
        return KEY_NAMES[ch]
    if ch.isupper():
        return "shift-" + ch.lower()
    if ch.isalnum():
        return ch
    raise ValueError(f"no key name for {ch!r}")


@dataclasses.dataclass
class Picture:
    """A screendump: width, height and RGB bytes row after row."""
    width: int
    height: int
    rgb: bytes

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])


def parse_ppm(data):
    """A binary PPM (P6, maxval 255) as a Picture."""
    fields = []
    pos = 0
    while len(fields) < 4:
        m = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(data, pos)
        if not m:
            raise ValueError("truncated PPM header")
        fields.append(m.group(2))
        pos = m.end()
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"not an 8-bit P6 picture: {fields}")
    w, h = int(fields[1]), int(fields[2])
    pos += 1   # the one white-space byte after maxval
    rgb = data[pos:pos + 3 * w * h]
    if len(rgb) != 3 * w * h:
        raise ValueError(f"PPM of {w}x{h} holds {len(rgb)} bytes")
    return Picture(w, h, rgb)


def text_rows(cells, cols):
    """Character cells (character, attribute) as rows of text, trailing
    blanks dropped."""
    chars = bytes(cells[0::2]).decode("latin-1")
    return [chars[i:i + cols].rstrip(" \0") for i in range(0, len(chars), cols)]


class QemuSession:
    """QEMU with its own loader, kept running for the test to drive: keys
    through the monitor, the serial and debug-console logs as they grow,
    memory and the screen read while the guest runs.

    Without the exit device the payload halts after its report instead of
    ending QEMU, so the firmware data area and the screen can be read after
    the stage is done (wait_report, then read_memory / screendump).

        with QemuSession(image, append="vga=ask ...") as s:
            s.wait_serial("Press <ENTER>")
            s.type("\r")
            ...
            res = s.wait_report()
    """

    def __init__(self, image, append=None, mem=256, extra=(), exit_device=False):
        self.tmp = tempfile.TemporaryDirectory(prefix="emu-")
        d = self.tmp.name
        self.e9 = os.path.join(d, "e9.log")
        self.serial_path = os.path.join(d, "serial.log")
        self.seabios = os.path.join(d, "seabios.log")
        mon = os.path.join(d, "mon.sock")
        cmd = [QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none",
               "-display", "none", "-no-reboot", "-kernel", image,
               "-serial", "file:" + self.serial_path, "-debugcon", "file:" + self.e9,
               "-chardev", "file,id=seabios,path=" + self.seabios,
               "-device", "isa-debugcon,iobase=0x402,chardev=seabios",
               "-monitor", "unix:%s,server=on,wait=off" % mon]
        if exit_device:
            cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if append is not None:
            cmd += ["-append", append]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.mon = Monitor(mon)
        except OSError:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if getattr(self, "mon", None):
            self.mon.close()
            self.mon = None
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.tmp.cleanup()

    # The logs, as they are now.
    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def serial(self):
        """COM1 so far, "\\r\\n" turned into "\\n"."""
        return self._read(self.serial_path).replace("\r\n", "\n")

    def debugcon(self):
        return self._read(self.e9)

    def _poll(self, what, done, timeout):
        deadline = time.time() + timeout
        while True:
            got = done()
            if got is not None:
                return got
            if self.proc.poll() is not None or time.time() > deadline:
                raise TimeoutError(
                    f"{what}: not seen in {timeout:.0f} s (QEMU status {self.proc.poll()}); "
                    f"serial ends {self.serial()[-300:]!r}")
            time.sleep(0.02)

    def wait_serial(self, text, start=0, timeout=10.0):
        """Wait until text is on COM1 at or after offset start (in the
        "\\n" form); returns the offset just behind it."""
        def found():
            i = self.serial().find(text, start)
            return i + len(text) if i >= 0 else None
        return self._poll(f"{text!r} on COM1", found, timeout)

    def wait_report(self, timeout=15.0):
        """Wait for the payload's report to end; a BootResult of it."""
        self._poll("the payload's END line",
                   lambda: True if "\nEND\n" in self.debugcon() else None, timeout)
        return BootResult(self.proc.poll(), self.debugcon(), self.serial(),
                          self._read(self.seabios), "", False)

    # Monitor commands.
    def monitor(self, text):
        return self.mon.command(text)

    def sendkey(self, name):
        """One key by its QEMU name: "ret", "spc", "3", "shift-a"."""
        out = self.monitor("sendkey " + name)
        if out.strip():
            raise ValueError(f"sendkey {name}: {out.strip()}")

    def type(self, text):
        """The characters of text as key presses, in order."""
        for ch in text:
            self.sendkey(key_name(ch))

    def type_answered(self, text, timeout=3.0, tries=3):
        """Type text, one key at a time, each key once COM1 shows an answer
        to the one before (an echo, a bell, the next prompt). A key that
        gets no answer is sent again: a prompt that empties the keyboard
        buffer after it is printed may swallow a key sent at once."""
        for ch in text:
            for _ in range(tries):
                before = len(self.serial())
                self.sendkey(key_name(ch))
                try:
                    self._poll(f"an answer to key {ch!r}",
                               lambda: True if len(self.serial()) > before else None, timeout)
                    break
                except TimeoutError:
                    if self.proc.poll() is not None:
                        raise
            else:
                raise TimeoutError(f"key {ch!r} got no answer on COM1 in {tries} tries; "
                                   f"serial ends {self.serial()[-300:]!r}")

    def read_memory(self, addr, size):
        """size bytes of guest memory at physical address addr."""
        path = os.path.join(self.tmp.name, "mem-%x.bin" % addr)
        out = self.monitor('pmemsave 0x%x %d "%s"' % (addr, size, path))
        with open(path, "rb") as f:
            data = f.read()
        if len(data) != size:
            raise OSError(f"pmemsave 0x{addr:x} {size}: {len(data)} bytes; {out}")
        return data

    def port_in(self, port, width="b"):
        """Read an I/O port from the monitor (width b, h or w), as the
        guest would."""
        out = self.monitor("i /%s 0x%x" % (width, port))
        m = re.search(r"= (0x[0-9a-f]+)", out)
        if not m:
            raise OSError(f"port 0x{port:x}: {out!r}")
        return int(m.group(1), 16)

    def port_out(self, port, value, width="b"):
        self.monitor("o /%s 0x%x 0x%x" % (width, port, value))

    def vga_crtc(self, index):
        """A VGA CRTC register, at the colour or monochrome ports as the
        miscellaneous output register selects."""
        base = 0x3D4 if self.port_in(0x3CC) & 1 else 0x3B4
        self.port_out(base, index)
        return self.port_in(base + 1)

    def vga_display_end(self):
        """The last scan line shown: CRTC register 0x12 with bits 8 and 9
        from the overflow register 0x07."""
        ov = self.vga_crtc(0x07)
        return self.vga_crtc(0x12) | ((ov >> 1) & 1) << 8 | ((ov >> 6) & 1) << 9

    def bda(self):
        """The firmware data area, indexed by linear address (0x400..0x4FF)."""
        return BdaView(self.read_memory(BDA_BASE, BDA_SIZE))

    def text_screen(self, cols, rows):
        """The text buffer at 0xB8000 read as cols x rows, as rows of text."""
        return text_rows(self.read_memory(TEXT_BUFFER, 2 * cols * rows), cols)

    def screendump(self):
        """What the display shows now, as a Picture."""
        path = os.path.join(self.tmp.name, "screen.ppm")
        if os.path.exists(path):
            os.unlink(path)
        out = self.monitor('screendump "%s"' % path)
        data = b""
        for _ in range(100):
            try:
                with open(path, "rb") as f:
                    data = f.read()
                return parse_ppm(data)
            except (FileNotFoundError, ValueError):
                time.sleep(0.02)
        raise OSError(f"screendump: no complete picture ({len(data)} bytes); {out}")


class BdaView:
    """The firmware data area's bytes, read by linear address."""

    def __init__(self, data):
        self.data = data

    def u8(self, addr):
        return self.data[addr - BDA_BASE]

    def u16(self, addr):
        return struct.unpack_from("<H", self.data, addr - BDA_BASE)[0]

    @property
    def columns(self):
        return self.u16(BDA_COLUMNS)

    @property
    def rows(self):
        return self.u8(BDA_ROWS_MINUS_1) + 1

    @property
    def points(self):
        return self.u16(BDA_POINTS)

    @property
    def mode(self):
        return self.u8(BDA_MODE)

    @property
    def cursor(self):
        """Page 0's cursor: (column, row)."""
        return self.u8(BDA_CURSOR), self.u8(BDA_CURSOR + 1)


# screen_info in the zero page: name -> (offset, struct format).
SCREEN_INFO = {
    "orig_x": (0x00, "B"), "orig_y": (0x01, "B"), "orig_video_page": (0x04, "H"),
    "orig_video_mode": (0x06, "B"), "orig_video_cols": (0x07, "B"), "flags": (0x08, "B"),
    "orig_video_ega_bx": (0x0A, "H"), "orig_video_lines": (0x0E, "B"),
    "orig_video_isVGA": (0x0F, "B"), "orig_video_points": (0x10, "H"),
    "lfb_width": (0x12, "H"), "lfb_height": (0x14, "H"), "lfb_depth": (0x16, "H"),
    "lfb_base": (0x18, "I"), "lfb_size": (0x1C, "I"), "lfb_linelength": (0x24, "H"),
    "red_size": (0x26, "B"), "red_pos": (0x27, "B"), "green_size": (0x28, "B"),
    "green_pos": (0x29, "B"), "blue_size": (0x2A, "B"), "blue_pos": (0x2B, "B"),
    "rsvd_size": (0x2C, "B"), "rsvd_pos": (0x2D, "B"), "vesapm_seg": (0x2E, "H"),
    "vesapm_off": (0x30, "H"), "pages": (0x32, "H"), "vesa_attributes": (0x34, "H"),
}


def screen_info(zp):
    """The zero page's screen_info fields by name."""
    return {n: struct.unpack_from("<" + f, zp, o)[0] for n, (o, f) in SCREEN_INFO.items()}


# ---- What screen_info must say of a mode -------------------------------------

ISVGA_VGA = 0x01          # orig_video_isVGA: a VGA text mode
ISVGA_LFB = 0x23          # a graphics mode with a linear frame buffer
# What the VGA firmware of QEMU's displays and of Bochs answers to the EGA
# information call (AX 0x1200, BL 0x10): BH 0 colour, BL 3 for 256 KiB.
VGA_EGA_BX = 0x0003

# The colour fields of a direct-colour mode of this depth on the displays
# tested: (size, position) of red, green, blue and reserved.
DIRECT_FIELDS = {
    15: ((5, 10), (5, 5), (5, 0), (1, 15)),
    16: ((5, 11), (6, 5), (5, 0), (0, 0)),
    24: ((8, 16), (8, 8), (8, 0), (0, 0)),
    32: ((8, 16), (8, 8), (8, 0), (8, 24)),
}


def check_text_screen_info(c, si, cols, rows, points, mode=3):
    """screen_info of a VGA text mode of cols x rows with that font."""
    c.eq("orig_video_cols", si["orig_video_cols"], cols)
    c.eq("orig_video_lines", si["orig_video_lines"], rows)
    c.eq("orig_video_points", si["orig_video_points"], points)
    c.eq("orig_video_mode", si["orig_video_mode"], mode)
    c.eq("orig_video_isVGA", si["orig_video_isVGA"], ISVGA_VGA)
    c.eq("orig_video_ega_bx", si["orig_video_ega_bx"], VGA_EGA_BX)


def check_lfb_screen_info(c, si, width, height, depth, base, vram_mib, dac_width):
    """screen_info of a VESA graphics mode with a linear frame buffer at
    base, on a display of vram_mib MiB whose palette ends up dac_width bits
    wide; the text fields keep the 80x25 text mode found before the set."""
    c.eq("orig_video_isVGA", si["orig_video_isVGA"], ISVGA_LFB)
    c.eq("lfb_width, lfb_height, lfb_depth", (si["lfb_width"], si["lfb_height"], si["lfb_depth"]),
         (width, height, depth))
    c.eq("lfb_base", si["lfb_base"], base)
    c.eq("lfb_size (64 KiB units of video memory)", si["lfb_size"], vram_mib * 16)
    c.true("lfb_linelength holds a row", si["lfb_linelength"] >= width * ((depth + 7) // 8),
           str(si["lfb_linelength"]))
    c.eq("vesa_attributes: supported, colour, graphics, linear", si["vesa_attributes"] & 0x99, 0x99)
    fields = [(si[f + "_size"], si[f + "_pos"]) for f in ("red", "green", "blue", "rsvd")]
    if depth <= 8:
        c.eq("colour fields of a palette mode (DAC width, position 0)", fields, [(dac_width, 0)] * 4)
    else:
        c.eq("colour fields", fields, list(DIRECT_FIELDS[depth]))
    c.eq("text fields as found before the set",
         (si["orig_video_cols"], si["orig_video_lines"], si["orig_video_mode"], si["orig_video_points"]),
         (80, 25, 3, 16))

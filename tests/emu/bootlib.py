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


class BootResult:
    def __init__(self, status, debugcon, serial, seabios, screen, timed_out):
        self.status = status
        self.debugcon = debugcon
        self.serial = serial
        self.seabios = seabios
        self.screen = screen
        self.timed_out = timed_out
        self.report = parse_report(debugcon)

    def describe(self):
        tail = "\n".join(self.debugcon.splitlines()[-5:])
        return (f"QEMU status {self.status}, timed out {self.timed_out}; "
                f"last debug-console lines:\n{tail}\nscreen:\n{self.screen.rstrip()}")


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

        def rd(p):
            try:
                with open(p, "rb") as f:
                    return f.read().decode("latin-1")
            except FileNotFoundError:
                return ""

        return BootResult(proc.returncode, rd(e9), rd(serial), rd(seabios) + out,
                          screen, timed_out)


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

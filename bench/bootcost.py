#!/usr/bin/env python3
"""The boot-cost benchmark: instructions executed from the loader's jump
into the setup stage to the kernel's first instruction, under QEMU.

Each configuration boots the test payload's image with QEMU's own loader
(setup segment 0x1000, so the stage is entered at linear 0x10200 and the
kernel at 0x100000) with the bootcount plugin, which counts every executed
instruction in that window by address. The counts are split into

  stage     instructions inside the setup image, per function of the stage
            (the innermost source function of each address, read from
            setup.elf's line tables, so code inlined at link time is still
            charged to the function it was written in);
  firmware  everything else in the window (system BIOS, video BIOS), also
            charged to the stage's call site that asked for it (the last
            stage instruction outside intcall before the firmware ran).

QEMU runs with -icount shift=0,sleep=off and the real-time clock on the
virtual clock, so timer ticks and clock reads happen at the same
instruction in every run. Keys for the menu are pressed while the plugin
holds the guest at the stage's first clock read (the menu has emptied the
keyboard buffer just before): they wait in the keyboard controller and the
firmware takes them in through its keyboard interrupt as the stage polls,
so the menu never waits for a key and its count does not depend on timing.
Each configuration runs twice and both runs must agree exactly.

End to end (with --peer): the instructions from the reset vector to the
kernel's first instruction, under the same firmware, for the image (the
default configuration, and with vga=0x0f04, which sets no mode) and for a
peer that needs no real-mode stage: bench/peer.S, a kernel of three
instructions started by QEMU's multiboot loader. Their ratio is what the
image costs over the shortest path the firmware offers to a kernel. Under
SeaBIOS, and under qboot (QEMU's minimal firmware, the one of small virtual
machines that boot in milliseconds: no video firmware, so no mode is set),
each against its own multiboot path.

Every boot has a COM1 (-serial to a file): SeaBIOS probes it, and without
one (-serial none) its count is 6,860 instructions lower. The devices are
part of the configuration.

A REP-prefixed string instruction counts once per iteration and once more
for its final test of ECX: under -icount QEMU executes each iteration as
one execution of the instruction, and the last one finds ECX = 0 (the
clearing of the zero-initialised data, 1504 doublewords, counts 1505).

The other processors (with --smp): the 64-bit demo's demo64-smp.img,
which asks the long-mode entry for its other processors, booted with
-smp 8 under the same -icount; the record's TSC ticks from the first
STARTUP to the last processor parked, as the demo prints it. Under
-icount shift=0 a tick is a nanosecond of the virtual clock, which every
processor's instructions advance in turn: those of processors already
parked (their wait loops) count too, so the figure is the same in every
run but longer than the start-up on a machine.

Usage: bootcost.py --image IMG --setup-elf ELF --plugin LIB [options]
  --peer ELF            the end-to-end comparison with this multiboot kernel
  --smp IMG             the other processors' start-up with this image
  --baseline FILE       compare with FILE (differences are printed)
  --update-baseline     write FILE from this run instead
  --quick               the configurations the CTest test needs
  --functions           the per-function table for every configuration
Exit status: 0 when every run closed its window, repeated exactly and every
series is linear; 1 otherwise (baseline differences alone do not fail).
"""

import argparse
import bisect
import collections
import concurrent.futures
import dataclasses
import fractions
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-x86_64")
QBOOT_ROM = os.environ.get("QBOOT_ROM", "/usr/share/qemu/qboot.rom")
QBOOT = ("-bios", QBOOT_ROM)

# QEMU's loader puts the setup segment at 0x1000 (measured: it always does).
SETUP_BASE = 0x10000
ENTRY_OFFSET = 0x200          # the setup image's entry point
KERNEL_ENTRY = 0x100000       # the payload's code32_start
PAYLOAD_EXIT_STATUS = 33      # the payload (and the peer) end QEMU through isa-debug-exit
RESET_VECTOR = 0xFFFFFFF0     # the first instruction: CS base 0xFFFF0000, IP 0xFFF0
# The end-to-end ratio the image is to keep to, over the peer.
END_TO_END_LIMIT = fractions.Fraction(1005, 1000)

# Firmware regions, for the split of the firmware's part.
REGIONS = [
    (0xC0000, 0xE0000, "video"),   # the VGA BIOS (option ROM area)
    (0xE0000, 0x100000, "system"),  # SeaBIOS
]

# Keys for the menu, as QEMU's key codes. Each key is a press and a release:
# two bytes in the keyboard's 16-byte queue once the controller translates.
QCODES = {"\r": "ret", " ": "spc"}
QCODES.update({c: c for c in "0123456789abcdefghijklmnopqrstuvwxyz"})
MAX_KEYS = 8


@dataclasses.dataclass
class Config:
    name: str
    what: str
    qemu: tuple = ()
    append: str = None
    keys: str = None  # typed when the menu starts waiting
    quick: bool = False  # part of the CTest run
    blank_map_records: int = 0  # map calls answered with a record the stage leaves out


# The four memory maps are the ones QEMU's two PC machines give SeaBIOS:
# the i440FX board has 7 entries at 256 MiB and one more (RAM above 4 GiB)
# at 4 GiB; Q35 adds its PCI Express configuration window and chipset
# registers as reserved ranges (9 and 10). The serial console pairs differ
# only by the earlyprintk word, put first so that the rest of the command
# line is scanned the same way. The VESA probes differ only by the
# display's memory, which decides how many modes its VBE firmware lists.
SERIAL = "earlyprintk=serial,ttyS0,115200"
CONFIGS = [
    Config("default", "pc, 256 MiB, -vga std, empty command line", quick=True),
    Config("ext", "vga=ext: the VGA driver's 80x50", append="vga=ext", quick=True),
    Config("keep", "vga=0x0f04: the mode found kept, none set", append="vga=0x0f04",
           quick=True),
    Config("mem-4G", "pc, 4 GiB: RAM above 4 GiB", qemu=("-m", "4096"), quick=True),
    Config("q35", "q35, 256 MiB: 2 reserved ranges more", qemu=("-M", "q35"), quick=True),
    Config("q35-4G", "q35, 4 GiB: both", qemu=("-M", "q35", "-m", "4096"), quick=True),
    Config("serial", SERIAL, append=SERIAL, quick=True),
    Config("debug", "debug", append="debug", quick=True),
    Config("serial-debug", SERIAL + " debug", append=SERIAL + " debug", quick=True),
    Config("ask-space", "vga=ask, SPACE", append="vga=ask", keys=" ", quick=True),
    Config("serial-ask-space", SERIAL + " vga=ask, SPACE",
           append=SERIAL + " vga=ask", keys=" ", quick=True),
    Config("vesa-16M", "vga=0x318, -vga std (16 MiB)", append="vga=0x318", quick=True),
    Config("vesa-8M", "vga=0x318, std VGA with 8 MiB", append="vga=0x318",
           qemu=("-vga", "none", "-device", "VGA,vgamem_mb=8"), quick=True),
    Config("vesa-4M", "vga=0x318, std VGA with 4 MiB", append="vga=0x318",
           qemu=("-vga", "none", "-device", "VGA,vgamem_mb=4"), quick=True),
    Config("vesa-cirrus", "vga=0x318, -vga cirrus", append="vga=0x318",
           qemu=("-vga", "cirrus")),
    Config("menu-list", "vga=ask: ENTER, list, ENTER", append="vga=ask", keys="\r\r"),
    Config("menu-scan", "vga=ask: ENTER, list, scan, list, 0 ENTER",
           append="vga=ask", keys="\rscan\r0\r"),
    # No video firmware: interrupt 0x10 does nothing, so the default
    # request sets no mode; its memory map ends with an all-zero record.
    Config("qboot", "-bios qboot.rom, empty command line", qemu=QBOOT, quick=True,
           blank_map_records=1),
]

# Per-item series: which configurations, what the item is (counted from the
# run: calls the stage makes to the firmware at one call site), and which
# count must grow on a line with it. "stage" is the stage's own total;
# "serial" is the difference a serial console makes to it, pairwise.
@dataclasses.dataclass
class Series:
    name: str
    item: str
    site: tuple        # the call sites whose calls are the items: the
                       # innermost function, then functions it must lie in
    configs: tuple     # configurations, or (with, without) pairs
    paired: bool = False
    # What the line check leaves out: a source file ("cmdline.cpp"), all
    # its functions, or one function of it ("records.cpp:scan"; the name
    # without its namespace's "::" and without template arguments, so
    # "records.cpp:place" is every place<K>).
    leave_out: tuple = ()


SERIES = [
    Series("e820", "memory-map entry", ("detect_memory_e820",),
           ("default", "mem-4G", "q35", "q35-4G"),
           # The check of the kernel's memory against the map takes longer
           # or shorter ways through an entry by its type and place. The
           # scan of the firmware's areas for the ACPI root and the SMBIOS
           # anchors checks each place whose second byte is an 'S': how
           # many there are before it stops depends on the firmware's
           # tables, which differ from machine to machine and with the
           # memory size, not on the map. The map record's own entries
           # (copied by memory.cpp) stay in the line.
           leave_out=("kernel_memory.cpp", "records.cpp:scan", "records.cpp:place",
                      "records.cpp:check_anchor", "records.cpp:fs_sum")),
    Series("vesa", "mode in the VBE list", ("vesa_query_mode", "vesa_probe"),
           ("vesa-4M", "vesa-8M", "vesa-16M")),
    Series("char", "character (serial mirror)", ("bios_putchar",),
           (("serial", "default"), ("serial-debug", "debug"),
            ("serial-ask-space", "ask-space")), paired=True,
           # How long the scanner takes over the console's word depends on
           # the words around it, which differ from pair to pair; the
           # command line's region in the records is measured byte by
           # byte, so it grows with the word (and its space before the
           # next one), not with the characters printed.
           leave_out=("cmdline.cpp", "records.cpp:cmdline_bytes")),
]


# The end-to-end boots: name, what is booted, the image's configuration,
# or None for a peer, and the peer a boot of the image is measured against
# (for a peer: the firmware's options). Names of peers begin with "peer".
END_TO_END = [
    ("image", "the image, configuration default", "default", "peer"),
    ("image-keep", "the image, configuration keep (no mode set)", "keep", "peer"),
    ("peer", "bench/peer.S through QEMU's multiboot loader", None, ()),
    ("image-qboot", "the image under qboot, configuration qboot", "qboot", "peer-qboot"),
    ("peer-qboot", "bench/peer.S through QEMU's multiboot loader under qboot", None, QBOOT),
]


def elf_entry(path):
    """The entry point of a 32-bit ELF file."""
    with open(path, "rb") as f:
        head = f.read(0x1C)
    if head[:5] != b"\x7fELF\x01":
        sys.exit(f"bootcost: {path} is no 32-bit ELF file")
    return int.from_bytes(head[0x18:0x1C], "little")


# ---- The stage's symbols and line tables --------------------------------

class Stage:
    """Addresses of setup.elf: functions by line table, and the ranges the
    plugin needs."""

    def __init__(self, elf, image):
        self.elf = elf
        with open(image, "rb") as f:
            head = f.read(0x200)
        sects = head[0x1F1] or 4
        self.size = (sects + 1) * 512
        self.syms = []  # (start, end, name) of code symbols
        out = run(["nm", "-n", "-S", "-C", "--defined-only", elf])
        text = []
        for line in out.splitlines():
            m = re.match(r"([0-9a-f]+) (?:([0-9a-f]+) )?([tTwW]) (.*)", line)
            if m:
                text.append((int(m.group(1), 16), int(m.group(2) or "0", 16),
                             clean_name(m.group(4))))
        for i, (start, size, name) in enumerate(text):
            end = start + size if size else (text[i + 1][0] if i + 1 < len(text) else start)
            self.syms.append((start, end, name))
        self.starts = [s[0] for s in self.syms]
        ic = [s for s in self.syms if s[2] == "intcall"]
        if not ic:
            sys.exit(f"bootcost: no intcall in {elf}")
        self.intcall = ic[0][:2]
        self.chains = {}

    def symbol(self, off):
        i = bisect.bisect_right(self.starts, off) - 1
        while i >= 0:
            start, end, name = self.syms[i]
            if start <= off < end:
                return name
            i -= 1
            if i >= 0 and self.syms[i][1] <= off:
                break
        return f"0x{off:x}"

    def resolve(self, offsets):
        """Inline chains (innermost first) for setup-segment offsets."""
        todo = sorted(set(o for o in offsets if o not in self.chains))
        if not todo:
            return
        out = run(["addr2line", "-e", self.elf, "-a", "-f", "-i", "-C"]
                  + [f"0x{o:x}" for o in todo])
        cur = None
        lines = out.splitlines()
        i = 0
        while i < len(lines):
            if re.fullmatch(r"0x[0-9a-f]+", lines[i]):
                cur = int(lines[i], 16)
                self.chains[cur] = []
                i += 1
                continue
            name, where = lines[i], lines[i + 1] if i + 1 < len(lines) else "??:0"
            self.chains[cur].append((clean_name(name), os.path.basename(where.split(":")[0])))
            i += 2
        for o in todo:
            chain = [(n, f) for n, f in self.chains.get(o, []) if n != "??"]
            # The link-time optimiser leaves some inlined helpers named after
            # the outermost function: a frame whose name comes back further
            # out is such a helper, charged to the function it sits in.
            while len(chain) > 1 and chain[0][0] in [n for n, _ in chain[1:]]:
                chain = chain[1:]
            if not chain:
                chain = [(self.symbol(o), "?")]
            self.chains[o] = chain

    def function(self, off):
        return self.chains[off][0][0]

    def site(self, off):
        """A call site: the innermost function, and the one it was inlined
        into when that differs."""
        chain = [n for n, _ in self.chains[off]]
        outer = next((n for n in chain[1:] if n != chain[0]), None)
        if outer and len(self.chains[off]) > 1:
            return f"{chain[0]} < {outer}"
        return chain[0]

    def file(self, off):
        return self.chains[off][0][1]


def clean_name(name):
    name = re.sub(r" \[clone [^\]]*\]", "", name)
    name = re.sub(r"\.(part|constprop|lto_priv|isra|cold)\.\d+", "", name)
    depth, out = 0, []
    for ch in name:  # drop parameter lists: "f(int*)" -> "f"
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


# ---- One boot ------------------------------------------------------------

@dataclasses.dataclass
class Counts:
    insns: dict     # linear address -> executions
    charged: dict   # stage address -> firmware instructions charged to it
    closed: bool
    e820_entries: int


def boot(cfg, args, stage, tmp, kernel=None, window=None):
    """One boot of cfg; the window from the stage's entry to the kernel's
    unless window gives (start, end), with kernel booted instead of the
    image when given."""
    out = os.path.join(tmp, "counts.txt")
    e9 = os.path.join(tmp, "e9.log")
    for p in (out, e9):
        if os.path.exists(p):
            os.unlink(p)
    lo, hi = SETUP_BASE, SETUP_BASE + stage.size
    start, end = window or (SETUP_BASE + ENTRY_OFFSET, KERNEL_ENTRY)
    plugin = (f"{args.plugin},out={out},start=0x{start:x},"
              f"end=0x{end:x},stage=0x{lo:x}-0x{hi:x},"
              f"skip=0x{SETUP_BASE + stage.intcall[0]:x}-0x{SETUP_BASE + stage.intcall[1]:x}")
    cmd = [QEMU, "-accel", "tcg", "-icount", "shift=0,sleep=off",
           "-rtc", "base=2000-01-01T00:00:00,clock=vm", "-m", "256", "-nic", "none",
           "-display", "none", "-no-reboot", "-kernel", kernel or args.image,
           "-serial", "file:" + os.path.join(tmp, "serial.log"), "-debugcon", "file:" + e9,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-plugin", plugin]
    cmd += list(cfg.qemu)
    if cfg.append is not None:
        cmd += ["-append", cfg.append]
    pause = None
    if cfg.keys is not None:
        pause = os.path.join(tmp, "pause")
        os.mkdir(pause)
        for fifo in ("paused", "resume"):
            os.mkfifo(os.path.join(pause, fifo))
        qmp = os.path.join(tmp, "qmp.sock")
        cmd[cmd.index("-plugin") + 1] += f",pause={pause}"
        cmd += ["-qmp", f"unix:{qmp},server=on,wait=off"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        if pause:
            type_keys(proc, pause, qmp, cfg, args.timeout)
        qout = proc.communicate(timeout=args.timeout)[0].decode(errors="replace")
    except (subprocess.TimeoutExpired, BenchError) as e:
        proc.kill()
        proc.communicate()
        if isinstance(e, BenchError):
            raise
        raise BenchError(f"{cfg.name}: QEMU did not finish in {args.timeout} s")
    if proc.returncode != PAYLOAD_EXIT_STATUS:
        raise BenchError(f"{cfg.name}: QEMU exit status {proc.returncode}: {qout.strip()}")
    if not os.path.exists(out):
        raise BenchError(f"{cfg.name}: the plugin wrote no counts: {qout.strip()}")
    insns, charged, closed = {}, {}, False
    with open(out) as f:
        for line in f:
            p = line.split()
            if p[0] == "window":
                closed = p[1] == "closed"
            elif p[0] == "insn":
                insns[int(p[1], 16)] = int(p[2])
            elif p[0] == "caller":
                charged[None if p[1] == "none" else int(p[1], 16)] = int(p[2])
    return Counts(insns, charged, closed, e820_from_report(e9))


def type_keys(proc, pause, qmp, cfg, timeout):
    """Wait for the plugin's pause (the stage's first clock read, after the
    menu has emptied the keyboard buffer), press and release the keys
    through QEMU's input layer, and let the guest go on. The keys are then
    in the keyboard controller's queue; the firmware takes them in through
    its keyboard interrupt as the stage polls, so the menu never waits."""
    if len(cfg.keys) > MAX_KEYS:
        raise BenchError(f"{cfg.name}: more than {MAX_KEYS} keys")
    fd = os.open(os.path.join(pause, "paused"), os.O_RDONLY | os.O_NONBLOCK)
    deadline = time.monotonic() + timeout
    got = b""
    try:
        while not got.endswith(b"\n"):
            if proc.poll() is not None:
                raise BenchError(f"{cfg.name}: QEMU ended before the menu asked for the time")
            if time.monotonic() > deadline:
                raise BenchError(f"{cfg.name}: the menu never asked for the time")
            if select.select([fd], [], [], 0.05)[0]:
                got += os.read(fd, 64)
    finally:
        os.close(fd)

    events = []
    for k in cfg.keys:
        for down in (True, False):
            events.append({"type": "key", "data": {
                "down": down, "key": {"type": "qcode", "data": QCODES[k]}}})
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(qmp)
        f = s.makefile("rw")

        def call(command, **arguments):
            msg = {"execute": command}
            if arguments:
                msg["arguments"] = arguments
            f.write(json.dumps(msg) + "\n")
            f.flush()
            while True:
                reply = json.loads(f.readline())
                if "return" in reply:
                    return
                if "error" in reply:
                    raise BenchError(f"{cfg.name}: QMP {command}: {reply['error']}")

        json.loads(f.readline())  # the greeting
        call("qmp_capabilities")
        call("input-send-event", events=events)
    with open(os.path.join(pause, "resume"), "w") as r:
        r.write("go\n")


def e820_from_report(e9):
    """e820_entries (zero page 0x1E8) from the payload's ZP lines."""
    try:
        with open(e9, encoding="latin-1") as f:
            for line in f:
                p = line.split()
                if len(p) > 2 and p[0] == "ZP" and int(p[1], 16) == 0x1C0:
                    return bytes.fromhex("".join(p[2:]))[0x28]
    except FileNotFoundError:
        pass
    return None


class BenchError(Exception):
    pass


# ---- Analysis ------------------------------------------------------------

@dataclasses.dataclass
class Result:
    name: str
    total: int
    stage: int
    firmware: int
    regions: dict
    functions: collections.Counter   # stage instructions per function
    files: dict                      # function -> its source file
    sites: dict                      # site -> [calls, firmware instructions]
    calls: list                      # (inline chain, calls, firmware) per call instruction
    e820_entries: int

    def stage_without(self, leave_out):
        """The stage's own count without the functions leave_out names
        (see Series.leave_out)."""
        def left_out(fn):
            where = self.files.get(fn)
            plain = re.sub(r"<.*>$", "", fn).removeprefix("::")
            return any(x == where or x == f"{where}:{plain}" for x in leave_out)
        return self.stage - sum(n for fn, n in self.functions.items() if left_out(fn))

    def items(self, site):
        """Calls made at the call instructions that match site."""
        return sum(n for chain, n, _ in self.calls
                   if chain and chain[0] == site[0] and all(f in chain for f in site[1:]))


def analyse(cfg, c, stage):
    lo, hi = SETUP_BASE, SETUP_BASE + stage.size
    offs = [a - lo for a in c.insns if lo <= a < hi]
    offs += [a - lo for a in c.charged if a is not None]
    stage.resolve(offs)
    functions = collections.Counter()
    files = {}
    regions = collections.Counter()
    st = fw = 0
    for a, n in c.insns.items():
        if lo <= a < hi:
            st += n
            fn = stage.function(a - lo)
            functions[fn] += n
            files.setdefault(fn, stage.file(a - lo))
        else:
            fw += n
            regions[next((r for s, e, r in REGIONS if s <= a < e), "other")] += n
    sites, calls = {}, []
    for a, n in c.charged.items():
        name = "(before any stage call)" if a is None else stage.site(a - lo)
        ncalls = 0 if a is None else c.insns.get(a, 0)
        chain = () if a is None else tuple(f for f, _ in stage.chains[a - lo])
        calls.append((chain, ncalls, n))
        s = sites.setdefault(name, [0, 0])
        s[0] += ncalls
        s[1] += n
    return Result(cfg.name, st + fw, st, fw, dict(regions), functions, files, sites, calls,
                  c.e820_entries)


def on_line(points):
    """Exact check that (x, y) points lie on one line; returns (slope,
    intercept, worst residual) with exact fractions."""
    (x0, y0), (x1, y1) = points[0], points[-1]
    slope = fractions.Fraction(y1 - y0, x1 - x0)
    base = y0 - slope * x0
    worst = max(abs(y - (base + slope * x)) for x, y in points)
    return slope, base, worst


def fmt_num(q):
    q = fractions.Fraction(q)
    return str(q.numerator) if q.denominator == 1 else f"{float(q):.2f}"


# ---- Baseline ------------------------------------------------------------

def baseline_lines(results, costs, e2e):
    lines = ["# Boot cost: instructions from the stage's entry to the kernel's first",
             "# instruction under QEMU (bench/bootcost.py), and end to end from the",
             "# reset vector. Rewrite with scripts/bench.sh --update-baseline; review",
             "# the differences.",
             "# config  metric  value"]
    for r in results:
        lines.append(f"{r.name} total {r.total}")
        lines.append(f"{r.name} stage {r.stage}")
        lines.append(f"{r.name} firmware {r.firmware}")
    for key, val in costs:
        lines.append(f"per-item {key} {val}")
    for name, total in e2e.items():
        lines.append(f"end-to-end {name} {total}")
    for name, _, config, peer in END_TO_END:
        if config and name in e2e and peer in e2e:
            lines.append(f"end-to-end {name}/{peer} {e2e[name] / e2e[peer]:.5f}")
    default = next((r for r in results if r.name == "default"), None)
    if default:
        for fn, n in sorted(default.functions.items()):
            lines.append(f"default function:{fn} {n}")
        for site, (calls, n) in sorted(default.sites.items()):
            lines.append(f"default site:{site.replace(' ', '')} {calls}/{n}")
    return lines


def compare_baseline(path, lines):
    try:
        with open(path) as f:
            old = {tuple(l.rsplit(" ", 1)[0:1]): l.rsplit(" ", 1)[1]
                   for l in f.read().splitlines() if l and not l.startswith("#")}
    except FileNotFoundError:
        print(f"\nNo baseline {path}: run with --update-baseline to write one.")
        return
    new = {tuple(l.rsplit(" ", 1)[0:1]): l.rsplit(" ", 1)[1]
           for l in lines if not l.startswith("#")}
    diffs = []
    for key in sorted(set(old) | set(new)):
        a, b = old.get(key, "-"), new.get(key, "-")
        if a != b:
            diffs.append((key[0], a, b))
    if not diffs:
        print(f"\nBaseline {os.path.relpath(path)}: no differences.")
        return
    print(f"\nBaseline {os.path.relpath(path)}: {len(diffs)} differences (was -> now):")
    for key, a, b in diffs:
        delta = ""
        if re.fullmatch(r"-?\d+", a) and re.fullmatch(r"-?\d+", b):
            d = int(b) - int(a)
            delta = f"  ({d:+d}" + (f", {100.0 * d / int(a):+.1f}%)" if int(a) else ")")
        print(f"  {key:<52} {a:>12} -> {b:<12}{delta}")


# ---- Report --------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--peer", help="the multiboot kernel of the end-to-end comparison")
    ap.add_argument("--smp", help="the 64-bit demo's image that asks for its other processors")
    ap.add_argument("--baseline")
    ap.add_argument("--update-baseline", action="store_true")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--functions", action="store_true")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                    help="boots at the same time")
    ap.add_argument("--only", nargs="*", help="these configurations only")
    ap.add_argument("--diff", nargs=2, metavar=("A", "B"),
                    help="per function and call site: configuration B minus A")
    args = ap.parse_args()
    args.plugin = os.path.abspath(args.plugin)
    for tool in (QEMU, "addr2line", "nm"):
        if not shutil.which(tool):
            sys.exit(f"bootcost: {tool} not found")

    stage = Stage(args.setup_elf, args.image)
    configs = [c for c in CONFIGS if (not args.quick or c.quick)
               and (not args.only or c.name in args.only)]
    if not os.path.exists(QBOOT_ROM):
        print(f"bootcost: {QBOOT_ROM} not found (Debian's qemu-system-data): "
              "the qboot configuration left out")
        configs = [c for c in configs if c.qemu != QBOOT]
    ok = True
    results = {}
    # End-to-end boots: (name, configuration, kernel or None, window).
    e2e_boots = []
    if args.peer:
        by_name = {c.name: c for c in configs}
        for name, what, config, peer in END_TO_END:
            if config and config in by_name:
                e2e_boots.append((name, by_name[config], None, (RESET_VECTOR, KERNEL_ENTRY)))
            elif not config and any(p == name and c in by_name for _, _, c, p in END_TO_END):
                e2e_boots.append((name, Config(name, what, qemu=peer), os.path.abspath(args.peer),
                                  (RESET_VECTOR, elf_entry(args.peer))))
    e2e = {}
    with tempfile.TemporaryDirectory(prefix="bootcost-") as tmp:
        def one(job):
            key, i, cfg, kernel, window = job
            d = os.path.join(tmp, f"{key}.{i}")
            os.mkdir(d)
            try:
                return boot(cfg, args, stage, d, kernel, window)
            except BenchError as e:
                return e
        jobs = [(cfg.name, i, cfg, None, None) for cfg in configs for i in range(args.runs)]
        jobs += [("end-to-end " + name, i, cfg, kernel, window)
                 for name, cfg, kernel, window in e2e_boots for i in range(args.runs)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            done = dict(zip([(j[0], j[1]) for j in jobs], pool.map(one, jobs)))
        for name, cfg, kernel, window in e2e_boots:
            runs = [done[("end-to-end " + name, i)] for i in range(args.runs)]
            errors = [r for r in runs if isinstance(r, BenchError)]
            if errors:
                print(f"FAIL end to end, {name}: {errors[0]}")
                ok = False
                continue
            totals = [sum(r.insns.values()) for r in runs]
            if not runs[0].closed:
                print(f"FAIL end to end, {name}: the kernel's entry was never reached")
                ok = False
            elif any(r.insns != runs[0].insns for r in runs):
                print(f"FAIL end to end, {name}: runs differ (totals {totals})")
                ok = False
            elif kernel is None and SETUP_BASE + ENTRY_OFFSET not in runs[0].insns:
                print(f"FAIL end to end, {name}: the stage's entry was not on the way")
                ok = False
            else:
                e2e[name] = totals[0]
        for cfg in configs:
            runs = [done[(cfg.name, i)] for i in range(args.runs)]
            errors = [r for r in runs if isinstance(r, BenchError)]
            if errors:
                print(f"FAIL {errors[0]}")
                ok = False
                continue
            if not runs[0].closed:
                print(f"FAIL {cfg.name}: the kernel's entry was never reached")
                ok = False
                continue
            same = all(r.insns == runs[0].insns and r.charged == runs[0].charged for r in runs)
            res = analyse(cfg, runs[0], stage)
            res.repeated = same
            if not same:
                totals = [sum(r.insns.values()) for r in runs]
                print(f"FAIL {cfg.name}: runs differ (totals {totals})")
                ok = False
            results[cfg.name] = res

    print(f"\nInstructions from the stage's entry (0x{SETUP_BASE + ENTRY_OFFSET:x}) to the "
          f"kernel's (0x{KERNEL_ENTRY:x}), QEMU {qemu_version()} -kernel, "
          f"{args.runs} runs each")
    print(f"setup image {stage.size:#x} bytes; stage = its addresses, firmware = the rest\n")
    hdr = (f"{'config':<17} {'total':>9} {'stage':>7} {'firmware':>9} {'(system':>8} "
           f"{'video)':>8} {'map':>4} {'modes':>5} {'chars':>5}  same  what")
    print(hdr)
    print("-" * len(hdr))
    items = {s.name: s.site for s in SERIES}
    for cfg in configs:
        r = results.get(cfg.name)
        if not r:
            continue
        print(f"{r.name:<17} {r.total:>9} {r.stage:>7} {r.firmware:>9} "
              f"{r.regions.get('system', 0):>8} {r.regions.get('video', 0):>8} "
              f"{r.items(items['e820']):>4} {r.items(items['vesa']):>5} "
              f"{r.items(items['char']):>5}  {'yes' if r.repeated else 'NO':<4}  {cfg.what}")
        if (r.e820_entries is not None
                and r.e820_entries + cfg.blank_map_records != r.items(items["e820"])):
            print(f"FAIL {r.name}: {r.items(items['e820'])} firmware calls for the memory map, "
                  f"but the zero page says {r.e820_entries} entries"
                  + (f" (and {cfg.blank_map_records} blank)" if cfg.blank_map_records else ""))
            ok = False
    print("map: memory-map entries (calls of the firmware's map service); modes: modes in\n"
          "the VBE list the probe asked about; chars: characters the stage printed")

    costs = []
    print("\nCost per item (exact fractions of instructions; stage = the stage's own)")
    for s in SERIES:
        names = [n for pair in s.configs for n in (pair if s.paired else (pair,))]
        if not all(n in results for n in names):
            if not args.only:  # a failed boot, reported above
                ok = False
            continue
        pts_stage, pts_fw, pts_total = [], [], []
        for entry in s.configs:
            if s.paired:
                w, wo = results[entry[0]], results[entry[1]]
                items = w.items(s.site)
                if items != wo.items(s.site):
                    print(f"FAIL {s.name}: {entry[0]} and {entry[1]} print different text")
                    ok = False
                pts_stage.append((items, w.stage_without(s.leave_out)
                                  - wo.stage_without(s.leave_out)))
                pts_fw.append((items, w.firmware - wo.firmware))
                pts_total.append((items, w.total - wo.total))
            else:
                r = results[entry]
                items = r.items(s.site)
                pts_stage.append((items, r.stage_without(s.leave_out)))
                pts_fw.append((items, r.firmware))
                pts_total.append((items, r.total))
        xs = [x for x, _ in pts_stage]
        if len(set(xs)) < 2:
            print(f"FAIL {s.name}: the items do not vary ({xs})")
            ok = False
            continue
        ss, sb, sw = on_line(pts_stage)
        fs, fb, fw = on_line(pts_fw)
        label = "with the console minus without" if s.paired else "stage count"
        if s.leave_out:
            label += f" (leaving out {', '.join(s.leave_out)})"
        print(f"  per {s.item}: stage {fmt_num(ss)}, firmware {fmt_num(fs)}, "
              f"total {fmt_num(ss + fs)}   (items {xs})")
        line_ok = sw == 0
        print(f"    {label} on a line through {len(xs)} points: "
              f"{'yes' if line_ok else 'NO, off by up to ' + fmt_num(sw)}"
              f" (stage = {fmt_num(sb)} + {fmt_num(ss)} x items"
              + ("" if fw == 0 else f"; firmware off its line by up to {fmt_num(fw)}") + ")")
        if not line_ok:
            ok = False
        big = max((results[e[0] if s.paired else e] for e in s.configs),
                  key=lambda r: r.items(s.site))
        n = big.items(s.site)
        fw_site = sum(f for chain, _, f in big.calls
                      if chain and chain[0] == s.site[0] and all(x in chain for x in s.site[1:]))
        print(f"    the firmware's answer at the call site ({' < '.join(s.site)}): "
              f"{fmt_num(fractions.Fraction(fw_site, n))} per call, mean of {n} in {big.name}")
        costs += [(f"{s.name}.stage", fmt_num(ss)), (f"{s.name}.firmware", fmt_num(fs)),
                  (f"{s.name}.firmware-per-call", fmt_num(fractions.Fraction(fw_site, n)))]

    if "debug" in results and "default" in results:
        w, wo = results["debug"], results["default"]
        n = w.items(("bios_putchar",)) - wo.items(("bios_putchar",))
        words = next(x.leave_out for x in SERIES if x.name == "char")
        st = w.stage_without(words) - wo.stage_without(words)
        if n > 0:
            print(f"  per character on the screen alone (debug minus default, leaving out "
                  f"{', '.join(words)}, {n} characters):\n    stage {fmt_num(fractions.Fraction(st, n))}, "
                  f"firmware {fmt_num(fractions.Fraction(w.firmware - wo.firmware, n))} "
                  f"(includes the word's own test: not a line check)")

    if e2e_boots:
        print(f"\nEnd to end: instructions from the reset vector (0x{RESET_VECTOR:x}) to the "
              f"kernel's first, each image against a peer under the same firmware")
        for name, what, config, _ in END_TO_END:
            if name not in e2e:
                continue
            split = ""
            if config in results:
                w = results[config].total
                split = f"   (before the stage {e2e[name] - w}, the stage's window {w})"
            print(f"  {name:<12} {e2e[name]:>9}  {what}{split}")
        for name, what, config, peer in END_TO_END:
            if not config or name not in e2e or peer not in e2e:
                continue
            ratio = fractions.Fraction(e2e[name], e2e[peer])
            room = e2e[peer] * END_TO_END_LIMIT - e2e[name]
            verdict = (f"within {float(END_TO_END_LIMIT)}, {int(room)} instructions to spare"
                       if room >= 0 else
                       f"over {float(END_TO_END_LIMIT)} by {int(-room + 1)} instructions")
            print(f"  {name + ' / ' + peer:<22} {float(ratio):.5f}   ({verdict})")

    if "default" in results:
        d = results["default"]
        print("\nFirmware calls of the default boot, by the stage's call site")
        print(f"  {'call site':<44} {'calls':>6} {'firmware':>9} {'per call':>9}")
        for site, (calls, n) in sorted(d.sites.items(), key=lambda kv: -kv[1][1]):
            per = fmt_num(fractions.Fraction(n, calls)) if calls else "-"
            print(f"  {site:<44} {calls:>6} {n:>9} {per:>9}")

    shown = [c.name for c in configs if c.name in results]
    if not args.functions:
        shown = [n for n in shown if n == "default"]
    for name in shown:
        r = results[name]
        print(f"\nThe stage's own instructions by function: {name} ({r.stage})")
        rest = []
        for fn, n in r.functions.most_common():
            if args.functions or n * 200 >= r.stage:
                print(f"  {fn:<36} {n:>8}  {os.path.basename(r.files.get(fn, '?'))}")
            else:
                rest.append(n)
        if rest:
            print(f"  {f'{len(rest)} more, each under 0.5%':<36} {sum(rest):>8}  (--functions shows them)")

    if args.diff and all(n in results for n in args.diff):
        a, b = (results[n] for n in args.diff)
        print(f"\n{b.name} minus {a.name}, the stage's own by function:")
        for fn in sorted(set(a.functions) | set(b.functions)):
            d = b.functions.get(fn, 0) - a.functions.get(fn, 0)
            if d:
                print(f"  {fn:<36} {d:>+9}")
        print(f"{b.name} minus {a.name}, firmware by call site (calls, instructions):")
        for site in sorted(set(a.sites) | set(b.sites)):
            ca, na = a.sites.get(site, [0, 0])
            cb, nb = b.sites.get(site, [0, 0])
            if (ca, na) != (cb, nb):
                print(f"  {site:<44} {cb - ca:>+6} {nb - na:>+9}")

    if args.smp:
        ok = smp_start_up(args.smp, args.timeout) and ok

    if args.baseline and results:
        lines = baseline_lines([results[c.name] for c in configs if c.name in results], costs, e2e)
        if args.update_baseline:
            with open(args.baseline, "w") as f:
                f.write("\n".join(lines) + "\n")
            print(f"\nBaseline written: {args.baseline}")
        elif not args.quick:
            compare_baseline(args.baseline, lines)

    print("\nPASS" if ok else "\nFAIL")
    return 0 if ok else 1


SMP_PROCESSORS = 8
SMP_LINE = re.compile(r"Processors: (\d+) TSC ticks .* from the first STARTUP to the last parked")


def smp_start_up(image, timeout):
    """The other processors' start-up (--smp): one boot of the image with
    SMP_PROCESSORS processors; prints the ticks, True when each arrived."""
    with tempfile.TemporaryDirectory(prefix="bootcost-smp-") as tmp:
        serial = os.path.join(tmp, "serial.log")
        # The demo ends the run through the exit device: QEMU's status is not 0.
        subprocess.run([QEMU, "-accel", "tcg", "-icount", "shift=0,sleep=off", "-m", "256", "-smp",
                        str(SMP_PROCESSORS), "-nic", "none", "-display", "none", "-no-reboot", "-kernel", image,
                        "-append", "root=/dev/null demo.exit", "-serial", "file:" + serial,
                        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"],
                       capture_output=True, timeout=timeout)
        with open(serial, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
    m = SMP_LINE.search(text)
    each = f"Processors: each of the {SMP_PROCESSORS - 1} sent on arrived once" in text
    print(f"\nThe other processors ({os.path.basename(image)}, -smp {SMP_PROCESSORS}): ", end="")
    if not m or not each:
        print("FAIL: " + "; ".join(l for l in text.splitlines() if l.startswith("Processors:")))
        return False
    print(f"{SMP_PROCESSORS - 1} parked, {m.group(1)} TSC ticks from the first STARTUP to the last parked")
    return True


def qemu_version():
    try:
        m = re.search(r"version (\S+)", run([QEMU, "--version"]))
        return m.group(1) if m else "?"
    except (OSError, subprocess.CalledProcessError):
        return "?"


if __name__ == "__main__":
    sys.exit(main())

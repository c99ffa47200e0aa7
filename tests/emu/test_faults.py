#!/usr/bin/env python3
"""Emulator fault runs: the real image under QEMU's own loader on machines
and command lines at the edges of what the stage meets: no display device,
no serial device behind "earlyprintk=serial", the least memory, other
machine types, the longest command lines, option values of every length
around their buffers, "vga=" numbers no driver takes, and the mode menu
left to time out with the clock running fast.

Every run must either hand over correctly (the payload's report checked as
for every boot: registers, descriptor tables, the zero page, the memory map
against SeaBIOS's) or stop with the stage's own message and halt.

The fast clock: QEMU counts instructions as time (-icount shift=10: each
one is 1024 ns of virtual time, without sleeping) and the real-time clock
follows that virtual time, so the menu's 30 clock seconds pass in a few
seconds of the host's time.

Usage: test_faults.py --image IMG --setup-elf ELF RUN
       test_faults.py --list
"""

import argparse
import dataclasses
import os
import subprocess
import sys
import tempfile

import bootlib

QEMU_STACK_TOP = 0xFFF0   # QEMU's loader keeps its stack: SS = DS, SP 0xFFF0
SERIAL = "earlyprintk=serial,ttyS0,115200"
DEBUG_LINE = "early console in setup code"
PAYLOAD_MARK = "\r\nPAYLOAD START"
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU."
MODE_KEEP = 0x0F04
FAST_CLOCK = ("-icount", "shift=10,sleep=off", "-rtc", "clock=vm")
CMDLINE_SIZE = 2047      # the image's cmdline_size: the longest line a loader may give
HALT_SECONDS = 5.0       # a run that halts is read this long after the start


@dataclasses.dataclass
class Run:
    what: str
    append: str | None = None
    mem: str = "256"
    extra: tuple = ()
    serial_device: bool = True
    vid_mode: int | None = None    # the zero page's vid_mode, when the run changes it
    stage_serial: tuple = ()       # text the stage writes on COM1, in this order
    halts_with: tuple = ()         # the stage's own message lines: it must stop
    timeout: float = 30.0


def padded_line(length, tail):
    """A command line of exactly length bytes: filler words, then tail."""
    pad = ("pad " * length)[:length - len(tail)]
    return pad[:-1] + " " + tail


# Option values around the buffers: "earlyprintk" has 32 bytes, "console" 64.
EARLY_VALUE = "serial,ttyS0,115200,"
CONSOLE_VALUE = "uart8250,io,0x3f8,115200,"
LENGTHS = (0, 1, 5, 6, 7, 16, 17, 18, 30, 31, 32, 33, 62, 63, 64, 65, 128, 1000)


def value_of(prefix, length):
    return (prefix + "z" * length)[:length]


RUNS = {
    "no-display": Run("-vga none: no video firmware at all", append=SERIAL + " debug",
                      extra=("-vga", "none"), stage_serial=(DEBUG_LINE,)),
    "no-serial": Run("no serial device behind earlyprintk=serial",
                     append="earlyprintk=serial debug", serial_device=False),
    "min-memory": Run("2 MiB, the least with room for the kernel at 1 MiB", mem="2",
                      append=SERIAL + " debug", stage_serial=(DEBUG_LINE,)),
    "q35": Run("the q35 machine", extra=("-M", "q35"), append=SERIAL + " debug",
               stage_serial=(DEBUG_LINE,)),
    "isapc": Run("the isapc machine: its processor is a 486", extra=("-M", "isapc"),
                 halts_with=("This kernel requires an x86-64 CPU, but only detected an i486 CPU.",
                             UNABLE)),
    "isapc-x86-64": Run("the isapc machine with a 64-bit processor",
                        extra=("-M", "isapc", "-cpu", "qemu64"), append=SERIAL + " debug",
                        stage_serial=(DEBUG_LINE,)),
    "cmdline-max": Run("a command line of cmdline_size bytes, the options at its end",
                       append=padded_line(CMDLINE_SIZE, SERIAL + " debug"),
                       stage_serial=(DEBUG_LINE,)),
    "cmdline-32k": Run("a command line of 32 KiB, the options at its end",
                       append=padded_line(32767, SERIAL + " debug"), stage_serial=(DEBUG_LINE,)),
    "vga-undefined-f08": Run("vga=0xf08, a number no driver takes; the menu times out",
                             append="vga=0xf08 " + SERIAL, extra=FAST_CLOCK, vid_mode=MODE_KEEP,
                             stage_serial=("Undefined video mode number: f08", PROMPT), timeout=90),
    "vga-undefined-7f50": Run("vga=0x7f50, a resolution no mode has; the menu times out",
                              append="vga=0x7f50 " + SERIAL, extra=FAST_CLOCK, vid_mode=MODE_KEEP,
                              stage_serial=("Undefined video mode number: 7f50", PROMPT),
                              timeout=90),
    "menu-timeout": Run("vga=ask and no key: the menu times out on a fast clock",
                        append="vga=ask " + SERIAL, extra=FAST_CLOCK, vid_mode=MODE_KEEP,
                        stage_serial=(PROMPT,), timeout=90),
}
# Values of every length around the buffers: one boot each, the value last
# on the line (the last occurrence is the one parsed); a serial console
# exists whenever the value's cut still names a port.
for n in LENGTHS:
    v = value_of(EARLY_VALUE, n)
    RUNS[f"earlyprintk-{n}"] = Run(
        f"earlyprintk= with a value of {n} bytes", append=f"debug earlyprintk={v}",
        stage_serial=(DEBUG_LINE,) if n >= len("serial") else ())
    v = value_of(CONSOLE_VALUE, n)
    RUNS[f"console-{n}"] = Run(
        f"console= with a value of {n} bytes", append=f"debug console={v}",
        # Cut right after the port's comma, the speed reads as 0: no console.
        stage_serial=(DEBUG_LINE,) if n >= len("uart8250,io,0x3f8") and n != 18 else ())
# Every length from 0 to 200 of both options on one line: each one copied.
RUNS["all-lengths"] = Run(
    "every value length from 0 to 200 of both options on one line",
    append=" ".join([f"earlyprintk={value_of(EARLY_VALUE, n)}" for n in range(201)] +
                    [f"console={value_of(CONSOLE_VALUE, n)}" for n in range(201)] + ["debug"]),
    stage_serial=(DEBUG_LINE,))
GROUPS = {
    "lengths": [f"{o}-{n}" for n in LENGTHS for o in ("earlyprintk", "console")] + ["all-lengths"],
}


def boot(image, run):
    """One boot of the run; QEMU's own loader. Without the serial device
    the harness's command is built here, the same but for COM1."""
    if run.halts_with:
        return bootlib.qemu_boot(image, append=run.append, mem=run.mem, extra=run.extra,
                                 screen_after=HALT_SECONDS)
    if run.serial_device:
        return bootlib.qemu_boot(image, append=run.append, mem=run.mem, extra=run.extra,
                                 timeout=run.timeout)
    with tempfile.TemporaryDirectory(prefix="emu-") as tmp:
        e9 = os.path.join(tmp, "e9.log")
        seabios = os.path.join(tmp, "seabios.log")
        cmd = [bootlib.QEMU, "-accel", "tcg", "-m", run.mem, "-nic", "none", "-display", "none",
               "-no-reboot", "-kernel", image, "-serial", "none", "-debugcon", "file:" + e9,
               "-chardev", "file,id=seabios,path=" + seabios,
               "-device", "isa-debugcon,iobase=0x402,chardev=seabios",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if run.append is not None:
            cmd += ["-append", run.append]
        cmd += list(run.extra)
        timed_out = False
        try:
            proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=run.timeout)
            status, out = proc.returncode, proc.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            status, out, timed_out = None, "", True

        return bootlib.BootResult(status, bootlib.read_log(e9), "",
                                  bootlib.read_log(seabios) + out, "", timed_out)


def check(name, run, path, image, syms):
    c = bootlib.Checker(f"{name}: {run.what}")
    res = boot(path, run)

    if run.halts_with:
        # The stage's lines on the screen, in order, and no hand-over.
        rows = [r.strip() for r in res.screen.splitlines()]
        got = [r for r in rows if r in run.halts_with]
        c.eq("the stage's message on the screen", got, list(run.halts_with))
        c.true("halted (QEMU still running)", res.timed_out, res.ending)
        c.true("no hand-over", "HANDOVER" not in res.debugcon, res.describe())
        return c.finish()

    header = dict(bootlib.QEMU_LOADER)
    header["loadflags"] = bootlib.field(image, "loadflags") | bootlib.CAN_USE_HEAP
    if run.vid_mode is not None:
        header["vid_mode"] = run.vid_mode
    cmdline = run.append if run.append is not None else ""
    want = bootlib.BootExpect(
        context=c.context, firmware="seabios", setup_seg=bootlib.QEMU_SETUP_SEG, header=header,
        cmdline=cmdline[:4096],  # the payload reads at most 4096 bytes of it
        stack_top=QEMU_STACK_TOP, entry=bootlib.field(image, "code32_start"))
    bootlib.check_boot(c, res, image, syms, want)
    if int(run.mem) < 4:
        # The payload probes A20 at 2 MiB and 3 MiB, beyond this RAM: its
        # answer means nothing here. The stage's own test (at 0x100200)
        # passed, or it would have stopped with its message.
        c.failures = [f for f in c.failures if not f.startswith("A20:")]

    # What the stage wrote on COM1: all of it comes before the payload's lines.
    stage_text = res.serial.split(PAYLOAD_MARK)[0]
    pos = 0
    for text in run.stage_serial:
        i = stage_text.find(text, pos)
        c.true(f"COM1 shows {text!r}" + (" after the text before" if pos else ""), i >= 0,
               repr(stage_text[-300:]))
        pos = i + len(text) if i >= 0 else pos
    if not run.stage_serial and run.serial_device:
        c.eq("the stage writes nothing on COM1", stage_text, "")
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--setup-elf")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("run", nargs="?")
    args = ap.parse_args()
    if args.list:
        for name, run in RUNS.items():
            print(f"{name}: {run.what}")
        for name, members in GROUPS.items():
            print(f"{name}: {len(members)} runs")
        return 0
    if not (args.image and args.setup_elf and args.run):
        ap.error("--image, --setup-elf and a run (or --list)")
    names = GROUPS.get(args.run, [args.run])
    unknown = [n for n in names if n not in RUNS]
    if unknown:
        ap.error(f"unknown run {unknown[0]} (see --list)")
    with open(args.image, "rb") as f:
        image = f.read()
    syms = bootlib.symbols(args.setup_elf)
    failed = 0
    for name in names:
        failed |= check(name, RUNS[name], args.image, image, syms)
    return failed


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The early serial console on the real image under QEMU, with both of
QEMU's serial devices captured (COM1 at 0x3f8, COM2 at 0x2f8).

Cases:
  ttyS0   earlyprintk=serial,ttyS0,115200 debug: the stage's text reaches
          COM1 with CR LF line ends, line for line as on the screen, and
          COM1's divisor at the hand-over is 1 (115200).
  ttyS1   earlyprintk=ttyS1 debug: the text reaches COM2, and COM1 gets
          nothing before the payload's own lines; COM2's divisor is 12
          (the default 9600) and COM1's is as the firmware left it.
  probe   console=uart8250,io,0x3f8 debug: no speed given, so the stage
          keeps the one the UART was left with. QEMU's firmware leaves
          divisor 12, which is also what the default speed would give, so
          at the stage's entry the divisor is set to 384 (300 baud, a value
          with a high byte) as a firmware might have left it; at the
          hand-over it must still be 384.
  unfit   -cpu 486 with earlyprintk=serial,ttyS0,115200 debug: the
          processor check's report reaches COM1 line for line as on the
          screen, with CR LF line ends, and the stage halts.

The divisors are read through QEMU's gdb stub: QEMU waits for gdb, which
stops at the stage's entry (0x10200) and at the 32-bit entry (0x100000),
before the payload reprograms COM1, and reads each UART's line control and
divisor latch with the monitor's port commands.

The payload prints on COM1 too, after the hand-over: the stage's text is
what comes before the payload's first line ("\\r\\nPAYLOAD START").

Usage: test_serial.py --image IMG --case {ttyS0,ttyS1,probe,unfit}
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import bootlib

LINE = "early console in setup code"
UNFIT = "Unable to boot - please use a kernel appropriate for your CPU."
PAYLOAD_MARK = "\r\nPAYLOAD START"
STAGE_ENTRY = 0x10200    # QEMU's loader enters the setup segment 0x1000 at 0x200
KERNEL_ENTRY = 0x100000  # code32_start: the hand-over
COM = {"com1": 0x3F8, "com2": 0x2F8}

CASES = {
    "ttyS0": {"append": "earlyprintk=serial,ttyS0,115200 debug"},
    "ttyS1": {"append": "earlyprintk=ttyS1 debug"},
    "probe": {"append": "console=uart8250,io,0x3f8 debug", "left": 384},
    "unfit": {"append": "earlyprintk=serial,ttyS0,115200 debug", "cpu": "486", "halts": True},
}

# Run inside gdb: report LCR and the divisor latch of both UARTs at the
# stage's entry (after setting COM1's divisor to LEFT, if given) and at the
# hand-over, then let the run go on.
GDB_SCRIPT = r'''
import gdb, re

def port(addr, value=None):
    if value is None:
        out = gdb.execute("monitor i /b 0x%x" % addr, to_string=True)
        return int(re.search(r"=\s*0x([0-9a-f]+)", out).group(1), 16)
    gdb.execute("monitor o /b 0x%x 0x%x" % (addr, value), to_string=True)

def uart(when, name, base, set_divisor=None):
    lcr = port(base + 3)
    port(base + 3, lcr | 0x80)
    if set_divisor is not None:
        port(base, set_divisor & 0xff)
        port(base + 1, set_divisor >> 8)
    div = port(base) | port(base + 1) << 8
    port(base + 3, lcr)
    print("UART %s %s lcr=0x%02x div=%d" % (when, name, lcr, div))

gdb.execute("target remote " + SOCK)
gdb.execute("hbreak *0x%x" % STAGE_ENTRY)
gdb.execute("continue")
uart("entry", "com1", 0x3f8, LEFT)
uart("entry", "com2", 0x2f8)
gdb.execute("delete")
gdb.execute("hbreak *0x%x" % KERNEL_ENTRY)
gdb.execute("continue")
uart("handover", "com1", 0x3f8)
uart("handover", "com2", 0x2f8)
gdb.execute("delete")
gdb.execute("detach")
'''


def wait_for(path, timeout=5.0):
    deadline = time.time() + timeout
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.02)


def boot(image, append, cpu=None, left=None, halts=False, timeout=30.0):
    """One boot with both serial devices in files. A run that halts is
    stopped once COM1 holds the halt message (its screen read first);
    otherwise gdb reports the UARTs and the payload ends the run.
    Returns (com1, com2, uarts, screen, note)."""
    with tempfile.TemporaryDirectory(prefix="serial-") as tmp:
        com1, com2 = os.path.join(tmp, "com1"), os.path.join(tmp, "com2")
        mon, gsock = os.path.join(tmp, "mon.sock"), os.path.join(tmp, "gdb.sock")
        cmd = [bootlib.QEMU, "-accel", "tcg", "-m", "64", "-nic", "none", "-display", "none",
               "-no-reboot", "-kernel", image, "-append", append,
               "-serial", "file:" + com1, "-serial", "file:" + com2,  # in order: COM1, COM2
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-monitor", "unix:%s,server=on,wait=off" % mon]
        if cpu:
            cmd += ["-cpu", cpu]
        if not halts:
            cmd += ["-S", "-gdb", "unix:%s,server=on,wait=on" % gsock]
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        uarts, screen, note = {}, "", ""
        try:
            if halts:
                deadline = time.time() + timeout
                while UNFIT + "\r\n" not in bootlib.read_log(com1) and qemu.poll() is None \
                        and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)  # anything the stage would still print
                screen = bootlib.read_screen(mon, tmp)
                note = "running" if qemu.poll() is None else "QEMU ended, status %s" % qemu.returncode
            else:
                wait_for(gsock)
                script = os.path.join(tmp, "uarts.py")
                with open(script, "w") as f:
                    f.write("SOCK = %r\nLEFT = %r\nSTAGE_ENTRY = %d\nKERNEL_ENTRY = %d\n"
                            % (gsock, left, STAGE_ENTRY, KERNEL_ENTRY) + GDB_SCRIPT)
                out = subprocess.run(["gdb", "-batch", "-nx", "-x", script],
                                     capture_output=True, text=True, timeout=timeout).stdout
                for m in re.finditer(r"UART (\w+) (\w+) lcr=0x([0-9a-f]+) div=(\d+)", out):
                    uarts[(m.group(1), m.group(2))] = (int(m.group(3), 16), int(m.group(4)))
                qemu.wait(timeout=timeout)
                note = "QEMU status %s" % qemu.returncode
        except subprocess.TimeoutExpired:
            note = "timed out"
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.communicate()
        return bootlib.read_log(com1), bootlib.read_log(com2), uarts, screen, note


def stage_part(com1):
    """The stage's text on COM1: what comes before the payload's first line."""
    i = com1.find(PAYLOAD_MARK)
    return com1 if i < 0 else com1[:i]


def stage_rows(screen_rows):
    """The stage's lines on the screen: the rows after the firmware's
    "Booting from" line, up to the last row with text."""
    rows = list(screen_rows)
    starts = [i for i, r in enumerate(rows) if r.startswith("Booting from")]
    if not starts:
        return None
    rows = rows[starts[-1] + 1:]
    while rows and not rows[-1].strip():
        rows.pop()
    return rows


def check_lines(c, what, text, screen):
    """text holds whole lines ending in CR LF, and they are the screen's (which
    keep no blanks at a row's end: a list of names ends in one)."""
    c.true(what + ": every line ends in CR LF",
           text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""), repr(text))
    want = stage_rows(screen)
    c.true(what + ": the stage's rows found on the screen", want is not None, "\n".join(screen))
    if want is not None:
        c.eq(what + ": its lines are the screen's",
             [line.rstrip(" ") for line in text.split("\r\n")[:-1]], want)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    case = CASES[args.case]

    t0 = time.time()
    com1, com2, uarts, screen, note = boot(args.image, case["append"], case.get("cpu"),
                                           case.get("left"), case.get("halts", False))
    c = bootlib.Checker("%s: append %r%s (%.1f s)" % (
        args.case, case["append"], " on -cpu " + case["cpu"] if "cpu" in case else "",
        time.time() - t0))
    detail = "%s\nCOM1: %r\nCOM2: %r" % (note, com1[:600], com2[:600])

    if case.get("halts"):
        c.true("the stage halted", note == "running" and PAYLOAD_MARK not in com1, detail)
        c.eq("COM2", com2, "")
        c.true("the early-console line first", com1.startswith(LINE + "\r\n"), detail)
        c.true("the processor report on COM1", UNFIT + "\r\n" in com1, detail)
        check_lines(c, "COM1", com1, screen.splitlines())
        return c.finish()

    rep = bootlib.parse_report(com1[com1.find(PAYLOAD_MARK):]) if PAYLOAD_MARK in com1 else None
    if not rep or not rep["end"] or len(uarts) != 4:
        c.true("a complete run: payload report and UART readings", False,
               "%s\nUARTs: %r" % (detail, uarts))
        return c.finish()

    stage1, div = stage_part(com1), lambda when, com: uarts[(when, com)][1]
    if args.case == "ttyS1":
        c.eq("COM1 before the payload", stage1, "")
        c.eq("COM2", com2, LINE + "\r\n")
        check_lines(c, "COM2", com2, rep["screen"])
        c.eq("COM2 divisor (9600)", div("handover", "com2"), 12)
        c.eq("COM1 as the firmware left it", uarts[("handover", "com1")],
             uarts[("entry", "com1")])
    else:
        c.eq("COM1 before the payload", stage1, LINE + "\r\n")
        check_lines(c, "COM1", stage1, rep["screen"])
        c.eq("COM2", com2, "")
        want = 1 if args.case == "ttyS0" else case["left"]
        if "left" in case:
            c.eq("COM1 divisor set at the entry", div("entry", "com1"), case["left"])
        c.eq("COM1 divisor at the hand-over", div("handover", "com1"), want)
        c.eq("COM1 line control at the hand-over (8N1)", uarts[("handover", "com1")][0], 0x03)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

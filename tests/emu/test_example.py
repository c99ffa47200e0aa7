#!/usr/bin/env python3
"""The README's first kernel, exactly as the README gives it.

Reads the README section "Your first kernel", and checks that
 - its C listing and its linker script are examples/minimal/kernel.c and
   kernel.ld, byte for byte;
 - its commands (the ```sh block), run as written in a directory laid out
   like this repository's top (include/, examples/, and build/ holding the
   build's mkboot and setup.bin), build the image;
 - its boot command, run as written, shows the output of the README's
   ```text block that holds "Hello from": on the serial port (the
   command's standard output) and on the screen (QEMU's text buffer);
 - with --case i386 the same boot command under qemu-system-i386 shows the
   README's ```text block that holds "Unable to boot" (the stage's refusal
   of a processor without long mode), on the serial port and the screen,
   and the kernel never runs.
The test adds only a monitor socket to the boot command, to read the screen.
"""
import argparse
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

SECTION = "## Your first kernel"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def readme_section(path):
    text = open(path, encoding="utf-8").read()
    start = text.find("\n" + SECTION)
    if start < 0:
        fail(f"no section starting with {SECTION!r} in {path}")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def fenced_blocks(section):
    """(language, body) of every ``` block, in order."""
    return [(m.group(1), m.group(2))
            for m in re.finditer(r"^```(\w*)\n(.*?)^```$", section, re.S | re.M)]


def commands(sh_block):
    """The shell block's commands: continuation lines joined, comments dropped."""
    joined = sh_block.replace("\\\n", " ")
    return [line.strip() for line in joined.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def screen_text(dump):
    """The 80x25 text buffer's characters, cell after cell."""
    return "".join(chr(dump[i]) if 32 <= dump[i] < 127 else " "
                   for i in range(0, len(dump), 2))


def boot(command, cwd, expect_lines, absent, timeout):
    """Runs the boot command until every expected line is on its standard
    output, then reads the screen through the monitor. Returns (serial, screen)."""
    with tempfile.TemporaryDirectory() as tmp:
        sock_path = os.path.join(tmp, "monitor")
        dump_path = os.path.join(tmp, "screen")
        full = command + " -monitor " + shlex.quote(f"unix:{sock_path},server=on,wait=off")
        proc = subprocess.Popen(["bash", "-c", "exec " + full], cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            while True:
                chunk = proc.stdout.read()
                if chunk:
                    out += chunk
                serial = out.decode("latin-1").replace("\r", "")
                if all(line in serial.splitlines() for line in expect_lines):
                    break
                if proc.poll() is not None:
                    fail(f"QEMU ended (status {proc.returncode}) before the expected output:\n{serial}")
                if time.monotonic() > deadline:
                    fail(f"no expected output after {timeout} s; it printed:\n{serial}")
                time.sleep(0.1)
            # The screen is written just before the serial port: a moment for
            # the last characters, then the text buffer.
            time.sleep(0.5)
            mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            mon.connect(sock_path)
            mon.sendall(f'pmemsave 0xb8000 4000 "{dump_path}"\n'.encode())
            while not (os.path.exists(dump_path) and os.path.getsize(dump_path) == 4000):
                if time.monotonic() > deadline + 10:
                    fail("QEMU's monitor wrote no screen dump")
                time.sleep(0.1)
            time.sleep(0.2)
            screen = screen_text(open(dump_path, "rb").read())
            mon.close()
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
            proc.wait()
        for line in absent:
            if line in serial:
                fail(f"{line!r} was printed:\n{serial}")
        return serial, screen


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--readme", required=True)
    ap.add_argument("--source-dir", required=True, help="the repository's top")
    ap.add_argument("--mkboot", required=True)
    ap.add_argument("--setup-bin", required=True)
    ap.add_argument("--work", required=True, help="a directory to lay out and build in")
    ap.add_argument("--case", choices=("x86_64", "i386"), default="x86_64")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    section = readme_section(args.readme)
    blocks = fenced_blocks(section)
    example = os.path.join(args.source_dir, "examples", "minimal")
    for lang, name in (("c", "kernel.c"), ("ld", "kernel.ld")):
        shown = [body for kind, body in blocks if kind == lang]
        if len(shown) != 1:
            fail(f"the README section shows {len(shown)} ```{lang} blocks, not one ({name})")
        if shown[0] != open(os.path.join(example, name), encoding="utf-8").read():
            fail(f"the README's ```{lang} block is not examples/minimal/{name}")
    shell = [body for kind, body in blocks if kind == "sh"]
    if len(shell) != 1:
        fail(f"the README section has {len(shell)} ```sh blocks, not one")
    steps = commands(shell[0])
    boots = [c for c in steps if c.startswith("qemu-system-x86_64 ")]
    if len(boots) != 1 or steps[-1] != boots[0]:
        fail("the README's commands must end in one qemu-system-x86_64 command")
    marker = "Hello from" if args.case == "x86_64" else "Unable to boot"
    outputs = [body for kind, body in blocks if kind == "text" and marker in body]
    if len(outputs) != 1:
        fail(f"the README section has {len(outputs)} ```text blocks with {marker!r}, not one")
    expect = [line for line in outputs[0].splitlines() if line.strip()]

    # The repository's top as the README's commands see it.
    work = os.path.abspath(args.work)
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(os.path.join(work, "build"))
    for name in ("include", "examples"):
        os.symlink(os.path.join(os.path.abspath(args.source_dir), name), os.path.join(work, name))
    os.symlink(os.path.abspath(args.mkboot), os.path.join(work, "build", "mkboot"))
    os.symlink(os.path.abspath(args.setup_bin), os.path.join(work, "build", "setup.bin"))

    for step in steps[:-1]:
        print("$ " + step, flush=True)
        run = subprocess.run(["bash", "-c", step], cwd=work, stdin=subprocess.DEVNULL)
        if run.returncode != 0:
            fail(f"the README's command failed (status {run.returncode}): {step}")

    command = boots[0]
    if args.case == "i386":
        command = "qemu-system-i386 " + command[len("qemu-system-x86_64 "):]
    print("$ " + command, flush=True)
    absent = ["Hello from"] if args.case == "i386" else []
    serial, screen = boot(command, work, expect, absent, args.timeout)
    print(serial, end="")
    for line in expect:
        if line not in screen:
            fail(f"{line!r} is not on the screen:\n" +
                 "\n".join(screen[i:i + 80] for i in range(0, len(screen), 80)))
    print(f"example ({args.case}): the README's output on COM1 and on the screen")


if __name__ == "__main__":
    main()

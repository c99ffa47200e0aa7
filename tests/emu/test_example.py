#!/usr/bin/env python3
"""Runs the shell blocks of a Markdown file as written and checks what the
boot at their end prints.

One helper for every document that gives commands for a kernel: an
example's README.md, a section of the top-level README, a page of the
manual. The file's fenced blocks are read in order; a block's language is
the first word of its info string and its tags the words after it
(```sh build). A selector is an index among the blocks of one language
(0 for the first), or a tag.

 - the ```sh blocks chosen by --run (all of them by default) run in turn,
   each as one `bash -e` script, in a temporary copy of the repository's
   top: include/, examples/ and scripts/ copied, and build/ holding the
   build's mkboot, setup.bin, install script (so that `cmake --install
   build` works as written) and demo images; HOME is a new directory in
   the copy;
 - the last of them ends in the boot, a qemu-system-* command, run on its
   own after the commands before it: QEMU must end by itself (the kernel
   writes to isa-debug-exit) with --status, and the lines of the ```text
   block chosen by --output must be on its output in that order. In an
   expected line a run of two or more X stands for as many hex digits (an
   address that moves with every build of the stage), and a line "..."
   for the lines the text leaves out;
 - --printed: the boot command is the one the command before it printed
   (scripts/make-media.sh), the copy's absolute paths written from the
   repository's top;
 - --listing LANG=PATH: the section's one ```LANG block must be PATH (from
   the repository's top) byte for byte;
 - --screen: the expected lines must also be on QEMU's text screen, read
   through a monitor socket the test adds; a boot that ends by itself is
   run once more for that, without the isa-debug-exit device, so that the
   kernel halts after its line;
 - --emulator PROGRAM and --halts: the boot command under another QEMU,
   where the stage halts (the processor refused): the expected lines, then
   QEMU still running.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

EXIT_DEVICE = "-device isa-debug-exit,iobase=0xf4,iosize=0x04"
PREPARE_SECONDS = 300  # a block that configures and builds


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def section_of(text, heading):
    """The text from the heading's line to the next heading of its level or
    above; a line in a fenced block is no heading ("# comment" in ```sh)."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text.splitlines(keepends=True)
    start, fenced = None, False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
        elif fenced:
            continue
        elif start is None and line.rstrip("\n") == heading:
            start = i
        elif start is not None and re.match("#{1,%d} " % level, line):
            return "".join(lines[start:i])
    if start is None:
        fail(f"no heading {heading!r}")
    return "".join(lines[start:])


def fenced_blocks(text):
    """(language, tags, body) of every ``` block, in order."""
    return [(m.group(1), m.group(2).split(), m.group(3))
            for m in re.finditer(r"^```(\w*)([^\n`]*)\n(.*?)^```$", text, re.S | re.M)]


def select(blocks, language, selectors, what):
    """The blocks of one language that the selectors name, in their order."""
    mine = [(tags, body) for lang, tags, body in blocks if lang == language]
    chosen = []
    for sel in selectors:
        if sel.isdigit():
            if int(sel) >= len(mine):
                fail(f"{what}: no ```{language} block {sel} (there are {len(mine)})")
            chosen.append(mine[int(sel)][1])
        else:
            tagged = [body for tags, body in mine if sel in tags]
            if not tagged:
                fail(f"{what}: no ```{language} block tagged {sel!r}")
            chosen += tagged
    return chosen


def logical_lines(block):
    """The block's commands: continuation lines joined, comments and blanks dropped."""
    joined = block.replace("\\\n", " ")
    return [line.strip() for line in joined.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def screen_text(dump):
    """The 80x25 text buffer's characters, cell after cell."""
    return "".join(chr(dump[i]) if 32 <= dump[i] < 127 else " "
                   for i in range(0, len(dump), 2))


def lay_out(work, source_dir, build_dir):
    """The repository's top as the commands see it; returns the environment."""
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(os.path.join(work, "build"))
    os.makedirs(os.path.join(work, "home"))
    ignore = shutil.ignore_patterns("build", "build-*", "__pycache__")
    for name in ("include", "examples", "scripts"):
        shutil.copytree(os.path.join(source_dir, name), os.path.join(work, name), ignore=ignore)
    for name in ("mkboot", "setup.bin", "cmake_install.cmake", "demo.img", "demo64.img"):
        os.symlink(os.path.join(build_dir, name), os.path.join(work, "build", name))
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    for name in ("CMAKE_PREFIX_PATH", "CMAKE_BUILD_PARALLEL_LEVEL", "CMAKE_GENERATOR"):
        env.pop(name, None)
    return env


def pattern(line):
    """An expected line as a regular expression: XX... stands for hex digits."""
    return "".join(f"[0-9a-fA-F]{{{len(part)}}}" if re.fullmatch("XX+", part) else re.escape(part)
                   for part in re.split("(XX+)", line))


def in_order(want, got):
    """The lines of want that are not among got's in that order (the first on)."""
    rest = iter(got)
    for i, line in enumerate(want):
        if not any(re.fullmatch(pattern(line), g) for g in rest):
            return want[i:]
    return []


class Boot:
    """The boot command, run by bash as written, its output read as it comes."""

    running = []  # stopped at the end, whatever happens

    def __init__(self, command, cwd, env):
        print("$ " + command, flush=True)
        self.proc = subprocess.Popen(["bash", "-c", "exec " + command], cwd=cwd, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.raw = b""
        Boot.running.append(self)

    def read(self):
        chunk = self.proc.stdout.read()
        if chunk:
            self.raw += chunk
        return self.output()

    def output(self):
        """The text, without the escape sequences a firmware's console writes."""
        return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", self.raw.decode("latin-1").replace("\r", ""))

    def lines(self):
        return [line.rstrip() for line in self.output().splitlines()]

    def wait_for(self, want, deadline):
        """Reads until every line of want is out, in order; False if QEMU ended first."""
        while in_order(want, self.lines()):
            self.read()
            if self.proc.poll() is not None:
                self.read()
                return not in_order(want, self.lines())
            if time.monotonic() > deadline:
                self.stop()
                fail(f"the expected lines did not all come within the time; it printed:\n"
                     + self.output())
            time.sleep(0.1)
        return True

    def wait_end(self, deadline):
        while self.proc.poll() is None:
            self.read()
            if time.monotonic() > deadline:
                self.stop()
                fail("QEMU did not end by itself; it printed:\n" + self.output())
            time.sleep(0.1)
        self.read()
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()
        self.read()


def read_screen(sock_path, dump_path, deadline):
    mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mon.connect(sock_path)
    mon.sendall(f'pmemsave 0xb8000 4000 "{dump_path}"\n'.encode())
    while not (os.path.exists(dump_path) and os.path.getsize(dump_path) == 4000):
        if time.monotonic() > deadline:
            fail("QEMU's monitor wrote no screen dump")
        time.sleep(0.1)
    time.sleep(0.2)
    mon.close()
    return screen_text(open(dump_path, "rb").read())


def check_screen(screen, want):
    rows = "\n".join(screen[i:i + 80] for i in range(0, len(screen), 80))
    for line in want:
        if not re.search(pattern(line), screen):  # a line longer than a row goes on in the next
            fail(f"{line!r} is not on the screen:\n{rows}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--markdown", required=True, help="the Markdown file")
    ap.add_argument("--section", help="only this section of it: its heading line, e.g. '## Usage'")
    ap.add_argument("--run", help="the ```sh blocks to run: selectors, comma-separated (default: all)")
    ap.add_argument("--output", default="0", help="the ```text block of the boot's output (default: 0)")
    ap.add_argument("--listing", action="append", default=[], metavar="LANG=PATH",
                    help="the section's one ```LANG block is this file")
    ap.add_argument("--source-dir", required=True, help="the repository's top")
    ap.add_argument("--build-dir", required=True, help="the build tree (mkboot, setup.bin)")
    ap.add_argument("--work", required=True, help="a directory to lay the copy out in")
    ap.add_argument("--status", type=int, default=0, help="QEMU's exit status at its end")
    ap.add_argument("--emulator", help="run the boot command under this QEMU program instead")
    ap.add_argument("--halts", action="store_true", help="the boot halts: QEMU does not end")
    ap.add_argument("--screen", action="store_true", help="the lines are on the screen too")
    ap.add_argument("--absent", action="append", default=[], help="text the boot must not print")
    ap.add_argument("--timeout", type=float, default=60, help="seconds for the boot")
    ap.add_argument("--printed", action="store_true",
                    help="the boot command is the one the command before it printed")
    args = ap.parse_args()

    text = open(args.markdown, encoding="utf-8").read()
    if args.section:
        text = section_of(text, args.section)
    blocks = fenced_blocks(text)
    source_dir = os.path.abspath(args.source_dir)
    where = args.markdown + (f" ({args.section})" if args.section else "")

    for listing in args.listing:
        lang, path = listing.split("=", 1)
        shown = [body for kind, _, body in blocks if kind == lang]
        if len(shown) != 1:
            fail(f"{where} shows {len(shown)} ```{lang} blocks, not one ({path})")
        if shown[0] != open(os.path.join(source_dir, path), encoding="utf-8").read():
            fail(f"the ```{lang} block of {where} is not {path}")

    run = select(blocks, "sh", args.run.split(",") if args.run else
                 [str(i) for i in range(sum(1 for b in blocks if b[0] == "sh"))], where)
    if not run:
        fail(f"{where} has no ```sh block")
    outputs = select(blocks, "text", [args.output], where)
    if len(outputs) != 1:
        fail(f"{where}: the output selector {args.output!r} names {len(outputs)} blocks")
    want = [line.rstrip() for line in outputs[0].splitlines() if line.strip() not in ("", "...")]
    commands = logical_lines(run[-1])
    if not commands or not commands[-1].startswith("qemu-system-"):
        fail(f"the last block of {where} does not end in a qemu-system-* command")
    prepare, boot = commands[:-1], commands[-1]
    if args.printed and not prepare:
        fail(f"--printed: no command before the boot in the last block of {where}")

    work = os.path.abspath(args.work)
    env = lay_out(work, source_dir, os.path.abspath(args.build_dir))
    # Each block as one script; the last one's boot command on its own, so
    # that the boot's time runs from QEMU's start.
    printed = ""
    for script in run[:-1] + (["\n".join(prepare)] if prepare else []):
        print("$ " + script.rstrip().replace("\n", "\n$ "), flush=True)
        done = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=env, text=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              timeout=PREPARE_SECONDS)
        print(done.stdout, end="", flush=True)
        if done.returncode != 0:
            fail(f"a command of {where} failed (status {done.returncode}):\n{script}")
        printed = done.stdout
    if args.printed:
        lines = printed.strip().splitlines()
        shown = lines[-1].replace(work + "/", "") if lines else ""
        if shlex.split(shown) != shlex.split(boot):
            fail(f"the boot command of {where} is not the one printed before it:\n"
                 f"  printed: {shown}\n  written: {boot}")

    if args.emulator:
        boot = args.emulator + boot[boot.index(" "):]
    sock_dir = tempfile.mkdtemp(prefix="example-")  # short: a socket path has a limit
    sock_path, dump_path = os.path.join(sock_dir, "monitor"), os.path.join(sock_dir, "screen")
    monitor = " -monitor " + shlex.quote(f"unix:{sock_path},server=on,wait=off")
    screen = None
    try:
        if args.halts:
            # The stage stops: the lines, a moment for anything after them, the screen.
            qemu = Boot(boot + (monitor if args.screen else ""), work, env)
            deadline = time.monotonic() + args.timeout
            if not qemu.wait_for(want, deadline):
                fail(f"QEMU ended (status {qemu.proc.returncode}) before the expected lines:\n"
                     + qemu.output())
            time.sleep(0.5)
            if args.screen:
                screen = read_screen(sock_path, dump_path, deadline + 10)
            running = qemu.proc.poll() is None
            qemu.stop()
            print(qemu.output(), end="")
            if not running:
                fail(f"QEMU ended (status {qemu.proc.returncode}) where the boot should halt")
        else:
            qemu = Boot(boot, work, env)
            status = qemu.wait_end(time.monotonic() + args.timeout)
            print(qemu.output(), end="")
            if status != args.status:
                fail(f"the boot ended with status {status}, not {args.status}")
            if args.screen:
                if EXIT_DEVICE not in boot:
                    fail(f"the boot command has no {EXIT_DEVICE!r}")
                again = Boot(boot.replace(" " + EXIT_DEVICE, "") + monitor, work, env)
                deadline = time.monotonic() + args.timeout
                if not again.wait_for(want, deadline):
                    fail("without the isa-debug-exit device QEMU ended before the lines:\n"
                         + again.output())
                time.sleep(0.5)  # the screen is written just before the serial port
                screen = read_screen(sock_path, dump_path, deadline + 10)
                again.stop()
    finally:
        for started in Boot.running:
            started.stop()
        shutil.rmtree(sock_dir, ignore_errors=True)

    missing = in_order(want, qemu.lines())
    if missing:
        fail(f"not printed, in this order: {missing}")
    for absent in args.absent:
        if absent in qemu.output():
            fail(f"{absent!r} was printed")
    if screen is not None:
        check_screen(screen, want)
    print(f"{where}: the commands ran as written ({len(run)} ```sh blocks); the boot printed"
          f" the {len(want)} expected lines"
          + (" on the serial port and the screen" if screen is not None else ""))


if __name__ == "__main__":
    main()

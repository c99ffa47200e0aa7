"""UEFI firmware runs for the emulator tests: QEMU with OVMF (Debian's ovmf)
and a FAT disk made from a host directory, the firmware console on the
serial port, QEMU's monitor for screen dumps.

The firmware's boot manager tries the disk's removable-media boot file
(EFI/BOOT/BOOTX64.EFI) first and, when that is absent or fails, its
built-in shell, which runs startup.nsh from the disk. The shell waits 5 s
for a key before the script ("Press ESC in 5 seconds to skip startup.nsh
or any other key to continue."); the session answers with ENTER as soon as
it sees that line. The shell passes a program its whole command line as
its load options, the program's own word first: start the image as
"\\NAME.efi WORDS..." so that the start program knows the first word for
the program's own.

    with OvmfSession({"EFI/BOOT/BOOTX64.EFI": image}) as s:
        s.wait_serial("BdsDxe: starting")
        ...
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import bootlib

# Firmware images of Debian's ovmf: code and a template of the variable
# store (copied, since the firmware writes it), or one combined image.
OVMF_PFLASH = [("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
               ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd")]
OVMF_BIOS = ["/usr/share/ovmf/OVMF.fd", "/usr/share/qemu/OVMF.fd"]
# Secure Boot: Debian's snakeoil test key, which OVMF_VARS_4M.snakeoil.fd
# has enrolled (for OVMF_CODE_4M.snakeoil.fd), and the password of its
# private key (/usr/share/doc/ovmf/README.Debian).
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSWORD = "snakeoil"

# The shell's question before startup.nsh, and its prompt.
STARTUP_QUESTION = "any other key to continue"
SHELL_BANNER = "UEFI Interactive Shell"
# What the boot manager prints around a boot option.
BDS_STARTING = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)"')
BDS_FAILED = re.compile(r'BdsDxe: failed to start (Boot[0-9A-F]{4}) "([^"]*)"[^\n]*: ([^\n]+)')

ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def firmware_options(tmp):
    """QEMU options for the firmware, or None when OVMF is not installed."""
    for code, vars_template in OVMF_PFLASH:
        if os.path.exists(code) and os.path.exists(vars_template):
            store = os.path.join(tmp, "vars.fd")
            shutil.copyfile(vars_template, store)
            return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={store}"]
    for image in OVMF_BIOS:
        if os.path.exists(image):
            return ["-bios", image]
    return None


def plain(text):
    """Console text without the firmware's terminal controls and carriage
    returns."""
    return ANSI.sub("", text).replace("\r", "")


class FirmwareMissing(Exception):
    pass


def sign_image(tmp, image, out):
    """Sign a PE image with the snakeoil key (sbsigntool) into out; the key
    is decrypted into tmp."""
    key = os.path.join(tmp, "snakeoil-key.pem")
    subprocess.run(["openssl", "rsa", "-passin", "pass:" + SNAKEOIL_PASSWORD, "-in", SNAKEOIL_KEY,
                    "-out", key], check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", out, image],
                   check=True, capture_output=True)
    return out


class OvmfSession:
    """One run of OVMF with a FAT disk holding files (path on the disk ->
    host file name, bytes or str), and startup.nsh holding the lines of
    startup when given. Runs until closed; exit_device adds QEMU's
    isa-debug-exit device (port 0xf4), debugcon the debug console (port
    0xE9) logged to a file."""

    def __init__(self, files, startup=None, mem=256, exit_device=False, debugcon=False,
                 extra=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="ovmf-")
        d = self.tmp.name
        fw = firmware_options(d)
        if fw is None:
            self.tmp.cleanup()
            raise FirmwareMissing("OVMF not found: install Debian's ovmf")
        esp = os.path.join(d, "esp")
        os.makedirs(esp)
        if startup is not None:
            files = dict(files)
            files["startup.nsh"] = "".join(line + "\r\n" for line in startup)
        for name, content in files.items():
            path = os.path.join(esp, *name.replace("\\", "/").split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(content, bytes):
                with open(path, "wb") as f:
                    f.write(content)
            elif isinstance(content, str) and name.endswith(".nsh"):
                with open(path, "w", newline="") as f:
                    f.write(content)
            else:
                shutil.copyfile(content, path)
        self.e9 = os.path.join(d, "e9.log")
        ser = os.path.join(d, "serial.sock")
        mon = os.path.join(d, "mon.sock")
        # fat:DIR presents the directory as a FAT disk; snapshot=on keeps
        # whatever the firmware writes out of the directory.
        cmd = [bootlib.QEMU, "-accel", "tcg", "-m", str(mem), "-nic", "none",
               "-display", "none", "-no-reboot",
               "-chardev", f"socket,id=ser,path={ser},server=on,wait=on", "-serial", "chardev:ser",
               "-monitor", f"unix:{mon},server=on,wait=off",
               "-drive", f"file=fat:{esp},format=raw,if=ide,snapshot=on"] + fw
        if exit_device:
            cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if debugcon:
            cmd += ["-debugcon", "file:" + self.e9]
        cmd += list(extra)
        self.start = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.raw = bytearray()
        self.arrivals = []  # (time, length of raw then), one per piece read
        self.lock = threading.Lock()
        self.mon = None
        self.sock = None
        self.answered = False
        try:
            self.sock = self._connect(ser)
            self.reader = threading.Thread(target=self._read_serial, daemon=True)
            self.reader.start()
            self.mon = bootlib.Monitor(mon)
        except OSError:
            self.close()
            raise

    def _connect(self, path):
        deadline = time.monotonic() + 10
        while True:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.02)

    def _read_serial(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.raw += data
                self.arrivals.append((time.monotonic(), len(self.raw)))
                # Skip the shell's 5 s wait before startup.nsh.
                if not self.answered and STARTUP_QUESTION.encode() in self.raw[-4096:]:
                    self.answered = True
                    try:
                        self.sock.sendall(b"\r")
                    except OSError:
                        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.mon:
            self.mon.close()
            self.mon = None
        if self.proc.poll() is None:
            self.proc.kill()
        self.qemu_output = self.proc.communicate()[0].decode(errors="replace")
        if self.sock:
            self.sock.close()
            self.sock = None
        self.tmp.cleanup()

    @property
    def elapsed(self):
        return time.monotonic() - self.start

    def serial(self):
        """The firmware console and everything after it on COM1, as plain
        text ("\\n" line ends, no terminal controls)."""
        with self.lock:
            return plain(bytes(self.raw).decode("latin-1"))

    def arrived(self, text, start=0):
        """When the console's raw bytes first held text at or after raw
        offset start (time.monotonic()), and where it ends; None when they
        do not."""
        with self.lock:
            at = self.raw.find(text.encode("latin-1"), start)
            if at < 0:
                return None
            end = at + len(text)
            return next(t for t, n in self.arrivals if n >= end), end

    def debugcon(self):
        try:
            with open(self.e9, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait(self, what, done, timeout):
        """Poll done() until it returns something other than None; raises
        TimeoutError naming what, with the console's last lines."""
        deadline = time.monotonic() + timeout
        while True:
            got = done()
            if got is not None:
                return got
            if time.monotonic() > deadline or self.proc.poll() is not None:
                tail = "\n    ".join(self.serial().splitlines()[-15:])
                raise TimeoutError(f"{what}: not seen in {timeout:.0f} s "
                                   f"(QEMU status {self.proc.poll()}); console ends:\n    {tail}")
            time.sleep(0.1)

    def wait_serial(self, pattern, start=0, timeout=30.0):
        """Wait for a regular expression on the console at or after offset
        start; returns the match."""
        rx = re.compile(pattern)
        return self.wait(f"/{pattern}/ on the console", lambda: rx.search(self.serial(), start),
                         timeout)

    def wait_exit(self, timeout=30.0):
        """Wait for QEMU to end (the kernel's isa-debug-exit); its status."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.proc.poll()

    def screendump(self):
        """What the display shows now, as a bootlib.Picture."""
        path = os.path.join(self.tmp.name, "screen.ppm")
        if os.path.exists(path):
            os.unlink(path)
        out = self.mon.command('screendump "%s"' % path)
        data = b""
        for _ in range(100):
            try:
                with open(path, "rb") as f:
                    data = f.read()
                return bootlib.parse_ppm(data)
            except (FileNotFoundError, ValueError):
                time.sleep(0.02)
        raise OSError(f"screendump: no complete picture ({len(data)} bytes); {out}")


# ---- The firmware's memory map as the shell's memmap command shows it -------

MEMMAP_LINE = re.compile(r"^(\w+)\s+([0-9A-F]{16})-([0-9A-F]{16}) ([0-9A-F]{16}) ([0-9A-F]{16})\s*$",
                         re.M)


def parse_memmap(text):
    """The descriptors of the last memmap listing in text: (type name,
    start, end inclusive, pages, attributes)."""
    at = text.rfind("Type       Start")
    if at < 0:
        return None
    end = text.find("Total Memory", at)
    body = text[at:end if end >= 0 else len(text)]
    return [(m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
             int(m.group(5), 16)) for m in MEMMAP_LINE.finditer(body)]

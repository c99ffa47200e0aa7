#!/usr/bin/env python3
"""One image with a built-in command line and ramdisk (mkboot --cmdline,
--initrd), made from the 32-bit demo kernel, booted by every path that
gives it nothing of its own:

 - case "uefi": the bare file as \\EFI\\BOOT\\BOOTX64.EFI on a FAT disk,
   started by OVMF with no boot option (the removable-media path), and the
   same image signed with the snakeoil key on make-media.sh's Secure Boot
   disk, whose boot option gives other words: both report the built-in
   line and the ramdisk's CRC-32; under Secure Boot one line says the
   loader's line is ignored.
 - the same bare file fetched by OVMF's network boot under a name that
   does not end in .efi (demo.img), over QEMU's isolated user network:
   the firmware passes the file's name as the load options, which the
   start program knows for its own by the loaded image's file name, so
   the built-in line holds, exactly.
 - GRUB's linuxefi (the EFI hand-over entry) with no ramdisk: the same
   ramdisk, found in the bytes GRUB loaded behind the kernel.
 - case "bios": QEMU's -kernel with no -append and no -initrd, SYSLINUX
   and GRUB's linux16 with no ramdisk: the same ramdisk, byte for byte;
   from QEMU (which gives an empty line) and from linux16 given no words
   (its own BOOT_IMAGE= word alone) the built-in line too.

Usage: test_builtin.py --case uefi|bios --build BUILD_DIR --make-media SCRIPT
Exit status 77 (skipped) when a loader or firmware is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "loaders"))
import bootlib  # noqa: E402
import loaderlib  # noqa: E402
import ovmflib  # noqa: E402
from test_uefi import demo_report  # noqa: E402

SKIP = 77
DEMO_EXIT_STATUS = 33
LINE = "console=ttyS0 demo.exit built.in=1"
IGNORED = "the loader's command line is ignored"
# Two files: the first of a size that needs padding to 4 bytes.
FIRST = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(20001))
SECOND = bytes((i * 5 + 3) & 0xFF for i in range(30000))
JOINED = FIRST + bytes(-len(FIRST) % 4) + SECOND
WANT_RAMDISK = (len(JOINED), zlib.crc32(JOINED))


class Checks:
    def __init__(self):
        self.failed = 0

    def eq(self, what, got, want):
        ok = got == want
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": got {got!r}, want {want!r}"))
        self.failed += not ok

    def true(self, what, cond, detail=""):
        print(("ok   " if cond else "FAIL ") + what + ("" if cond else ": " + detail))
        self.failed += not cond


def make_image(build, tmp):
    a, b = os.path.join(tmp, "a.cpio"), os.path.join(tmp, "b.cpio")
    for path, data in ((a, FIRST), (b, SECOND)):
        with open(path, "wb") as f:
            f.write(data)
    image = os.path.join(tmp, "builtin.img")
    subprocess.run([os.path.join(build, "mkboot"), "--setup", os.path.join(build, "setup.bin"),
                    "--kernel", os.path.join(build, "demo", "demo-kernel.elf"), "-o", image,
                    "--cmdline", LINE, "--initrd", a, "--initrd", b], check=True)
    return image


def ramdisk_of(rep):
    return (rep["ramdisk"] or (0, 0, 0))[1:]


def boot_printed(printed, tmp):
    """Boot the QEMU command make-media.sh printed; the demo's report."""
    run = subprocess.run(printed.strip().splitlines()[-1], shell=True, capture_output=True, text=True,
                         timeout=120, cwd=tmp, stdin=subprocess.DEVNULL)
    rep = demo_report(run.stdout.replace("\r", ""))
    rep["status"], rep["serial"] = run.returncode, run.stdout.replace("\r", "")
    print("\n".join("  " + line for line in rep["text"].splitlines()[:8]))
    return rep


def case_uefi(c, build, make_media, tmp):
    image = make_image(build, tmp)
    with ovmflib.OvmfSession({"EFI/BOOT/BOOTX64.EFI": image}, exit_device=True) as s:
        s.wait("the demo's end of the run", lambda: True if s.proc.poll() is not None else None, timeout=60)
        status, text = s.wait_exit(timeout=2), s.serial()
    rep = demo_report(text)
    print("\n".join("  " + line for line in rep["text"].splitlines()[:8]))
    c.eq("bare file: the demo ended the run (demo.exit from the built-in line)", status, DEMO_EXIT_STATUS)
    c.eq("bare file: the built-in command line", rep["cmdline"], LINE)
    c.eq("bare file: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)
    c.true("bare file: no word about an ignored line", IGNORED not in text)

    # Network boot of the image itself: the firmware (the NIC's iPXE
    # driver) fetches demo.img by TFTP and passes "demo.img" as the load
    # options.
    net_boot(c, image, tmp)

    # GRUB's linuxefi: the hand-over entry finds the section in the bytes
    # GRUB loaded behind the kernel; GRUB gives a line of its own.
    disk = os.path.join(tmp, "grub-efi.img")
    made = subprocess.run(["bash", make_media, "--loader", "grub-efi", "-o", disk, image, "--", "demo.exit"],
                          capture_output=True, text=True)
    if made.returncode == 0:
        rep = boot_printed(made.stdout, tmp)
        c.eq("GRUB linuxefi: GRUB's line replaces the built-in one", rep["cmdline"],
             "BOOT_IMAGE=/kernel.efi demo.exit")
        c.eq("GRUB linuxefi: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)
    else:
        print("GRUB for EFI skipped: " + made.stderr.strip())

    if loaderlib.missing_tools("sbsign", "openssl") or not os.path.exists(ovmflib.SNAKEOIL_KEY):
        print("Secure Boot skipped: sbsign, openssl or the snakeoil key missing")
        return
    signed = ovmflib.sign_image(tmp, image, os.path.join(tmp, "signed.img"))
    disk = os.path.join(tmp, "secure.img")
    out = subprocess.run(["bash", make_media, "--loader", "uefi", "--secure-boot", "-o", disk, signed, "--",
                          "console=ttyS0", "demo.exit", "from.the.boot.option"],
                         check=True, capture_output=True, text=True).stdout
    rep = boot_printed(out, tmp)
    said = [line for line in rep["serial"].splitlines() if IGNORED in line]
    c.eq("Secure Boot: the demo ended the run", rep["status"], DEMO_EXIT_STATUS)
    c.eq("Secure Boot: the signed built-in line, not the boot option's", rep["cmdline"], LINE)
    c.eq("Secure Boot: one line says the loader's is ignored", len(said), 1)
    c.eq("Secure Boot: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)


def net_boot(c, image, tmp):
    """The image served alone as demo.img over QEMU's isolated network
    (restrict=on: QEMU's own DHCP and TFTP, nothing else), booted by OVMF
    with no disk."""
    root = os.path.join(tmp, "tftp")
    os.mkdir(root)
    shutil.copyfile(image, os.path.join(root, "demo.img"))
    firmware = ovmflib.firmware_options(tmp)
    if firmware is None:
        raise ovmflib.FirmwareMissing("OVMF is not installed")
    argv = ["qemu-system-x86_64", "-accel", "tcg", "-m", "256",
            "-nic", f"user,model=e1000,restrict=on,tftp={root},bootfile=demo.img",
            "-display", "none", "-monitor", "none", "-no-reboot", "-serial", "stdio",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", *firmware]
    try:
        run = subprocess.run(argv, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        status, out = run.returncode, run.stdout
    except subprocess.TimeoutExpired as e:
        # A line without demo.exit: the demo halts, and the run is ended here.
        status, out = None, e.stdout or b""
    text = ovmflib.plain(out.decode("latin-1"))
    rep = demo_report(text)
    print("\n".join("  " + line for line in text.splitlines() if "tftp://" in line or "Command line" in line))
    c.eq("network boot as demo.img: the demo ended the run", status, DEMO_EXIT_STATUS)
    c.eq("network boot as demo.img: the built-in line exactly, without the file's name", rep["cmdline"], LINE)
    c.eq("network boot as demo.img: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)


def case_bios(c, build, tmp):
    image = make_image(build, tmp)
    res = bootlib.qemu_boot(image, timeout=30)
    rep = demo_report(res.serial.replace("\r", ""))
    c.eq("QEMU -kernel: the built-in command line", rep["cmdline"], LINE)
    c.eq("QEMU -kernel: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)

    # SYSLINUX with words of the user's: its line replaces the built-in
    # one. GRUB's linux16 with none: its own BOOT_IMAGE= word alone is no
    # line given, and the built-in one holds.
    boots = []
    if not loaderlib.missing_tools("syslinux", "mkfs.fat", "mcopy", loaderlib.SYSLINUX_MODULES):
        fd = loaderlib.syslinux_floppy(tmp, image, "console=ttyS0 demo.exit")
        boots.append(("SYSLINUX", ["-drive", f"file={fd},format=raw,if=floppy", "-boot", "a"], True))
    else:
        print("SYSLINUX skipped: not installed")
    if not loaderlib.missing_tools("grub-mkrescue", "xorriso", "mformat"):
        iso = loaderlib.grub_iso(tmp, image, "")
        boots.append(("GRUB linux16", ["-cdrom", iso, "-boot", "d"], False))
    else:
        print("GRUB skipped: not installed")
    for name, drives, words in boots:
        r = loaderlib.qemu_run(drives, timeout=40)
        rep = demo_report(r.serial.replace("\r", ""))
        if words:
            c.true(f"{name}: the loader's line replaces the built-in one", (rep["cmdline"] or "").endswith(
                "console=ttyS0 demo.exit"), repr(rep["cmdline"]))
        else:
            c.eq(f"{name}: only its own BOOT_IMAGE= word: the built-in line", rep["cmdline"], LINE)
        c.eq(f"{name}: the built-in ramdisk (size, CRC-32)", ramdisk_of(rep), WANT_RAMDISK)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=("uefi", "bios"), required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--make-media")
    a = ap.parse_args()
    c = Checks()
    with tempfile.TemporaryDirectory(prefix="builtin-") as tmp:
        try:
            if a.case == "uefi":
                case_uefi(c, a.build, a.make_media, tmp)
            else:
                case_bios(c, a.build, tmp)
        except ovmflib.FirmwareMissing as e:
            print(e)
            return SKIP
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""One cell of the loader x firmware matrix: boot the test payload's image
through a real boot loader, under QEMU with SeaBIOS or under Bochs with its
own BIOS and VGA BIOS, and check the hand-over state and the zero page
against what that loader writes.

Usage: test_matrix.py --loader NAME --firmware seabios|bochs --image IMG
                      --setup-elf ELF [--append TEXT]
Exit status 77 (skipped) when a loader's tools are not installed.
"""

import argparse
import dataclasses
import sys
import tempfile

import loaderlib as L

SKIP = 77


def vid_mode_from(append, unset):
    """vid_mode as these loaders set it from "vga=": ask 0xFFFD, ext 0xFFFE,
    normal 0xFFFF, otherwise the number; unset when the word is absent."""
    value = None
    for word in append.split():
        if word.startswith("vga="):
            value = word[4:]
    if value is None:
        return unset
    return {"ask": 0xFFFD, "ext": 0xFFFE, "normal": 0xFFFF}.get(value) or int(value, 0)


@dataclasses.dataclass
class Loader:
    """A boot loader as measured: where it puts the setup segment and its
    stack, and what it writes into the header."""
    title: str
    tools: tuple
    make_disk: object            # (tmp, image, append) -> path
    qemu_drive: tuple            # QEMU options, "{}" for the disk
    bochs_media: str             # "disk" or "cdrom"
    type_of_loader: int
    setup_seg: int
    stack_top: int               # SS = DS = setup segment, this SP
    heap_end_ptr: int
    cmd_line_ptr: int
    cmdline_prefix: str
    vid_mode_unset: int | None   # written without "vga=" (None: kept)


SYSLINUX_TOOLS = ("syslinux", "mkfs.fat", "mcopy", L.SYSLINUX_MODULES)
SYSLINUX = dict(type_of_loader=0x30, setup_seg=0x1000, stack_top=0xFFF0, heap_end_ptr=0xFE00,
                cmd_line_ptr=0x20000, cmdline_prefix="BOOT_IMAGE=/image ", vid_mode_unset=0)

LOADERS = {
    "syslinux-floppy": Loader("SYSLINUX floppy", SYSLINUX_TOOLS, L.syslinux_floppy,
                              ("-drive", "file={},format=raw,if=floppy", "-boot", "a"),
                              "floppy", **SYSLINUX),
    "syslinux-fat16": Loader("SYSLINUX FAT16 disk", SYSLINUX_TOOLS, L.syslinux_fat16,
                             ("-drive", "file={},format=raw,if=ide", "-boot", "c"),
                             "disk", **SYSLINUX),
    # GRUB's 16-bit kernel command: the only one of its commands that runs
    # the setup stage.
    "grub-cd": Loader("GRUB linux16, rescue CD", ("grub-mkrescue", "xorriso", "mformat"), L.grub_iso,
                      ("-cdrom", "{}", "-boot", "d"), "cdrom",
                      type_of_loader=0x72, setup_seg=0x9000, stack_top=0x9000,
                      heap_end_ptr=0x8E00, cmd_line_ptr=0x99000,
                      cmdline_prefix="BOOT_IMAGE=/image ", vid_mode_unset=None),
}

FIRMWARE = {"seabios": ("QEMU, SeaBIOS", (L.QEMU,)),
            "bochs": ("Bochs, its BIOS and VGA BIOS", (L.BOCHS, L.BOCHS_BIOS, L.BOCHS_VGABIOS))}


def expectation(ld, firmware, image, append):
    hdr = L.image_header(image)
    header = {
        "type_of_loader": ld.type_of_loader,
        "loadflags": hdr["loadflags"] | L.CAN_USE_HEAP,
        "heap_end_ptr": ld.heap_end_ptr,
        "cmd_line_ptr": ld.cmd_line_ptr,
    }
    vid = vid_mode_from(append, ld.vid_mode_unset)
    if vid is not None:
        header["vid_mode"] = vid
    # The stage writes vid_mode back as it was requested.
    graphics = vid in VESA_MODES
    return L.BootExpect(
        context=f"{ld.title} x {FIRMWARE[firmware][0]}, append {append!r}",
        firmware=firmware, setup_seg=ld.setup_seg, header=header,
        cmdline=ld.cmdline_prefix + append, stack_top=ld.stack_top,
        # A graphics mode leaves no text screen to read.
        screen_has=(L.EARLY_CONSOLE_LINE,) if "debug" in append.split() and not graphics else (),
        screen_lacks=(L.ANCIENT_LOADER_LINE,))


# VESA modes booted through the loaders by number: (width, height, depth)
# as both firmwares list them.
VESA_MODES = {0x0318: (1024, 768, 24), 0x0305: (1024, 768, 8)}
# Each firmware's display: frame buffer address, video memory in MiB, the
# palette width after the 8-bit switch, and the segment of the VBE
# protected-mode interface (None: the firmware offers none, and the
# fields stay 0). Bochs's VBE, without a PCI display, has its frame buffer
# at 0xE0000000 and the interface in its ROM.
DISPLAY = {"seabios": (0xFD000000, 16, 8, None), "bochs": (0xE0000000, 16, 8, 0xC000)}


def check_video(c, run, append, firmware):
    """The mode that "vga=" asked for, as screen_info and the screen show it."""
    words = [w[4:] for w in append.split() if w.startswith("vga=")]
    rep = run.report
    if not words or rep["zero_page"] is None:
        return
    si = L.bootlib.screen_info(rep["zero_page"])
    vga = words[-1]
    if vga == "ext":
        # The 8-point font on VGA: 80 by 50. The screen found at entry
        # (80 by 25) is put back on top, the rows below it blank.
        L.bootlib.check_text_screen_info(c, si, 80, 50, 8)
        screen = rep["screen"]
        c.eq("screen rows the payload read", len(screen), 50)
        c.true("screen rows 25 to 49 blank", not any(screen[25:]), repr(screen[25:]))
        if "debug" in append.split():
            c.true("the stage's line back in the first 25 rows",
                   any(L.EARLY_CONSOLE_LINE in r for r in screen[:25]), "\n".join(screen))
        return
    number = int(vga, 0)
    if number not in VESA_MODES:
        return
    width, height, depth = VESA_MODES[number]
    base, vram_mib, dac_width, pm_seg = DISPLAY[firmware]
    L.bootlib.check_lfb_screen_info(c, si, width, height, depth, base, vram_mib, dac_width)
    if pm_seg is None:
        c.eq("vesapm_seg, vesapm_off (no interface offered)", (si["vesapm_seg"], si["vesapm_off"]), (0, 0))
    else:
        c.eq("vesapm_seg", si["vesapm_seg"], pm_seg)
        c.true("vesapm_off set", si["vesapm_off"] != 0)
    if firmware == "bochs":
        # Bochs logs what its display was set to.
        want = f"VBE enabling x {width}, y {height}, bpp {depth}"
        c.true(f"bochs.log: {want!r}", want in run.firmware_log)
        if depth <= 8:
            c.true("bochs.log: the palette switched to 8 bits", "DAC in 8 bit mode" in run.firmware_log)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loader", required=True, choices=sorted(LOADERS))
    ap.add_argument("--firmware", required=True, choices=sorted(FIRMWARE))
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--append", default="root=/dev/null debug")
    args = ap.parse_args()

    ld = LOADERS[args.loader]
    gone = L.missing_tools(*ld.tools, *FIRMWARE[args.firmware][1])
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return SKIP
    with open(args.image, "rb") as f:
        image = f.read()
    syms = L.bootlib.symbols(args.setup_elf)
    want = expectation(ld, args.firmware, image, args.append)
    c = L.bootlib.Checker(want.context)

    with tempfile.TemporaryDirectory(prefix="matrix-") as tmp:
        disk = ld.make_disk(tmp, args.image, args.append)
        if args.firmware == "seabios":
            run = L.qemu_run([a.format(disk) for a in ld.qemu_drive])
        else:
            run = L.bochs_run(**{ld.bochs_media: disk})
    L.check_boot(c, run, image, syms, want)
    check_video(c, run, args.append, args.firmware)
    if any(w.startswith("earlyprintk=") for w in args.append.split()):
        # The loader talks on COM1 too; the stage's line comes before the payload's.
        stage_text = run.serial.split("PAYLOAD START")[0]
        c.true("serial console: the stage's line on COM1",
               L.EARLY_CONSOLE_LINE + "\r\n" in stage_text, repr(stage_text[-200:]))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Video mode setup under QEMU's own loader, with the real video firmware
(SeaBIOS's VGA BIOS and its VBE, on the standard VGA and the Cirrus
display): text modes asked for by number, the mode menu driven by keys,
VESA graphics modes, modes asked for by menu index, number and size
against what the menu lists (the drivers are probed only as far as a
request needs; order.bochs boots the same kinds of request under Bochs
and its own firmware, through SYSLINUX), the fix-up bit on a graphics
mode and a machine without display firmware, and the demo kernel's test
picture.

Each run leaves the payload halted after its report, so that the firmware
data area, the text buffer, the display (screendump) and the display
device are read afterwards and compared with what the stage recorded.

Usage: test_video.py --image PAYLOAD_IMG GROUP
       test_video.py --demo DEMO_IMG demo
       test_video.py --list
A group runs several boots in one process; every boot prints PASS or FAIL
with the fields that differed.
"""

import argparse
import dataclasses
import os
import re
import sys
import tempfile

import bootlib

SERIAL = "earlyprintk=serial,0x3f8,115200"
DEBUG_LINE = "early console in setup code"
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
ENTRY_PROMPT = 'Enter a video mode or "scan" to scan for additional modes: '
HEADING = "Mode: Resolution:  Type: "
MENU_KEYS = "0123456789abcdefghijklmnopqrstuvwxyz"

MODE_KEEP = 0x0F04
SKIP = 77  # the exit status of a group whose emulator is not installed
BLANK_CELL = b"\x20\x07"

# The VGA driver's table in the menu: key, number, columns, rows.
VGA_MENU = [("0", 0xF00, 80, 25), ("1", 0xF01, 80, 50), ("2", 0xF02, 80, 43),
            ("3", 0xF03, 80, 28), ("4", 0xF05, 80, 30), ("5", 0xF06, 80, 34),
            ("6", 0xF07, 80, 60)]


@dataclasses.dataclass
class Display:
    """A QEMU display device and what its firmware offers, as measured."""
    name: str
    qemu: tuple
    vram_mib: int
    dac_width: int       # palette width after the stage asks for 8 bits
    dispi: bool          # has the Bochs display interface (ports 0x1CE/0x1CF)


DISPLAYS = {
    "std": Display("QEMU -vga std", ("-vga", "std"), 16, 8, True),
    # Cirrus's VBE does not offer the 8-bit palette switch: the width stays 6.
    "cirrus": Display("QEMU -vga cirrus", ("-vga", "cirrus"), 4, 6, False),
}


def vid_mode_of(arg):
    """hdr.vid_mode as QEMU's loader sets it from "vga=ARG"."""
    return {"ask": 0xFFFD, "ext": 0xFFFE, "normal": 0xFFFF}.get(arg) or int(arg, 0)


# ---- Reading what the run left ---------------------------------------------

def zero_page(c, res):
    rep = res.report
    if not rep["end"] or rep["zero_page"] is None:
        c.true("payload report", False, "incomplete: " + res.describe())
        return None
    return rep["zero_page"]


def firmware_banner(res):
    m = re.search(r"SeaBIOS \(version [^)\n]*\)", res.firmware_log)
    return m.group(0) if m else "SeaBIOS (version"


def check_cursor(c, s, si):
    """The recorded cursor is where the firmware keeps page 0's cursor."""
    c.eq("orig_x, orig_y (the firmware's cursor)", (si["orig_x"], si["orig_y"]), s.bda().cursor)


def check_restored(c, s, si, before, buffer=bootlib.TEXT_BUFFER):
    """The text buffer at the recorded geometry holds the rows of before
    (cut to the new width) and blank cells (0x0720) from there on."""
    cols, rows = si["orig_video_cols"], si["orig_video_lines"]
    cells = s.read_memory(buffer, 2 * cols * rows)
    got = bootlib.text_rows(cells, cols)
    for i, want in enumerate(before):
        c.eq(f"screen row {i}", got[i], want[:cols].rstrip())
    tail = cells[2 * cols * len(before):]
    first = next((i for i in range(0, len(tail), 2) if tail[i:i + 2] != BLANK_CELL), None)
    c.true(f"screen rows {len(before)} to {rows - 1} blank (cells 0x0720)", first is None,
           f"cell {len(before) * cols + (first or 0) // 2} holds {tail[first:first + 2].hex()}"
           if first is not None else "")


def check_text_mode(c, s, zp, cols, rows, points, mode=3, bda_rows=None, display_end=None):
    """screen_info, the firmware data area and the display of a text mode:
    the scan lines shown (CRTC), and the whole character rows within them
    that the display draws (screendump)."""
    si = bootlib.screen_info(zp)
    bootlib.check_text_screen_info(c, si, cols, rows, points, mode)
    bda = s.bda()
    c.eq("firmware data area: columns (0x44A)", bda.columns, cols)
    c.eq("firmware data area: rows (0x484 + 1)", bda.rows, bda_rows or rows)
    c.eq("firmware data area: character height (0x485)", bda.points, points)
    c.eq("firmware data area: mode (0x449)", bda.mode, mode)
    end = display_end or rows * points - 1
    c.eq("last scan line shown (CRTC 0x12, 0x07)", s.vga_display_end(), end)
    pic = s.screendump()
    c.eq("display size (screendump)", (pic.width, pic.height),
         (cols * 9 if cols == 80 else cols * 16, (end + 1) // points * points))
    check_cursor(c, s, si)
    return si


# ---- Text modes by number ----------------------------------------------------

@dataclasses.dataclass
class TextCase:
    """One vga= request for a text mode and what it must give.

    bda_rows and display_end are given where the firmware's view differs
    from the stage's table; the last scan line shown is rows x points - 1
    otherwise."""
    arg: str | None            # vga=ARG; None: no vga= at all
    cols: int
    rows: int
    points: int
    mode: int = 3              # the firmware's mode afterwards
    bda_rows: int | None = None
    display_end: int | None = None
    buffer: int = bootlib.TEXT_BUFFER
    note: str = ""


TEXT_GROUPS = {
    # The VGA driver's table, each number as it stands.
    "builtin": [
        TextCase("0x0f00", 80, 25, 16),
        TextCase("0x0f01", 80, 50, 8),
        # SeaBIOS's VGA BIOS takes the 350-line request (AX 0x1201 BL 0x30)
        # but sets mode 3 with 400 lines all the same: the 8-point font
        # then gives it 50 rows, while the stage records its table's 43.
        TextCase("0x0f02", 80, 43, 8, bda_rows=50, display_end=399,
                 note="the firmware ignores the 350-line request"),
        # The 14-point font on 400 lines: 28 whole rows shown.
        TextCase("0x0f03", 80, 28, 14, display_end=399),
        TextCase("0x0f04", 80, 25, 16, note="keep: nothing set, nothing cleared"),
        # 480 scan lines are programmed in the CRTC behind the firmware's
        # back: its data area still says 25 rows.
        TextCase("0x0f05", 80, 30, 16, bda_rows=25),
        TextCase("0x0f06", 80, 34, 14),
        TextCase("0x0f07", 80, 60, 8),
    ],
    # The loader's words, a menu index, and the fix-up bit.
    "requests": [
        TextCase(None, 80, 25, 16, note="the image's own vid_mode 0xFFFF"),
        TextCase("normal", 80, 25, 16),
        TextCase("ext", 80, 50, 8),
        TextCase("3", 80, 28, 14, display_end=399, note="menu index 3: the fourth listed mode"),
        # Bit 15: the display ends after the recorded rows.
        TextCase("0x8f02", 80, 43, 8, bda_rows=50, note="bit 15: 344 lines shown"),
        TextCase("0x8f03", 80, 28, 14, note="bit 15: 392 lines shown"),
    ],
    # Rows x 256 + columns picks the first listed mode of that size.
    "resolution": [
        TextCase("0x1950", 80, 25, 16),
        TextCase("0x3250", 80, 50, 8),
        TextCase("0x2250", 80, 34, 14),
    ],
    # Firmware modes through the firmware-mode driver's range, and a VBE
    # text mode through the VESA driver.
    "firmware": [
        TextCase("0x0101", 40, 25, 16, mode=1, note="80-column text put back on 40 columns"),
        TextCase("0x0107", 80, 25, 16, mode=7, buffer=0xB0000,
                 note="monochrome: the text buffer at 0xB0000"),
        TextCase("0x0203", 80, 25, 16, note="VBE mode 3"),
    ],
}


def run_text_case(image, case):
    append = " ".join(filter(None, [f"vga={case.arg}" if case.arg else None, "debug"]))
    c = bootlib.Checker(f"append {append!r}" + (f" ({case.note})" if case.note else ""))
    with bootlib.QemuSession(image, append=append) as s:
        res = s.wait_report()
        zp = zero_page(c, res)
        if zp is None:
            return c.finish()
        c.eq("hdr.vid_mode (as requested)", bootlib.field(zp, "vid_mode"),
             vid_mode_of(case.arg) if case.arg else 0xFFFF)
        si = check_text_mode(c, s, zp, case.cols, case.rows, case.points, case.mode,
                             case.bda_rows, case.display_end)
        # What was on the screen before the mode set is there after it.
        before = [firmware_banner(res), "Booting from ROM...", DEBUG_LINE]
        check_restored(c, s, si, before, case.buffer)
        c.eq("cursor where it was", (si["orig_x"], si["orig_y"]), (0, len(before)))
    return c.finish()


# ---- The menu ---------------------------------------------------------------

@dataclasses.dataclass
class MenuEntry:
    key: str
    number: int
    x: int
    y: int
    depth: int
    card: str


ENTRY_RE = re.compile(r"(.) ([0-9A-F]{3,4}) +(\d+)x(\d+)(?:x(\d+))? +(\S+) *")


def parse_menu(text):
    """The menu between the heading and the entry prompt: (headings per
    line, entries per line, entries)."""
    start = text.index(HEADING)
    end = text.index(ENTRY_PROMPT, start)
    lines = text[start:end].split("\n")
    heading = lines[0]
    per_line, entries = [], []
    for line in lines[1:]:
        if not line:
            continue
        # Each entry is printed 25 characters wide.
        chunks = [line[i:i + 25] for i in range(0, len(line.rstrip()), 25)]
        per_line.append(len(chunks))
        for ch in chunks:
            m = ENTRY_RE.fullmatch(ch.ljust(25))
            if not m:
                raise ValueError(f"menu entry {ch!r} unreadable in line {line!r}")
            entries.append(MenuEntry(m.group(1), int(m.group(2), 16), int(m.group(3)),
                                     int(m.group(4)), int(m.group(5) or 0), m.group(6)))
    return heading.count(HEADING), per_line, entries


def check_menu(c, text, display):
    """The layout and the listed modes of one menu; returns its entries."""
    try:
        headings, per_line, entries = parse_menu(text)
    except ValueError as e:
        c.true("menu readable", False, str(e))
        return []
    across = 3 if len(entries) >= 20 else 1
    c.eq("headings in the menu's first line", headings, across)
    c.true(f"{across} modes a line",
           all(n == across for n in per_line[:-1]) and 0 < per_line[-1] <= across, str(per_line))
    keys = "".join(e.key for e in entries)
    want_keys = (MENU_KEYS + " " * len(entries))[:len(entries)]
    c.eq("key characters", keys, want_keys)
    c.eq("VGA entries", [(e.key, e.number, e.x, e.y, e.depth, e.card) for e in entries[:7]],
         [(k, n, x, y, 0, "VGA") for k, n, x, y in VGA_MENU])
    vesa = entries[7:]
    c.true("the rest VESA modes, numbered 0x200 to 0x3FF",
           vesa and all(e.card == "VESA" and 0x200 <= e.number <= 0x3FF for e in vesa),
           str(vesa[:3]))
    # The modes the graphics tests boot, listed as their firmware reports them.
    listed = {e.number: (e.x, e.y, e.depth) for e in vesa}
    for number, geometry in GRAPHICS_MODES.items():
        c.eq(f"menu lists 0x{number:03x}", listed.get(number), geometry)
    c.true(f"at least 20 modes on {display.name}", len(entries) >= 20, str(len(entries)))
    return entries


def boot_ask(image, display=None, vga="ask"):
    extra = DISPLAYS[display].qemu if display else ()
    return bootlib.QemuSession(image, append=f"vga={vga} {SERIAL} debug", extra=extra)


def entry_prompt(s, pos):
    """Wait for the menu's entry prompt after pos; returns the menu text and
    the offset behind the prompt."""
    end = s.wait_serial(ENTRY_PROMPT, pos, timeout=20)
    return s.serial()[pos:end], end


def menu_case(title, keys_first, entries_typed, want_vid, want_text=None, display="std",
              vga="ask", check=None):
    """A menu scenario: keys at the first prompt, then one entry per menu
    shown; the mode finally set and the zero page's number."""
    return dict(title=title, keys_first=keys_first, entries=entries_typed, want_vid=want_vid,
                want_text=want_text, display=display, vga=vga, check=check)


def run_menu_case(image, case):
    c = bootlib.Checker(case["title"])
    disp = DISPLAYS[case["display"]]
    with boot_ask(image, case["display"], case["vga"]) as s:
        try:
            pos = s.wait_serial(PROMPT)
            # The first prompt empties the keyboard buffer once it is shown.
            s.type_answered(case["keys_first"])
            menus = []
            for typed in case["entries"]:
                text, pos = entry_prompt(s, pos)
                menus.append(text)
                s.type(typed)
            res = s.wait_report()
        except TimeoutError as e:
            c.true("menu run", False, str(e))
            return c.finish()
        zp = zero_page(c, res)
        if zp is None:
            return c.finish()
        c.eq("hdr.vid_mode", bootlib.field(zp, "vid_mode"), case["want_vid"])
        entries = check_menu(c, menus[0], disp) if menus else []
        case["check"](c, s, zp, res, entries, menus)
    return c.finish()


def screen_before_menu(res):
    return [firmware_banner(res), "Booting from ROM...", DEBUG_LINE]


def kept_screen(c, s, zp, res):
    """No mode was set: 80x25 as before, and the screen holds what the
    firmware and the stage wrote on it (the stage's text as on COM1), its
    last rows when the menu scrolled it."""
    si = check_text_mode(c, s, zp, 80, 25, 16)
    stage = s.serial().split("\nPAYLOAD START")[0].replace("\x07", "")
    written = [firmware_banner(res), "Booting from ROM..."] + [l.rstrip() for l in stage.split("\n")]
    row = si["orig_y"]
    c.eq("screen rows up to the cursor", s.text_screen(80, 25)[:row + 1], written[-(row + 1):])


def restored_screen(c, s, zp, res, cols, rows, points, **kw):
    """A mode was set: the screen as it was before the prompt came back."""
    si = check_text_mode(c, s, zp, cols, rows, points, **kw)
    check_restored(c, s, si, screen_before_menu(res))


def check_space(c, s, zp, res, entries, menus):
    kept_screen(c, s, zp, res)
    after = s.serial().split(PROMPT, 1)[1].split("PAYLOAD START")[0]
    c.true("a wrong key at the first prompt rings the bell", after.startswith("\x07"), repr(after))


def check_enter_alone(c, s, zp, res, entries, menus):
    kept_screen(c, s, zp, res)


def check_key_3(c, s, zp, res, entries, menus):
    restored_screen(c, s, zp, res, 80, 28, 14, display_end=399)
    screen = "\n".join(s.text_screen(80, 28))
    c.true("the prompt, written after the screen was saved, is gone", PROMPT.strip() not in screen,
           screen)


def check_number(c, s, zp, res, entries, menus):
    restored_screen(c, s, zp, res, 80, 30, 16, bda_rows=25)
    # The fifth character is not taken; backspace takes one back.
    echo = s.serial().split(ENTRY_PROMPT)[-1].split("\n")[0]
    c.eq("echo of the entry", echo, "f057\b \b")


def check_undefined(c, s, zp, res, entries, menus):
    kept_screen(c, s, zp, res)
    c.true("the message before the prompt", "Undefined video mode number: f08\n" + PROMPT in s.serial(),
           repr(s.serial()[:200]))


def check_scan(c, s, zp, res, entries, menus):
    # The scan sets the firmware's modes in turn: the screen is cleared and
    # so put back at the end, although the mode is kept.
    restored_screen(c, s, zp, res, 80, 25, 16)
    c.eq("menus shown", len(menus), 3)
    if len(menus) == 3:
        again = [parse_menu(m)[2] for m in menus[1:]]
        firmware_modes = [e for e in again[0] if e.card == "BIOS"]
        # SeaBIOS's VGA BIOS has no text modes from 0x14 up: the scan finds
        # none, and the menu after it is the one before it.
        c.eq("firmware modes found by the scan", firmware_modes, [])
        c.eq("menu after the scan", again[0], entries)
        c.eq("menu after a second scan", again[1], entries)


def check_vesa_key(c, s, zp, res, entries, menus):
    """The mode behind key z, booted as the menu said."""
    chosen = next((e for e in entries if e.key == "z"), None)
    if chosen is None:
        c.true("menu has a key z", False)
        return
    check_graphics(c, s, zp, res, chosen.x, chosen.y, chosen.depth, DISPLAYS["std"])


MENU_GROUPS = {
    "keep": [
        menu_case("vga=ask: a wrong key, then SPACE keeps the mode", "x ", [], MODE_KEEP,
                  check=check_space),
        menu_case("vga=ask: ENTER, then ENTER alone keeps the mode", "\r", ["\r"], MODE_KEEP,
                  check=check_enter_alone),
        menu_case("vga=0x0f08: not a mode, the message and the prompt; SPACE keeps", " ", [],
                  MODE_KEEP, vga="0x0f08", check=check_undefined),
    ],
    "select": [
        menu_case("vga=ask: key 3 selects the fourth mode (80x28)", "\r", ["3\r"], 3,
                  check=check_key_3),
        menu_case("vga=ask: typing f0577, backspace, ENTER selects 0xF05", "\r", ["f0577\b\r"],
                  0x0F05, check=check_number),
    ],
    "scan": [
        menu_case("vga=ask: sCan twice on standard VGA, then ENTER", "\r",
                  ["sCan\r", "scan\r", "\r"], MODE_KEEP, check=check_scan),
    ],
    "vesa": [
        menu_case("vga=ask on -vga std: the VESA modes, key z boots its mode", "\r", ["z\r"],
                  MENU_KEYS.index("z"), check=check_vesa_key),
        menu_case("vga=ask on -vga cirrus: the VESA modes listed", "\r", ["\r"], MODE_KEEP,
                  display="cirrus", check=check_enter_alone),
    ],
}


# ---- Graphics modes ------------------------------------------------------------

# The VESA modes booted by number, as both displays' firmware lists them:
# number: (width, height, depth).
GRAPHICS_MODES = {0x318: (1024, 768, 24), 0x305: (1024, 768, 8)}

DISPI_XRES, DISPI_YRES, DISPI_BPP, DISPI_ENABLE, DISPI_VIRT_WIDTH = 1, 2, 3, 4, 6
DISPI_ENABLED, DISPI_8BIT_DAC, DISPI_LFB = 0x01, 0x20, 0x40


def dispi(s, index):
    """A register of the Bochs display interface, read through the monitor."""
    s.monitor("o /h 0x1ce %d" % index)
    out = s.monitor("i /h 0x1cf")
    m = re.search(r"= (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


def vga_bar(s):
    """The frame buffer BAR of the VGA controller, from the monitor's PCI list."""
    out = s.monitor("info pci")
    m = re.search(r"VGA controller:.*?BAR0: 32 bit prefetchable memory at (0x[0-9a-f]+)", out, re.S)
    return int(m.group(1), 16) if m else None


def check_graphics(c, s, zp, res, width, height, depth, disp):
    si = bootlib.screen_info(zp)
    bpp = (depth + 7) // 8
    bootlib.check_lfb_screen_info(c, si, width, height, depth, vga_bar(s), disp.vram_mib,
                                  disp.dac_width)
    pic = s.screendump()
    c.eq("display size (screendump)", (pic.width, pic.height), (width, height))
    if disp.dispi:
        enable = dispi(s, DISPI_ENABLE)
        c.eq("display interface: width, height, bits per pixel",
             (dispi(s, DISPI_XRES), dispi(s, DISPI_YRES), dispi(s, DISPI_BPP)), (width, height, depth))
        c.eq("display interface: enabled, linear frame buffer",
             enable & (DISPI_ENABLED | DISPI_LFB), DISPI_ENABLED | DISPI_LFB)
        c.eq("display interface: line length", dispi(s, DISPI_VIRT_WIDTH) * bpp, si["lfb_linelength"])
        if depth <= 8:
            c.eq("display interface: 8-bit palette", bool(enable & DISPI_8BIT_DAC), disp.dac_width == 8)


def run_graphics_case(image, number, display):
    disp = DISPLAYS[display]
    width, height, depth = GRAPHICS_MODES[number]
    append = f"vga=0x{number:04x} debug"
    c = bootlib.Checker(f"{disp.name}, append {append!r}")
    with bootlib.QemuSession(image, append=append, extra=disp.qemu) as s:
        res = s.wait_report()
        zp = zero_page(c, res)
        if zp is None:
            return c.finish()
        c.eq("hdr.vid_mode", bootlib.field(zp, "vid_mode"), number)
        check_graphics(c, s, zp, res, width, height, depth, disp)
    return c.finish()


# ---- Probing on demand: a request finds what the menu lists -----------------------

def boot_state(s, res):
    """What a boot leaves that must not depend on how the mode was named:
    screen_info, the firmware data area's mode, columns and rows, the
    last scan line shown and the size of the picture."""
    zp = res.report["zero_page"]
    if not res.report["end"] or zp is None:
        return None
    si = bootlib.screen_info(zp)
    bda = s.bda()
    pic = s.screendump()
    return dict(si, bda=(bda.mode, bda.columns, bda.rows), end=s.vga_display_end(),
                picture=(pic.width, pic.height))


def order_picks(entries):
    """Menu entries to ask for by index, by number and by size: two of the
    VGA driver's, the first VESA mode (the first index past the VGA list),
    the one on key z and the last one listed (only by number or index)."""
    vesa = [i for i, e in enumerate(entries) if e.card == "VESA"]
    picks = [1, 5] + ([vesa[0], MENU_KEYS.index("z"), vesa[-1]] if vesa else [])
    return sorted(set(i for i in picks if i < len(entries)))


def run_order_cases(image, display):
    """The menu probes every safe driver and lists what it found; a request
    by number probes only as far as it has to. Each picked mode, asked for
    by its menu index, its number and (for the VGA driver's) its size as a
    resolution code, must give the mode the menu showed there, and the same
    zero page and display every way."""
    disp = DISPLAYS[display]
    c = bootlib.Checker(f"{disp.name}: the menu's list")
    with boot_ask(image, display) as s:
        try:
            pos = s.wait_serial(PROMPT)
            s.type_answered("\r")
            text, pos = entry_prompt(s, pos)
            s.type("\r")
            s.wait_report()
        except TimeoutError as e:
            c.true("menu run", False, str(e))
            return [c.finish()]
    entries = check_menu(c, text, disp)
    results = [c.finish()]
    for index in order_picks(entries):
        e = entries[index]
        ways = [f"0x{index:x}", f"0x{e.number:04x}"]
        if e.card == "VGA":
            ways.append(f"0x{e.y << 8 | e.x:04x}")
        c = bootlib.Checker(f"{disp.name}: menu entry {e.key!r} ({e.number:03X} {e.x}x{e.y}"
                            f"{'x%d' % e.depth if e.depth else ''}) as vga=" + ", ".join(ways))
        states = {}
        for way in ways:
            with bootlib.QemuSession(image, append=f"vga={way} debug", extra=disp.qemu) as s:
                try:
                    res = s.wait_report()
                except TimeoutError as err:
                    c.true(f"vga={way}: payload report", False, str(err))
                    continue
                state = boot_state(s, res)
                zp = res.report["zero_page"]
            if state is None:
                c.true(f"vga={way}: payload report", False, "incomplete")
                continue
            c.eq(f"vga={way}: hdr.vid_mode", bootlib.field(zp, "vid_mode"), int(way, 16))
            if e.depth:
                got = (state["lfb_width"], state["lfb_height"], state["lfb_depth"])
                c.eq(f"vga={way}: the frame buffer", got, (e.x, e.y, e.depth))
            else:
                got = (state["orig_video_cols"], state["orig_video_lines"])
                c.eq(f"vga={way}: columns and rows", got, (e.x, e.y))
            states[way] = state
        first = ways[0]
        for way in ways[1:]:
            if first in states and way in states:
                diff = sorted(k for k in states[first] if states[first][k] != states[way][k])
                c.eq(f"vga={way} as vga={first}: fields that differ", diff, [])
        results.append(c.finish())
    return results


# Under Bochs, with its own BIOS and the LGPL VGA BIOS, booted by SYSLINUX:
# requests the VGA driver's list answers (no VESA probe), and requests that
# reach past it (the VESA list, the firmware-mode range). vga=ARG: text
# (cols, rows, points, firmware mode), or graphics (width, height, depth).
BOCHS_CASES = [
    ("normal", (80, 25, 16, 3)), ("ext", (80, 50, 8, 3)), ("0x3", (80, 28, 14, 3)),
    ("0x2250", (80, 34, 14, 3)), ("0x0f05", (80, 30, 16, 3)), ("0x0101", (40, 25, 16, 1)),
    ("0x0305", ("lfb", 1024, 768, 8)), ("0x0318", ("lfb", 1024, 768, 24)),
    ("0x8305", ("lfb", 1024, 768, 8)),
]
BOCHS_LFB, BOCHS_VRAM_MIB, BOCHS_DAC = 0xE0000000, 16, 8


def run_bochs_cases(image):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loaders"))
    import loaderlib as L  # the loaders' disks and their Bochs runner
    gone = L.missing_tools(L.BOCHS, L.BOCHS_BIOS, L.BOCHS_VGABIOS, "syslinux", "mtools", "mkfs.fat")
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return None
    results = []
    for arg, want in BOCHS_CASES:
        append = f"vga={arg} debug"
        c = bootlib.Checker(f"Bochs, SYSLINUX, append {append!r}")
        with tempfile.TemporaryDirectory(prefix="video-bochs-") as tmp:
            run = L.bochs_run(disk=L.syslinux_fat16(tmp, image, append))
        rep = run.report
        if not run.finished or rep["zero_page"] is None:
            c.true("payload report", False, run.describe())
            results.append(c.finish())
            continue
        si = bootlib.screen_info(rep["zero_page"])
        c.eq("hdr.vid_mode", bootlib.field(rep["zero_page"], "vid_mode"), vid_mode_of(arg))
        if want[0] == "lfb":
            _, width, height, depth = want
            bootlib.check_lfb_screen_info(c, si, width, height, depth, BOCHS_LFB, BOCHS_VRAM_MIB,
                                          BOCHS_DAC)
            shown = f"VBE enabling x {width}, y {height}, bpp {depth}"
            c.true(f"bochs.log: {shown!r}", shown in run.firmware_log)
        else:
            cols, rows, points, mode = want
            bootlib.check_text_screen_info(c, si, cols, rows, points, mode)
            screen = rep["screen"]
            c.true("the stage's line back on the screen",
                   any(DEBUG_LINE in r for r in screen[:25]), "\n".join(screen))
        results.append(c.finish())
    return results


# ---- The two mends: the fix-up bit on a graphics mode, no display firmware -----

def run_fixup_graphics(image):
    """Bit 15 on a VESA graphics mode leaves the firmware's timing: under
    Cirrus, 0x8314 (800x600) shows all 600 lines, as 0x0314 does, and not
    the 592 of the firmware's 37 character rows of 16 lines."""
    disp = DISPLAYS["cirrus"]
    results = []
    for arg in ("0x8314", "0x0314"):
        c = bootlib.Checker(f"{disp.name}, append 'vga={arg} debug'")
        with bootlib.QemuSession(image, append=f"vga={arg} debug", extra=disp.qemu) as s:
            res = s.wait_report()
            zp = zero_page(c, res)
            if zp is None:
                results.append(c.finish())
                continue
            check_graphics(c, s, zp, res, 800, 600, 16, disp)
            c.eq("last scan line shown (CRTC 0x12, 0x07)", s.vga_display_end(), 599)
        results.append(c.finish())
    return results


def run_no_display_firmware(image):
    """Without display firmware (-vga none) interrupt 0x10 answers nothing:
    a firmware mode asked for is undefined, said so, and SPACE at the
    prompt keeps the mode."""
    results = []
    for arg in ("0x0101", "0x0113"):
        append = f"vga={arg} {SERIAL} debug"
        c = bootlib.Checker(f"-vga none, append {append!r}")
        message = f"Undefined video mode number: {int(arg, 16):x}\n"
        with bootlib.QemuSession(image, append=append, extra=("-vga", "none")) as s:
            try:
                s.wait_serial(message + PROMPT)
                s.type_answered(" ")
                res = s.wait_report()
            except TimeoutError as e:
                c.true("the message, then the prompt", False, str(e))
                results.append(c.finish())
                continue
            zp = zero_page(c, res)
            if zp is not None:
                c.eq("hdr.vid_mode (kept at the prompt)", bootlib.field(zp, "vid_mode"), MODE_KEEP)
        results.append(c.finish())
    return results


# ---- The demo kernel's test picture ------------------------------------------

# display, mode number, the picture's size.
DEMO_CASES = [("std", 0x318, (1024, 768)), ("std", 0x305, (1024, 768)), ("std", 0x311, (640, 480)),
              ("cirrus", 0x305, (1024, 768))]
DEMO_DONE = "Halted."
RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)


def near(got, want, tol=8):
    return all(abs(g - w) <= tol for g, w in zip(got, want))


def run_demo_case(image, display, number, size):
    """The demo kernel draws its picture from screen_info alone: a white
    border on the outermost pixels of the recorded size over black, and
    bars of pure red, green and blue side by side, each a third of the
    width less margins of width/40, reaching down to 60% of the height."""
    disp = DISPLAYS[display]
    c = bootlib.Checker(f"demo picture, {disp.name}, vga=0x{number:04x}")
    with bootlib.QemuSession(image, append=f"vga=0x{number:04x}", extra=disp.qemu) as s:
        try:
            s.wait_serial(DEMO_DONE, timeout=60)
        except TimeoutError as e:
            c.true("demo kernel ran", False, str(e))
            return c.finish()
        pic = s.screendump()
    w, h = pic.width, pic.height
    c.eq("display size", (w, h), size)
    margin = max(w // 40, 2)
    bar_w = (w - 4 * margin) // 3
    points = {
        "border, top left": ((0, 0), WHITE), "border, bottom right": ((w - 1, h - 1), WHITE),
        "border, top middle": ((w // 2, 0), WHITE), "border, left middle": ((0, h // 2), WHITE),
        "border, right middle": ((w - 1, h // 2), WHITE),
        "inside the border": ((1, 1), BLACK), "inside the border, bottom right": ((w - 2, h - 2), BLACK),
    }
    for i, (name, colour) in enumerate((("red", RED), ("green", GREEN), ("blue", BLUE))):
        points[f"{name} bar"] = ((margin + i * (bar_w + margin) + bar_w // 2, h * 55 // 100), colour)
        points[f"gap after the {name} bar"] = ((margin + i * (bar_w + margin) + bar_w + margin // 2,
                                               h * 55 // 100), BLACK)
    for name, ((x, y), want) in points.items():
        got = pic.pixel(x, y)
        c.true(f"{name} at ({x},{y}) is {want}", near(got, want), f"got {got}")
    return c.finish()


# ---- Groups -----------------------------------------------------------------------

def groups():
    g = {f"text.{k}": (lambda img, cases=v: [run_text_case(img, t) for t in cases])
         for k, v in TEXT_GROUPS.items()}
    g.update({f"menu.{k}": (lambda img, cases=v: [run_menu_case(img, m) for m in cases])
              for k, v in MENU_GROUPS.items()})
    for display in DISPLAYS:
        g[f"graphics.{display}"] = (lambda img, d=display:
                                    [run_graphics_case(img, n, d) for n in GRAPHICS_MODES])
    for display in DISPLAYS:
        g[f"order.{display}"] = lambda img, d=display: run_order_cases(img, d)
    g["order.bochs"] = run_bochs_cases
    g["mend.fixup"] = run_fixup_graphics
    g["mend.nodisplay"] = run_no_display_firmware
    g["demo"] = lambda img: [run_demo_case(img, *case) for case in DEMO_CASES]
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", help="the test payload's image")
    ap.add_argument("--demo", help="the demo kernel's image (group demo)")
    ap.add_argument("--list", action="store_true", help="print the group names")
    ap.add_argument("group", nargs="?")
    args = ap.parse_args()
    g = groups()
    if args.list:
        print("\n".join(g))
        return 0
    if args.group not in g:
        ap.error(f"group one of: {', '.join(g)}")
    image = args.demo if args.group == "demo" else args.image
    if not image:
        ap.error("--demo IMG for the demo group, --image IMG for the others")
    results = g[args.group](image)
    if results is None:
        return SKIP
    return 1 if any(results) else 0


if __name__ == "__main__":
    sys.exit(main())

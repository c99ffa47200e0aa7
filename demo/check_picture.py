#!/usr/bin/env python3
"""Checks the demo kernel's frame buffer test picture in a screen dump.

usage: check_picture.py PICTURE.ppm SERIAL.log

The serial log must hold the demo kernel's "FB 0x... WxH Dbpp ..." line and
its "Test picture drawn" line; the dump (QEMU's screendump, binary PPM) must
have that size, a white one-pixel border on its outermost pixels with black
just inside it, large areas of pure red, green and blue, and the three bars
in that order from the left (each a third of the width less margins of
width/40, reaching down to 60% of the height). A colour field at the wrong
position turns one bar into another colour (two fields swapped swap the
bars), a wrong line length shears the border, a wrong width or height
leaves it off the edge.
Prints one line per check; exit status 0 when all hold.
"""
import re
import sys

WHITE_MIN = 240     # a channel at its maximum, after the display's scaling
DARK_MAX = 16       # a channel at 0
BAR_SHARE = 0.05    # each bar covers more than this share of the screen


def read_ppm(path):
    data = open(path, "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise SystemExit(f"{path}: not a binary PPM with 8-bit channels")
    w, h = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():m.end() + w * h * 3]
    if len(pixels) != w * h * 3:
        raise SystemExit(f"{path}: short pixel data")
    return w, h, pixels


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    w, h, px = read_ppm(sys.argv[1])
    log = open(sys.argv[2], errors="replace").read()
    failures = 0

    def check(what, ok, detail=""):
        nonlocal failures
        print(f"{'ok' if ok else 'FAIL'}: {what}{': ' + detail if detail and not ok else ''}")
        failures += not ok

    fb = re.search(r"FB 0x[0-9a-f]{8} (\d+)x(\d+) (\d+)bpp", log)
    check("the FB line on COM1", fb is not None)
    check("the picture drawn", "Test picture drawn" in log)
    if fb:
        check("dump of the reported size", (w, h) == (int(fb.group(1)), int(fb.group(2))),
              f"dump {w}x{h}, FB line {fb.group(1)}x{fb.group(2)}")

    def at(x, y):
        i = (y * w + x) * 3
        return px[i], px[i + 1], px[i + 2]

    def is_white(c):
        return min(c) >= WHITE_MIN

    def is_black(c):
        return max(c) <= DARK_MAX

    ring = [(x, 0) for x in range(w)] + [(x, h - 1) for x in range(w)] + \
        [(0, y) for y in range(h)] + [(w - 1, y) for y in range(h)]
    bad = [p for p in ring if not is_white(at(*p))]
    check("white border on the outermost pixels", not bad,
          f"{len(bad)} pixels not white, first at {bad[:1]} = {at(*bad[0]) if bad else ''}")
    inside = [(1, 1), (w - 2, 1), (1, h - 2), (w - 2, h - 2)]
    bad = [p for p in inside if not is_black(at(*p))]
    check("black just inside the border", not bad, f"at {bad}")

    counts = {"red": 0, "green": 0, "blue": 0}
    for i in range(0, len(px), 3):
        r, g, b = px[i], px[i + 1], px[i + 2]
        if r >= WHITE_MIN and g <= DARK_MAX and b <= DARK_MAX:
            counts["red"] += 1
        elif g >= WHITE_MIN and r <= DARK_MAX and b <= DARK_MAX:
            counts["green"] += 1
        elif b >= WHITE_MIN and r <= DARK_MAX and g <= DARK_MAX:
            counts["blue"] += 1
    for name, n in counts.items():
        check(f"a pure {name} bar", n > BAR_SHARE * w * h, f"{n} of {w * h} pixels")
    margin = max(w // 40, 2)
    bar_w = (w - 4 * margin) // 3
    for i, (name, want) in enumerate((("red", (255, 0, 0)), ("green", (0, 255, 0)),
                                      ("blue", (0, 0, 255)))):
        x, y = margin + i * (bar_w + margin) + bar_w // 2, h * 55 // 100
        got = at(x, y)
        check(f"the {name} bar in place {i + 1} from the left",
              all(abs(g - v) <= DARK_MAX for g, v in zip(got, want)), f"({x},{y}) = {got}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boot the test payload's image with a command line and check whether the
stage wrote its early-console line: it must for the bare word "debug" and
must not for "debug=1" or a word that only contains "debug". The screen is
read from the payload's report (its SCREEN lines), taken after the stage
has handed over.

Usage: test_debug_word.py --image IMG --append TEXT (--shown | --absent)
"""

import argparse
import sys

import bootlib

LINE = "early console in setup code"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--append", required=True)
    want = ap.add_mutually_exclusive_group(required=True)
    want.add_argument("--shown", action="store_true")
    want.add_argument("--absent", action="store_true")
    args = ap.parse_args()

    res = bootlib.qemu_boot(args.image, append=args.append, mem="64")
    c = bootlib.Checker(f"append {args.append!r}: the early-console line "
                        + ("shown" if args.shown else "absent"))
    rep = res.report
    if not rep["end"] or not rep["screen"]:
        c.true("payload report with the screen", False, "incomplete: " + res.describe())
        return c.finish()
    # The loader passed the line as given, so the result is the stage's own.
    c.eq("command line the kernel was handed", rep["cmdline"], args.append)

    screen = "\n".join(rep["screen"])
    rows = [r for r in rep["screen"] if LINE in r]
    if args.shown:
        c.true("line on the screen", len(rows) == 1, "screen:\n" + screen)
        c.true("line stands alone", all(r.strip() == LINE for r in rows), "screen:\n" + screen)
    else:
        c.true("no line on the screen", not rows, "screen:\n" + screen)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

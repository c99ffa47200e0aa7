#!/usr/bin/env python3
"""Boot the test payload's image on one of QEMU's processor models and check
the stage's processor validation: an unfit processor must get the exact
report on the screen (the class message or the list's header, the missing
features, what the stage requires), then the stage's one line, and halt; a
fit one must reach the kernel.

  --missing NAMES   the missing features the report names, in its order
  --found CLASS     with --missing: no long mode, so the class message
                    naming CLASS (i486, i686...), the names below it;
                    without: long mode there, the feature list's header
  --boots           the kernel is entered and no report is written

The makers' register fix-ups under QEMU 7.2 (TCG), as measured here:
- AMD (qemu64 is AuthenticAMD): the hardware configuration register
  0xC0010015 is read and written without a fault, but clearing its SSE
  switch brings back nothing that "-sse2" took away, so the list still
  names sse2. That a switched-on feature is read back and passes is covered
  by the host tests (a simulated register that hides SSE and SSE2).
- Centaur (vendor=CentaurHauls): QEMU does not model the feature control
  register 0x1107, but takes its read and write without a fault; from model
  6 on the stage then sets cx8 itself, so a model 6 lacking cx8 boots on,
  and model 5 gets no fix-up. The register's bits are checked in the host
  tests.
- Transmeta (vendor=GenuineTMx86): QEMU lacks the feature mask register
  0x80860004 (its read and writes raise no fault), so the
  reading with the mask opened still lacks what the model lacks. The mask's
  opening and restoring are covered by the host tests.

Usage: test_cpu.py --image IMG --cpu MODEL ([--found CLASS] --missing NAMES | --boots)
"""

import argparse
import sys

import bootlib

UNABLE = "Unable to boot - please use a kernel appropriate for your CPU."
WANTS_FEATURES = "This kernel requires the following features not present on the CPU:"
CLASS_PREFIX = "This kernel requires an "
# What the stage requires, after either message: the requirement is the
# stage's own, for 32-bit kernels too.
REQUIREMENT = ["The setup stage serves 32-bit and 64-bit kernels alike and requires for either",
               "a processor with the 64-bit (x86-64) extensions: long mode, PAE and SSE2."]

# A run that halts is read this long after QEMU starts; the report is on
# the screen well within a second, even under TCG on a loaded machine.
HALT_SECONDS = 4.0


def stage_lines(screen):
    """The screen's rows from the first one the stage wrote on."""
    rows = [r.rstrip() for r in screen.splitlines()]
    starts = [i for i, r in enumerate(rows)
              if r.startswith(CLASS_PREFIX) or r == WANTS_FEATURES or r == UNABLE]
    if not starts:
        return []
    rows = rows[starts[0]:]
    while rows and not rows[-1]:
        rows.pop()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--cpu", required=True)
    want = ap.add_mutually_exclusive_group(required=True)
    want.add_argument("--missing")
    want.add_argument("--boots", action="store_true")
    ap.add_argument("--found")
    args = ap.parse_args()
    if args.found and not args.missing:
        ap.error("--found needs --missing")

    extra = ["-cpu", args.cpu]
    c = bootlib.Checker(f"-cpu {args.cpu}: " + (
        "boots" if args.boots else
        f"class {args.found}" if args.found else f"missing {args.missing}"))

    if args.boots:
        res = bootlib.qemu_boot(args.image, append="", mem="64", extra=extra)
        rep = res.report
        c.true("the kernel is entered and reports", rep["end"], "incomplete: " + res.describe())
        c.eq("QEMU exit status (payload reached its end)", res.status, 0x21)
        screen = "\n".join(rep["screen"])
        c.true("no processor report on the screen", not stage_lines(screen), "screen:\n" + screen)
        return c.finish()

    res = bootlib.qemu_boot(args.image, append="", mem="64", extra=extra,
                            screen_after=HALT_SECONDS)
    c.true(f"halted (QEMU still running after {HALT_SECONDS} s)", res.timed_out,
           f"status {res.status}")
    c.true("the kernel is never entered", not res.report["end"] and not res.report["handover"])
    # Each name is followed by a blank, which the screen read drops at the row's end.
    if args.found:
        want_lines = [f"This kernel requires an x86-64 CPU, but only detected an {args.found} CPU.",
                      "Missing: " + args.missing]
    else:
        want_lines = [WANTS_FEATURES, args.missing]
    want_lines += REQUIREMENT + [UNABLE]
    c.eq("the stage's lines, to the end of the screen", stage_lines(res.screen), want_lines)
    if c.failures:
        c.failures.append("screen:\n" + res.screen.rstrip())
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""mkboot --info against what QEMU does: single bytes of the setup header of
the test payload's image flipped (XOR 0xFF), each copy checked by the
inspector and booted with QEMU's own loader. An image that does not boot
must never get "All rules hold."; and each sample must still do what it was
picked for (hang, be refused, or boot), so that the comparison keeps its
meaning. The host test Inspector.EveryFlippedHeaderByteIsNamed flips every
byte of the header; this boots a sample of them.

Usage: test_inspect_boot.py --image IMG --mkboot MKBOOT
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import bootlib  # noqa: E402

# (offset or None, what the flip gives, whether the image boots)
SAMPLES = [
    (None, "the image as built", True),
    (0x1F1, "setup_sects above 64: QEMU refuses the image", False),
    (0x1FA, "vid_mode 0xff00: no such mode, the stage waits in its menu", False),
    (0x200, "jump: the entry jumps elsewhere", False),
    (0x202, "header: no \"HdrS\", QEMU loads the image the oldest way", False),
    (0x208, "realmode_swtch: the stage calls a loader hook that is not there", False),
    (0x211, "loadflags 0xfe: LOADED_HIGH clear", False),
    (0x216, "code32_start 0xef0000: outside the kernel", False),
    (0x206, "version 0x02f0: QEMU boots it, but it is not this header's layout", True),
    (0x1F4, "syssize: QEMU loads what the file holds", True),
    (0x234, "relocatable_kernel 255: QEMU does not look", True),
    (0x225, "heap_end_ptr, high byte: still a place for the heap, and QEMU writes its own", True),
]

HANG_TIMEOUT = 2.5   # a good boot takes well under a second
RETRY_TIMEOUT = 20.0  # for a sample that should boot but ran out of time on a busy machine


def inspect(mkboot, image):
    r = subprocess.run([mkboot, "--info", image], capture_output=True, text=True)
    holds = r.returncode == 0 and r.stdout.endswith("All rules hold.\n")
    broken = [l for l in r.stdout.splitlines() if l.startswith("broken: ")]
    return holds, broken, r


def boots(image, timeout):
    res = bootlib.qemu_boot(image, append="", mem="64", timeout=timeout)
    return res.finished and bool(res.report["end"]), res


def run_sample(tmp, mkboot, good, sample):
    at, what, want_boot = sample
    img = bytearray(good)
    if at is not None:
        img[at] ^= 0xFF
    path = os.path.join(tmp, "flip-%s.img" % ("none" if at is None else "%03x" % at))
    with open(path, "wb") as f:
        f.write(img)
    holds, broken, info = inspect(mkboot, path)
    booted, res = boots(path, HANG_TIMEOUT)
    if want_boot and not booted and res.timed_out:
        booted, res = boots(path, RETRY_TIMEOUT)
    return sample, holds, broken, booted, res, info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--mkboot", required=True)
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        good = f.read()
    c = bootlib.Checker(f"header flips of {os.path.basename(args.image)}: mkboot --info against QEMU")
    with tempfile.TemporaryDirectory(prefix="flips-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda s: run_sample(tmp, args.mkboot, good, s), SAMPLES))
    for (at, what, want_boot), holds, broken, booted, res, info in results:
        name = "no flip" if at is None else f"0x{at:03x}"
        verdict = "All rules hold." if holds else (broken[0] if broken else info.stderr.strip())
        print(f"{name:8} {'boots' if booted else 'does not boot':14} {verdict}  ({what})")
        c.eq(f"{name} ({what}): boots", booted, want_boot)
        if not booted:
            c.true(f"{name} ({what}): does not boot, so a rule must break", not holds,
                   res.describe())
    control = results[0]
    c.true("the image as built: all rules hold", control[1], "\n".join(control[2]))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

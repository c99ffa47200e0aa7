#!/usr/bin/env python3
"""The UEFI boot-cost benchmark: instructions from the UEFI start program's
entry to the kernel's first instruction under OVMF (QEMU, TCG), with the
ueficount plugin, for

  kernel-initrd   the reference: OVMF's own -kernel path (the image and a
                  ramdisk from QEMU's -kernel and -initrd, through its
                  configuration device), which starts the image as an EFI
                  program and offers the ramdisk through LoadFile2;
  bootmgr         the firmware's boot manager starting the image as
                  EFI/BOOT/BOOTX64.EFI from a FAT disk (the program's own
                  entry), without a ramdisk and with one initrd= file;
  grub-linuxefi   GRUB for EFI's linuxefi (the hand-over entry).

The firmware's instructions are charged to the program's call that asked
for them and grouped by the service called (the table or protocol member
the call's source line names, found through the program's line table);
the rest is the program's own code. "map-reads" counts the memory-map
reads that filled a buffer (a call that only asks for the size is none).

Each configuration boots twice. The reference must repeat exactly: nothing
in it waits on a disk. On the disk paths the firmware's count depends on
when the disk reads complete, so they are measured with a range (the lower
run's figures, and the spread of the totals). The figures are compared with
a baseline file (config metric value lines).

Usage: uefibench.py --image IMG --program ustart.bin --elf ustart.elf
                    --plugin libueficount.so [--baseline FILE]
                    [--update-baseline] [--calls] [--functions]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNEL_ENTRY = 0x100000  # code32_start of the demo payload
HANDOVER_ENTRY = 0x200   # the hand-over entry's offset in the program

RAMDISK_BYTES = 256 * 1024  # the ramdisk of the -initrd configuration

# config: (make-media.sh loader, or "kernel" for QEMU's -kernel, the
# program's entry offset, with a ramdisk, whether the counts must repeat)
CONFIGS = {"kernel-initrd": ("kernel", 0, True, True),
           "bootmgr": ("uefi", 0, False, False), "bootmgr-initrd": ("uefi", 0, True, False),
           "grub-linuxefi": ("grub-efi", HANDOVER_ENTRY, False, False)}
REFERENCE = "kernel-initrd"

# The firmware for the -kernel path, as make-media.sh gives it for its disks.
OVMF_PFLASH = [("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
               ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd")]
if os.environ.get("UEFIBENCH_ONLY"):
    CONFIGS = {os.environ["UEFIBENCH_ONLY"]: CONFIGS[os.environ["UEFIBENCH_ONLY"]]}

# The firmware's services by the name the program calls them by (the
# member of the table or protocol, as in uefi/efi.h), and their group.
SERVICES = {
    "allocate_pages": "allocate", "free_pages": "allocate", "allocate_pool": "allocate",
    "free_pool": "allocate", "get_memory_map": "memory-map",
    "exit_boot_services": "exit-boot-services",
    "open_volume": "read-files", "open": "read-files", "read": "read-files",
    "get_info": "read-files", "close": "read-files", "load_file": "read-files",
    "query_mode": "graphics", "set_mode": "graphics", "blt": "graphics",
    "handle_protocol": "protocols", "locate_device_path": "protocols",
    "open_protocol": "protocols", "locate_protocol": "protocols",
    "locate_handle_buffer": "protocols",
}
GROUPS = ["own", "allocate", "memory-map", "exit-boot-services", "read-files", "graphics",
          "protocols", "other"]


def disassembly(elf):
    """Offset -> (function, instruction text, source file, line) for the program."""
    out = subprocess.run(["objdump", "-d", "-l", "-C", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    insns, func, where = {}, "?", (None, 0)
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            func = m.group(2).replace("(anonymous namespace)::", "").split("(")[0]
            continue
        m = re.match(r"^(/\S+):(\d+)", line)
        if m:
            where = (m.group(1), int(m.group(2)))
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if m:
            insns[int(m.group(1), 16)] = (func, m.group(2).strip()) + where
    return insns


_sources = {}


def called_service(path, line):
    """The firmware service a call on this source line names (x->name( ), or None."""
    if not path or not os.path.exists(path):
        return None
    if path not in _sources:
        _sources[path] = open(path, errors="replace").read().splitlines()
    text = _sources[path]
    for n in range(line - 1, max(line - 4, -1), -1):  # the statement may begin above
        names = re.findall(r"->(\w+)\s*\(", text[n]) if n < len(text) else []
        if names:
            return names[-1]
    return None


def label(insns, offset):
    """(group, service) for the firmware work charged to the call at offset."""
    func, text, path, line = insns.get(offset, ("?", "?", None, 0))
    name = called_service(path, line) if text.startswith("call") else None
    if name:
        return SERVICES.get(name, "other"), name
    return "other", f"{func}: {text}"


def kernel_command(args, media, ramdisk):
    """QEMU with OVMF and -kernel/-initrd, as make-media.sh starts its disks."""
    code, template = next(((c, v) for c, v in OVMF_PFLASH
                           if os.path.exists(c) and os.path.exists(v)), (None, None))
    if not code:
        sys.exit("uefibench: OVMF not found: install Debian's ovmf")
    shutil.copyfile(template, media + ".vars")
    return ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nic", "none", "-display", "none",
            "-monitor", "none", "-no-reboot", "-serial", "stdio",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={media}.vars",
            "-kernel", os.path.abspath(args.image)] + (["-initrd", ramdisk] if ramdisk else [])


def run_once(args, config, tmp, n):
    loader, entry, ramdisk, _ = CONFIGS[config]
    media = os.path.join(tmp, f"{config}.img")
    if not os.path.exists(media + ".cmd"):
        extra = []
        path = None
        if ramdisk:
            # Bytes of no pattern a file system could shorten, the same each run.
            path = os.path.join(tmp, "ramdisk.bin")
            with open(path, "wb") as f:
                x = 1
                for _ in range(RAMDISK_BYTES // 4):
                    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
                    f.write(x.to_bytes(4, "little"))
            extra = ["--initrd", path]
        if loader == "kernel":
            cmd = kernel_command(args, media, path)
        else:
            cmd = subprocess.run([os.path.join(TOP, "scripts/make-media.sh"), "--loader", loader,
                                  "-f", "-o", media, args.image] + extra, check=True,
                                 capture_output=True, text=True).stdout.strip().splitlines()[-1].split()
        open(media + ".cmd", "w").write(" ".join(cmd))
    else:
        cmd = open(media + ".cmd").read().split()
    # A fresh copy of the variable store each boot: the firmware writes it.
    vars_run = f"{media}.vars.{n}"
    shutil.copy(media + ".vars", vars_run)
    cmd = [w.replace(f"file={media}.vars", f"file={vars_run}") for w in cmd]
    cmd = ["null" if w == "stdio" else w for w in cmd]
    # The guest's clocks from its own instruction count, so that the
    # firmware's timer ticks fall on the same instructions every boot.
    i = cmd.index("tcg") + 1
    cmd[i:i] = ["-icount", "shift=0,sleep=off", "-rtc", "base=2000-01-01T00:00:00,clock=vm"]
    # The boots share the media: each writes to a snapshot of its own.
    cmd.append("-snapshot")
    out = os.path.join(tmp, f"{config}.{n}.out")
    cmd += ["-plugin", f"{args.plugin},out={out},program={args.program},entry={entry},"
            f"end={KERNEL_ENTRY},exit=on"]
    if os.environ.get("UEFIBENCH_DEBUG"):
        print(" ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    counts = {"callers": {}, "own-at": {}}
    for line in open(out):
        w = line.split()
        if w[0] == "window" and w[1] != "closed":
            sys.exit(f"{config}: the kernel's entry was never reached")
        if w[0] in ("own", "total"):
            counts[w[0]] = int(w[1])
        if w[0] == "caller":
            counts["callers"][w[1]] = int(w[2])
        if w[0] == "own-at":
            counts["own-at"][int(w[1], 16)] = int(w[2])
    return counts


def size_query(insns, offset):
    """Whether the map call at offset only asks for the size (no buffer)."""
    _, _, path, line = insns.get(offset, ("?", "?", None, 0))
    if not path or not os.path.exists(path):
        return False
    text = _sources.get(path) or open(path, errors="replace").read().splitlines()
    return 0 < line <= len(text) and "nullptr" in text[line - 1]


def figures(counts, insns):
    fig = {g: 0 for g in GROUPS}
    fig["own"] = counts["own"]
    fig["map-reads"] = 0
    calls = {}
    for off, n in counts["callers"].items():
        group, name = label(insns, int(off, 16)) if off != "none" else ("other", "none")
        fig[group] += n
        calls[(group, name, off)] = n
        if name == "get_memory_map" and not size_query(insns, int(off, 16)):
            fig["map-reads"] += counts["own-at"].get(int(off, 16), 0)
    fig["total"] = counts["total"]
    return fig, calls


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--image", required=True)
    p.add_argument("--program", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--baseline")
    p.add_argument("--update-baseline", action="store_true")
    p.add_argument("--calls", action="store_true", help="list every call site's count")
    p.add_argument("--functions", action="store_true",
                   help="list the program's own instructions per function")
    args = p.parse_args()
    insns = disassembly(args.elf)
    with tempfile.TemporaryDirectory(prefix="uefibench-") as tmp:
        for c in CONFIGS:  # media first, one at a time (mtools)
            run_once(args, c, tmp, 0)
        jobs = [(c, n) for c in CONFIGS for n in (1, 2)]
        with ThreadPoolExecutor(len(jobs)) as ex:
            res = dict(zip(jobs, ex.map(lambda j: run_once(args, j[0], tmp, j[1]), jobs)))
    failed = False
    table, spread = {}, {}
    for c in CONFIGS:
        runs = sorted((res[(c, 1)], res[(c, 2)]), key=lambda r: r["total"])
        if runs[0] != runs[1] and CONFIGS[c][3]:
            print(f"{c}: the counts did not repeat ({runs[0]['total']} and "
                  f"{runs[1]['total']}): the reference must")
            failed = True
        spread[c] = runs[1]["total"] - runs[0]["total"]
        table[c], calls = figures(runs[0], insns)
        if args.functions:
            per = {}
            for off, n in res[(c, 1)]["own-at"].items():
                func = insns.get(off, ("?", ""))[0]
                per[func] = per.get(func, 0) + n
            print(f"{c}: the program's own instructions per function")
            for func, n in sorted(per.items(), key=lambda kv: -kv[1]):
                print(f"  {n:>10}  {func}")
        if args.calls:
            print(f"{c}: firmware instructions per call site")
            for (group, name, off), n in sorted(calls.items(), key=lambda kv: -kv[1]):
                print(f"  {off:>8} {n:>10}  {group:<20} {name}")
    cols = GROUPS + ["total", "map-reads"]
    print(f"{'config':<15}" + "".join(f"{g:>12}" for g in ["own", "allocate", "mem-map", "exit-bs",
                                                          "read-files", "graphics", "protocols",
                                                          "other", "total", "map-reads"])
          + "  repeat")
    for c, fig in table.items():
        rep = ("exactly" if not spread[c] else f"+{spread[c]}") if CONFIGS[c][3] \
            else (f"range +{spread[c]}" if spread[c] else "range +0")
        print(f"{c:<15}" + "".join(f"{fig[g]:>12}" for g in cols) + f"  {rep}")
    print(f"repeat: {REFERENCE} must repeat exactly; the disk paths show their lower run and how "
          "far the other run's total lay above it")
    if args.baseline and os.path.exists(args.baseline) and not args.update_baseline:
        base = {}
        for line in open(args.baseline):
            w = line.split()
            if len(w) == 3 and not line.startswith("#"):
                base[(w[0], w[1])] = int(w[2])
        for c, fig in table.items():
            for g in cols:
                b = base.get((c, g))
                if b is not None and b != fig[g]:
                    print(f"  {c} {g}: {b} -> {fig[g]} ({fig[g] - b:+d})")
    if args.update_baseline and args.baseline:
        with open(args.baseline) as f:
            head = [l for l in f if l.startswith("#")] if os.path.exists(args.baseline) else []
        with open(args.baseline, "w") as f:
            f.writelines(head)
            for c, fig in table.items():
                for g in cols:
                    f.write(f"{c} {g} {fig[g]}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Entry conditions that real loaders rarely or never produce, made by the
test loader of this directory (testloader.S) under QEMU with SeaBIOS: one
scenario a run, each a record the loader reads from its disk.

Besides the payload's report, QEMU runs under gdb, which stops at the
stage's main, where the entry code has just made its stack (ESP must be the
top it chose minus the 4 bytes of the call), and at the kernel entry, where
it reads the CMOS index the stage left (port 0x71 answers from it).

Usage: test_testloader.py --scenario NAME --image IMG --setup-elf ELF
                          --loader-elf ELF --loader-bin BIN [--firmware seabios|bochs]
       test_testloader.py --list      (the scenario names, one a line)
Under Bochs there is no gdb: only the payload's report is checked.
"""

import argparse
import dataclasses
import os
import re
import struct
import sys
import tempfile

import loaderlib as L

SKIP = 77
TYPE_OF_LOADER = 0xFF        # a loader without an assigned number
CMDLINE_ADDR = 0x30000       # the default command line, outside every setup segment
CMDLINE = "root=/dev/null debug"
OLD_CL_MAGIC = 0xA33F
OLD_CL_BASE = 0x90000        # the old protocol's fixed place above setup_move_size
MOVED_ENTRY = 0x180000       # a moved code32_start: free memory above the payload
HOOK_CMOS_MARKER = 0x5A      # testloader.S: what the hook leaves selected in the CMOS
NO_SIGNATURE_LINE = "No setup signature found..."


@dataclasses.dataclass
class Scenario:
    """One entry condition: what the loader does, and the stack top the
    stage must choose. Stack offsets are numbers or "_end+N", the image's
    data end plus N."""
    doc: str
    stack_top: object
    seg: int = 0x1000
    ss: int | None = None             # None: the setup segment
    sp: object = 0xFFF0
    heap_end_ptr: int | None = 0xFE00  # None: no heap (loadflags bit 7 clear)
    heap_end_written: int | None = None  # written without the flag
    cmdline: str | None = CMDLINE
    cmdline_addr: int | None = CMDLINE_ADDR   # None: cmd_line_ptr left 0
    old_cl: tuple | None = None        # (cl_magic, cl_offset, linear address of the text)
    header: dict = dataclasses.field(default_factory=dict)   # further fields written
    entry_seg20: bool = False
    force_chs: bool = False
    a20_off: str | None = None
    hook: bool = False
    moved_entry: bool = False
    setup_load: int = 0
    want_cmd_line_ptr: int | None = None   # the stage's own value (old protocol)
    # The heap holds the copy of the screen the video setup keeps across the
    # mode set; without room the stage's own lines are gone from the screen.
    screen_kept: bool = True
    want_cmdline: object = "same"          # the text the payload sees; "same": cmdline


SCENARIOS = {
    # The stack: the loader's own in the setup segment, or one the stage builds.
    # Kept; the heap between the data end and the stack is too small to
    # hold the screen's copy.
    "stack.same_seg.sp8000": Scenario("SS = DS, SP 0x8000: kept", 0x8000, sp=0x8000,
                                      screen_kept=False),
    "stack.same_seg.sp0": Scenario("SS = DS, SP 0: the segment's top", 0xFFFC, sp=0),
    # A loader stack in the segment whose top lies below the data end plus
    # the stack size would run down over the stage's code or data: the
    # stage builds its own, as for SS != DS (here behind the heap end
    # 0xFE00, which wraps to the top). The serial console's option makes
    # the parsing of numbers run on that stack.
    "stack.same_seg.sp1003": Scenario("SS = DS, SP 0x1003 in the code: built at the top",
                                      0xFFFC, sp=0x1003,
                                      cmdline="root=/dev/null earlyprintk=ttyS0,115200 debug"),
    "stack.same_seg.in_data.no_heap": Scenario("SS = DS, SP 0x4000 in the data, no heap flag: "
                                               "built behind the data", "_end+0x400", sp=0x4000,
                                               heap_end_ptr=None, screen_kept=False),
    # Kept, with the stack right behind the data: no room for a heap.
    "stack.same_seg.data_end": Scenario("SS = DS, SP at the data end plus the stack: kept",
                                        "_end+0x400", sp="_end+0x400", screen_kept=False),
    "stack.same_seg.below_data_end": Scenario("SS = DS, SP one below the data end plus the "
                                              "stack: built", 0xFFFC, sp="_end+0x3FF"),
    "stack.other.no_heap": Scenario("SS != DS, no heap flag: behind the data, whatever "
                                    "heap_end_ptr holds", "_end+0x400", ss=0, sp=0x7000,
                                    heap_end_ptr=None, heap_end_written=0xFE00,
                                    screen_kept=False),
    # A heap end below the data end is no heap: the stack goes behind the
    # data, not over it.
    "stack.other.heap_5ba0": Scenario("SS != DS, heap end 0x5BA0, below the data end: no heap",
                                      "_end+0x400", ss=0, sp=0x7000, heap_end_ptr=0x5BA0,
                                      screen_kept=False),
    "stack.other.heap_fbff": Scenario("SS != DS, heap end 0xFBFF: 0xFFFF rounded down",
                                      0xFFFC, ss=0, sp=0x7000, heap_end_ptr=0xFBFF),
    "stack.other.heap_fc00": Scenario("SS != DS, heap end 0xFC00: wraps to the top",
                                      0xFFFC, ss=0, sp=0x7000, heap_end_ptr=0xFC00),
    "stack.other.heap_fe00": Scenario("SS != DS, heap end 0xFE00: wraps to the top",
                                      0xFFFC, ss=0, sp=0x7000, heap_end_ptr=0xFE00),
    "entry.seg_plus_20": Scenario("entered at CS = seg + 0x20, IP = 0", 0xFFF0, entry_seg20=True),
    # The oldest command-line protocol: the record at 0x20 of the setup segment.
    "cmdline.old.below": Scenario(
        "cl_offset 0x7000 below setup_move_size 0x8000: in the setup segment", 0xFFF0,
        cmdline_addr=None, old_cl=(OLD_CL_MAGIC, 0x7000, 0x17000), want_cmd_line_ptr=0x17000,
        screen_kept=False),  # the heap ends at the line: no room for the screen's copy
    "cmdline.old.above": Scenario(
        "cl_offset 0x8000, not below setup_move_size 0x8000: at 0x90000", 0xFFF0,
        cmdline_addr=None, old_cl=(OLD_CL_MAGIC, 0x8000, OLD_CL_BASE + 0x8000),
        want_cmd_line_ptr=OLD_CL_BASE + 0x8000),
    "cmdline.old.move_size": Scenario(
        "cl_offset 0x8800 below the loader's setup_move_size 0x9000", 0xFFF0,
        cmdline_addr=None, old_cl=(OLD_CL_MAGIC, 0x8800, 0x18800),
        header={"setup_move_size": 0x9000}, want_cmd_line_ptr=0x18800),
    "cmdline.old.ignored": Scenario(
        "cmd_line_ptr set: the old record is ignored", 0xFFF0,
        old_cl=(OLD_CL_MAGIC, 0x7000, 0x17000)),
    "cmdline.old.bad_magic": Scenario(
        "cl_magic not 0xA33F and no cmd_line_ptr: no command line", 0xFFF0,
        cmdline_addr=None, old_cl=(OLD_CL_MAGIC - 1, 0x7000, 0x17000),
        want_cmd_line_ptr=0, want_cmdline=None),
    "no_heap": Scenario("no heap flag, the loader's stack kept: the warning, and the boot goes on",
                        0xFFF0, heap_end_ptr=None, screen_kept=False),
    "hook": Scenario("a realmode_swtch hook: called first; IF and the CMOS index left to it",
                     0xFFF0, hook=True, a20_off="kbc"),
    "code32_start.moved": Scenario("code32_start 0x180000: a trampoline there goes on to "
                                   "the payload", 0xFFF0, moved_entry=True),
    "a20.off_kbc": Scenario("A20 off through the keyboard controller", 0xFFF0, a20_off="kbc"),
    "a20.off_port92": Scenario("A20 off through port 0x92", 0xFFF0, a20_off="port92"),
    "short_load": Scenario("only the first three sectors loaded: the message, then the halt",
                           0xFFF0, setup_load=3),
    "seg.0x5000": Scenario("setup segment 0x5000, stack built, reads by CHS", 0xFFFC, seg=0x5000,
                           ss=0, sp=0x7000, force_chs=True),
    "seg.0x9000": Scenario("setup segment 0x9000 below the EBDA, heap end 0x8E00, command "
                           "line in the segment", 0x9200, seg=0x9000, ss=0, sp=0x7000,
                           heap_end_ptr=0x8E00, cmdline_addr=0x99800),
    # Under Bochs: the common case, through the second firmware's disk services.
    "default": Scenario("the common case: SS = DS, SP 0xFFF0, heap end 0xFE00", 0xFFF0),
}


def build(sc, image, loader_bin, loader_syms, syms):
    """The loader record and the header fields the stage must find."""
    hdr = L.image_header(image)
    seg_base = sc.seg << 4
    writes = []
    header = {"type_of_loader": TYPE_OF_LOADER}
    if sc.heap_end_ptr is not None:
        header["loadflags"] = hdr["loadflags"] | L.CAN_USE_HEAP
        header["heap_end_ptr"] = sc.heap_end_ptr
    else:
        header["loadflags"] = hdr["loadflags"] & ~L.CAN_USE_HEAP
        if sc.heap_end_written is not None:
            header["heap_end_ptr"] = sc.heap_end_written
    if sc.cmdline_addr is not None:
        header["cmd_line_ptr"] = sc.cmdline_addr
        writes.append((sc.cmdline_addr, sc.cmdline.encode() + b"\0"))
    if sc.old_cl is not None:
        magic, offset, text_addr = sc.old_cl
        writes.append((seg_base + 0x20, struct.pack("<HH", magic, offset)))
        old_text = sc.cmdline if sc.cmdline_addr is None else "old record " + sc.cmdline
        writes.append((text_addr, old_text.encode() + b"\0"))
    if sc.hook:
        header["realmode_swtch"] = loader_syms["hook"]          # segment 0
    if sc.moved_entry:
        header["code32_start"] = MOVED_ENTRY
        code = loader_bin[loader_syms["trampoline"] - L.LOADER_BASE:
                          loader_syms["trampoline_end"] - L.LOADER_BASE]
        writes.append((MOVED_ENTRY, code + b"\x90" * (len(code) % 2)))
    header.update(sc.header)
    # The header fields go in as one block over the image's own bytes.
    block = L.expected_header(image, header)
    writes.insert(0, (seg_base + 0x1F1, block))
    rec = L.LoaderRecord(setup_seg=sc.seg, entry_ss=sc.seg if sc.ss is None else sc.ss,
                         entry_sp=stack_offset(sc.sp, syms), setup_load=sc.setup_load,
                         kernel_sectors=L.kernel_sectors(image), entry_seg20=sc.entry_seg20,
                         force_chs=sc.force_chs, a20_off=sc.a20_off, writes=writes)
    if sc.want_cmd_line_ptr is not None:
        header["cmd_line_ptr"] = sc.want_cmd_line_ptr
    return rec, header


def gdb_script(sc, syms, screen_dump):
    base = sc.seg << 4
    regs = 'printf "GDB {} cs=%x ds=%x es=%x ss=%x esp=%x eflags=%x pc=%x eax=%x\\n", ' \
           '$cs, $ds, $es, $ss, $esp, $eflags, $pc, $eax'
    if sc.setup_load:
        # Breakpoints 1, 2, 3: the first character written, main, die.
        return ["hbreak *0x%x" % (base + syms["_Z7putchari"]), "hbreak *0x%x" % (base + syms["main"]),
                "hbreak *0x%x" % (base + syms["die"]), "continue", regs.format("first"),
                "delete 1", "continue", regs.format("second"),
                "dump binary memory %s 0xb8000 0xb8fa0" % screen_dump, "kill"]
    entry = MOVED_ENTRY if sc.moved_entry else 0x100000
    return ["hbreak *0x%x" % (base + syms["main"]), "continue", regs.format("main"), "delete",
            "hbreak *0x%x" % entry, "continue", regs.format("entry"), "monitor i /b 0x71",
            "delete", "continue"]


def screen_text(dump):
    with open(dump, "rb") as f:
        cells = f.read()
    chars = bytes(cells[0::2]).decode("latin-1")
    return "\n".join(chars[i:i + 80].rstrip() for i in range(0, len(chars), 80))


def stack_offset(value, syms):
    """A stack offset of a scenario: a number, or "_end+N"."""
    if isinstance(value, str):
        base, plus = value.split("+")
        return syms[base] + int(plus, 0)
    return value


def stack_top_of(sc, syms):
    return stack_offset(sc.stack_top, syms)


def check_short_load(c, sc, run, syms, screen):
    """The bad-signature path: the bell first, never main, then die."""
    base = sc.seg << 4
    first = L.gdb_values(run.gdb, "GDB first")
    second = L.gdb_values(run.gdb, "GDB second")
    if first is None or second is None:
        c.true("gdb stops", False, "gdb said:\n" + run.gdb[-2000:])
        return
    c.eq("first stop (putchar, not main)", (first["cs"] << 4) + first["pc"],
         base + syms["_Z7putchari"])
    c.eq("first character written (the bell)", first["eax"] & 0xFF, 0x07)
    c.eq("next stop (die, not main)", (second["cs"] << 4) + second["pc"], base + syms["die"])
    c.true("message on the screen", NO_SIGNATURE_LINE in screen, "screen:\n" + screen)
    lines = [l for l in screen.splitlines() if l.strip()]
    c.true("the message is the last line", bool(lines) and lines[-1].strip().endswith(
        NO_SIGNATURE_LINE), "screen:\n" + screen)
    c.true("the kernel is never entered", "PAYLOAD START" not in run.debugcon)


def check_entry(c, sc, run, syms):
    """The state at the stage's main, as gdb saw it: the entry code's work."""
    m = L.gdb_values(run.gdb, "GDB main")
    if m is None:
        c.true("gdb stop at main", False, "gdb said:\n" + run.gdb[-2000:])
        return
    for r in ("cs", "ds", "es", "ss"):
        c.eq(f"{r.upper()} at main (the setup segment)", m[r], sc.seg)
    # The entry code's far return has taken its two words back, and main's
    # call has pushed 4 bytes: ESP is the top minus 4, upper half 0
    # although the loader left 0xDEAD there.
    c.eq("ESP at main (stack top - 4)", m["esp"], stack_top_of(sc, syms) - 4)
    c.eq("EFLAGS.IF at main", m["eflags"] & L.EFLAGS_IF, L.EFLAGS_IF)
    c.eq("EFLAGS.DF at main (the loader set it)", m["eflags"] & L.EFLAGS_DF, 0)
    e = L.gdb_values(run.gdb, "GDB entry")
    c.true("gdb stop at the kernel entry", e is not None, "gdb said:\n" + run.gdb[-2000:])
    cmos = re.search(r"portb\[0x0071\] = 0x([0-9a-f]+)", run.gdb)
    if sc.hook:
        c.eq("CMOS byte selected at the hand-over (the hook's; the stage left port 0x70 alone)",
             int(cmos.group(1), 16) if cmos else None, HOOK_CMOS_MARKER)


def check_loader_lines(c, sc, run):
    jump = L.kv_line(run.debugcon, "LOADER jump")
    if jump is None:
        c.true("the loader's jump line", False, run.describe())
        return
    c.eq("loader: A20 at the jump", jump.get("a20"), "0" if sc.a20_off else "1")
    ext = L.kv_line(run.debugcon, "LOADER ext")
    if sc.force_chs:
        c.eq("loader: reads by CHS", (ext or {}).get("ext"), "0")
    hook = L.kv_line(run.debugcon, "HOOK")
    if sc.hook:
        if hook is None:
            c.true("the hook ran (its line)", False, run.describe())
        else:
            c.eq("hook: IF at its call (the stage left it on)", hook.get("if"), "1")
            c.eq("hook: A20 at its call (called before A20 is enabled)", hook.get("a20"), "0")
            c.eq("hook: its caller's CS", hook.get("cs"), "%04x" % sc.seg)
    else:
        c.true("no hook line", hook is None)
    c.eq("trampoline ran", bool(run.lines("TRAMPOLINE")), sc.moved_entry)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--image")
    ap.add_argument("--setup-elf")
    ap.add_argument("--loader-elf")
    ap.add_argument("--loader-bin")
    ap.add_argument("--firmware", default="seabios", choices=("seabios", "bochs"))
    args = ap.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    if not (args.scenario and args.image and args.setup_elf and args.loader_elf and args.loader_bin):
        ap.error("--scenario, --image, --setup-elf, --loader-elf and --loader-bin are needed")
    sc = SCENARIOS[args.scenario]
    tools = ("gdb", L.QEMU) if args.firmware == "seabios" else (L.BOCHS, L.BOCHS_BIOS)
    gone = L.missing_tools(*tools)
    if gone:
        print("SKIP: not installed: " + " ".join(gone))
        return SKIP

    with open(args.image, "rb") as f:
        image = f.read()
    with open(args.loader_bin, "rb") as f:
        loader_bin = f.read()
    syms = L.bootlib.symbols(args.setup_elf)
    lsyms = L.bootlib.symbols(args.loader_elf)
    rec, header = build(sc, image, loader_bin, lsyms, syms)
    fw = "QEMU, SeaBIOS" if args.firmware == "seabios" else "Bochs, its BIOS and VGA BIOS"
    c = L.bootlib.Checker(f"test loader {args.scenario} ({sc.doc}) x {fw}")

    with tempfile.TemporaryDirectory(prefix="tl-") as tmp:
        disk = L.testloader_disk(tmp, args.loader_bin, rec, image)
        if args.firmware == "bochs":
            run = L.bochs_run(disk=disk)
        else:
            dump = os.path.join(tmp, "screen.bin")
            run = L.qemu_run(["-drive", "file=%s,format=raw,if=ide" % disk, "-boot", "c"],
                             mem=128, gdb_commands=gdb_script(sc, syms, dump))
            screen = screen_text(dump) if os.path.exists(dump) else ""

        if sc.setup_load:
            check_short_load(c, sc, run, syms, screen)
            return c.finish()
        cmdline = sc.cmdline if sc.want_cmdline == "same" else sc.want_cmdline
        debug_line = cmdline is not None and "debug" in cmdline.split()
        shown = ((L.EARLY_CONSOLE_LINE,) if debug_line else ()) + \
                ((L.ANCIENT_LOADER_LINE,) if sc.heap_end_ptr is None else ())
        hidden = (() if debug_line else (L.EARLY_CONSOLE_LINE,)) + \
                 ((L.ANCIENT_LOADER_LINE,) if sc.heap_end_ptr is not None else ())
        if not sc.screen_kept:
            shown, hidden = (), shown + hidden  # the mode set cleared them for good
        want = L.BootExpect(
            context=c.context, firmware=args.firmware, setup_seg=sc.seg, header=header,
            cmdline=cmdline, stack_top=stack_top_of(sc, syms),
            entry=MOVED_ENTRY if sc.moved_entry else 0x100000, interrupts_on=sc.hook,
            screen_has=shown, screen_lacks=hidden)
        L.check_boot(c, run, image, syms, want)
        check_loader_lines(c, sc, run)
        if debug_line and any(w.startswith("earlyprintk=") for w in cmdline.split()):
            stage_text = run.serial.split("PAYLOAD START")[0]
            c.true("serial console: the stage's line on COM1",
                   L.EARLY_CONSOLE_LINE + "\r\n" in stage_text, repr(stage_text[-200:]))
        if args.firmware == "seabios":
            check_entry(c, sc, run, syms)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())

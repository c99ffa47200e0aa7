/*
 * The simulated PC that the setup stage's C++ runs against in host tests.
 *
 * One machine, reached through sim::pc(): 1 MiB + 64 KiB of memory with the
 * A20 wrap-around, the setup segment in it, the firmware's interrupt
 * services, the port devices the stage talks to, and a processor model
 * (CPUID leaves, model-specific registers, the EFLAGS bits that toggle,
 * CR0, a coprocessor or none). Everything the stage does to it is recorded
 * in order: port accesses, firmware calls (with the full input register
 * image), processor events (cli, descriptor-table loads, the loader's hook,
 * the hand-over, the halt) and the processor instructions of the feature
 * probe (CPUID, RDMSR, WRMSR, CR0 and EFLAGS writes, FNINIT).
 *
 * A test: sim::reset() (and load_header() for the image's own header),
 * set what the loader and the machine should look like (hdr, place(),
 * pc().fw, pc().kbc, pc().processor, ...), sim::run() an entry point of the
 * stage, then read the outcome and the records (pc().calls, pc().ports,
 * pc().insns, pc().trace()).
 *
 * Include every system and GoogleTest header before this one: through
 * setup/boot.h the simulation renames the stage's names that the C library
 * also has (main, puts, memcmp, printf, ...; see sim_machine.h and
 * sim_names.h), and _end to sim_end_of_data().
 */
#ifndef SETUP_SIM_H
#define SETUP_SIM_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot.h"

extern "C" void setup_main(void); // the stage's main(), renamed

/* Printable register image, for failure messages. */
std::ostream &operator<<(std::ostream &os, const biosregs &r);

/*
 * The stage's A20 test runs its loop (a far write, a port 0x80 write, a far
 * read) up to 2097152 times per call, 510 calls on a machine that never
 * enables the line. The few simulation routines on that path are built
 * without sanitizer checks; the stage's own code keeps every check.
 */
#define SIM_HOT __attribute__((no_sanitize("address", "undefined")))

namespace sim {

/* ---- Layout of the simulated setup segment ---------------------------- */

constexpr u16 default_setup_seg = 0x1000; // where QEMU and SYSLINUX load it
constexpr u32 default_stack_pointer = 0xfff0;
constexpr u32 memory_size = 0x110000; // 1 MiB and the 64 KiB reached with A20 on
constexpr u32 a20_bit = 0x100000;     // cleared in every address while A20 is gated

/*
 * Offsets in the setup segment. The stage's own objects (boot_params, the
 * static buffers, locals) are host objects; each gets an offset in the
 * window below, and every firmware or far access to that offset reaches
 * the host object. hdr and old_cmdline appear at their image offsets.
 * The window lies where the image's code and data would be, below the
 * end of data, so the heap and the stack above it stay simulated memory.
 */
constexpr u16 old_cmdline_offset = OLD_CL_MAGIC_OFFSET; // 0x20, 4 bytes
constexpr u16 hdr_offset = SETUP_HEADER_OFFSET;          // 0x1f1, 123 bytes
constexpr u16 window_base = 0x1000;   // boot_params, 4096 bytes, then the rest
constexpr u16 window_end = 0x4000;
constexpr u16 window_slot = 0x200;    // span given to any other host object
constexpr u16 window_guard = 0x10;    // unmapped bytes between slots
constexpr u16 end_of_data = 0x4000;   // _end: HEAP starts here

/* ---- Records ----------------------------------------------------------- */

/* One port access; identical accesses in a row are folded into one record. */
struct port_access {
	bool out;
	u8 width; // bytes: 1, 2 or 4
	u16 port;
	u32 value;
	u32 repeat = 1;
	u64 seq = 0; // order among all records (not compared)
};
bool operator==(const port_access &a, const port_access &b);
std::ostream &operator<<(std::ostream &os, const port_access &a);

port_access in8(u16 port, u8 value, u32 repeat = 1);
port_access out8(u16 port, u8 value, u32 repeat = 1);
port_access out16(u16 port, u16 value, u32 repeat = 1);

/* One firmware call: the image it was given and the one it left. */
struct bios_call {
	u8 int_no;
	// The register image is packed; aligned here, so that tests can take
	// its fields by reference.
	alignas(4) biosregs in;
	alignas(4) biosregs out;
	u64 seq = 0;
};
std::ostream &operator<<(std::ostream &os, const bios_call &c);

/* A processor event of the stage. */
struct cpu_event {
	enum kind_t { cli, lidt, lgdt, hook, jump, die } kind;
	u32 a = 0; // lidt/lgdt: base; hook: the far pointer; jump: entry
	u32 b = 0; // lidt/lgdt: limit; jump: ESI
	u64 seq = 0;
};
std::ostream &operator<<(std::ostream &os, const cpu_event &e);

/* A processor instruction of the feature probe and the processor check. */
struct cpu_insn {
	enum kind_t { cpuid, rdmsr, wrmsr, write_cr0, write_eflags, fninit } kind;
	u32 a = 0;     // cpuid: leaf (EAX); rdmsr/wrmsr: the register (ECX); write_*: the value
	u32 b = 0;     // cpuid: sub-leaf (ECX)
	u64 value = 0; // rdmsr: what it read; wrmsr: what it wrote (EDX:EAX)
	u64 seq = 0;
};
std::ostream &operator<<(std::ostream &os, const cpu_insn &i);

/* ---- Devices and firmware ---------------------------------------------- */

constexpr unsigned never = 0; // for a20_switch::works_from

/* How one way of switching A20 behaves. */
struct a20_switch {
	unsigned works_from = 1;    // the request from which it drives the line; never: 0
	unsigned settle_delays = 0; // port 0x80 writes before the line follows a request
};

/* The keyboard controller at 0x60/0x64, as its status byte shows it. */
enum class kbc_kind {
	normal,         // takes each byte at once (busy for one status read), holds stale_bytes
	absent,         // every read gives 0xff
	stuck_full,     // input buffer full for ever (status 0x02)
	endless_output, // a byte always waits (status 0x01)
};
struct kbc_model {
	kbc_kind kind = kbc_kind::normal;
	unsigned stale_bytes = 0; // bytes waiting at 0x60 (normal kind); reads take them
	a20_switch a20;           // output-port writes drive A20 with their bit 1
};

/* System control port A (0x92): bit 1 drives A20, bit 0 written as 1 resets. */
struct port92_model {
	u8 value = 0x00; // what a read gives until written
	a20_switch a20;
};

/* An 8250/16550 UART. */
constexpr u32 never_ready = 0xffffffff;
struct uart_model {
	u32 busy_reads = 0; // line-status reads showing "not ready" before each character
	std::string tx;     // characters sent
	u8 lcr = 0, ier = 0, mcr = 0, fcr = 0, scr = 0;
	u8 dll = 0, dlm = 0; // divisor latch, reached while LCR bit 7 is set
	u32 reads_since_tx = 0;
};

/* A key in the firmware's buffer; it shows from the given clock read on. */
struct key {
	u16 code; // scan code << 8 | character
	unsigned at_clock_read = 0;
};

/* Interrupts 0x10, 0x15, 0x16 and 0x1A. The memory answers default to what
 * QEMU 7.2 with SeaBIOS gives with 256 MiB (reset() loads its map). */
struct firmware {
	// Tried before the defaults: return true when the call was answered.
	std::function<bool(u8 int_no, biosregs &r)> script;

	std::string screen; // teletype output (0x10 AH 0x0E)

	// 0x15 AX 0xE820: EBX is the index of the entry asked for.
	std::vector<boot_e820_entry> e820;
	unsigned e820_carry_at = 0;      // this call (from 1) writes its entry, then sets CF
	unsigned e820_bad_sig_at = 0;    // this call writes its entry, EAX not "SMAP"
	bool e820_end_by_carry = false;  // last entry keeps EBX non-zero; the next call sets CF
	bool e820_endless = false;       // EBX never 0: the map repeats
	u32 e820_length = 20;            // what ECX reports (the full entry is written anyway)
	unsigned e820_calls = 0;
	unsigned block_moves = 0; // INT 15h AH 0x87 calls that copied
	// Memory past the simulated megabyte that only the block move reaches
	// (where firmware keeps its ACPI tables, near the top of RAM): blocks
	// by their linear start. A move reading past the megabyte succeeds
	// when it touches a block, bytes outside every block reading 0xff.
	std::map<u32, std::vector<u8>> extended;

	// 0x15 AX 0xE801 (with carry the registers are loaded all the same) and AH 0x88.
	struct { u16 ax, bx, cx, dx; bool carry; } e801{0x3c00, 0x0efe, 0x3c00, 0x0efe, false};
	struct { u16 ax; bool carry; } ext88{0xfc00, false};

	// 0x15 AX 0xE980: answered only when supported; otherwise CF stays set.
	struct { bool supported; u32 eax, ebx, ecx, edx; } ist{false, 0, 0, 0, 0};

	// 0x15 AX 0x2401.
	a20_switch a20{1, 0};
	unsigned a20_calls = 0;

	// 0x16: keys, shift state.
	std::deque<key> keys;
	u8 shift_state = 0;

	// 0x1A AH 0x02: seconds advance by one every reads_per_second reads (0: stopped).
	u8 seconds = 0x00; // BCD, at read 0
	unsigned reads_per_second = 1;
	unsigned clock_reads = 0;
	u8 hours = 0x00, minutes = 0x00, daylight = 0; // BCD; what AH 0x02 gives in CH, CL, DL
	bool time_carry = false;                       // AH 0x02 fails (the clock is not running)
	// 0x1A AH 0x04: the date, BCD, in CH (century), CL, DH, DL.
	u8 century = 0x20, year = 0x24, month = 0x05, day = 0x17;
	bool date_carry = false;

	// 0x15 AX 0xE820 asked for 24 bytes: the ACPI 3 extended attributes of
	// entry i (1 where the list has none), written when e820_length is 24.
	std::vector<u32> e820_ext;
};

/* The A20 line, with a switch that may take a few delays to settle. */
struct a20_line {
	bool on = true; // as QEMU leaves it
	bool pending = false;
	bool pending_on = false;
	unsigned delays_left = 0;
};

/* ---- The display ------------------------------------------------------- */

/*
 * A small PC display: the adapter class, the firmware's video services
 * (interrupt 0x10), the VBE functions, the VGA registers behind the ports
 * and the text buffers at 0xB8000 and 0xB0000. Like a real firmware it
 * keeps the mode, the columns, rows, character height, cursors and cursor
 * shape in its data area in segment 0 (0x449 mode, 0x44A columns, 0x450
 * cursors, 0x460 shape, 0x462 page, 0x484 rows - 1, 0x485 character
 * height); what the data area does not hold is in display_model.
 */
enum class adapter_class {
	cga, // CGA, MDA or Hercules class: no EGA or VGA functions, no ports 0x3C0..0x3CF
	ega, // answers AX 0x1200 BL 0x10, but AX 0x1A00 does not give AL 0x1A
	vga, // both, as QEMU's
};

/* One firmware video mode that AH 0x00 can set. */
struct bios_video_mode {
	u8 number = 0;
	bool text = true;      // clears the text buffer; the data area takes its geometry
	bool mono = false;     // text buffer at 0xB0000, CRTC at 0x3B4
	bool standard = false; // 0..3 and 7: geometry from the adapter and the scan-line choice
	u16 cols = 80, rows = 25;
	u8 char_height = 16;
	u16 scan_lines = 0; // of the CRTC's display; 0: rows x char_height
	// What the registers show once the mode is set.
	u8 attr_mode = 0x0c;  // attribute controller 0x10; bit 0: graphics
	u8 gc_misc = 0x0e;    // graphics controller 0x06; bit 0: graphics
	u8 cursor_low = 0x00; // CRTC 0x0F, the cursor location's low byte
};
bios_video_mode text_mode(u8 number, u16 cols, u16 rows, u8 char_height = 16);
bios_video_mode graphics_mode(u8 number, u16 cols = 80, u16 rows = 30, u8 char_height = 16);

/* The fields of a VBE mode information block, at the standard's offsets. */
struct vbe_mode_block {
	u16 mode_attr = 0;     // 0: bit 0 supported, 2 text output, 3 colour, 4 graphics, 7 LFB
	u16 logical_scan = 0;  // 16: bytes per scan line
	u16 h_res = 0;         // 18
	u16 v_res = 0;         // 20
	u8 char_width = 8;     // 22
	u8 char_height = 16;   // 23
	u8 memory_planes = 1;  // 24
	u8 bpp = 0;            // 25
	u8 banks = 1;          // 26
	u8 memory_layout = 0;  // 27: 0 text, 4 packed pixel, 6 direct colour
	u8 bank_size = 0;      // 28
	u8 image_planes = 0;   // 29: image pages - 1
	u8 rmask = 0, rpos = 0, gmask = 0, gpos = 0; // 31..34
	u8 bmask = 0, bpos = 0, resv_mask = 0, resv_pos = 0; // 35..38
	u32 lfb_ptr = 0;       // 40
};

/* One VBE mode the firmware knows. */
struct vbe_mode {
	u16 number = 0;
	vbe_mode_block block;
	bool listed = true;   // in the controller block's mode list
	bool query_ok = true; // 0x4F01 answers 0x004F
	bool set_ok = true;   // 0x4F02 answers 0x004F
};
/* A linear-frame-buffer graphics mode laid out as QEMU's standard VGA has it. */
vbe_mode vbe_graphics_mode(u16 number, u16 width, u16 height, u8 bpp, u32 lfb = 0xfd000000);
/* A VBE text mode with firmware text output. */
vbe_mode vbe_text_mode(u16 number, u16 cols, u16 rows, u8 char_height = 16);

constexpr u32 vbe_default_list = 0xc0007000; // far pointer: where the model writes its list
constexpr u16 vbe_refused = 0x014f;          // AX of a refused VBE function

struct vbe_model {
	bool present = true; // false: every AH 0x4F call comes back untouched
	char signature[4] = {'V', 'E', 'S', 'A'};
	u16 version = 0x0300;
	u32 capabilities = 0;     // bit 0: the palette DAC can switch to 8 bits
	u16 total_memory = 256;   // 64 KiB units: 16 MiB
	u32 mode_list = 0;        // far pointer to a list the test placed; 0: the model's own
	u16 block_bytes = 256;    // bytes of the mode block 0x4F01 writes
	std::vector<vbe_mode> modes;
	bool info_ok = true;      // 0x4F00 answers 0x004F
	bool dac_ok = true;       // 0x4F08 answers 0x004F
	u8 dac_max = 8;           // the widest DAC 0x4F08 sets
	bool pm_ok = true;        // 0x4F0A answers 0x004F
	u16 pm_seg = 0xc000, pm_off = 0x5000, pm_len = 0x0100;

	// State and records.
	u8 dac_width = 6;
	int current = -1;         // the VBE mode set last, -1 for none
	bool lfb_on = false;      // it was set with bit 14
	std::vector<u16> sets;    // BX of every 0x4F02, as asked
	vbe_mode *find(u16 number);
};

struct display_model {
	adapter_class adapter = adapter_class::vga;
	std::vector<bios_video_mode> modes; // what AH 0x00 can set; anything else is refused
	std::map<u8, u8> refused_into;      // a refused set of the key lands in this mode instead
	u8 ega_memory = 3;                  // AX 0x1200 BL 0x10: BL (3: 256 KiB)
	u16 ega_switches = 0x0009;          //   and CX (feature bits, switch settings)
	vbe_model vbe;

	// State the data area does not hold.
	bool text = true, mono = false;
	u16 scan_lines = 400;      // of the current text mode
	u16 next_scan_lines = 400; // chosen with AX 0x12xx BL 0x30 for the standard text modes
	bool cursor_emulation = true;
	std::vector<u8> sets;      // AL of every AH 0x00 call, as asked
	const bios_video_mode *find(u8 number) const;

	// The VGA registers.
	u8 misc = 0x67; // miscellaneous output; bit 0: CRTC at 0x3D4 (else 0x3B4)
	u8 crtc[256] = {};
	u8 crtc_index = 0;
	u8 gc[16] = {};
	u8 gc_index = 0;
	u8 seq[8] = {};
	u8 seq_index = 0;
	u8 attr[32] = {};
	u8 attr_index = 0;     // with the palette-address bit 0x20
	bool attr_data = false; // the next write to 0x3C0 is data (reads of 0x3DA reset it)
};

/* ---- The processor ---------------------------------------------------- */

/* The four result registers of CPUID. */
struct cpuid_regs {
	u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
};
enum class cpuid_reg { eax, ebx, ecx, edx };

struct cpuid_leaf {
	u32 leaf, subleaf;
	cpuid_regs r;
};

/*
 * Feature bits of a CPUID answer that a model-specific register hides: the
 * bits show only while (register value & mask) == shown. A write to the
 * register thus switches them on or off for the next CPUID.
 */
struct msr_gate {
	u32 msr;
	u64 mask, shown;
	u32 leaf; // sub-leaf 0
	cpuid_reg reg;
	u32 bits;
};

/*
 * What the processor instructions of the seam meet. CPUID exists exactly
 * when the ID flag toggles (otherwise it faults, as #UD would); RDMSR and
 * WRMSR fault on a register not in msrs (#GP); a coprocessor instruction
 * faults while CR0.EM or CR0.TS is set (#NM). EFLAGS.IF is the machine's
 * interrupts_on.
 */
struct processor_model {
	u32 toggles = X86_EFLAGS_AC | X86_EFLAGS_ID; // of these EFLAGS bits, the ones that can change
	u32 eflags = 0x00000002;                     // bit 1 always reads 1
	u32 cr0 = 0x60000010;                        // CD, NW and ET, as at power-on
	bool fpu = true;
	u16 fpu_status = 0x0000, fpu_control = 0x0040; // power-on values; FNINIT gives 0 and 0x037f

	std::vector<cpuid_leaf> cpuid; // leaves not listed answer all zeros
	std::map<u32, u64> msrs;       // the registers that exist, with their values
	std::vector<msr_gate> gates;

	// The answer of a leaf, added as zeros when not yet listed.
	cpuid_regs &leaf(u32 leaf, u32 subleaf = 0);
	// Leaf 0's vendor text (12 characters) in EBX, EDX, ECX.
	void set_vendor(const char *text);
	// What CPUID answers now: the listed answer less the bits gates hide.
	cpuid_regs answer(u32 leaf, u32 subleaf) const;
};

/*
 * Time as the stage's counters see it: one clock in nanoseconds that every
 * firmware call advances by call_ns, every counter read by read_ns and
 * every access to the PIT's ports by port_ns; the time-stamp counter is
 * read off it.
 *
 * So is the PIT's channel 0 (1193182 Hz), as the firmware programs it for
 * its clock: a period of 65536 clocks, in pit_mode 2 (the rate generator)
 * or 3 (the square wave: the count steps by 2, twice a period, OUT high in
 * the first half), pit_phase clocks into its first period at ns 0. Its
 * read-back command (port 0x43, bits 7:6 set) latches channel 0's status
 * and count for port 0x40 to give. IRQ0, at each period's start, is
 * counted by the firmware at 0040:006C while interrupts are on and IRQ0
 * is unmasked at the master PIC (a period passing otherwise is lost), the
 * count going to 0 at midnight (0x1800B0 ticks) with 0040:0070 set.
 */
struct clock_model {
	u64 ns = 0;
	u64 call_ns = 20000;  // a firmware call: 20 us
	u64 read_ns = 100;
	u64 port_ns = 1000;   // a PIT port access: 1 us, as on the ISA bus
	u64 tsc_hz = 2500000000ull;
	u64 tsc_base = 0x100000000ull;
	u8 pit_mode = 2;      // as channel 0's status shows it (bits 3:1)
	u32 pit_phase = 0;    // below 65536
	unsigned tsc_reads = 0, pit_latches = 0;

	// State: the periods IRQ0 has raised, and what port 0x40 gives next.
	u64 periods = 0;
	u8 latched[3] = {};
	u8 latched_bytes = 0, latched_next = 0;
	bool live_high = false; // an unlatched read gives the count's high byte
};

/* RDRAND and RDSEED (each only where CPUID says so: otherwise #UD). */
struct random_model {
	unsigned rdrand_failures = 0; // so many calls fail (carry clear) before one succeeds
	unsigned rdseed_failures = 0;
	bool rdrand_broken = false;   // every call fails
	bool rdseed_broken = false;
	u32 state = 0x2545f491;       // the values' generator
	unsigned rdrand_calls = 0, rdseed_calls = 0;
};

/*
 * The processor reset() installs: a 64-bit one with every feature the
 * stage requires (GenuineIntel, family 6 model 58, leaves up to 7 and
 * 0x80000008, a coprocessor).
 */
processor_model default_processor();

/* ---- Outcome of a run -------------------------------------------------- */

struct outcome {
	enum end_t { returned, halted, handed_over } end = returned;
	u32 entry = 0; // hand-over: the 32-bit entry point
	u32 esi = 0;   // hand-over: the zero page's linear address
	std::string screen;
};
std::ostream &operator<<(std::ostream &os, const outcome &o);

/* Thrown by die() and protected_mode_jump(): the end of a run. */
struct halted : std::exception {
	const char *what() const noexcept override { return "the stage halted (die)"; }
};
struct handed_over : std::exception {
	u32 entry, esi;
	handed_over(u32 e, u32 s) : entry(e), esi(s) {}
	const char *what() const noexcept override { return "the stage jumped to protected mode"; }
};
/* Something no real machine would survive, or a misuse of the simulation. */
struct fault : std::runtime_error {
	using std::runtime_error::runtime_error;
};

/* ---- The machine ------------------------------------------------------- */

struct machine {
	alignas(4096) u8 memory[memory_size];

	u16 setup_seg = default_setup_seg; // CS = DS = ES = SS
	u16 fs = default_setup_seg, gs = default_setup_seg;
	u32 stack_pointer = default_stack_pointer;
	bool interrupts_on = true; // the entry code enabled them

	a20_line a20;
	firmware fw;
	kbc_model kbc;
	port92_model port92;
	uart_model com1, com2; // 0x3f8, 0x2f8
	u8 pic_master_mask = 0, pic_slave_mask = 0, cmos_index = 0;
	unsigned fpu_writes = 0;
	display_model display;
	processor_model processor;
	clock_model clock;
	random_model random;

	// Hooks for fault campaigns (tests/faults); reset() empties them.
	// Told of every far write the stage makes through FS or GS (the
	// firmware's own writes are not reported), before it happens; a plain
	// pointer, as the A20 test writes millions of times.
	void (*watch_far_write)(void *context, u16 seg, u32 ofs, size_t len) = nullptr;
	void *watch_context = nullptr;
	// Tried before the devices on every port read of the stage: return
	// true with value set to answer for an absent, stuck or noisy device.
	std::function<bool(u16 port, u8 &value)> port_script;
	// Off: port accesses and firmware calls are counted, not recorded (a
	// campaign's runs go faster and stay small); reset() turns it on.
	bool keep_records = true;
	u64 unrecorded_calls = 0;

	// Records, in the order they happened (seq runs across all four). Read
	// them freely; empty them only through clear_records().
	std::vector<port_access> ports;
	std::vector<bios_call> calls;
	std::vector<cpu_event> events;
	std::vector<cpu_insn> insns;
	void clear_records();

	// Internal state of the devices and the host-object window.
	struct mapping {
		u16 ofs, len;
		u8 *host;
	};
	std::vector<mapping> mappings;
	u16 next_slot = 0;
	u64 seq = 0;
	port_access *last_port = nullptr; // &ports.back(): the A20 test folds millions of repeats
	unsigned kbc_busy = 0, kbc_a20_requests = 0, port92_a20_requests = 0;
	bool kbc_expect_output = false;
	u8 kbc_output_port = 0xdd;

	// Queries.
	SIM_HOT u32 setup_base() const { return (u32)setup_seg << 4; }
	unsigned count_calls(u8 int_no, u16 ax) const;        // calls with this AX
	unsigned count_port(bool out, u16 port) const;        // accesses, repeats included
	std::vector<std::string> trace() const;               // everything, one line each
};

/* The one machine. Usable before any static constructor has run: the
 * pointer is constant-initialised, the machine built on first use. */
extern machine *the_machine;
machine &first_use();
SIM_HOT inline machine &pc()
{
	return the_machine ? *the_machine : first_use();
}

/* Power on: the machine's defaults (default_processor() among them), empty
 * records, the setup segment at seg; hdr and old_cmdline zero; and what the
 * entry code clears before main: boot_params, cpu, cpu_vendor, the feature
 * probe's done-flag, pio_ops, early_serial_base, HEAP = heap_end = _end, and
 * the video code's registry, globals, saved screen and firmware buffers. The
 * display is a VGA in mode 3 with the default VBE modes (set_display). */
void reset(u16 setup_seg = default_setup_seg);

/* Fill hdr from an image file's bytes 0x1F1..0x26B. */
void load_header(const std::string &image_path);

/* The old command-line record at offset 0x20 (read-only to the stage). */
void set_old_cmdline(u16 magic, u16 offset);
// The image's COFF section count as the stage reads it (4; 5 with .builtin).
void set_pe_section_count(u16 count);

/* Bytes in simulated memory at a linear address; refuses the host-object
 * window and the mapped header, so a test cannot silently overwrite them. */
void place(u32 linear, const void *data, size_t len);
void place_string(u32 linear, const std::string &text); // with its NUL

/* Reads through the machine as the processor sees it (A20, mapped objects). */
void read(u32 linear, void *dst, size_t len);
u32 read32(u32 linear);

/* The display as the firmware leaves it at power-on: adapter class a, firmware
 * mode set (the screen blank, the cursor at the top left). reset() gives
 * set_display(adapter_class::vga, 3). */
void set_display(adapter_class a, u8 mode = 3);

/* The firmware data area in segment 0. */
u8 bda8(u16 ofs);
u16 bda16(u16 ofs);

/* The text screen of the current mode (its buffer and the data area's columns). */
u16 text_cell(unsigned row, unsigned col);
std::string text_row(unsigned row);   // its characters, trailing blanks dropped
std::string text_screen();            // the rows joined by '\n', trailing blank rows dropped
void put_text(unsigned row, unsigned col, const std::string &s, u8 attr = 0x07);
void set_cursor(u8 row, u8 col);      // page 0, as AH 0x02 sets it

/* Run an entry point of the stage until it returns, halts or hands over. */
outcome run(const std::function<void()> &entry = setup_main);

} // namespace sim

#endif /* SETUP_SIM_H */

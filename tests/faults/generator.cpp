// The fault-injecting PC: what one seed draws for the loader, the command
// line, the processor, the firmware and the devices, and the firmware's
// answers while the stage runs.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "generator.h"
#include "sim_internal.h" // the display's own answers, under the garbling ones

namespace faults {

// Names for the class numbers used below. pick() returns a position, which is also the class's
// position in its list here, so the lists, the weights and the enumerators must keep the same
// order. The table is built on the first call and then shared.
const std::vector<area> &areas()
{
	static const std::vector<area> list = {
		{"loader", {"qemu", "grub", "syslinux", "random-fields", "hook"}},
		{"heap", {"none", "empty", "small", "normal", "wide", "loader-stack", "low-stack"}},
		{"cmdline", {"none", "above-1MiB", "words", "random-bytes", "to-segment-end",
			     "old-protocol", "long-values", "segment-top"}},
		{"cpu", {"x86-64", "missing-features", "486", "386", "amd-sse-off", "centaur-cx8",
			 "transmeta", "random-leaves", "no-fpu"}},
		{"e820", {"model", "random", "endless", "jumping", "carry", "bad-signature",
			  "short-writes", "unsupported", "garbage"}},
		{"e801", {"valid", "carry", "cx-dx", "impossible", "garbage"}},
		{"int15-other", {"plain", "garbage", "ist"}},
		{"keys", {"none", "space", "enter-keep", "enter-pick", "enter-number", "scan",
			  "random", "junk-stream", "lying-flags"}},
		{"clock", {"normal", "fast", "slow", "garbage", "stopped"}},
		{"adapter", {"vga", "ega", "cga", "garbled"}},
		{"bios-modes", {"standard", "extra-text", "huge-text", "refusing", "garbled-reads",
				"mono-entry", "odd-entry"}},
		{"vbe-info", {"absent", "refused", "bad-signature", "old-version", "ok"}},
		{"vbe-list", {"model", "terminated", "no-terminator", "at-segment-end", "odd-end",
			      "empty", "long"}},
		{"vbe-modes", {"standard", "random-blocks", "text", "huge-text", "query-fails",
			       "set-fails", "garbled"}},
		{"vid_mode", {"standard", "dense", "menu", "builtin", "vesa", "bios", "resolution",
			      "menu-index", "fixup", "random"}},
		{"kbc", {"normal", "stale-bytes", "absent", "stuck-full", "endless-output"}},
		{"a20", {"on", "bios", "kbc", "kbc-slow", "port92", "late", "never"}},
		{"uart", {"none", "ready", "slow", "never-ready", "absent"}},
		{"ports", {"plain", "noisy-vga", "absent-vga", "absent-port92"}},
	};
	return list;
}

/* ---- The generator's randomness ------------------------------------------ */

static uint64_t splitmix(uint64_t &x)
{
	uint64_t z = (x += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

// Four SplitMix64 outputs make the state, so neighbouring seeds start far apart. The mixing is
// one-to-one and the four inputs differ, so the words cannot all be zero, a state that next()
// could never leave.
rng::rng(uint64_t seed)
{
	for (uint64_t &w : s)
		w = splitmix(seed);
}

// The xoshiro256** generator; the result is taken before the state moves on. The draws form one
// sequence, so adding, dropping or reordering one changes what is drawn after it, and old seeds
// then stand for other scenarios.
uint64_t rng::next()
{
	auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
	uint64_t result = rotl(s[1] * 5, 7) * 9;
	uint64_t t = s[1] << 17;
	s[2] ^= s[0];
	s[3] ^= s[1];
	s[1] ^= s[2];
	s[0] ^= s[3];
	s[2] ^= t;
	s[3] = rotl(s[3], 45);
	return result;
}

// Returns a position, drawn in proportion to its weight. With weights 8, 6, 8 the total is 22; a
// draw of 9 passes the first weight and leaves 1, which is below 6, so the answer is 1. A weight
// of 0 is never chosen.
unsigned rng::pick(std::initializer_list<unsigned> weights)
{
	unsigned total = 0;
	for (unsigned w : weights)
		total += w;
	unsigned x = below(total), i = 0;
	for (unsigned w : weights) {
		if (x < w)
			return i;
		x -= w;
		i++;
	}
	return 0;
}

/* ---- Memory the generator may fill --------------------------------------- */

constexpr u32 SMAP = 0x534d4150;
constexpr u32 BDA_START = 0x400, BDA_END = 0x500;
constexpr u32 VIDEO_START = 0xa0000, VIDEO_END = 0xc8000; // the display's buffers and its VBE list
constexpr u16 KEY_ENTER = 0x1c0d, KEY_SPACE = 0x3920, KEY_BACKSPACE = 0x0e08;

// The ends are not included, so neighbours do not overlap: 4 bytes at 0x500 are clear of the data
// area, which ends there.
static bool overlaps(u32 a, u32 alen, u32 b, u32 blen)
{
	return a < b + blen && b < a + alen;
}

// Bytes the stage reads that the simulated PC can give: not the window in
// which the stage's host objects live, where gaps between them fault.
bool scenario::readable(u32 linear, u32 len) const
{
	// The window lies at fixed offsets in the setup segment, so it moves with setup_seg, which
	// must be final before a place is tested.
	u32 base = (u32)setup_seg << 4;
	return !overlaps(linear, len, base + sim::window_base, sim::window_end - sim::window_base) &&
	       linear + len <= sim::memory_size;
}

// Bytes the generator may fill before the run: readable, and none of the
// image's mapped header, the firmware data area or the display's memory,
// which the display's own model lives in.
bool scenario::placeable(u32 linear, u32 len) const
{
	u32 base = (u32)setup_seg << 4;
	return readable(linear, len) &&
	       !overlaps(linear, len, base + sim::hdr_offset, sizeof(setup_header)) &&
	       !overlaps(linear, len, base + sim::old_cmdline_offset, 4) &&
	       !overlaps(linear, len, BDA_START, BDA_END - BDA_START) &&
	       !overlaps(linear, len, VIDEO_START, VIDEO_END - VIDEO_START) &&
	       std::none_of(placed.begin(), placed.end(), [&](const std::pair<u32, u32> &p) {
		       return overlaps(linear, len, p.first, p.second);
	       });
}

// Makes no test of its own: the caller has asked placeable() first. The range is recorded, so that
// later blocks keep off it.
void scenario::put(u32 linear, const void *data, u32 len)
{
	memcpy(&sim::pc().memory[linear], data, len);
	placed.push_back({linear, len});
}

/* ---- Drawing the scenario ----------------------------------------------- */

scenario::scenario(uint64_t s) : seed(s), r(s), seen(A_COUNT, 0) {}

// Draws the loader and the heap it promises, fills the header to match and works out the stack
// pointer that follows. The drawn heap class holds for the random and hook loaders; the three
// named loaders replace it further down.
void scenario::draw_loader()
{
	cls[A_LOADER] = r.pick({20, 10, 10, 50, 10});
	cls[A_HEAP] = r.pick({8, 6, 8, 30, 30, 12, 3});

	switch (cls[A_LOADER]) {
	case L_QEMU:
		hdr.type_of_loader = 0xb0;
		break;
	case L_GRUB:
		hdr.type_of_loader = 0x72;
		setup_seg = 0x9000;
		break;
	case L_SYSLINUX:
		hdr.type_of_loader = 0x30;
		if (r.chance(1, 2))
			hdr.vid_mode = 0;
		break;
	default: {
		static const u16 segs[] = {0x1000, 0x1000, 0x2000, 0x5000, 0x8000, 0x9000};
		setup_seg = segs[r.below(6)];
		hdr.type_of_loader = r.byte();
		// Fields the stage copies and never reads, and the ones it does.
		hdr.ramdisk_image = r.dword();
		hdr.ramdisk_size = r.dword();
		hdr.ext_loader_ver = r.byte();
		hdr.setup_move_size = r.word();
		hdr.code32_start = r.chance(1, 2) ? 0x100000 : r.dword();
		hdr.loadflags = r.byte();
		if (cls[A_LOADER] == L_HOOK) {
			// Bit 0 is set so that the pointer is never zero, which would mean no hook.
			hdr.realmode_swtch = r.dword() | 1;
			hook = true;
		}
	}
	}

	// The heap end, and the stack the entry code builds from it (or the
	// loader's own stack in the setup segment).
	u16 end = sim::end_of_data;
	bool loader_stack = false;
	// The random flags above may lack this bit; it is set here and H_NONE alone clears it again,
	// so that flag and class agree.
	hdr.loadflags |= CAN_USE_HEAP;
	switch (cls[A_HEAP]) {
	case H_NONE:
		hdr.loadflags &= ~CAN_USE_HEAP;
		hdr.heap_end_ptr = r.word();
		break;
	case H_EMPTY:
		// The boot protocol stores the heap's end less 0x200. A value up to end - 0x200 therefore
		// puts the heap's end no higher than the stage's own data, which leaves no heap; the next
		// case allows up to 0x1000 bytes.
		hdr.heap_end_ptr = (u16)r.range(0, end - 0x200);
		break;
	case H_SMALL:
		hdr.heap_end_ptr = (u16)r.range(end - 0x200, end + 0xe00);
		break;
	case H_NORMAL:
		hdr.heap_end_ptr = (u16)r.range(end + 0xe00, 0xf000);
		break;
	case H_WIDE:
		hdr.heap_end_ptr = (u16)r.range(0xf000, 0xffff);
		break;
	case H_LOADER_STACK:
		loader_stack = true;
		hdr.heap_end_ptr = r.word();
		stack_pointer = r.range(0x400, 0xffff) & ~3u;
		break;
	case H_LOW_STACK:
		loader_stack = true;
		hdr.heap_end_ptr = r.chance(1, 2) ? (u16)r.range(0xf000, 0xffff) : r.word();
		stack_pointer = r.range(4, 0x3ff) & ~3u;
		break;
	}
	// The class is rewritten along with the values, so that the records name the heap the stage
	// really gets.
	if (cls[A_LOADER] == L_QEMU || cls[A_LOADER] == L_SYSLINUX) {
		cls[A_HEAP] = H_WIDE;
		hdr.heap_end_ptr = 0xfe00;
		hdr.loadflags |= CAN_USE_HEAP;
		loader_stack = false;
	} else if (cls[A_LOADER] == L_GRUB) {
		cls[A_HEAP] = H_NORMAL;
		hdr.heap_end_ptr = 0x8e00;
		hdr.loadflags |= CAN_USE_HEAP;
		loader_stack = false;
	}
	if (!loader_stack) {
		// The stack top lies 0x400 above the heap pointer, or above the stage's data without a
		// heap. GRUB's 0x8e00 gives 0x9200; QEMU's 0xfe00 gives 0x10200, which does not fit 16
		// bits, so it becomes 0 and then 0xfffc.
		u32 sp = (hdr.loadflags & CAN_USE_HEAP) ? hdr.heap_end_ptr : end;
		sp += 0x400;
		if (sp > 0xffff)
			sp = 0;
		stack_pointer = sp & ~3u;
	}
	if (stack_pointer == 0)
		stack_pointer = 0xfffc;
}

// A port for a console option: mostly the usual ones, sometimes any other
// (never one whose registers reach port 0x92, whose bit 0 resets the
// machine: a console there is the user's doing, not the stage's).
u16 scenario::console_port()
{
	switch (r.pick({4, 2, 3})) {
	case 0:
		return 0x3f8;
	case 1:
		return 0x2f8;
	}
	u16 p;
	// A UART has eight registers, so 0x8b to 0x92 are drawn again: 0x8b + 7 is 0x92.
	do
		p = r.word();
	while (p >= 0x92 - 7 && p <= 0x92);
	return p;
}

// A console the command line puts on the keyboard controller (0x60,
// 0x64) or on port 0x92 drives those devices with the UART's register
// writes: the user's doing, which no invariant can tell from the stage's.
// Every number on the line that would name such a port is changed.
static bool reaches_device(unsigned long long port)
{
	// True when one of the eight registers starting at port falls on 0x60-0x64 or on 0x92. The
	// lowest port caught is 0x59, since 0x59 + 7 is 0x60.
	return (port + 7 >= 0x60 && port <= 0x64) || (port + 7 >= 0x92 && port <= 0x92);
}

// Changes a single character in place, so the line keeps the length its place in memory was tested
// for. Base 0 reads decimal, octal and hex alike: 0x60 and 96 are the same port and become zx60
// and z6.
static void spare_devices(std::string &line)
{
	for (size_t i = 0; i < line.size(); i++) {
		if (!isdigit((unsigned char)line[i]) || (i && isalnum((unsigned char)line[i - 1])))
			continue;
		char *end;
		unsigned long long v = strtoull(line.c_str() + i, &end, 0);
		if (reaches_device(v))
			line[i] = 'z'; // no number at all: zx92, z46
		i = (size_t)(end - line.c_str());
	}
}

std::string scenario::random_word(unsigned max_len)
{
	// The space and the bytes below it are not drawn, so the result stays one word and holds no
	// NUL.
	std::string w;
	unsigned n = r.range(1, max_len);
	for (unsigned i = 0; i < n; i++)
		w += (char)r.range(0x21, 0xff);
	return w;
}

std::string scenario::option_value(unsigned len)
{
	static const char alphabet[] = "serialttyS0123456789xX,abcdef";
	std::string v;
	for (unsigned i = 0; i < len; i++)
		v += r.chance(3, 4) ? alphabet[r.below(sizeof(alphabet) - 1)] : (char)r.range(0x21, 0xff);
	return v;
}

static std::string hex(u32 v)
{
	char s[16];
	snprintf(s, sizeof(s), "0x%x", v);
	return s;
}

// Builds the text for the drawn class, then looks for a place where it fits and points the header
// there. It uses the loader's class and setup_seg, so draw_loader() has to run first.
void scenario::draw_cmdline()
{
	cls[A_CMDLINE] = r.pick({6, 4, 40, 10, 8, 6, 14, 4});
	std::string line;
	bool terminated = true;
	u32 ptr = 0;

	static const u32 bauds[] = {0, 1, 50, 9600, 38400, 115200, 115201, 0xffffffff};
	auto baud = [&] { return std::to_string(r.chance(3, 4) ? bauds[r.below(8)] : r.dword()); };
	auto word = [&]() -> std::string {
		switch (r.below(18)) {
		case 0: return "quiet";
		case 1: return "debug";
		case 2: return r.chance(1, 2) ? "debug=1" : "xdebug";
		case 3: return "root=/dev/sda1";
		case 4: return "earlyprintk=serial";
		case 5: return "earlyprintk=serial,0x3f8," + baud();
		case 6: return std::string("earlyprintk=ttyS") + (char)r.range('0', '3') + "," + baud();
		case 7: return "earlyprintk=serial,ttyS1";
		case 8: return "earlyprintk=vga";
		case 9: return "earlyprintk=serial," + hex(console_port()) + "," + baud();
		case 10: return "earlyprintk=serial,0x,9600";
		case 11: return "console=uart8250,io," + hex(console_port());
		case 12: return "console=uart,io," + hex(console_port()) + "," + baud();
		case 13: return "console=uart8250,io,0x3f8,0";
		case 14: return "console=ttyS0,115200";
		case 15: return "earlyprintk=" + option_value(r.range(0, 40));
		case 16: return "console=uart,io," + option_value(r.range(0, 70));
		default: return random_word(20);
		}
	};
	// One separator in five is any byte from 1 to 0x20; zero is left out, as it would end the line
	// early.
	auto words = [&](unsigned n) {
		std::string s;
		for (unsigned i = 0; i < n; i++) {
			if (i)
				s += r.chance(4, 5) ? ' ' : (char)r.range(1, 0x20);
			s += word();
		}
		return s;
	};

	switch (cls[A_CMDLINE]) {
	case C_NONE:
		break;
	case C_ABOVE_1M:
		hdr.cmd_line_ptr = r.range(0x100000, 0xffffffff);
		break;
	case C_WORDS:
	case C_LONG_VALUES:
		if (cls[A_CMDLINE] == C_WORDS) {
			line = words(r.range(0, 12));
		} else {
			// Values just short of, at, and past the option buffers.
			static const unsigned lens[] = {30, 31, 32, 33, 62, 63, 64, 65, 200, 2000};
			line = words(r.range(0, 3));
			for (unsigned i = r.range(1, 3); i; i--) {
				// One below, at or one above the listed length: 32 gives 31, 32 or 33. The prefix
				// "uart8250,io," makes the whole value 12 characters longer.
				unsigned len = lens[r.below(10)] + r.range(0, 2) - 1;
				line += r.chance(1, 2) ? " earlyprintk=" : " console=";
				line += r.chance(1, 2) ? option_value(len) : "uart8250,io," + option_value(len);
			}
		}
		break;
	case C_RANDOM:
		for (unsigned n = r.range(1, 3000); n; n--)
			line += (char)r.range(1, 0xff);
		break;
	case C_TO_SEGMENT_END:
		terminated = false;
		break;
	case C_OLD_PROTOCOL:
		old_protocol = true;
		line = words(r.range(0, 6));
		break;
	case C_SEGMENT_TOP:
		line = words(r.range(0, 4));
		break;
	}

	if (cls[A_CMDLINE] == C_NONE || cls[A_CMDLINE] == C_ABOVE_1M)
		return;

	// Where the line lies: the loader's usual place, or anywhere the
	// stage can read it. Drawn until it fits.
	for (int tries = 0; tries < 50 && !ptr; tries++) {
		u32 at, len = terminated ? (u32)line.size() + 1 : 0;
		switch (cls[A_CMDLINE]) {
		case C_OLD_PROTOCOL: {
			// The old protocol passes a 16-bit offset. Below setup_move_size it counts from the
			// setup segment, otherwise from the old fixed base: with a size of 0x8000 and segment
			// 0x1000, offset 0x1234 means address 0x11234.
			u16 off = r.word();
			hdr.setup_move_size = r.chance(1, 2) ? 0x8000 : r.word();
			u16 seg = off < hdr.setup_move_size ? setup_seg : (u16)(OLD_CL_BASE_ADDR >> 4);
			at = ((u32)seg << 4) + off;
			if (!placeable(at, len))
				continue;
			sim::set_old_cmdline(OLD_CL_MAGIC, off);
			hdr.cmd_line_ptr = 0;
			break;
		}
		case C_TO_SEGMENT_END: {
			u32 seg = r.range(0x50, 0x9000);
			// The address lies 0 to 15 bytes above a paragraph, and the line fills the rest of the
			// 64 KiB that start at that paragraph. Five bytes above it, the line is 0xfffb bytes
			// long.
			at = (seg << 4) + r.below(16);
			len = (seg << 4) + 0x10000 - at;
			if (!placeable(at, len))
				continue;
			// Words up to the last byte of the segment, no NUL; the word
			// scanner must give up there even when the last word matches.
			line = words(r.range(0, 6));
			while (line.size() < len)
				line += ' ' + word();
			line.resize(len);
			if (r.chance(1, 2))
				line.replace(len - 5, 5, " debug");
			line.resize(len);
			for (char &c : line)
				if (!c)
					c = ' ';
			hdr.cmd_line_ptr = at;
			break;
		}
		case C_SEGMENT_TOP:
			at = r.range(0xc8000, 0xffff0);
			if (!placeable(at, len) || at + len > 0x100000)
				continue;
			hdr.cmd_line_ptr = at;
			break;
		default:
			if (cls[A_LOADER] == L_QEMU || cls[A_LOADER] == L_SYSLINUX)
				at = 0x20000;
			else if (cls[A_LOADER] == L_GRUB)
				at = 0x99000;
			else
				at = r.range(0x500, 0x9ffff);
			if (!placeable(at, len) ||
			    (!readable(at, (at & ~0xfu) + 0x10000 - at) && at + len > 0x100000))
				continue;
			hdr.cmd_line_ptr = at;
			break;
		}
		spare_devices(line);
		if (terminated)
			line += '\0';
		put(at, line.data(), (u32)line.size());
		ptr = at;
	}
	// The class changes too, so that the records show what the stage got and not what was drawn.
	if (!ptr) { // nothing fitted: no command line
		cls[A_CMDLINE] = C_NONE;
		hdr.cmd_line_ptr = 0;
	}
	cmdline_linear = ptr;
}

// Starts from the default processor and changes only what the class calls for. The weights add up
// to 100, so about 70 runs in 100 keep it, apart from the CR0 bits at the end.
void scenario::draw_cpu()
{
	cls[A_CPU] = r.pick({70, 6, 2, 2, 4, 4, 4, 6, 2});
	sim::processor_model &p = sim::pc().processor;
	p = sim::default_processor();

	constexpr u32 REQUIRED_EDX = 0x07008169; // leaf 1 EDX: the features the check requires
	constexpr u32 LM = 1u << 29;             // leaf 0x80000001 EDX
	constexpr u32 SSE_BITS = (1u << 25) | (1u << 26), CX8 = 1u << 8;

	switch (cls[A_CPU]) {
	case P_MISSING:
		for (unsigned n = r.range(1, 3); n; n--) {
			if (r.chance(1, 5)) {
				p.leaf(0x80000001).edx &= ~LM;
			} else {
				u32 bit;
				// Drawn again until it is one of the nine required bits, since the check would not
				// notice the loss of another.
				do
					bit = 1u << r.below(32);
				while (!(bit & REQUIRED_EDX));
				p.leaf(1).edx &= ~bit;
			}
		}
		break;
	case P_486:
		// AC can be changed but ID cannot, which marks a 486 without CPUID; the 386 below can
		// change neither.
		p.toggles = X86_EFLAGS_AC;
		break;
	case P_386:
		p.toggles = 0;
		p.fpu = r.chance(1, 2);
		break;
	case P_AMD_SSE_OFF:
		p.set_vendor("AuthenticAMD");
		p.leaf(1).eax = 0x00600f20; // family 15 (extended), model 2
		// Bit 15 starts set, and the gate ties the SSE and SSE2 bits of leaf 1 to it, so they stay
		// hidden until the stage clears it.
		p.msrs[0xc0010015] = 1u << 15;
		p.gates.push_back({0xc0010015, 1u << 15, 0, 1, sim::cpuid_reg::edx, SSE_BITS});
		break;
	case P_CENTAUR_CX8:
		p.set_vendor("CentaurHauls");
		p.leaf(1).eax = 0x000006a0 | (r.range(6, 15) << 4);
		p.leaf(1).edx &= ~CX8;
		p.msrs[0x1107] = 0;
		break;
	case P_TRANSMETA: {
		p.set_vendor("GenuineTMx86");
		p.leaf(1).eax = 0x00000543;
		// The required bits start clear in this register, and about a third of them get a gate
		// that ties the same bit of leaf 1 EDX to it. The others keep the default processor's
		// value, so what is missing varies.
		p.msrs[0x80860004] = r.dword() & ~REQUIRED_EDX;
		for (int b = 0; b < 32; b++)
			if ((REQUIRED_EDX >> b) & 1 && r.chance(1, 3))
				p.gates.push_back({0x80860004, 1u << b, 1u << b, 1, sim::cpuid_reg::edx,
						   1u << b});
		break;
	}
	case P_RANDOM_LEAVES: {
		static const char *vendors[] = {"GenuineIntel", "AuthenticAMD", "CentaurHauls",
						"GenuineTMx86", "HygonGenuine"};
		if (r.chance(4, 5)) {
			p.set_vendor(vendors[r.below(5)]);
		} else {
			sim::cpuid_regs &v = p.leaf(0);
			v.ebx = r.dword(), v.ecx = r.dword(), v.edx = r.dword();
		}
		// Half of the random processors keep all the required features, so that runs can get past
		// the check.
		bool whole = r.chance(1, 2);
		for (u32 l : {1u, 7u, 0x80000001u}) {
			sim::cpuid_regs &v = p.leaf(l);
			v = {r.dword(), r.dword(), r.dword(), r.dword()};
			if (whole && l == 1)
				v.edx |= REQUIRED_EDX;
			if (whole && l == 0x80000001)
				v.edx |= LM;
		}
		p.leaf(0).eax = r.chance(1, 2) ? r.range(0, 20) : r.dword();
		p.leaf(0x80000000).eax = r.chance(1, 2) ? 0x80000000 + r.range(0, 20) : r.dword();
		// Whichever maker the leaves name, its registers exist.
		p.msrs[0xc0010015] = r.dword();
		p.msrs[0x1107] = r.dword();
		p.msrs[0x80860004] = r.dword();
		break;
	}
	case P_NO_FPU:
		p.fpu = false;
		break;
	}
	// With EM or TS set, FPU instructions trap until the stage clears the bit. It can happen in
	// any class.
	if (r.chance(1, 20))
		p.cr0 |= r.chance(1, 2) ? X86_CR0_EM : X86_CR0_TS;
}

void scenario::draw_memory()
{
	cls[A_E820] = r.pick({30, 20, 8, 8, 8, 6, 8, 4, 8});
	cls[A_E801] = r.pick({50, 10, 15, 10, 15});
	cls[A_OTHER15] = r.pick({50, 35, 15});

	auto random_entry = [&] {
		boot_e820_entry e;
		e.addr = r.chance(1, 2) ? (u64)r.dword() << 12 : ((u64)r.dword() << 32 | r.dword());
		e.size = r.chance(1, 2) ? (u64)r.range(1, 0xfffff) << 12 : ((u64)r.dword() << 32 | r.dword());
		e.type = r.chance(4, 5) ? r.range(1, 5) : r.dword();
		return e;
	};
	if (cls[A_E820] == M_MODEL) {
		e820 = sim::pc().fw.e820;
	} else {
		// One map in four has 100 to 300 entries, around and well past the 128 that the zero page
		// holds.
		unsigned n = r.chance(1, 4) ? r.range(100, 300) : r.range(1, 40);
		for (unsigned i = 0; i < n; i++)
			e820.push_back(random_entry());
	}
	// The call, counted from 1, at which M_CARRY or M_BAD_SIG misbehaves. A value one past the
	// map's size falls on a call that a caller stopping after the last entry does not make, so
	// that map arrives whole.
	e820_special_at = r.range(1, (unsigned)e820.size() + 1);
}

void scenario::draw_keys()
{
	cls[A_KEYS] = r.pick({35, 10, 8, 10, 10, 6, 12, 4, 5});
	cls[A_CLOCK] = r.pick({60, 12, 8, 10, 10});

	static const char menu_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	auto ascii = [](char c) { return (u16)(0x1000 | (u8)c); }; // a scan code and the character
	// One key in four is held back until up to 60 status polls have been made, counted from the
	// run's start and not from the key before.
	auto add = [&](u16 code) { keys.push_back({code, r.chance(1, 4) ? r.range(0, 60) : 0u}); };
	auto any_key = [&]() -> u16 {
		switch (r.below(8)) {
		case 0: return KEY_ENTER;
		case 1: return KEY_SPACE;
		case 2: return KEY_BACKSPACE;
		case 3: return ascii(menu_chars[r.below(36)]);
		case 4: return ascii((char)r.range('A', 'Z'));
		case 5: return (u16)(r.byte() << 8); // no character code
		default: return r.word();
		}
	};
	auto entry = [&](unsigned n) {
		for (unsigned i = 0; i < n; i++)
			add(ascii(r.chance(1, 2) ? menu_chars[r.below(16)] : (char)r.range('A', 'F')));
	};

	switch (cls[A_KEYS]) {
	case K_NONE:
		break;
	case K_SPACE:
		add(KEY_SPACE);
		break;
	case K_ENTER_KEEP:
		add(KEY_ENTER);
		add(KEY_ENTER);
		break;
	case K_ENTER_PICK:
		add(KEY_ENTER);
		add(ascii(menu_chars[r.below(36)]));
		add(KEY_ENTER);
		break;
	case K_ENTER_NUMBER:
		add(KEY_ENTER);
		entry(r.range(1, 5));
		if (r.chance(1, 3))
			add(KEY_BACKSPACE);
		add(KEY_ENTER);
		break;
	case K_SCAN:
		add(KEY_ENTER);
		for (unsigned n = r.range(1, 2); n; n--) {
			for (char c : std::string("scan"))
				add(ascii(r.chance(1, 2) ? c : (char)(c - 0x20)));
			add(KEY_ENTER);
		}
		if (r.chance(1, 2))
			add(ascii(menu_chars[r.below(36)]));
		else
			entry(r.range(1, 4));
		add(KEY_ENTER);
		break;
	case K_RANDOM:
		for (unsigned n = r.range(1, 40); n; n--)
			add(any_key());
		break;
	case K_JUNK_STREAM:
		for (unsigned n = r.range(100, 400); n; n--)
			add(r.word());
		break;
	case K_LYING_FLAGS:
		for (unsigned n = r.range(0, 20); n; n--)
			add(any_key());
		// The number of keys keyboard() may make up once the queue is empty. The flags lie only
		// while some are left, so the run can still end.
		junk_left = 30;
		break;
	}

	clock_start = (u8)r.below(60);
	switch (cls[A_CLOCK]) {
	// How many reads it takes for the seconds to move by one. The garbage and stopped clocks do
	// not divide by it, so they leave it alone.
	case T_NORMAL: clock_per_change = r.range(2, 40); break;
	case T_FAST: clock_per_change = 1; break;
	case T_SLOW: clock_per_change = r.range(100, 300); break;
	default: break;
	}
}

// A mode for the firmware's list. A huge one is a text mode of at least 128 columns and rows: 128
// x 128 cells of 2 bytes already fill the 32 KiB colour text window, and 255 x 255 go far beyond
// it.
static sim::bios_video_mode random_firmware_mode(rng &r, u8 number, bool huge)
{
	u16 cols = huge ? (u16)r.range(128, 255) : (u16)r.range(1, 200);
	u16 rows = huge ? (u16)r.range(128, 255) : (u16)r.range(1, 100);
	sim::bios_video_mode m = r.chance(3, 4) || huge
		? sim::text_mode(number, cols, rows, (u8)r.range(1, 32))
		: sim::graphics_mode(number, cols, rows, (u8)r.range(1, 32));
	if (r.chance(1, 8))
		m.attr_mode = r.byte(); // registers that contradict the mode
	if (r.chance(1, 8))
		m.gc_misc = r.byte();
	if (r.chance(1, 8))
		m.cursor_low = r.byte();
	m.mono = r.chance(1, 10);
	return m;
}

// Changes the model's mode list first and calls set_display() last, because the entry mode passed
// to it may be one that was just added.
void scenario::draw_display()
{
	cls[A_ADAPTER] = r.pick({70, 8, 8, 14});
	cls[A_MODES] = r.pick({50, 15, 8, 8, 10, 5, 4});

	sim::display_model &d = sim::pc().display;
	// Indexed by the adapter class. The garbled adapter is a VGA underneath; video() spoils its
	// answers.
	static const sim::adapter_class classes[] = {sim::adapter_class::vga, sim::adapter_class::ega,
						     sim::adapter_class::cga, sim::adapter_class::vga};
	u8 entry_mode = 3;
	switch (cls[A_MODES]) {
	case F_EXTRA_TEXT:
	case F_HUGE_TEXT:
		for (unsigned n = r.range(1, 20); n; n--) {
			u8 number = (u8)r.range(0x14, 0x7f);
			if (!d.find(number))
				d.modes.push_back(random_firmware_mode(r, number, cls[A_MODES] == F_HUGE_TEXT));
		}
		break;
	case F_REFUSING:
		for (unsigned n = r.range(1, 10); n; n--) {
			u8 number = (u8)r.below(0x80);
			// Modes 3 and 7 are kept, as the display may start in them.
			if (number != 3 && number != 7)
				std::erase_if(d.modes, [&](const sim::bios_video_mode &m) { return m.number == number; });
			d.refused_into[(u8)r.below(0x80)] = r.chance(1, 2) ? 3 : (u8)r.below(0x14);
		}
		break;
	case F_MONO_ENTRY:
		entry_mode = 7;
		break;
	case F_ODD_ENTRY: {
		sim::bios_video_mode m = random_firmware_mode(r, (u8)r.range(0x14, 0x7f), r.chance(1, 3));
		m.text = true;
		d.modes.push_back(m);
		entry_mode = m.number;
		break;
	}
	}
	sim::set_display(classes[cls[A_ADAPTER]], entry_mode);
	sim::set_cursor((u8)(r.chance(3, 4) ? r.below(25) : r.byte()),
			(u8)(r.chance(3, 4) ? r.below(80) : r.byte()));
}

// Draws the information block, then the modes, then the mode list, which takes most of its numbers
// from the modes. It runs after draw_cmdline(), whose text the list must not overwrite.
void scenario::draw_vbe()
{
	cls[A_VBE_INFO] = r.pick({8, 5, 5, 5, 77});
	cls[A_VBE_LIST] = r.pick({40, 20, 10, 8, 4, 6, 12});
	cls[A_VBE_MODES] = r.pick({35, 25, 10, 8, 8, 6, 8});

	sim::vbe_model &v = sim::pc().display.vbe;
	switch (cls[A_VBE_INFO]) {
	case I_ABSENT: v.present = false; break;
	case I_REFUSED: v.info_ok = false; break;
	case I_BAD_SIGNATURE:
		for (char &c : v.signature)
			c = (char)r.byte();
		break;
	case I_OLD_VERSION: v.version = (u16)r.range(0, 0x0101); break;
	case I_OK: v.version = r.chance(3, 4) ? (u16)r.range(0x0102, 0x0300) : r.word(); break;
	}
	// An I_OK adapter must not report 0x0101 or less, the range of the old-version class, so a
	// random word that low becomes 0x0200.
	if (cls[A_VBE_INFO] == I_OLD_VERSION || (cls[A_VBE_INFO] == I_OK && v.version <= 0x0101))
		v.version = cls[A_VBE_INFO] == I_OK ? 0x0200 : v.version;
	v.capabilities = r.chance(1, 2) ? 1 : r.dword();
	v.total_memory = r.chance(1, 2) ? 256 : r.word();
	v.dac_ok = r.chance(3, 4);
	v.dac_max = (u8)r.range(6, 255);
	v.pm_ok = r.chance(1, 2);
	v.pm_seg = r.word();
	v.pm_off = r.word();

	auto random_block = [&](sim::vbe_mode &m) {
		sim::vbe_mode_block &b = m.block;
		// Half of the blocks have bits 0, 3, 4 and 7 set: supported, colour, graphics and linear
		// framebuffer, so that they can pass for usable modes.
		b.mode_attr = r.chance(1, 2) ? (u16)(r.word() | 0x0099) : r.word();
		b.h_res = r.word();
		b.v_res = r.word();
		if (!(b.mode_attr & 0x10)) { // a text mode: the display keeps 8-bit geometry
			b.h_res = (u16)r.range(0, 255);
			b.v_res = (u16)r.range(0, 255);
		}
		b.logical_scan = r.word();
		b.bpp = r.chance(1, 2) ? (u8)(8 * r.range(1, 4)) : r.byte();
		b.memory_planes = r.chance(3, 4) ? 1 : r.byte();
		b.memory_layout = r.chance(3, 4) ? (u8)(r.chance(1, 2) ? 4 : 6) : r.byte();
		b.image_planes = r.byte();
		b.char_height = (u8)r.range(1, 32);
		b.rmask = r.byte(), b.rpos = r.byte(), b.gmask = r.byte(), b.gpos = r.byte();
		b.bmask = r.byte(), b.bpos = r.byte(), b.resv_mask = r.byte(), b.resv_pos = r.byte();
		b.lfb_ptr = r.dword();
	};
	switch (cls[A_VBE_MODES]) {
	case B_RANDOM_BLOCKS:
		v.modes.clear();
		for (unsigned n = r.range(0, 40); n; n--) {
			sim::vbe_mode m;
			m.number = r.chance(3, 4) ? (u16)r.range(0x100, 0x1ff) : (u16)r.below(0x400);
			random_block(m);
			// Each flag fails on its own, one time in eight, so a mode can answer the query and
			// still refuse to be set.
			m.listed = r.chance(7, 8);
			m.query_ok = r.chance(7, 8);
			m.set_ok = r.chance(7, 8);
			v.modes.push_back(m);
		}
		v.block_bytes = r.chance(3, 4) ? 256 : (u16)r.range(1, 256);
		break;
	case B_TEXT:
	case B_HUGE_TEXT:
		for (unsigned n = r.range(1, 6); n; n--) {
			bool huge = cls[A_VBE_MODES] == B_HUGE_TEXT;
			v.modes.push_back(sim::vbe_text_mode((u16)r.range(0x100, 0x1ff),
				(u16)(huge ? r.range(128, 255) : r.range(40, 132)),
				(u16)(huge ? r.range(128, 255) : r.range(25, 60)), (u8)r.range(8, 16)));
		}
		break;
	case B_QUERY_FAILS:
	case B_SET_FAILS:
		for (sim::vbe_mode &m : v.modes)
			(cls[A_VBE_MODES] == B_QUERY_FAILS ? m.query_ok : m.set_ok) = r.chance(1, 2);
		break;
	}

	// The mode list: the display's own, or one placed in memory.
	if (cls[A_VBE_LIST] == V_MODEL)
		return;
	std::vector<u16> words;
	bool terminated = true;
	// A random 0xffff is replaced, since that value ends a list and would cut it short.
	auto some_mode = [&]() -> u16 {
		if (!v.modes.empty() && r.chance(3, 4))
			return v.modes[r.below((u32)v.modes.size())].number;
		u16 w = r.word();
		return w == 0xffff ? 0x0101 : w;
	};
	switch (cls[A_VBE_LIST]) {
	case V_TERMINATED:
		for (unsigned n = r.range(0, 30); n; n--)
			words.push_back(some_mode());
		break;
	case V_LONG:
		for (unsigned n = r.range(200, 3000); n; n--)
			words.push_back(some_mode());
		break;
	case V_EMPTY:
		break;
	default:
		terminated = false;
		break;
	}
	for (int tries = 0; tries < 50; tries++) {
		u32 seg = r.range(0x50, 0x9fff), off, len;
		switch (cls[A_VBE_LIST]) {
		case V_NO_TERMINATOR:
			off = r.below(0x10000) & ~1u;
			len = 0x10000 - off;
			break;
		case V_AT_SEGMENT_END:
			off = 0x10000 - 2 * r.range(1, 64);
			len = 0x10000 - off;
			break;
		case V_ODD_END:
			// Leaves an odd number of bytes: with a draw of 3 the offset is 0xfff9 and 7 bytes
			// remain, three words and a single byte.
			off = 0x10000 - 2 * r.range(0, 8) - 1;
			len = 0x10000 - off;
			break;
		default:
			off = r.below(0x10000 - 2 * ((u32)words.size() + 1));
			len = 2 * ((u32)words.size() + 1);
			break;
		}
		u32 at = (seg << 4) + off;
		if (!placeable(at, len))
			continue;
		if (!terminated) {
			// Words up to the segment end, none the terminator; or, at
			// times, memory as it is (zeros).
			if (cls[A_VBE_LIST] != V_NO_TERMINATOR || r.chance(2, 3)) {
				std::vector<u8> bytes(len);
				for (u32 i = 0; i + 1 < len; i += 2) {
					u16 w = some_mode();
					memcpy(&bytes[i], &w, 2);
				}
				if (len & 1)
					bytes[len - 1] = 0xff; // half a terminator in the segment's last byte
				put(at, bytes.data(), len);
			}
		} else {
			// Added only once the place has passed, so failed tries cannot pile up terminators;
			// the tested length already counts it.
			words.push_back(0xffff);
			put(at, words.data(), 2 * (u32)words.size());
		}
		v.mode_list = (seg << 16) | off;
		return;
	}
	cls[A_VBE_LIST] = V_MODEL; // nowhere to put it: the display's own list
}

// Sets the video mode the loader asks for. It reads the loader's class and the VBE modes, so it
// must follow draw_loader() and draw_vbe().
void scenario::draw_request()
{
	cls[A_REQUEST] = r.pick({25, 6, 14, 10, 10, 6, 6, 6, 7, 10});
	u16 mode = 0xffff;
	switch (cls[A_REQUEST]) {
	case R_STANDARD: mode = cls[A_LOADER] == L_SYSLINUX ? hdr.vid_mode : 0xffff; break;
	case R_DENSE: mode = 0xfffe; break;
	case R_MENU: mode = MODE_REQ_MENU; break;
	case R_BUILTIN: mode = (u16)(0x0f00 + r.below(8)); break;
	case R_VESA: {
		// A VBE mode n is number n + 0x200; most often one the display has.
		const sim::vbe_model &v = sim::pc().display.vbe;
		// VBE mode 0x118 becomes 0x318. The mask keeps the number between 0x200 and 0x3ff.
		if (!v.modes.empty() && r.chance(3, 4))
			mode = (u16)(0x200 + (v.modes[r.below((u32)v.modes.size())].number & 0x1ff));
		else
			mode = (u16)r.range(0x200, 0x3ff);
		break;
	}
	case R_BIOS: mode = (u16)r.range(0x100, 0x17f); break;
	// The high byte stops at 127, so bit 15, which R_FIXUP sets on purpose, stays clear.
	case R_RESOLUTION: mode = (u16)(r.range(1, 127) << 8 | r.byte()); break;
	case R_INDEX: mode = (u16)r.below(48); break;
	case R_FIXUP: mode = (u16)(0x8000 | (r.chance(1, 2) ? 0x0f00 + r.below(8) : r.word())); break;
	case R_RANDOM: mode = r.word(); break;
	}
	hdr.vid_mode = mode;
}

void scenario::draw_devices()
{
	sim::machine &m = sim::pc();
	cls[A_KBC] = r.pick({50, 15, 15, 10, 10});
	// A20 classes that run the long test in full (2097152 iterations each)
	// are drawn less often: a line that never comes up costs 510 of them.
	cls[A_A20] = r.pick({60000, 10000, 8000, 2000, 6000, 800, 1});
	cls[A_UART] = r.pick({0, 600, 250, 3, 130});
	cls[A_PORTS] = r.pick({80, 8, 6, 6});

	switch (cls[A_KBC]) {
	case KB_STALE: m.kbc.stale_bytes = r.range(1, 40); break;
	case KB_ABSENT: m.kbc.kind = sim::kbc_kind::absent; break;
	case KB_STUCK_FULL: m.kbc.kind = sim::kbc_kind::stuck_full; break;
	case KB_ENDLESS_OUTPUT: m.kbc.kind = sim::kbc_kind::endless_output; break;
	}

	// A20: on as QEMU leaves it, or off with one way (or none) to switch it.
	m.a20.on = cls[A_A20] == X_ON;
	// The three ways to switch the line on are closed first and the class then opens its own, so
	// X_NEVER needs no case.
	m.fw.a20 = {sim::never, 0};
	m.kbc.a20 = {sim::never, 0};
	m.port92.a20 = {sim::never, 0};
	switch (cls[A_A20]) {
	case X_BIOS: m.fw.a20 = {r.range(1, 2), r.below(3)}; break;
	case X_KBC: m.kbc.a20 = {1, r.range(0, 50)}; break;
	case X_KBC_SLOW: m.kbc.a20 = {1, r.range(1000, 200000)}; break;
	case X_PORT92:
		m.port92.a20 = {1, r.below(20)};
		if (r.chance(4, 5))
			m.kbc.kind = sim::kbc_kind::absent;
		break;
	case X_LATE:
		m.fw.a20 = {r.range(2, 3), 0};
		m.kbc.kind = sim::kbc_kind::absent;
		break;
	}
	// These classes switch the line through the controller, so an absent or stuck one drawn above
	// goes back to normal, and its class with it.
	if (cls[A_A20] == X_KBC || cls[A_A20] == X_KBC_SLOW) { // the controller it needs
		if (cls[A_KBC] != KB_STALE)
			cls[A_KBC] = KB_NORMAL;
		m.kbc.kind = sim::kbc_kind::normal;
	}
	// Bit 0 starts clear, so that a stage which reads the port, changes another bit and writes it
	// back does not ask for a reset.
	m.port92.value = r.byte() & ~1u;

	switch (cls[A_UART]) {
	case U_SLOW: m.com1.busy_reads = m.com2.busy_reads = r.range(1, 60); break;
	case U_NEVER_READY: m.com1.busy_reads = m.com2.busy_reads = sim::never_ready; break;
	}
	m.com1.dll = r.byte(), m.com1.dlm = r.chance(1, 2) ? 0 : r.byte();
	m.com2.dll = r.byte(), m.com2.dlm = r.chance(1, 2) ? 0 : r.byte();
}

// Sets up the simulated PC before the stage runs. The loader is drawn first because it fixes the
// setup segment, on which the tests of free memory depend, and the VBE list comes before the
// request that may name one of its modes.
void scenario::apply()
{
	draw_loader();
	sim::machine &m = sim::pc();
	if (setup_seg != m.setup_seg) {
		// The whole simulated PC follows the setup segment; keep the header.
		setup_header keep = hdr;
		// The reset would lose the header fields drawn so far, hence the copy; the stack pointer
		// is set after it.
		sim::reset(setup_seg);
		hdr = keep;
	}
	m.stack_pointer = stack_pointer;
	draw_display(); // before anything is placed: it fills the screen and the data area
	draw_cmdline();
	draw_cpu();
	draw_memory();
	draw_keys();
	draw_vbe();
	draw_request();
	draw_devices();

	// Both hooks hold this pointer, so the scenario must stay in place and outlive the run.
	m.fw.script = [this](u8 int_no, biosregs &regs) { return firmware(int_no, regs); };
	m.port_script = [this](u16 p, u8 &value) { return port(p, value); };

	// No firmware call or port access tells when these five are met, so they count at once. The
	// others are marked while the stage runs.
	for (int a : {A_LOADER, A_HEAP, A_CMDLINE, A_CPU, A_REQUEST})
		mark((area_id)a);
}

/* ---- The firmware's answers --------------------------------------------- */

static void set_carry(biosregs &r, bool on)
{
	r.eflags = on ? (r.eflags | X86_EFLAGS_CF) : (r.eflags & ~(u32)X86_EFLAGS_CF);
}

// Answers one call for the memory map: ebx names the entry, and the next ebx goes back, 0 after
// the last. It prepares a regular answer, lets the class spoil it, and at the end notes the entry
// a correct caller has to keep.
void scenario::memory_map(biosregs &reg)
{
	sim::machine &m = sim::pc();
	mark(A_E820);
	unsigned call = ++e820_calls;
	u32 n = (u32)e820.size();
	u32 index = reg.ebx;
	int c = cls[A_E820];

	// A short write leaves old bytes in the caller's buffer, so its content is read before the
	// first answer and mirrored from then on. This relies on the caller using the same buffer for
	// each call.
	if (!e820_shadow_known) {
		sim::detail::far_read(m, reg.es, reg.di, e820_shadow, sizeof(e820_shadow));
		e820_shadow_known = true;
	}
	// Past the end the call fails with carry and 0x86. The endless, jumping and garbage classes go
	// on instead, with the index wrapped around the map.
	if (c == M_UNSUPPORTED || (c != M_ENDLESS && c != M_JUMPING && c != M_GARBAGE && index >= n)) {
		set_carry(reg, true);
		reg.ah = 0x86;
		return;
	}
	const boot_e820_entry &e = e820[index % n];
	u8 bytes[20];
	memcpy(bytes, &e, sizeof(bytes));
	u32 len = 20;
	if (c == M_SHORT_WRITES && r.chance(1, 2))
		len = r.below(21);
	if (c == M_GARBAGE)
		for (u8 &b : bytes)
			b = r.byte();
	len = std::min<u32>(len, reg.cx);
	sim::detail::far_write(m, reg.es, reg.di, bytes, len);
	memcpy(e820_shadow, bytes, len);

	reg.eax = SMAP;
	reg.ecx = c == M_SHORT_WRITES ? r.dword() : 20;
	bool last = index + 1 >= n;
	reg.ebx = last ? 0 : index + 1;
	set_carry(reg, false);
	switch (c) {
	case M_RANDOM:
		if (last && r.chance(1, 2))
			reg.ebx = index + 1; // the end comes as carry on the next call
		break;
	case M_ENDLESS:
		// Never 0: with three entries ebx runs 2, 1, 3, 2, 1, 3, so the caller's own limit has to
		// stop the loop.
		reg.ebx = (index + 1) % n + 1;
		break;
	case M_JUMPING:
		// Ends one time in 40; otherwise ebx is either random or points back at the same entry.
		reg.ebx = r.chance(1, 40) ? 0 : (r.chance(1, 2) ? r.dword() : index);
		break;
	case M_CARRY:
		if (call == e820_special_at)
			set_carry(reg, true);
		break;
	case M_BAD_SIG:
		// The signature is an even number, so a random value with bit 0 set cannot match it.
		if (call == e820_special_at)
			reg.eax = r.chance(1, 2) ? 0 : r.dword() | 1;
		break;
	case M_GARBAGE:
		reg.ebx = r.chance(1, 10) ? 0 : r.dword();
		if (r.chance(1, 8))
			reg.eax = r.dword();
		set_carry(reg, r.chance(1, 16));
		reg.edx = r.dword();
		reg.esi = r.dword();
		break;
	}

	// What the stage keeps: the buffer of each call without carry and
	// with the signature; an answer without the signature voids the map.
	if (!e820_given_reset && !(reg.eflags & X86_EFLAGS_CF)) {
		if (reg.eax != SMAP) {
			e820_given_reset = true;
		} else {
			// Taken from the mirror and not from the map, so after a short write it is the mix of
			// new and old bytes the caller holds.
			boot_e820_entry kept;
			memcpy(&kept, e820_shadow, sizeof(kept));
			e820_given.push_back(kept);
		}
	}
}

// True means that the registers hold the answer; false leaves the call to the simulated PC.
bool scenario::system_services(biosregs &reg)
{
	switch (reg.ax) {
	case 0xe820:
		memory_map(reg);
		return true;
	case 0xe801: {
		mark(A_E801);
		// ax and cx count KiB between 1 and 16 MiB, so 0x3c00, which is 15 MiB, is the most they
		// can truthfully report. bx and dx count 64 KiB blocks above 16 MiB.
		u16 good = 0x3c00, blocks = (u16)r.range(0, 0xff00);
		switch (cls[A_E801]) {
		case S_VALID:
			reg.ax = r.chance(3, 4) ? good : (u16)r.below(good);
			reg.bx = blocks;
			reg.cx = reg.dx = 0;
			if (r.chance(1, 2))
				reg.cx = reg.ax, reg.dx = reg.bx;
			set_carry(reg, false);
			break;
		case S_CARRY:
			reg.eax = r.dword(), reg.ebx = r.dword(), reg.ecx = r.dword(), reg.edx = r.dword();
			set_carry(reg, true);
			break;
		case S_CX_DX:
			reg.eax = r.dword(), reg.ebx = r.dword();
			// ax and bx hold noise here, and the usable figures are in cx and dx. Half of the time
			// cx is 0, which leaves dx alone to show it.
			reg.cx = r.chance(1, 2) ? good : 0;
			reg.dx = blocks;
			set_carry(reg, false);
			break;
		case S_IMPOSSIBLE:
			reg.ax = (u16)r.range(good + 1, 0xffff), reg.bx = r.word();
			reg.cx = reg.dx = 0;
			if (r.chance(1, 2))
				reg.cx = reg.ax, reg.dx = r.word();
			set_carry(reg, false);
			break;
		default:
			reg.eax = r.dword(), reg.ebx = r.dword(), reg.ecx = r.dword(), reg.edx = r.dword();
			set_carry(reg, r.chance(1, 4));
			break;
		}
		return true;
	}
	}
	if (reg.ah == 0x88 || reg.ax == 0xe980 || reg.ax == 0xec00) {
		mark(A_OTHER15);
		switch (cls[A_OTHER15]) {
		case O_PLAIN:
			if (reg.ah == 0x88) {
				reg.ax = 0xfc00;
				set_carry(reg, false);
			}
			return reg.ah == 0x88 || reg.ax == 0xec00;
		case O_IST:
			if (reg.ax == 0xe980) {
				reg.eax = 0x47534943;
				reg.ebx = r.dword(), reg.ecx = r.dword(), reg.edx = r.dword();
				set_carry(reg, false);
				return true;
			}
			[[fallthrough]];
		default:
			reg.eax = r.dword(), reg.ebx = r.dword(), reg.ecx = r.dword(), reg.edx = r.dword();
			reg.esi = r.dword(), reg.edi = r.dword();
			set_carry(reg, r.chance(1, 2));
			return true;
		}
	}
	return false; // A20 (0x2401): the simulated PC's switch
}

bool scenario::keyboard(biosregs &reg)
{
	if (reg.ah == 0x02) { // shift state
		reg.al = r.byte();
		if (cls[A_OTHER15] == O_GARBAGE)
			reg.ebx = r.dword(), reg.ecx = r.dword(), reg.edx = r.dword();
		return true;
	}
	if (reg.ah == 0x03)
		return true; // typematic: nothing comes back
	if (reg.ah != 0x00 && reg.ah != 0x01)
		return true;

	mark(A_KEYS);
	// Worked out before the poll is counted, so a key without a delay is there at the first poll.
	bool waiting = !keys.empty() && keys.front().after_polls <= key_polls;
	if (reg.ah == 0x01) {
		key_polls++;
		bool say = waiting;
		if (cls[A_KEYS] == K_LYING_FLAGS && junk_left && r.chance(1, 2))
			say = !say;
		// A clear zero flag means that a key is there. The lie touches the flag alone: ax still
		// shows a key that is waiting.
		reg.eflags = say ? (reg.eflags & ~(u32)X86_EFLAGS_ZF) : (reg.eflags | X86_EFLAGS_ZF);
		if (waiting)
			reg.ax = keys.front().code;
		return true;
	}
	// Read a key, waiting for one.
	if (waiting) {
		reg.ax = keys.front().code;
		keys.pop_front();
	} else if (!keys.empty()) {
		reg.ax = keys.front().code; // the wait ends when it comes
		keys.pop_front();
	} else if (junk_left) {
		junk_left--;
		reg.ax = r.word();
	} else {
		// No key is left and none may be made up, so a real machine would wait here for good; the
		// exception ends the run as waiting_key.
		throw faults::waiting{ending::waiting_key};
	}
	return true;
}

bool scenario::clock(biosregs &reg)
{
	if (reg.ah != 0x02)
		return false;
	mark(A_CLOCK);
	unsigned n = clock_reads++;
	unsigned secs = clock_start;
	switch (cls[A_CLOCK]) {
	case T_GARBAGE:
		reg.dh = r.byte();
		break;
	case T_STOPPED:
		// The clock answers in BCD: 47 seconds go out as 0x47.
		reg.dh = (u8)((secs / 10) << 4 | secs % 10);
		// Nothing pressed and nothing to come: the wait the stage defines.
		still_reads = keys.empty() ? still_reads + 1 : 0;
		// It takes more than 200 reads in a row with an empty key queue; a key still queued sets
		// the count back to 0.
		if (still_reads > 200)
			throw faults::waiting{ending::waiting_clock};
		break;
	default:
		// Time passes by reads and not by the host's clock, so a replay sees the same seconds.
		// From 58, with 10 reads to a second, a count of 25 gives 58 + 2, which wraps to 0.
		secs = (secs + n / clock_per_change) % 60;
		reg.dh = (u8)((secs / 10) << 4 | secs % 10);
		break;
	}
	if (cls[A_CLOCK] == T_GARBAGE) {
		reg.cx = r.word(), reg.dl = r.byte();
		set_carry(reg, r.chance(1, 4));
	} else {
		reg.cx = 0x1234, reg.dl = 0;
		set_carry(reg, false);
	}
	return true;
}

bool scenario::video(biosregs &reg)
{
	sim::machine &m = sim::pc();
	// Saved because the display's answer overwrites the registers that tell which call it was.
	u16 ax_in = reg.ax;
	u8 fn = reg.ah, bl_in = reg.bl;
	if (fn == 0x0e)
		return false; // teletype: the display's own

	// The display answers first and the classes then spoil parts of the answer, so what they leave
	// alone still fits the mode the display is in.
	sim::detail::display_interrupt(m, reg);

	if (ax_in == 0x1200 && bl_in == 0x10) {
		mark(A_ADAPTER);
		// One time in four bl comes back as 0x10, just as it went in, which is how an adapter
		// without this call looks.
		if (cls[A_ADAPTER] == D_GARBLED)
			reg.bx = r.chance(1, 4) ? (u16)(r.byte() << 8 | 0x10) : r.word();
	} else if (ax_in == 0x1a00) {
		if (cls[A_ADAPTER] == D_GARBLED)
			reg.al = r.chance(1, 3) ? 0x1a : r.byte();
	} else if (fn == 0x0f || fn == 0x03) {
		mark(A_MODES);
		if (cls[A_MODES] == F_GARBLED_READS && r.chance(1, 3)) {
			if (fn == 0x0f)
				reg.al = r.byte(), reg.bh = r.byte();
			else
				reg.cx = r.word(), reg.dx = r.word();
		}
	} else if (fn == 0x4f) {
		u8 fn = (u8)ax_in;
		if (fn == 0x00) {
			mark(A_VBE_INFO);
			if (reg.ax == 0x004f && cls[A_VBE_INFO] == I_OK)
				mark(A_VBE_LIST);
		}
		if (fn == 0x01)
			mark(A_VBE_MODES);
		// Half of the spoilt answers still report success, 0x004f, while the other registers are
		// random.
		if (cls[A_VBE_MODES] == B_GARBLED && r.chance(1, 4)) {
			reg.ax = r.chance(1, 2) ? 0x004f : r.word();
			reg.bx = r.word();
			reg.es = r.word();
			reg.di = r.word();
		}
	}
	if (cls[A_MODES] == F_GARBLED_READS)
		reg.si = r.word(), reg.bp = r.word(); // registers no caller reads
	return true;
}

// Sends each interrupt to its handler. False, from here or from a handler, leaves the answer to
// the simulated PC.
bool scenario::firmware(u8 int_no, biosregs &reg)
{
	switch (int_no) {
	case 0x10:
		return video(reg);
	case 0x15:
		return system_services(reg);
	case 0x16:
		return keyboard(reg);
	case 0x1a:
		return clock(reg);
	}
	return false;
}

bool scenario::port(u16 p, u8 &value)
{
	int q = cls[A_PORTS];
	// Only noted here: the controller's faults are part of its model, which draw_devices() has
	// set.
	if (p == 0x64 || p == 0x60)
		mark(A_KBC);
	if (p >= 0x3b4 && p <= 0x3df) {
		mark(A_PORTS);
		if (q == Q_ABSENT_VGA) {
			value = 0xff;
			return true;
		}
		if (q == Q_NOISY_VGA && r.chance(1, 3)) {
			value = r.byte();
			return true;
		}
	}
	if (p == 0x92) {
		mark(A_PORTS);
		if (q == Q_ABSENT_PORT92) {
			value = 0xff;
			return true;
		}
	}
	// The base is the port of the stage's early console, so the UART area counts only when that
	// console is on 0x3f8 or 0x2f8.
	int base = early_serial_base;
	if ((base == 0x3f8 || base == 0x2f8) && p >= base && p < base + 8) {
		mark(A_UART);
		// With all bits set the transmitter-ready bit is set too, so a missing UART looks ready
		// and not busy.
		if (cls[A_UART] == U_ABSENT) {
			value = 0xff;
			return true;
		}
	}
	return false;
}

} // namespace faults

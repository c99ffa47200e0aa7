// The invariants checked after every run of the campaign.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The C library's comparison, named before sim.h renames memcmp to the
// stage's own (a byte loop, and the stage's code under test).
static inline bool same(const void *a, const void *b, size_t n)
{
	return memcmp(a, b, n) == 0;
}

#include "invariants.h"
#include "records.h"

namespace faults {

namespace {

constexpr u32 A20_WORD = 0x200;                    // linear: the A20 test's word, put back after
constexpr u32 BDA_START = 0x400, BDA_END = 0x500;  // the firmware's own data area
constexpr u32 UPPER_START = 0xa0000, UPPER_END = 0x100000; // display memory and ROMs: the firmware's
constexpr u32 TEXT_WINDOW = 0x8000;                // bytes of a text buffer (0xB8000, 0xB0000)

// Memory as it was when the stage started.
u8 before[sim::memory_size];

std::string hex(u32 v)
{
	char s[16];
	snprintf(s, sizeof(s), "0x%x", v);
	return s;
}

// The zero page's fields the stage writes; every other byte stays as the
// entry code left it (zero).
struct zero_page_mask {
	bool allowed[sizeof(boot_params)] = {};

	void allow(size_t ofs, size_t len)
	{
		for (size_t i = 0; i < len; i++)
			allowed[ofs + i] = true;
	}

	zero_page_mask()
	{
#define SI(field) allow(offsetof(struct boot_params, screen_info) + \
			offsetof(struct screen_info, field), \
			sizeof(((struct screen_info *)nullptr)->field))
		SI(orig_x); SI(orig_y); SI(ext_mem_k); SI(orig_video_page); SI(orig_video_mode);
		SI(orig_video_cols); SI(flags); SI(orig_video_ega_bx); SI(orig_video_lines);
		SI(orig_video_isVGA); SI(orig_video_points); SI(lfb_width); SI(lfb_height);
		SI(lfb_depth); SI(lfb_base); SI(lfb_size); SI(lfb_linelength); SI(red_size);
		SI(red_pos); SI(green_size); SI(green_pos); SI(blue_size); SI(blue_pos);
		SI(rsvd_size); SI(rsvd_pos); SI(vesapm_seg); SI(vesapm_off); SI(pages);
		SI(vesa_attributes);
#undef SI
#define BP(field) allow(offsetof(struct boot_params, field), \
			sizeof(((struct boot_params *)nullptr)->field))
		BP(ist_info); BP(alt_mem_k); BP(e820_entries); BP(kbd_status); BP(hdr); BP(e820_table);
#undef BP
	}
};
const zero_page_mask zp_mask;

const char *const CPU_MESSAGE = "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
const char *const A20_MESSAGE = "A20 gate not responding, unable to boot...\r\n";
const char *const PROMPT = "Press <ENTER> to see video modes available";
const char *const ENTRY_PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: ";

bool ends_with(const std::string &s, const char *tail)
{
	size_t n = strlen(tail);
	return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

watch::watch(const scenario &)
{
	sim::machine &m = sim::pc();
	memcpy(before, m.memory, sizeof(before));
	hdr_before_ = hdr;
	stack_pointer_ = m.stack_pointer;
	m.watch_context = this;
	m.watch_far_write = [](void *self, u16 seg, u32 ofs, size_t len) {
		static_cast<watch *>(self)->far_write(seg, ofs, len);
	};
}

watch::~watch()
{
	sim::pc().watch_far_write = nullptr;
}

// The stage writes through FS and GS only to the text screen and the A20
// test word.
SIM_HOT void watch::far_write(u16 seg, u32 ofs, size_t len)
{
	if (seg == 0 && ofs == A20_WORD && len == 4)
		return;
	if ((seg == 0xb800 || seg == 0xb000) && ofs + len <= TEXT_WINDOW)
		return;
	if (!far_faults_++)
		first_far_fault_ = "far write outside the text screen and the A20 test word: " +
				   std::to_string(len) + " bytes at " + hex(seg) + ":" + hex(ofs);
}

// Memory outside the firmware's areas changes only in the stage's heap
// (below the stack, within the setup segment); the A20 word is put back.
void watch::check_memory(std::vector<std::string> &failures) const
{
	sim::machine &m = sim::pc();
	u32 base = m.setup_base();
	u32 heap_lo = base + sim::end_of_data, heap_hi = heap_lo;
	char *seg0 = reinterpret_cast<char *>(&m.memory[base]);
	if (heap_end > seg0 && heap_end - seg0 <= 0x10000)
		heap_hi = base + (u32)(heap_end - seg0);
	// The records, at the top of the heap the stage gave itself, which
	// then ends below them.
	u32 records_lo = 0, records_hi = 0;
	if (records.w.count) {
		records_lo = (u32)records.w.phys;
		records_hi = records_lo + records.w.used;
	}
	// The stack's 1 KiB below its top, wrapping at the segment's start.
	u32 sp = stack_pointer_;
	auto in_stack = [&](u32 linear) {
		u32 ofs = linear - base;
		return ((sp - ofs - 1) & 0xffff) < STACK_SIZE;
	};

	unsigned changed = 0;
	u32 first = 0;
	for (u32 blk = 0; blk < sim::memory_size; blk += 64) {
		if (same(&before[blk], &m.memory[blk], 64))
			continue;
		for (u32 a = blk; a < blk + 64; a++) {
			if (before[a] == m.memory[a])
				continue;
			if ((a >= BDA_START && a < BDA_END) || (a >= UPPER_START && a < UPPER_END))
				continue;
			if (a >= heap_lo && a < heap_hi && !in_stack(a))
				continue;
			if (a >= records_lo && a < records_hi && !in_stack(a))
				continue;
			if (a >= A20_WORD && a < A20_WORD + 4) {
				failures.push_back("the A20 test word at 0x200 was not put back");
				continue;
			}
			if (!changed++)
				first = a;
		}
	}
	// The heap the stage gives itself lies between its data and its stack,
	// inside its segment, whether or not it fills it.
	u32 limit = (u32)(heap_end - seg0);
	if (heap_end > seg0 + sim::end_of_data) {
		bool over = limit > 0x10000;
		for (u32 ofs = sim::end_of_data; ofs < limit && !over; ofs += 4)
			over = in_stack(base + ofs);
		if (over)
			failures.push_back("the heap reaches " + hex(limit) + ", over the stack below " + hex(sp) +
					   " or past the segment's end");
	}
	if (changed)
		failures.push_back(std::to_string(changed) + " bytes of memory written outside the heap " +
				   hex(heap_lo) + ".." + hex(heap_hi) + " and the stack, the first at " +
				   hex(first) + " (setup offset " + hex(first - base) + ")");
}

void watch::check_zero_page(const scenario &sc, ending end, std::vector<std::string> &failures) const
{
	const u8 *zp = reinterpret_cast<const u8 *>(&boot_params);
	for (size_t i = 0; i < sizeof(boot_params); i++) {
		if (zp[i] && !zp_mask.allowed[i]) {
			failures.push_back("zero page byte " + hex((u32)i) + " written (" + hex(zp[i]) +
					   "), a field the stage does not fill");
			break;
		}
	}

	// The image's header stays as the loader left it; the zero page's copy
	// differs only where the stage writes it.
	if (!same(&hdr, &hdr_before_, sizeof(hdr)))
		failures.push_back("the image's setup header was written");
	setup_header copy = boot_params.hdr, want = hdr_before_;
	copy.vid_mode = want.vid_mode;
	// The list starts with the records, if any, and goes on with the loader's.
	bool linked = records.w.count && copy.setup_data == records.w.phys;
	if (copy.setup_data != want.setup_data && !linked)
		failures.push_back("setup_data " + hex((u32)copy.setup_data) + " is not the records' head");
	if (end == ending::handed_over && records.w.count && !linked)
		failures.push_back("handed over with records that are not on the list");
	copy.setup_data = want.setup_data;
	if (sc.old_protocol)
		copy.cmd_line_ptr = want.cmd_line_ptr;
	if (!same(&copy, &want, sizeof(copy)))
		failures.push_back("the zero page's header differs from the loader's");

	if (boot_params.e820_entries > E820_MAX_ENTRIES_ZEROPAGE)
		failures.push_back("e820_entries " + std::to_string(boot_params.e820_entries) + " above 128");
	// The map is the firmware's own answers, in order, or nothing after an
	// answer without the signature.
	if (sc.e820_calls && end != ending::fault) {
		// The zero page's table holds the first 128 (the records the rest);
		// a lost signature voids what it holds only before it is full.
		size_t want_n = sc.e820_given_reset && sc.e820_given.size() < E820_MAX_ENTRIES_ZEROPAGE ?
					0 : sc.e820_given.size();
		if (want_n > E820_MAX_ENTRIES_ZEROPAGE)
			want_n = E820_MAX_ENTRIES_ZEROPAGE;
		if (boot_params.e820_entries != want_n) {
			failures.push_back("e820_entries " + std::to_string(boot_params.e820_entries) +
					   ", the firmware gave " + std::to_string(want_n));
		} else {
			for (size_t i = 0; i < want_n; i++)
				if (!same(&boot_params.e820_table[i], &sc.e820_given[i], sizeof(boot_e820_entry))) {
					failures.push_back("e820_table[" + std::to_string(i) +
							   "] is not the firmware's entry");
					break;
				}
		}
	}
}

void watch::check_ending(const scenario &sc, ending end, std::vector<std::string> &failures) const
{
	sim::machine &m = sim::pc();
	const std::string &screen = m.fw.screen;
	bool cpu_fit = sc.cls[A_CPU] == P_X86_64 || sc.cls[A_CPU] == P_AMD_SSE_OFF ||
		       sc.cls[A_CPU] == P_CENTAUR_CX8 || sc.cls[A_CPU] == P_TRANSMETA;

	switch (end) {
	case ending::handed_over: {
		if (!m.a20.on)
			failures.push_back("handed over with A20 off");
		if (m.pic_master_mask != 0xfb || m.pic_slave_mask != 0xff)
			failures.push_back("handed over with the interrupt masks " + hex(m.pic_master_mask) +
					   "/" + hex(m.pic_slave_mask));
		bool lidt = false, lgdt = false, cli = false, hook = false;
		u32 entry = 0, esi = 0;
		for (const sim::cpu_event &e : m.events) {
			switch (e.kind) {
			case sim::cpu_event::lidt: lidt = e.a == 0 && e.b == 0; break;
			case sim::cpu_event::lgdt:
				lgdt = e.b == 0x27 && e.a - m.setup_base() < 0x10000 - 0x27;
				break;
			case sim::cpu_event::cli: cli = true; break;
			case sim::cpu_event::hook: hook = true; break;
			case sim::cpu_event::jump: entry = e.a, esi = e.b; break;
			default: break;
			}
		}
		if (!lidt || !lgdt)
			failures.push_back("handed over without the empty interrupt table and the flat descriptor table");
		if (sc.hook ? !hook : (!cli || m.interrupts_on || !(m.cmos_index & 0x80)))
			failures.push_back("handed over with interrupts or the NMI not off (or the hook not called)");
		if (entry != boot_params.hdr.code32_start)
			failures.push_back("jumped to " + hex(entry) + ", code32_start is " +
					   hex(boot_params.hdr.code32_start));
		if (esi != m.setup_base() + ds_ofs(&boot_params))
			failures.push_back("ESI " + hex(esi) + " is not the zero page");
		break;
	}
	case ending::halted_cpu:
		if (cpu_fit)
			failures.push_back("a processor with every required feature was refused");
		break;
	case ending::halted_a20:
		if (sc.cls[A_A20] != X_NEVER)
			failures.push_back("A20 reported dead on a machine that can switch it");
		break;
	case ending::waiting_key:
		if (screen.find(ENTRY_PROMPT) == std::string::npos)
			failures.push_back("waits for a key outside the menu's entry");
		break;
	case ending::waiting_clock:
		if (screen.find(PROMPT) == std::string::npos || sc.cls[A_CLOCK] != T_STOPPED)
			failures.push_back("waits for the clock outside the menu's prompt");
		break;
	case ending::halted_other:
		failures.push_back("halted without a fatal message; the screen ends \"" +
				   screen.substr(screen.size() > 60 ? screen.size() - 60 : 0) + "\"");
		break;
	case ending::returned:
		failures.push_back("main returned");
		break;
	case ending::fault:
	case ending::endless:
	case ending::count:
		break; // reported with the fault's text
	}
}

void watch::check(const scenario &sc, ending end, std::vector<std::string> &failures)
{
	if (far_faults_)
		failures.push_back(first_far_fault_ + (far_faults_ > 1 ? " and " + std::to_string(far_faults_ - 1) +
								  " more" : ""));
	check_memory(failures);
	check_zero_page(sc, end, failures);
	check_ending(sc, end, failures);
}

// How a halted run ended: after which of the stage's fatal messages.
ending halt_kind()
{
	const std::string &screen = sim::pc().fw.screen;
	if (ends_with(screen, CPU_MESSAGE))
		return ending::halted_cpu;
	if (ends_with(screen, A20_MESSAGE))
		return ending::halted_a20;
	return ending::halted_other;
}

} // namespace faults

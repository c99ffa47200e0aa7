// The long-mode entry's work before the mode switch, in 32-bit protected
// mode with paging off (a physical address is a pointer):
//  - lm_check, on the entry's own small stack as stored, before anything is
//    written but the block itself: the parameter block, the kernel's
//    physical base (the block moved there, base.h), the processor (long
//    mode) and the memory map (the kernel's memory and the reserved memory
//    usable RAM);
//  - lm_prepare, on the reserved stack: clear the kernel's zero-filled
//    tails, program the PAT, build the page tables (four or five levels,
//    the frame buffer write-combining) and the direct map in memory taken
//    from usable RAM (free_memory.h), write the records (BOOTINFO_PAGING,
//    the entry's regions) there, fill in the descriptor table and the
//    task state segment, and the early fault report's table when the
//    command line asks for it (fault_report.h), and tell the kernel its
//    base in the zero page's hdr.code32_start.
// Where the entry cannot go on, it says why in one line on the debug port
// and COM1 and halts. Position-independent: every address it uses is
// taken at run time.
#include <cpuid.h>  // __cpuid, __get_cpuid: the compiler's own
#include <stddef.h>
#include <stdint.h>

#include "base.h"
#include "boot64.h"    // with x86.h
#include "bootinfo.h"  // the records
#include "free_memory.h"
#include "regions.h"   // bootinfo::add_region
#include "writer.h"    // bootinfo::writer
#include "bootparam.h" // boot_params: the memory map, the scratch field, the command line,
		       // code32_start
#include "fault_report.h"
#include "layout_check.h"
#include "memory_check.h"
#include "mkboot_decl.h" // MKBOOT_DIRECT_MAP_WINDOW
#include "pagetables.h"
#include "params.h"
#include "stop_line.h"
#include "start.h" // smp: the application processors' start-up

static_assert(offsetof(boot_params, scratch) == LM_ZP_SCRATCH, "the entry's first stack");
static_assert(LM_ENTRY_PAGES * LM_PAGE_SIZE == 0x8000, "entry.ld checks the entry's size against this");
static_assert(offsetof(boot_params, e820_entries) == 0x1E8 && offsetof(boot_params, e820_table) == 0x2D0,
	      "the memory map in the zero page");

namespace {

struct [[gnu::packed]] descriptor_table_reg {
	uint16_t limit;
	uint32_t base;
};

// The table loaded before the jump to 64-bit code (boot64.h): the TSS
// descriptor's base is filled in at run time.
[[gnu::aligned(16)]] uint64_t gdt[BOOT64_GDT_ENTRIES] = {
	0, 0, BOOT64_GDT_CODE, BOOT64_GDT_DATA, 0, 0,
};
[[gnu::aligned(16)]] uint8_t tss[BOOT64_TSS_LIMIT + 1];
// The early fault report's table, loaded only when the command line asks.
[[gnu::aligned(16)]] longmode::idt_gate fault_idt[LM_FAULT_VECTORS];

// ---- The stop line (stop_line.h) ---------------------------------------

using stop_line::put;
using stop_line::put_hex;

[[noreturn]] void stop(const char *why)
{
	stop_line::begin();
	put("rmsetup: ");
	put(why);
	stop_line::end();
}

// ---- The processor -------------------------------------------------------

// CPUID exists where EFLAGS.ID can be changed.
bool has_cpuid()
{
	uint32_t before, after;
	asm volatile("pushfl\n\t"
		     "popl %0\n\t"
		     "movl %0, %1\n\t"
		     "xorl %2, %1\n\t"
		     "pushl %1\n\t"
		     "popfl\n\t"
		     "pushfl\n\t"
		     "popl %1\n\t"
		     "pushl %0\n\t"
		     "popfl"
		     : "=&r"(before), "=&r"(after)
		     : "i"(X86_EFLAGS_ID)
		     : "cc");
	return (before ^ after) & X86_EFLAGS_ID;
}

// Why the processor cannot run a 64-bit kernel, or nullptr when it can.
const char *no_long_mode()
{
	if (!has_cpuid())
		return "the processor has no long mode (it has no CPUID instruction)";
	unsigned a, b, c, d;
	__cpuid(X86_CPUID_EXT_MAX, a, b, c, d);
	if (a < X86_CPUID_EXT_SIGNATURE)
		return "the processor has no long mode (CPUID has no leaf 0x80000001)";
	__cpuid(X86_CPUID_EXT_SIGNATURE, a, b, c, d);
	if (!(d & X86_CPUID_EXT_EDX_LM))
		return "the processor has no long mode (CPUID 0x80000001 EDX bit 29 is clear)";
	return nullptr;
}

bool has_nx()
{
	unsigned a, b, c, d;
	return __get_cpuid(BOOT64_CPUID_NX_LEAF, &a, &b, &c, &d) && (d & BOOT64_CPUID_NX_EDX);
}

bool has_1g_pages()
{
	unsigned a, b, c, d;
	return __get_cpuid(X86_CPUID_EXT_SIGNATURE, &a, &b, &c, &d) && (d & BOOT64_CPUID_1G_EDX);
}

// Leaf 1's EDX (the PAT, the TSC); the entry's check has made sure CPUID is there.
unsigned features_edx()
{
	unsigned a, b, c, d;
	return __get_cpuid(X86_CPUID_FEATURES, &a, &b, &c, &d) ? d : 0;
}

bool has_la57()
{
	unsigned a, b, c, d;
	return __get_cpuid_max(0, nullptr) >= BOOT64_CPUID_LA57_LEAF &&
	       __get_cpuid_count(BOOT64_CPUID_LA57_LEAF, 0, &a, &b, &c, &d) && (c & BOOT64_CPUID_LA57_ECX);
}

void write_msr(uint32_t msr, uint64_t value)
{
	asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<uint32_t>(value)),
		     "d"(static_cast<uint32_t>(value >> 32)));
}

// ---- The work --------------------------------------------------------------

void clear(uint32_t addr, uint32_t n)
{
	asm volatile("rep stosb" : "+D"(addr), "+c"(n) : "a"(0) : "memory");
}

// An available 64-bit TSS descriptor; the task register load marks it busy.
void set_tss_descriptor(uint32_t base)
{
	gdt[BOOT64_TSS_SELECTOR / 8] = x86::descriptor(X86_SEG_TSS, base, BOOT64_TSS_LIMIT);
	gdt[BOOT64_TSS_SELECTOR / 8 + 1] = 0; // base bits 63:32
}

// ---- The setup_data list, the map, the occupied memory ---------------------

constexpr uint64_t BELOW_4G = 0x100000000ull;
constexpr uint32_t LIST_LINKS_MAX = 64; // links walked at most: a list may be broken or loop
constexpr uint64_t LOW_MEMORY_END = 0x100000;

// The records on the list that lie wholly below 4 GiB, at most
// LIST_LINKS_MAX of them, in list order; the walk ends at the first that
// does not.
struct record_list {
	uint32_t count;
	const bootinfo_head *at[LIST_LINKS_MAX];

	explicit record_list(const boot_params *zp) : count(0)
	{
		uint64_t next = zp->hdr.setup_data;
		while (next && count < LIST_LINKS_MAX && next < BELOW_4G - BOOTINFO_HEAD_SIZE) {
			const bootinfo_head *h = reinterpret_cast<const bootinfo_head *>(static_cast<uint32_t>(next));
			if (h->len > BELOW_4G - BOOTINFO_HEAD_SIZE - next)
				break;
			at[count++] = h;
			next = h->next;
		}
	}

	// The first record of `type` with at least `len` bytes of data.
	const bootinfo_head *find(uint32_t type, uint32_t len) const
	{
		for (uint32_t i = 0; i < count; i++)
			if (at[i]->type == type && at[i]->len >= len)
				return at[i];
		return nullptr;
	}
};

inline const uint8_t *data_of(const bootinfo_head *h)
{
	return reinterpret_cast<const uint8_t *>(h) + BOOTINFO_HEAD_SIZE;
}

// A regions record's entries, where its head is sound; 0 where not.
uint32_t regions_count(const bootinfo_head *h)
{
	if (h->type != BOOTINFO_REGIONS || h->len < BOOTINFO_REGIONS_HEAD_SIZE)
		return 0;
	const bootinfo_regions *r = reinterpret_cast<const bootinfo_regions *>(data_of(h));
	if (r->entry_size != BOOTINFO_REGION_ENTRY_SIZE ||
	    r->count > (h->len - BOOTINFO_REGIONS_HEAD_SIZE) / BOOTINFO_REGION_ENTRY_SIZE)
		return 0;
	return r->count;
}

// The memory map: the BOOTINFO_MEMORY_MAP record's runs where it is on the
// list (every run), else the zero page's table (at most 128).
struct memory_runs {
	const uint8_t *first;
	uint32_t stride;
	uint32_t n;

	memory_runs(const boot_params *zp, const record_list &list)
	{
		first = reinterpret_cast<const uint8_t *>(zp->e820_table);
		stride = sizeof(boot_e820_entry);
		n = zp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? zp->e820_entries : E820_MAX_ENTRIES_ZEROPAGE;
		if (const bootinfo_head *h = list.find(BOOTINFO_MEMORY_MAP, BOOTINFO_MAP_HEAD_SIZE)) {
			const bootinfo_memory_map *m = reinterpret_cast<const bootinfo_memory_map *>(data_of(h));
			const uint32_t room = (h->len - BOOTINFO_MAP_HEAD_SIZE) / BOOTINFO_MAP_ENTRY_SIZE;
			if (m->entry_size == BOOTINFO_MAP_ENTRY_SIZE && m->count && m->count <= room) {
				first = data_of(h) + BOOTINFO_MAP_HEAD_SIZE;
				stride = BOOTINFO_MAP_ENTRY_SIZE;
				n = m->count;
			}
		}
	}
	uint32_t count() const { return n; }
	longmode::mem_range at(uint32_t i) const
	{
		// Both forms start with the address, the size and the type.
		const boot_e820_entry *e = reinterpret_cast<const boot_e820_entry *>(first + i * stride);
		return {e->addr, e->size, e->type};
	}
};

// The memory the boot occupies: a few ranges of the zero page's, each
// record on the list, each region of the regions records.
struct occupied {
	longmode::mem_range fixed[8];
	uint32_t nfixed;
	const record_list &list;
	uint32_t n;

	occupied(const record_list &l) : nfixed(0), list(l), n(0) {}
	void add(uint64_t addr, uint64_t size)
	{
		if (size && nfixed < sizeof fixed / sizeof fixed[0])
			fixed[nfixed++] = {addr, size, 0};
	}
	void done()
	{
		n = nfixed;
		for (uint32_t i = 0; i < list.count; i++)
			n += 1 + regions_count(list.at[i]);
	}
	uint32_t count() const { return n; }
	longmode::mem_range at(uint32_t i) const
	{
		if (i < nfixed)
			return fixed[i];
		i -= nfixed;
		for (uint32_t r = 0; r < list.count; r++) {
			const bootinfo_head *h = list.at[r];
			if (i == 0)
				return {reinterpret_cast<uint32_t>(h), BOOTINFO_HEAD_SIZE + uint64_t{h->len}, 0};
			const uint32_t k = regions_count(h);
			if (i <= k) {
				const bootinfo_region &e = bootinfo::region_entries(
					reinterpret_cast<const bootinfo_regions *>(data_of(h)))[i - 1];
				return {e.addr, e.size, 0};
			}
			i -= 1 + k;
		}
		return {0, 0, 0};
	}
};

// The frame buffer the zero page names: a VESA mode's (its size in 64 KiB
// units) or the UEFI firmware's (in bytes).
longmode::mem_range frame_buffer(const screen_info &si)
{
	uint64_t base = si.lfb_base;
	if (si.capabilities & VIDEO_CAPABILITY_64BIT_BASE)
		base |= uint64_t{si.ext_lfb_base} << 32;
	if (si.orig_video_isVGA == VIDEO_TYPE_VLFB)
		return {base, uint64_t{si.lfb_size} << 16, 0};
	if (si.orig_video_isVGA == VIDEO_TYPE_EFI)
		return {base, si.lfb_size, 0};
	return {0, 0, 0};
}

} // namespace

extern "C" {

descriptor_table_reg lm_gdt_ptr;
// The IDTR the kernel is entered with: base 0, limit 0, unless the early
// fault report is asked for.
longmode::idt_register64 lm_idt_ptr;
// The CR4 bits entry.S sets before paging (PAE, LA57), and where it writes
// the TSC just before the jump: the TIME record's tsc_at_kernel, or 0.
uint32_t lm_cr4;
uint32_t lm_tsc_at_kernel;
// faults.S: the handlers. entry.S: the checks' stack as stored, which the
// copy at reserve_base has too, unused: the handlers' stack (IST1).
extern const char lm_fault_stubs[];
extern char lm_check_stack_top[];

} // extern "C"

namespace {

// The early fault report (fault_report.h), when the command line holds its
// word. The line must lie below 4 GiB for this 32-bit code to read it: one
// above (ext_cmd_line_ptr) is not looked at.
void set_up_fault_report(const boot_params *zp)
{
	const setup_header &h = zp->hdr;
	if (!h.cmd_line_ptr || zp->ext_cmd_line_ptr ||
	    !longmode::has_word(reinterpret_cast<const char *>(h.cmd_line_ptr), h.cmdline_size,
				longmode::FAULT_REPORT_WORD))
		return;
	longmode::fill_fault_gates(fault_idt, reinterpret_cast<uint32_t>(lm_fault_stubs), BOOT64_CODE_SELECTOR);
	const uint32_t stack = reinterpret_cast<uint32_t>(lm_check_stack_top);
	for (int i = 0; i < 4; i++)
		tss[longmode::TSS64_IST1 + i] = static_cast<uint8_t>(stack >> (8 * i)); // bits 63:32 stay 0
	lm_idt_ptr = {sizeof(fault_idt) - 1, reinterpret_cast<uint32_t>(fault_idt)};
}

} // namespace

extern "C" {

// In: the parameter block as mkboot filled it, the zero page, and the
// address the entry's first byte runs at. Returns only when the block is
// filled in, the kernel lies where it may (the block then moved to its
// base), the processor has long mode and the memory map shows every
// kernel segment and the reserved memory as usable RAM; else stops with a
// line saying which.
void lm_check(lm_params *p, const boot_params *zp, uint32_t run_at)
{
	if (p->magic != LM_PARAMS_MAGIC || p->version != LM_PARAMS_VERSION ||
	    p->segment_size != LM_SEGMENT_SIZE || p->segment_count == 0 || p->segment_count > LM_SEGMENTS_MAX)
		stop("the long-mode entry's parameter block is not filled in (the image was not made by "
		     "mkboot)");
	const longmode::base_result b = longmode::move_to_base(*p, run_at);
	if (b.status != longmode::BASE_OK) {
		stop_line::begin();
		put("rmsetup: the kernel was loaded at ");
		put_hex(b.base);
		if (b.status == longmode::BASE_NOT_MOVABLE) {
			put(", but it runs only at ");
			put_hex(p->base);
			put(", where it is linked (it is not declared movable)");
		} else if (b.status == longmode::BASE_NOT_PAGE) {
			put(", which is not on a 4 KiB page (the long-mode entry maps it in 4 KiB pages)");
		} else {
			put(": its memory (to ");
			put_hex(b.end);
			put(") must lie from 1 MiB to 4 GiB");
		}
		stop_line::end();
	}
	if (const char *why = no_long_mode())
		stop(why);

	const uint32_t entries =
		zp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? zp->e820_entries : E820_MAX_ENTRIES_ZEROPAGE;
	const longmode::memory_fault f = longmode::check_memory_map(*p, zp->e820_table, entries);
	if (!f.found)
		return;
	stop_line::begin();
	put(f.reserved ? "rmsetup: the long-mode entry's memory (its copy, page tables, stack) "
		       : "rmsetup: the kernel's memory ");
	put_hex(f.first);
	put(" to ");
	put_hex(f.last);
	put(" is not usable RAM in the memory map (");
	if (entries == 0) {
		put("the zero page holds none");
	} else {
		put("not at ");
		put_hex(f.at);
	}
	put(")");
	stop_line::end();
}

} // extern "C"

namespace {

// The memory a 32-bit field pair names, as (low, high) halves.
inline uint64_t wide(uint32_t lo, uint32_t hi)
{
	return lo | uint64_t{hi} << 32;
}

// What the records tell of the mapping.
struct mapping {
	longmode::direct_map dm;
	bool direct;      // the direct map is there
	uint32_t dm_pages; // table pages taken for it
	unsigned levels;
	bool wc;          // the frame buffer write-combining
	bool pat;         // the PAT programmed
	uint32_t cr3;
};

// The records written, in front of the zero page's list.
void link_in_front(bootinfo::writer &w, boot_params *zp)
{
	uint64_t head = zp->hdr.setup_data; // a packed field: linked through a copy
	bootinfo::link(w, head);
	zp->hdr.setup_data = head;
}

// The entry's records in the page at `block`, linked in front of the
// list: BOOTINFO_PAGING, and its regions carved out of the first regions
// record on the list (the stage's or the start program's, which leaves
// room for them), or in a record of its own where there is none (a loader
// that skipped the stage) or it has no room left.
void write_records(uint32_t block, boot_params *zp, const record_list &list, const lm_params *p,
		   const mapping &m)
{
	bootinfo::writer w;
	bootinfo::begin(w, reinterpret_cast<void *>(block), block, LM_PAGE_SIZE);
	if (auto *pg = static_cast<bootinfo_paging *>(bootinfo::add(w, BOOTINFO_PAGING, sizeof(bootinfo_paging)))) {
		if (m.direct) {
			pg->direct_map_offset = m.dm.offset;
			pg->direct_map_size = m.dm.size;
			pg->direct_map_page = static_cast<uint32_t>(m.dm.page);
			pg->direct_map_end = longmode::direct_map_end(m.dm);
		}
		pg->levels = m.levels;
		pg->flags = (m.levels == 5 ? BOOTINFO_PAGING_LA57 : 0) | (m.wc ? BOOTINFO_PAGING_FB_WC : 0) |
			    (m.direct ? BOOTINFO_PAGING_DIRECT_MAP : 0) |
			    (m.direct && m.dm.nruns ? BOOTINFO_PAGING_RUNS_ABOVE : 0);
		pg->stack_size = p->stack_size;
		pg->pat = m.pat ? BOOTINFO_PAT_VALUE : 0;
		pg->cr3 = m.cr3;
	}

	const uint64_t reserve_end = uint64_t{p->reserve_base} + p->reserve_size;
	const struct {
		uint64_t addr, size;
		uint32_t kind;
	} mine[] = {
		{p->reserve_base, LM_RESERVE_TABLES, BOOTINFO_REGION_ENTRY},
		{lm_tables_base(*p), uint64_t{p->table_pages} * LM_PAGE_SIZE, BOOTINFO_REGION_PAGE_TABLES},
		{reserve_end - p->stack_size, p->stack_size, BOOTINFO_REGION_STACK},
		{uint64_t{block} + LM_PAGE_SIZE, uint64_t{m.dm_pages} * LM_PAGE_SIZE, BOOTINFO_REGION_DIRECT_MAP},
		{block, LM_PAGE_SIZE, BOOTINFO_REGION_RECORDS},
	};
	constexpr uint32_t MINE = sizeof mine / sizeof mine[0];
	uint32_t done = 0;
	for (uint32_t i = 0; i < list.count && !done; i++) {
		const bootinfo_head *h = list.at[i];
		if (h->type != BOOTINFO_REGIONS || h->len < BOOTINFO_REGIONS_HEAD_SIZE)
			continue;
		auto *r = reinterpret_cast<bootinfo_regions *>(const_cast<uint8_t *>(data_of(h)));
		const uint32_t capacity = (h->len - BOOTINFO_REGIONS_HEAD_SIZE) / BOOTINFO_REGION_ENTRY_SIZE;
		if (r->entry_size != BOOTINFO_REGION_ENTRY_SIZE || r->count > capacity)
			continue;
		while (done < MINE && bootinfo::add_region(r, capacity, mine[done].addr, mine[done].size,
							   mine[done].kind, BOOTINFO_REGION_RECLAIMABLE))
			done++;
		if (!done) // no room at all: the record of its own below
			break;
	}
	if (done == MINE) {
		link_in_front(w, zp);
		return;
	}
	// A record of its own: where no record was found, the kernel's memory
	// and what the zero page names too, so that the kernel has them all.
	constexpr uint32_t CAPACITY = MINE + 5;
	auto *r = static_cast<bootinfo_regions *>(bootinfo::add(w, BOOTINFO_REGIONS, bootinfo::regions_len(CAPACITY)));
	if (r) {
		if (!done) {
			const setup_header &hd = zp->hdr;
			bootinfo::add_region(r, CAPACITY, p->base, reserve_end - p->base, BOOTINFO_REGION_KERNEL, 0);
			bootinfo::add_region(r, CAPACITY, reinterpret_cast<uint32_t>(zp), sizeof(boot_params),
					     BOOTINFO_REGION_ZERO_PAGE, 0);
			if (hd.cmd_line_ptr | zp->ext_cmd_line_ptr)
				bootinfo::add_region(r, CAPACITY, wide(hd.cmd_line_ptr, zp->ext_cmd_line_ptr),
						     uint64_t{hd.cmdline_size} + 1, BOOTINFO_REGION_CMDLINE, 0);
			bootinfo::add_region(r, CAPACITY, wide(hd.ramdisk_image, zp->ext_ramdisk_image),
					     wide(hd.ramdisk_size, zp->ext_ramdisk_size), BOOTINFO_REGION_MODULE, 0);
		}
		for (uint32_t i = done; i < MINE; i++)
			bootinfo::add_region(r, CAPACITY, mine[i].addr, mine[i].size, mine[i].kind,
					     BOOTINFO_REGION_RECLAIMABLE);
	}
	link_in_front(w, zp);
}

// The application processors, for a kernel that asks (smp/start.h): each
// parked in long mode on the state the kernel is entered with here.
void start_processors(const lm_params *p, boot_params *zp, uint32_t efer)
{
	const setup_header &h = zp->hdr;
	uint32_t cr0;
	asm volatile("movl %%cr0, %0" : "=r"(cr0));
	uint32_t pat_lo, pat_hi;
	asm volatile("rdmsr" : "=a"(pat_lo), "=d"(pat_hi) : "c"(0x277u));
	smp::start_request rq{};
	rq.zp = zp;
	rq.k = {cr0 | BOOT64_CR0_PG | BOOT64_CR0_WP, lm_tables_base(*p), lm_cr4, efer,
		uint64_t(pat_hi) << 32 | pat_lo, BOOT64_CODE_SELECTOR, BOOT64_DATA_SELECTOR,
		lm_gdt_ptr.limit, lm_idt_ptr.limit, lm_gdt_ptr.base, uint32_t(lm_idt_ptr.base)};
	rq.stack_size = p->ap_stack_size;
	rq.off = h.cmd_line_ptr && !zp->ext_cmd_line_ptr &&
		 longmode::has_word(reinterpret_cast<const char *>(h.cmd_line_ptr), h.cmdline_size, smp::OFF_WORD);
	// The kernel's memory and the entry's (the records and regions the
	// entry wrote are on the list, which the start-up keeps clear too).
	const smp::range busy[] = {
		{p->base, uint64_t(p->reserve_base) + p->reserve_size - p->base},
		{wide(zp->efi_info.efi_memmap, zp->efi_info.efi_memmap_hi), zp->efi_info.efi_memmap_size},
	};
	rq.busy = busy;
	rq.busy_count = 2;
	smp::start_for_kernel(rq);
}

} // namespace

extern "C" {

// In: the checked parameter block, moved to the kernel's base, and the
// zero page. Returns the EFER bits to set (LME, and NXE when the processor
// has no-execute), and sets lm_cr4 and lm_tsc_at_kernel for entry.S.
uint32_t lm_prepare(const lm_params *p, boot_params *zp)
{
	// The command line is read before anything is cleared.
	set_up_fault_report(zp);
	longmode::map_segment segs[LM_SEGMENTS_MAX];
	for (uint32_t i = 0; i < p->segment_count; i++) {
		const lm_segment &s = p->segments[i];
		if (s.memsz > s.filesz)
			clear(s.paddr + s.filesz, s.memsz - s.filesz);
		segs[i] = {s.vaddr, s.paddr, s.memsz, s.flags};
	}

	const unsigned edx1 = features_edx();
	mapping m{};
	m.pat = edx1 & BOOT64_CPUID_PAT_EDX;
	if (m.pat) // paging is off: no mapping holds the old types
		write_msr(BOOT64_MSR_PAT, BOOTINFO_PAT_VALUE);
	m.levels = (p->flags & LM_FLAG_FIVE_LEVEL) && has_la57() ? 5 : 4;
	const longmode::mem_range fb = frame_buffer(zp->screen_info);
	m.wc = m.pat && fb.size;
	const bool nx = has_nx();
	const longmode::map_options opt{nx, m.levels, m.wc ? fb.addr : 0, m.wc ? fb.size : 0};
	m.cr3 = lm_tables_base(*p);
	longmode::table_memory mem{reinterpret_cast<uint64_t *>(m.cr3), m.cr3, p->table_pages, 0};
	if (longmode::build_page_tables(segs, p->segment_count, opt, mem).status != longmode::MAP_OK)
		stop("the kernel's page tables do not fit the memory mkboot reserved for them");

	// The direct map and the records, in a block of usable RAM below 4 GiB
	// that nothing of the boot occupies.
	const record_list list(zp);
	const memory_runs runs(zp, list);
	occupied taken(list);
	const setup_header &hd = zp->hdr;
	taken.add(p->base, uint64_t{p->reserve_base} + p->reserve_size - p->base);
	taken.add(reinterpret_cast<uint32_t>(zp), sizeof(boot_params));
	taken.add(wide(hd.cmd_line_ptr, zp->ext_cmd_line_ptr), uint64_t{hd.cmdline_size} + 1);
	taken.add(wide(hd.ramdisk_image, zp->ext_ramdisk_image), wide(hd.ramdisk_size, zp->ext_ramdisk_size));
	taken.add(wide(zp->efi_info.efi_memmap, zp->efi_info.efi_memmap_hi), zp->efi_info.efi_memmap_size);
	taken.done();
	// Whole from 0 to the end of the RAM, ACPI and NVS runs and the frame
	// buffer; firmware-reserved memory above that run by run.
	uint64_t end = longmode::mapped_end(runs, longmode::range_end(fb));
	if (end > MKBOOT_DIRECT_MAP_WINDOW)
		end = MKBOOT_DIRECT_MAP_WINDOW;
	end = (end + longmode::LARGE_PAGE_SIZE - 1) & ~(longmode::LARGE_PAGE_SIZE - 1);
	m.dm.offset = p->direct_map_offset;
	m.dm.size = end;
	m.dm.page = has_1g_pages() ? BOOT64_HUGE_PAGE_SIZE : longmode::LARGE_PAGE_SIZE;
	longmode::add_runs_above(runs, m.dm, MKBOOT_DIRECT_MAP_WINDOW);
	m.dm_pages = longmode::direct_map_pages(m.dm, opt);
	uint64_t block = 0;
	if (longmode::direct_map_end(m.dm))
		block = longmode::find_free(runs, taken, (uint64_t{m.dm_pages} + 1) * LM_PAGE_SIZE, LM_PAGE_SIZE,
					    LOW_MEMORY_END, BELOW_4G);
	m.direct = block != 0;
	if (!block) { // no room for the direct map: the records alone, and they say so
		m.dm_pages = 0;
		block = longmode::find_free(runs, taken, LM_PAGE_SIZE, LM_PAGE_SIZE, LOW_MEMORY_END, BELOW_4G);
	}
	if (m.direct) {
		const uint32_t at = static_cast<uint32_t>(block) + LM_PAGE_SIZE;
		longmode::table_memory extra{reinterpret_cast<uint64_t *>(at), at, m.dm_pages, 0};
		if (longmode::add_direct_map(m.dm, opt, mem, extra) != longmode::MAP_OK) {
			// The tables again without it: none of it is left behind.
			m.direct = false;
			m.dm_pages = 0;
			(void)longmode::build_page_tables(segs, p->segment_count, opt, mem);
		}
	}
	if (block)
		write_records(static_cast<uint32_t>(block), zp, list, p, m);

	lm_cr4 = BOOT64_CR4_PAE | (m.levels == 5 ? BOOT64_CR4_LA57 : 0);
	const bootinfo_head *time = list.find(BOOTINFO_TIME, BOOTINFO_TIME_SIZE);
	lm_tsc_at_kernel = time && (edx1 & BOOT64_CPUID_TSC_EDX)
				   ? reinterpret_cast<uint32_t>(data_of(time)) + offsetof(bootinfo_time, tsc_at_kernel)
				   : 0;

	// No I/O bitmap: the base lies at the segment's end.
	const uint16_t iomap = BOOT64_TSS_IOMAP_BASE;
	tss[X86_TSS64_IOMAP] = static_cast<uint8_t>(iomap);
	tss[X86_TSS64_IOMAP + 1] = static_cast<uint8_t>(iomap >> 8);
	set_tss_descriptor(reinterpret_cast<uint32_t>(tss));
	lm_gdt_ptr = {BOOT64_GDT_LIMIT, reinterpret_cast<uint32_t>(gdt)};
	// The kernel's physical base, where a 64-bit kernel reads it:
	// code32_start means the protected-mode part's load address where it
	// is no entry of the kernel's own, and the address the caller jumped
	// to (this entry) is used.
	zp->hdr.code32_start = p->base;
	const uint32_t efer = BOOT64_EFER_LME | (nx ? BOOT64_EFER_NXE : 0);
	if (p->flags & LM_FLAG_START_PROCESSORS)
		start_processors(p, zp, efer);
	return efer;
}

} // extern "C"

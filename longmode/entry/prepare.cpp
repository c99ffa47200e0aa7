// The long-mode entry's work before the mode switch, in 32-bit protected
// mode with paging off (a physical address is a pointer):
//  - lm_check, on the entry's own small stack as stored, before anything is
//    written but the block itself: the parameter block, the kernel's
//    physical base (the block moved there, base.h), the processor (long
//    mode) and the memory map (the kernel's memory and the reserved memory
//    usable RAM);
//  - lm_prepare, on the reserved stack: clear the kernel's zero-filled
//    tails, build the page tables, fill in the descriptor table and the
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
#include "bootparam.h" // boot_params: the memory map, the scratch field, the command line,
		       // code32_start
#include "fault_report.h"
#include "layout_check.h"
#include "memory_check.h"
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

} // namespace

extern "C" {

descriptor_table_reg lm_gdt_ptr;
// The IDTR the kernel is entered with: base 0, limit 0, unless the early
// fault report is asked for.
longmode::idt_register64 lm_idt_ptr;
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
	rq.k = {cr0 | BOOT64_CR0_PG | BOOT64_CR0_WP, lm_tables_base(*p), BOOT64_CR4_PAE, efer,
		uint64_t(pat_hi) << 32 | pat_lo, BOOT64_CODE_SELECTOR, BOOT64_DATA_SELECTOR,
		lm_gdt_ptr.limit, lm_idt_ptr.limit, lm_gdt_ptr.base, uint32_t(lm_idt_ptr.base)};
	rq.stack_size = p->ap_stack_size;
	rq.off = h.cmd_line_ptr && !zp->ext_cmd_line_ptr &&
		 longmode::has_word(reinterpret_cast<const char *>(h.cmd_line_ptr), h.cmdline_size, smp::OFF_WORD);
	// The kernel's memory and the entry's: from the kernel's first byte
	// to the reserved memory's end.
	const smp::range kernel{p->base, uint64_t(p->reserve_base) + p->reserve_size - p->base};
	rq.busy = &kernel;
	rq.busy_count = 1;
	smp::start_for_kernel(rq);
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

// In: the checked parameter block, moved to the kernel's base, and the
// zero page. Returns the EFER bits to set (LME, and NXE when the processor
// has no-execute).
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

	const bool nx = has_nx();
	const uint32_t tables = lm_tables_base(*p);
	longmode::table_memory mem{reinterpret_cast<uint64_t *>(tables), tables, p->table_pages, 0};
	if (longmode::build_page_tables(segs, p->segment_count, nx, mem).status != longmode::MAP_OK)
		stop("the kernel's page tables do not fit the memory mkboot reserved for them");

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

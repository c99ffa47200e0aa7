// The long-mode entry's work before the mode switch, in 32-bit protected
// mode with paging off (a physical address is a pointer), on the reserved
// stack: clear the kernel's zero-filled tails, build the page tables, fill
// in the descriptor table. Position-independent: every address it uses is
// taken at run time.
#include <cpuid.h>  // __get_cpuid, the compiler's own
#include <stddef.h>
#include <stdint.h>

#include "boot64.h" // with x86.h
#include "layout_check.h"
#include "pagetables.h"
#include "params.h"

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

bool has_nx()
{
	unsigned a, b, c, d;
	return __get_cpuid(BOOT64_CPUID_NX_LEAF, &a, &b, &c, &d) && (d & BOOT64_CPUID_NX_EDX);
}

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

// In: the filled parameter block. Returns the EFER bits to set (LME, and NXE
// when the processor has no-execute), or 0 when the block cannot be used.
uint32_t lm_prepare(const lm_params *p)
{
	if (p->version != LM_PARAMS_VERSION || p->segment_size != LM_SEGMENT_SIZE ||
	    p->segment_count == 0 || p->segment_count > LM_SEGMENTS_MAX)
		return 0;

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
		return 0;

	set_tss_descriptor(reinterpret_cast<uint32_t>(tss));
	lm_gdt_ptr = {BOOT64_GDT_LIMIT, reinterpret_cast<uint32_t>(gdt)};
	return BOOT64_EFER_LME | (nx ? BOOT64_EFER_NXE : 0);
}

} // extern "C"

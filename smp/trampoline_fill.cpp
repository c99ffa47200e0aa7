// The trampoline page's data block (trampoline_fill.h).
#include "trampoline_fill.h"

#include "x86.h" // the flat descriptors

namespace smp {

namespace {

// Written bytewise, low byte first, because some fields are unaligned, such as the base at
// SMP_TRAMP_KGDTR + 2.
void put16(uint8_t *p, uint32_t at, uint16_t v)
{
	p[at] = uint8_t(v);
	p[at + 1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[at + i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t *p, uint32_t at, uint64_t v)
{
	put32(p, at, uint32_t(v));
	put32(p, at + 4, uint32_t(v >> 32));
}

} // namespace

uint8_t fill_trampoline(uint8_t *page, uint32_t phys, const uint8_t *code, uint32_t size, const tramp_offsets &at,
			const tramp_state &s)
{
	// Refusing page 0 keeps the return value 0 free to mean failure, and the 1 MiB bound makes the
	// vector fit eight bits. All checks come before the first write, so a refused page is left
	// untouched.
	if (phys == 0 || phys % SMP_TRAMP_PAGE || phys >= 0x100000 || size > SMP_TRAMP_DATA || at.pm32 >= size ||
	    at.lm64 >= size || at.kernel_cs >= size || s.mtrr_count > SMP_TRAMP_MTRRS_MAX)
		return 0;
	// The zeros after the code also supply the null descriptor and the reserved word of each MTRR
	// entry, which nothing below writes.
	for (uint32_t i = 0; i < SMP_TRAMP_PAGE; i++)
		page[i] = i < size ? code[i] : 0;

	put64(page, SMP_TRAMP_GDT + SMP_TRAMP_CODE32_SEL, X86_DESC_FLAT_CODE32);
	put64(page, SMP_TRAMP_GDT + SMP_TRAMP_DATA_SEL, X86_DESC_FLAT_DATA);
	put64(page, SMP_TRAMP_GDT + SMP_TRAMP_CODE64_SEL, X86_DESC_FLAT_CODE64);
	// A limit is the offset of the last valid byte: 0x18 + 7 = 0x1F covers four 8-byte
	// descriptors.
	put16(page, SMP_TRAMP_GDTR, SMP_TRAMP_CODE64_SEL + 7);
	put32(page, SMP_TRAMP_GDTR + 2, phys + SMP_TRAMP_GDT);
	// The flat segments start at 0, so the far jumps need the physical address, not the offset in
	// the page.
	put32(page, SMP_TRAMP_FAR32, phys + at.pm32);
	put16(page, SMP_TRAMP_FAR32 + 4, SMP_TRAMP_CODE32_SEL);
	put32(page, SMP_TRAMP_FAR64, phys + at.lm64);
	put16(page, SMP_TRAMP_FAR64 + 4, SMP_TRAMP_CODE64_SEL);
	put32(page, SMP_TRAMP_FARK, phys + at.kernel_cs);
	put16(page, SMP_TRAMP_FARK + 4, s.kernel_cs);

	put32(page, SMP_TRAMP_CR3, s.cr3);
	put32(page, SMP_TRAMP_CR4, s.cr4);
	put32(page, SMP_TRAMP_CR0, s.cr0);
	// The processor sets LMA itself once paging is on with LME set.
	put32(page, SMP_TRAMP_EFER, s.efer & ~uint32_t(X86_EFER_LMA));
	put64(page, SMP_TRAMP_PAT, s.pat);
	put32(page, SMP_TRAMP_FLAGS, s.flags);
	put16(page, SMP_TRAMP_KCS, s.kernel_cs);
	put16(page, SMP_TRAMP_KDS, s.kernel_ds);
	put16(page, SMP_TRAMP_KGDTR, s.gdt_limit);
	put64(page, SMP_TRAMP_KGDTR + 2, s.gdt_base);
	put16(page, SMP_TRAMP_KIDTR, s.idt_limit);
	put64(page, SMP_TRAMP_KIDTR + 2, s.idt_base);
	put32(page, SMP_TRAMP_TABLE, s.table);
	put32(page, SMP_TRAMP_COUNT, s.count);
	put32(page, SMP_TRAMP_MTRR_COUNT, s.mtrr_count);
	// Keeps the caller's order, which leaves IA32_MTRR_DEF_TYPE last.
	for (uint32_t i = 0; i < s.mtrr_count; i++) {
		put32(page, SMP_TRAMP_MTRRS + i * SMP_TRAMP_MSR_SIZE, s.mtrrs[i].msr);
		put64(page, SMP_TRAMP_MTRRS + i * SMP_TRAMP_MSR_SIZE + 8, s.mtrrs[i].value);
	}
	return uint8_t(phys >> 12);
}

} // namespace smp

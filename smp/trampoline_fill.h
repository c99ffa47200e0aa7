/*
 * The boot processor's side of the trampoline page (trampoline.h): the
 * values it copies in, and the MTRRs it reads for them. Pure, freestanding
 * C++; the MSRs are read through the caller's reader, so the host tests
 * give a table of values.
 */
#ifndef SMP_TRAMPOLINE_FILL_H
#define SMP_TRAMPOLINE_FILL_H

#include <stdint.h>

#include "trampoline.h"

namespace smp {

// MTRR MSRs (Intel SDM vol. 3A, 12.11.2; AMD APM vol. 2, 7.7).
constexpr uint32_t MSR_MTRRCAP = 0xFE;      // bits 7:0 variable ranges, bit 8 fixed ones
constexpr uint32_t MSR_MTRR_PHYS_BASE0 = 0x200; // base, mask pairs
constexpr uint32_t MSR_MTRR_DEF_TYPE = 0x2FF;
constexpr uint32_t MTRRCAP_VCNT = 0xFF;
constexpr uint32_t MTRRCAP_FIX = 1u << 8;
constexpr uint32_t FIXED_MTRRS[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B,
				    0x26C, 0x26D, 0x26E, 0x26F};
constexpr uint32_t FIXED_MTRR_COUNT = sizeof(FIXED_MTRRS) / sizeof(FIXED_MTRRS[0]);
// Variable ranges the page holds, with the fixed ones and the default type.
constexpr uint32_t VARIABLE_MTRRS_MAX = (SMP_TRAMP_MTRRS_MAX - FIXED_MTRR_COUNT - 1) / 2;

// The boot processor's MTRRs in the order the trampoline writes them,
// IA32_MTRR_DEF_TYPE last. `rdmsr(msr)` reads one; `has_mtrr`: CPUID leaf 1
// EDX bit 12. Returns the count, 0 without MTRRs, or when the processor has
// more variable ranges than the page holds (it then keeps the firmware's
// own, which is what the processor got from its firmware anyway).
template <class R>
uint32_t collect_mtrrs(R rdmsr, bool has_mtrr, smp_tramp_msr *out)
{
	if (!has_mtrr)
		return 0;
	const uint64_t cap = rdmsr(MSR_MTRRCAP);
	const uint32_t vcnt = uint32_t(cap & MTRRCAP_VCNT);
	if (vcnt > VARIABLE_MTRRS_MAX)
		return 0;
	uint32_t n = 0;
	auto put = [&](uint32_t msr) { out[n++] = {msr, 0, rdmsr(msr)}; };
	for (uint32_t i = 0; i < 2 * vcnt; i++)
		put(MSR_MTRR_PHYS_BASE0 + i);
	if (cap & MTRRCAP_FIX)
		for (uint32_t msr : FIXED_MTRRS)
			put(msr);
	put(MSR_MTRR_DEF_TYPE);
	return n;
}

// What the application processors take over from the boot processor.
struct tramp_state {
	uint32_t cr0, cr3, cr4, efer; // as the kernel is entered with them (EFER without LMA)
	uint64_t pat;
	uint16_t kernel_cs, kernel_ds;
	uint16_t gdt_limit, idt_limit;
	uint64_t gdt_base, idt_base;
	uint32_t flags;               // SMP_TRAMP_F_*
	uint32_t table, count;        // the processors' table (smp_tramp_cpu[count])
	const smp_tramp_msr *mtrrs;   // collect_mtrrs's values
	uint32_t mtrr_count;
};

// Where the code's parts begin, from its first byte (trampoline.S
// exports them as smp_tramp_offsets).
struct tramp_offsets {
	uint32_t pm32;      // the 32-bit part
	uint32_t lm64;      // the 64-bit part, in the page's own code selector
	uint32_t kernel_cs; // the rest, in the kernel's
};

// Copy the code (code[0 .. size), below SMP_TRAMP_DATA) into `page`, which
// lies at physical `phys` (4 KiB aligned, below 1 MiB), and fill its data
// block. Returns the STARTUP vector (phys >> 12), 0 when the page is not
// one a STARTUP can name or the code does not fit before the data.
uint8_t fill_trampoline(uint8_t *page, uint32_t phys, const uint8_t *code, uint32_t size, const tramp_offsets &at,
			const tramp_state &s);

} // namespace smp

#endif

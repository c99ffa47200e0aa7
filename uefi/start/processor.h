/*
 * What the start program reads of the processor: to keep the kernel clear
 * of the firmware's live state (convert/excluded.h), the descriptor table
 * registers as sgdt and sidt store them in 64-bit mode and the stack
 * pointer, read by uefi_read_processor; for the boot-information records
 * (records.h), the time-stamp counter, CPUID, the random number
 * instructions and the ACPI PM timer's port. All in entry.S, which the
 * host test replaces with its own. Usable from assembly.
 */
#ifndef UEFI_START_PROCESSOR_H
#define UEFI_START_PROCESSOR_H

#define PROCESSOR_GDTR 0  /* 10 bytes: u16 limit, u64 base */
#define PROCESSOR_IDTR 10 /* the same */
#define PROCESSOR_SP   20 /* u64: the caller's stack pointer */
#define PROCESSOR_SIZE 28

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "layout_check.h"

namespace uefi {

struct table_register {
	uint16_t limit;
	uint64_t base;
} __attribute__((packed));

struct processor_state {
	table_register gdtr;
	table_register idtr;
	uint64_t sp;
} __attribute__((packed));

BOOT_CHECK_OFFSET(processor_state, gdtr, PROCESSOR_GDTR);
BOOT_CHECK_OFFSET(processor_state, idtr, PROCESSOR_IDTR);
BOOT_CHECK_OFFSET(processor_state, sp, PROCESSOR_SP);
BOOT_CHECK_SIZE(processor_state, PROCESSOR_SIZE);

} // namespace uefi

extern "C" {
void uefi_read_processor(uefi::processor_state* out);
// RDTSC.
uint64_t uefi_rdtsc(void);
// CPUID of leaf and subleaf: EAX, EBX, ECX, EDX into regs.
void uefi_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// One RDSEED (seed non-zero) or RDRAND into *value: 1 when the processor
// set the carry flag (a value was given), else 0.
uint32_t uefi_random64(uint32_t seed, uint64_t* value);
// IN of 32 bits from an I/O port.
uint32_t uefi_inl(uint16_t port);
}
#endif /* __ASSEMBLER__ */

#endif

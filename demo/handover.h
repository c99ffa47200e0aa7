/*
 * The hand-over state a 32-bit entry expects from the setup stage, and a
 * check of what was actually received against it. Shared by the demo kernel
 * (which shows the result) and the emulator test payload (which prints it).
 */
#ifndef DEMO_HANDOVER_H
#define DEMO_HANDOVER_H

#include <stddef.h>
#include <stdint.h>

#include "bootparam.h"
#include "checks.h"
#include "report.h"
#include "rt32.h"
#include "x86.h" /* the selectors, the table and the masks of the hand-over */

/* The descriptor table as the entry finds it (x86.h): the hand-over's, its
   task state segment marked busy by the task register load. From UEFI the
   segment's base is the start program's own memory instead of 0x1000. */
constexpr uint64_t HANDOVER_GDT_AT_ENTRY[HANDOVER_GDT_ENTRIES] = {
	x86::handover_gdt.entry[0],
	x86::handover_gdt.entry[1],
	x86::handover_gdt.entry[2],
	x86::handover_gdt.entry[3],
	x86::busy(x86::handover_gdt.entry[HANDOVER_TSS_SELECTOR / 8]),
};
constexpr uint32_t FIRST_MIB = 0x100000;

/* At most this many descriptors are read from the table the GDTR names. */
constexpr unsigned HANDOVER_GDT_READ_MAX = 16;

/* What the program reads of the machine after entry, besides entry_state. */
struct handover_facts {
	uint8_t pic1_mask;              /* port 0x21 */
	uint8_t pic2_mask;              /* port 0xA1 */
	int a20;                        /* 1 on, 0 off */
	const boot_params *zero_page;   /* from ESI */
	unsigned gdt_count;             /* descriptors read, (limit + 1) / 8 bounded */
	uint64_t gdt[HANDOVER_GDT_READ_MAX];
	bool has_efer;                  /* the processor has the register (CPUID) */
	uint64_t efer;                  /* then its value: 0 from every loader */
};

void read_handover_facts(const entry_state &entry, handover_facts *facts);

/* Compare what was received with the expected hand-over state; fills out
   (at most HANDOVER_CHECKS_MAX items) and returns the number of items.
   The items are the same whichever way the kernel was started. From a BIOS
   loader the zero page, the stack and the descriptor table lie in the setup
   segment, below 1 MiB; from the UEFI start program they lie in memory it
   took from the firmware, which may be anywhere below 4 GiB: there each must
   lie whole inside a usable region of the zero page's memory map. */
size_t check_handover(const entry_state &entry, const handover_facts &facts, handover_check *out);

#endif

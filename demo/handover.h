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

/* Selectors of the setup stage's flat descriptor table. */
constexpr uint16_t HANDOVER_CODE_SELECTOR = 0x10;
constexpr uint16_t HANDOVER_DATA_SELECTOR = 0x18;
constexpr uint16_t HANDOVER_TSS_SELECTOR = 0x20;
constexpr uint16_t HANDOVER_GDT_LIMIT = 0x27;     /* five descriptors */
constexpr unsigned HANDOVER_GDT_ENTRIES = 5;
/* The table as the entry finds it: null, unused, flat code, flat data, and
   the task state segment, marked busy (access byte 0x8b) by the task
   register load. */
constexpr uint64_t HANDOVER_GDT[HANDOVER_GDT_ENTRIES] = {
	0,
	0,
	0x00cf9b000000ffffull,
	0x00cf93000000ffffull,
	0x00008b0010000067ull,
};
constexpr uint8_t HANDOVER_PIC1_MASK = 0xFB; /* all masked but the cascade line 2 */
constexpr uint8_t HANDOVER_PIC2_MASK = 0xFF; /* all masked */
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

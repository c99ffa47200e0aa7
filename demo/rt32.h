/*
 * rt32: the small freestanding runtime of the 32-bit programs entered at the
 * hand-over (the demo kernel and the emulator test payload).
 *
 * They run in 32-bit protected mode with paging off and flat segments; the
 * runtime they share with the 64-bit demo kernel is rt.h. This adds the
 * processor state their entry stub (entry.S) saves.
 */
#ifndef DEMO_RT32_H
#define DEMO_RT32_H

#include "entry_layout.h"
#include "rt.h"
#include "layout_check.h"

/* ---- Processor state at entry, saved by entry.S before any C++ runs ---- */

struct descriptor_table_reg {
	uint16_t limit;
	uint32_t base;
} __attribute__((packed));

struct entry_state {
	uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
	uint32_t eflags;
	uint32_t cr0;
	uint16_t cs, ds, es, fs, gs, ss;
	uint16_t tr, ldtr;
	descriptor_table_reg gdtr;
	descriptor_table_reg idtr;
} __attribute__((packed));

BOOT_CHECK_OFFSET(entry_state, eax, ENTRY_STATE_EAX);
BOOT_CHECK_OFFSET(entry_state, ebx, ENTRY_STATE_EBX);
BOOT_CHECK_OFFSET(entry_state, ecx, ENTRY_STATE_ECX);
BOOT_CHECK_OFFSET(entry_state, edx, ENTRY_STATE_EDX);
BOOT_CHECK_OFFSET(entry_state, esi, ENTRY_STATE_ESI);
BOOT_CHECK_OFFSET(entry_state, edi, ENTRY_STATE_EDI);
BOOT_CHECK_OFFSET(entry_state, ebp, ENTRY_STATE_EBP);
BOOT_CHECK_OFFSET(entry_state, esp, ENTRY_STATE_ESP);
BOOT_CHECK_OFFSET(entry_state, eflags, ENTRY_STATE_EFLAGS);
BOOT_CHECK_OFFSET(entry_state, cr0, ENTRY_STATE_CR0);
BOOT_CHECK_OFFSET(entry_state, cs, ENTRY_STATE_CS);
BOOT_CHECK_OFFSET(entry_state, ds, ENTRY_STATE_DS);
BOOT_CHECK_OFFSET(entry_state, es, ENTRY_STATE_ES);
BOOT_CHECK_OFFSET(entry_state, fs, ENTRY_STATE_FS);
BOOT_CHECK_OFFSET(entry_state, gs, ENTRY_STATE_GS);
BOOT_CHECK_OFFSET(entry_state, ss, ENTRY_STATE_SS);
BOOT_CHECK_OFFSET(entry_state, tr, ENTRY_STATE_TR);
BOOT_CHECK_OFFSET(entry_state, ldtr, ENTRY_STATE_LDTR);
BOOT_CHECK_OFFSET(entry_state, gdtr, ENTRY_STATE_GDTR);
BOOT_CHECK_OFFSET(entry_state, idtr, ENTRY_STATE_IDTR);
BOOT_CHECK_SIZE(entry_state, ENTRY_STATE_SIZE);

extern "C" entry_state boot_entry_state; /* filled by entry.S */
extern "C" char _start[];                /* the entry point, first byte of the program */

/* Each program defines this; entry.S calls it on the program's own stack. */
extern "C" [[noreturn]] void kernel_main();


#endif

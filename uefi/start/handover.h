// The hand-over to the kernel: the low block (the zero page, the descriptor
// table and its task state segment, the mode-switch trampoline and its
// stack, the command line),
// leaving boot services, and the switch to the kernel's 32-bit entry
// through entry.S.
#ifndef UEFI_START_HANDOVER_H
#define UEFI_START_HANDOVER_H

/*
 * The low block, in 4 KiB pages, as offsets from its first byte: the zero
 * page; the descriptor table, its pointer, the task state segment its TSS
 * descriptor names, the trampoline and the stack; then the command line.
 * Usable from assembly: entry.S checks that the trampoline ends below the
 * stack.
 */
#define LOW_ZERO_PAGE   0x0000
#define LOW_GDT         0x1000 /* the hand-over table, HANDOVER_GDT_LIMIT + 1 bytes */
#define LOW_GDT_POINTER 0x1030 /* its 10-byte pointer for LGDT */
#define LOW_TSS         0x1040 /* HANDOVER_TSS_LIMIT + 1 bytes, zero */
#define LOW_TRAMPOLINE  0x10C0 /* the trampoline's copy, up to the stack */
#define LOW_STACK_SIZE  0x400
#define LOW_STACK_TOP   0x2000
#define LOW_CMDLINE     0x2000

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "bootparam.h" // boot_params
#include "efi.h"
#include "holdings.h"
#include "x86.h"       // the hand-over's table

namespace uefi {

static_assert(LOW_ZERO_PAGE + sizeof(boot_params) <= LOW_GDT, "the zero page");
static_assert(LOW_GDT + sizeof(x86::handover_table) <= LOW_GDT_POINTER, "the table");
static_assert(LOW_GDT_POINTER + 10 <= LOW_TSS, "the table's pointer");
static_assert(LOW_TSS + HANDOVER_TSS_LIMIT + 1 <= LOW_TRAMPOLINE &&
		      LOW_TSS / 0x1000 == (LOW_TSS + HANDOVER_TSS_LIMIT) / 0x1000,
	      "the task state segment, within one page");
static_assert(LOW_TRAMPOLINE < LOW_STACK_TOP - LOW_STACK_SIZE && LOW_STACK_TOP <= LOW_CMDLINE,
	      "the trampoline, the stack and the command line in that order");

// The low block for a command line of cmdline_size bytes (0: none, the
// loader's stays where it is), zeroed, in h.low and h.low_pages: below 1 MiB
// when the firmware has room there, else below 4 GiB; writable and
// executable (make_executable). On failure the line is said and h given
// back (fail, holdings.h).
efi_status allocate_low_block(efi_system_table* st, holdings& h, uint32_t cmdline_size);

// Where the firmware has the memory attribute protocol, `attributes`
// (EFI_MEMORY_XP, EFI_MEMORY_RO) cleared on the pages at `at`, so that the
// program's own code may run there: the firmware may map what it allocates
// no-execute. Without the protocol the firmware's mapping stays as it is,
// and EFI_SUCCESS.
efi_status make_executable(efi_boot_services* bs, uint64_t at, uint64_t pages,
			   uint64_t attributes);

// The hand-over, once the zero page at zp (in the low block) holds all but
// the memory map: the descriptor table (its TSS descriptor naming the
// block's task state segment) and the trampoline into the low block, the final memory map (with a warning when it does not fit the
// zero page, said before the map is read for the last time), boot services left (the map taken again while it changes),
// the map into the zero page, and the switch. Returns only when the final
// map cannot be read, with the line said and h given back. Once
// ExitBootServices has failed, nothing but GetMemoryMap and
// ExitBootServices is called: when boot services still cannot be left,
// the line goes to the serial and debug ports and the machine stops
// (line::stop), holding what it held.
//
// The boot-information records (records.h) come in here: r's facts
// gathered and their pages taken before the final map, the last clock
// sample taken just before ExitBootServices, the records written and
// chained on the zero page's setup_data once boot services are left, and
// tsc_at_kernel stamped just before the switch.
struct record_facts;
efi_status hand_over(efi_handle image, efi_system_table* st, holdings& h, boot_params* zp, record_facts& r);

} // namespace uefi
#endif /* __ASSEMBLER__ */

#endif

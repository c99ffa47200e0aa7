/*
 * The application processors' start-up as the long-mode entry runs it, in
 * 32-bit protected mode with paging off, after it has built the kernel's
 * page tables and descriptor table and before it enters the kernel: the
 * processors found in the ACPI MADT, each other one started on the
 * trampoline and parked in long mode on the kernel's tables, and the
 * BOOTINFO_PROCESSORS record linked on the zero page's setup_data list.
 *
 * Where anything is missing (no ACPI root, no MADT, a broken one, no page
 * below 1 MiB, no room for the stacks), the record says so, one line
 * "rmsetup: ..." on the debug port and COM1 says so too, and the kernel is
 * entered on the boot processor with the others as the firmware left them
 * (a processor given up is sent INIT again). Never stops the boot.
 */
#ifndef SMP_START_H
#define SMP_START_H

#include <stdint.h>

#include "bootinfo.h"
#include "bootparam.h"
#include "place.h"

namespace smp {

// The state the kernel is entered with, which each processor takes over.
struct kernel_state {
	uint32_t cr0, cr3, cr4, efer; // EFER's bits as set for the kernel (LME, NXE)
	uint64_t pat;
	uint16_t cs, ds;              // its selectors
	uint16_t gdt_limit, idt_limit;
	uint32_t gdt_base, idt_base;  // the descriptor table and IDTR it is entered with
};

struct start_request {
	boot_params *zp;
	kernel_state k;
	uint32_t stack_size;          // each processor's stack, bytes (a default when 0)
	bool off;                     // the command line turns the start-up off for this boot
	const range *busy;            // memory the boot still uses beyond what the zero page
	uint32_t busy_count;          // names (the kernel's, the entry's own)
	bootinfo_regions *regions;    // a regions record to add the memory taken to, with room for
	uint32_t regions_capacity;    // this many entries; nullptr: the first one on the list with
				      // room, else a record of its own
};

constexpr uint32_t DEFAULT_STACK_SIZE = 0x4000;
constexpr uint32_t STACK_SIZE_MAX = 0x100000;
constexpr char OFF_WORD[] = "rmsetup.nosmp"; // the command-line word that turns it off

// Returns the record's physical address (on the list), 0 when none could
// be written (no memory for it).
uint32_t start_for_kernel(const start_request &rq);

} // namespace smp

#endif

// The boot-information records (bootinfo.h) on the zero page's setup_data
// list: what the start program gathers for them from the firmware and the
// processor, the pages they lie in, and their writing once the final map
// is known. Both entries use it, in this order:
//
//   0. new_record_facts, first thing: the facts' own memory;
//   1. note_entry, next: the time-stamp counter at the program's
//      entry; the firmware's tables (convert/bootinfo.h); where CPUID does
//      not give the counter's frequency, the ACPI PM timer's port (from the
//      FADT) and a first (counter, timer) sample;
//   2. gather_records, before the final memory map (the firmware is
//      called): GetTime, the seed (the RNG protocol, else RDSEED, else
//      RDRAND), Secure Boot's state;
//   3. allocate_records, before the final map too: pages below 4 GiB
//      (EfiLoaderData) with room for the map's descriptors as they are now
//      and some slack, since the allocations still to come add a few;
//   4. note_last_sample, just before ExitBootServices: the second sample;
//   5. write_boot_records, once boot services are left: the records
//      written, with every descriptor of the final map, and chained in
//      front of the zero page's setup_data (a loader's records stay
//      behind them);
//   6. stamp_kernel_entry, just before the jump: tsc_at_kernel.
#ifndef UEFI_START_RECORDS_H
#define UEFI_START_RECORDS_H

#include <stdint.h>

#include "bootinfo.h"
#include "bootparam.h"
#include "convert/bootinfo.h"
#include "efi.h"
#include "holdings.h"

namespace uefi {

struct memory_map;

// What the records are built from, gathered along the way.
struct record_facts {
	uint64_t tsc_at_start = 0;
	// Where the kernel's first byte lies once it is in place (code32_start
	// names the long-mode entry for a 64-bit kernel, not its base).
	uint64_t kernel_at = 0;
	// The kernel's own memory from there (kernel_memory, kernel.h).
	uint64_t kernel_memory = 0;
	// The frequency's window against the PM timer (port 0: none): the
	// counter and the timer at its start and its end.
	pm_timer pm;
	uint64_t tsc_pm_start = 0, tsc_pm_end = 0;
	uint32_t pm_start = 0, pm_end = 0;
	bootinfo_firmware firmware{};
	bootinfo_time time{};
	bootinfo_entropy entropy{};
	module_list modules;
	uint32_t map_room = 0; // the memory map record's entries
	bootinfo_time* written_time = nullptr; // in the records, once written
};

// Step 0: the facts, every field zero, in pool memory of the firmware's
// (EfiLoaderData, which it keeps until the kernel runs). Not on the stack
// (over 2 KiB, most of it the module list: the kernel may be placed right below
// the firmware's stack, and the program keeps only so much of it clear,
// convert/excluded.h) and not in the program's own bytes, which every
// image stores behind its kernel's: a small kernel at 0x100000 must end
// below the live stack some firmware calls free (U-Boot's, near 0x10C000
// while GRUB loads the kernel there). Null, with the line said, when the
// firmware has no room; given back by free_record_facts on failure.
record_facts* new_record_facts(efi_system_table* st);
void free_record_facts(efi_system_table* st, record_facts* r);

// Step 1.
void note_entry(efi_system_table* st, record_facts* r);

// Step 2.
void gather_records(efi_system_table* st, record_facts* r, uint8_t secure_boot);

// Step 3: in h.records and h.records_pages. On failure the line is said
// and h given back (fail, holdings.h).
efi_status allocate_records(efi_system_table* st, holdings& h, record_facts* r);

// Step 4.
void note_last_sample(record_facts* r);

// Step 5: the low block, the zero page and the command line in it (or the
// loader's), the kernel (its first byte for its own memory), each module, the
// records and the map the zero page's efi_info names are the regions.
void write_boot_records(const holdings& h, record_facts* r, boot_params* zp, const memory_map& m);

// Step 6.
void stamp_kernel_entry(record_facts* r);

} // namespace uefi

#endif

// What the UEFI start program has taken from the firmware so far (pages,
// the memory map's among them, and open files), and the one way out before boot
// services end: say why on the console, give it all back, return the
// firmware's status, so that the boot manager goes on.
#ifndef UEFI_START_HOLDINGS_H
#define UEFI_START_HOLDINGS_H

#include <stdint.h>

#include "console.h" // line
#include "efi.h"

namespace uefi {

// The highest byte an allocation for the kernel's 32-bit world may reach.
constexpr uint64_t BELOW_4G_LAST = 0xFFFFFFFF;

// The firmware's pages that hold `bytes`.
inline uint64_t pages_for(uint64_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// What has been allocated so far, given back on failure.
struct holdings {
	efi_boot_services* bs;
	uint64_t low = 0, low_pages = 0;
	uint64_t kernel = 0, kernel_pages = 0;
	uint64_t initrd = 0, initrd_pages = 0;
	uint64_t map = 0, map_pages = 0;
	uint64_t records = 0, records_pages = 0; // the boot-information records (records.h)
	efi_file* file = nullptr;
	efi_file* root = nullptr;

	void release();
};

// Send l, give back all that h holds, and return s.
efi_status fail(efi_system_table* st, holdings& h, line& l, efi_status s);

} // namespace uefi

#endif

/*
 * The trampoline's page: a 4 KiB page below 1 MiB (a STARTUP vector names
 * a page there) that the memory map gives as RAM and that nothing of the
 * boot still uses. Pure, freestanding C++, host-tested over maps.
 */
#ifndef SMP_LOWPAGE_H
#define SMP_LOWPAGE_H

#include <stdint.h>

#include "setup_data.h" // boot_e820_entry

namespace smp {

struct range {
	uint64_t addr, size;
};

constexpr uint32_t LOW_PAGE_FIRST = 0x1000;   // page 0 holds the real-mode interrupt table and the BIOS data
constexpr uint32_t LOW_MEMORY_END = 0xA0000;  // the VGA window and the ROMs above

// The highest page P with LOW_PAGE_FIRST <= P and P + 4 KiB <= below (and
// LOW_MEMORY_END) that lies inside one RAM entry of map[0 .. entries),
// touches no entry of another type (a map's entries may overlap) and none
// of avoid[0 .. n). 0: there is none.
uint32_t choose_low_page(const boot_e820_entry *map, uint32_t entries, const range *avoid, uint32_t n,
			 uint32_t below);

} // namespace smp

#endif

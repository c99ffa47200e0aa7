/*
 * Where the parked processors' memory goes: the trampoline's page below
 * 1 MiB (a STARTUP vector names a page there), and the block of the park
 * records and stacks, each in memory the memory map gives as RAM and that
 * nothing of the boot still uses. Pure, freestanding C++, host-tested over
 * maps.
 */
#ifndef SMP_PLACE_H
#define SMP_PLACE_H

#include <stdint.h>

#include "setup_data.h" // boot_e820_entry

namespace smp {

struct range {
	uint64_t addr, size;
};

constexpr uint32_t LOW_PAGE_FIRST = 0x1000;   // page 0 holds the real-mode interrupt table and the BIOS data
constexpr uint32_t LOW_MEMORY_END = 0xA0000;  // the VGA window and the ROMs above

// The highest address A, a multiple of `align` (a power of two), with
// lowest <= A and A + size <= limit, such that [A, A + size) lies inside
// one RAM entry of map[0 .. entries), touches no entry of another type (a
// map's entries may overlap) and none of avoid[0 .. n). 0: there is none
// (A is never 0: lowest is taken as at least `align`).
uint64_t choose_range(const boot_e820_entry *map, uint32_t entries, const range *avoid, uint32_t n, uint64_t size,
		      uint64_t align, uint64_t lowest, uint64_t limit);

// The trampoline's page: below `below` and LOW_MEMORY_END, from
// LOW_PAGE_FIRST on.
inline uint32_t choose_low_page(const boot_e820_entry *map, uint32_t entries, const range *avoid, uint32_t n,
				uint32_t below)
{
	return uint32_t(choose_range(map, entries, avoid, n, 0x1000, 0x1000, LOW_PAGE_FIRST,
				     below < LOW_MEMORY_END ? below : LOW_MEMORY_END));
}

} // namespace smp

#endif

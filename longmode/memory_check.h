/*
 * The long-mode entry's check of the memory map before it writes anything:
 * every kernel segment's memory (paddr to paddr + memsz, the zero-filled
 * tail with it) and the reserved memory (the entry's copy, the page tables,
 * the stack) must be usable RAM in the zero page's memory map. A kernel
 * whose tail reaches past the memory the machine has, or lies on a device's
 * page, would otherwise be cleared into nothing and hang without a word.
 *
 * A pure function over plain records, like the page-table builder, so that
 * the entry runs it at boot and the host tests run it on tables of their
 * own.
 *
 * Usable RAM: held by entries of type E820_TYPE_RAM (adjacent or
 * overlapping ones join), and by no entry of another type: where the map
 * contradicts itself, the other type wins.
 */
#ifndef LONGMODE_MEMORY_CHECK_H
#define LONGMODE_MEMORY_CHECK_H

#include <stdint.h>

#include "params.h"     // lm_params
#include "setup_data.h" // boot_e820_entry, E820_TYPE_RAM

namespace longmode {

// The first address of [addr, addr + size) that is not usable RAM in
// map[0 .. entries), or addr + size when all of it is. size 0 is RAM.
uint64_t first_not_ram(const boot_e820_entry *map, uint32_t entries, uint64_t addr, uint64_t size);

// What check_memory_map found: nothing, or the first range that is not RAM.
struct memory_fault {
	bool found;
	bool reserved;    // the reserved memory; else segments[segment]
	uint32_t segment;
	uint64_t first;   // the range's first byte
	uint64_t last;    // and its last
	uint64_t at;      // the first address in it that is not RAM
};

// Each segment of the block in order, then the reserved memory.
memory_fault check_memory_map(const lm_params &p, const boot_e820_entry *map, uint32_t entries);

} // namespace longmode

#endif

/*
 * The boot-regions record (BOOTINFO_REGIONS): the memory the boot itself
 * occupies, as disjoint typed ranges.
 *
 * Each part of the boot that occupies memory writes one record with room
 * for more entries than it fills, and a later part (the long-mode entry)
 * carves its own ranges out of the ones already there: a range added here
 * always wins over what the entries said before, so the entries stay
 * disjoint however the ranges were added.
 */
#ifndef BOOTINFO_REGIONS_H
#define BOOTINFO_REGIONS_H

#include <stdint.h>

#include "bootinfo.h"

namespace bootinfo {

// The data length of a regions record with room for `capacity` entries.
constexpr uint32_t regions_len(uint32_t capacity)
{
	return BOOTINFO_REGIONS_HEAD_SIZE + capacity * BOOTINFO_REGION_ENTRY_SIZE;
}

// The record's entries, behind its head.
inline bootinfo_region *region_entries(bootinfo_regions *r)
{
	return reinterpret_cast<bootinfo_region *>(reinterpret_cast<uint8_t *>(r) +
						   BOOTINFO_REGIONS_HEAD_SIZE);
}
inline const bootinfo_region *region_entries(const bootinfo_regions *r)
{
	return reinterpret_cast<const bootinfo_region *>(reinterpret_cast<const uint8_t *>(r) +
							 BOOTINFO_REGIONS_HEAD_SIZE);
}

// Add [addr, addr + size) as a region of `kind` with `flags`
// (BOOTINFO_REGION_RECLAIMABLE). `r` is a regions record's data with room
// for `capacity` entries. The range is first carved out of every entry
// already there (an entry it covers goes, one it overlaps is cut back, one
// it lies strictly inside is split in two), then appended; entry_size is
// set. A size of 0 adds nothing (true). False, and the record untouched,
// when the entries would not fit, when the range's end does not fit 64
// bits (no physical range reaches the top), or when the record already
// claims more entries than its capacity.
bool add_region(bootinfo_regions *r, uint32_t capacity, uint64_t addr, uint64_t size,
		uint32_t kind, uint32_t flags);

} // namespace bootinfo

#endif

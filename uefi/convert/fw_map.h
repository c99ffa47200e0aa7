// What the conversions of the firmware's memory map share, for convert/'s
// own files only: the firmware's map read where it lies, descriptor by
// descriptor, as half-open byte ranges, and the address marks the
// conversions measure against.
#ifndef UEFI_CONVERT_FW_MAP_H
#define UEFI_CONVERT_FW_MAP_H

#include <stdint.h>

#include "efi.h" // efi_memory_descriptor, EFI_PAGE_SIZE

namespace uefi {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint64_t LAST_PAGE_END = ~uint64_t{0} & ~uint64_t{EFI_PAGE_SIZE - 1};

// One descriptor of the firmware's map, as a half-open byte range.
struct fw_run {
	uint64_t start;
	uint64_t end;
	uint32_t efi_type;
	uint64_t attribute;
};

// Whether a run is free for the program to take: conventional memory that
// is not set aside as specific-purpose memory.
inline bool run_is_free(const fw_run &r)
{
	return r.efi_type == EFI_CONVENTIONAL_MEMORY && (r.attribute & EFI_MEMORY_SP) == 0;
}

// Descriptor i of the map; false when it has no length. A descriptor whose
// end would pass 2^64 is cut at the last page below it.
inline bool read_run(const void *map, uint64_t desc_size, uint64_t i, fw_run *r)
{
	efi_memory_descriptor d;
	__builtin_memcpy(&d, static_cast<const uint8_t *>(map) + i * desc_size, sizeof d);
	if (d.number_of_pages == 0 || d.physical_start >= LAST_PAGE_END)
		return false;
	const uint64_t room = (LAST_PAGE_END - d.physical_start) >> EFI_PAGE_SHIFT;
	r->start = d.physical_start;
	r->end = d.number_of_pages > room ? LAST_PAGE_END
	                                  : d.physical_start + (d.number_of_pages << EFI_PAGE_SHIFT);
	r->efi_type = d.type;
	r->attribute = d.attribute;
	return true;
}

// How many descriptors the map holds: none for no map, or for a
// descriptor size smaller than the record.
inline uint64_t count_of(const void *map, uint64_t map_size, uint64_t desc_size)
{
	if (!map || desc_size < sizeof(efi_memory_descriptor))
		return 0;
	return map_size / desc_size;
}

} // namespace uefi

#endif

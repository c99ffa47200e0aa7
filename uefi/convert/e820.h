/*
 * The memory map: the firmware's map converted into the classic map a BIOS
 * would give, as the zero page's e820_table holds it. One of the UEFI
 * start's pure conversions (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_E820_H
#define UEFI_CONVERT_E820_H

#include <stdint.h>

#include "bootparam.h" // boot_e820_entry, E820_MAX_ENTRIES_ZEROPAGE

namespace uefi {

/* The classic map's types are E820_TYPE_* of setup_data.h. */

/*
 * The classic type for one firmware memory type and its attributes: a type
 * that would be usable is reserved when the attributes mark it
 * specific-purpose memory (EFI_MEMORY_SP), which is not general RAM.
 */
uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute);

struct e820_result {
	uint32_t entries;                 /* entries written to out (at most 128) */
	uint64_t usable_lost_below_4g;    /* usable bytes below 4 GiB left out */
	uint64_t usable_dropped_above_4g; /* usable bytes at or above 4 GiB left out */
};

/*
 * Convert the firmware's memory map (map_size bytes of descriptors, each
 * desc_size bytes apart) into the classic map a BIOS would give:
 *
 * - Types: loader code/data, boot-services code/data and conventional memory
 *   become usable RAM (1); ACPI reclaim 3; ACPI NVS 4; unusable 5;
 *   persistent 7; runtime services, MMIO, port space, reserved, PAL code,
 *   unaccepted and unknown types reserved (2); usable types with the
 *   specific-purpose attribute (EFI_MEMORY_SP) reserved (2) as well.
 * - Descriptors of no length are dropped; the result is sorted by address
 *   whatever the firmware's order.
 * - Where descriptors overlap, each byte takes the most restrictive of the
 *   types that cover it, in the order usable 1 < ACPI reclaim 3 <
 *   persistent 7 < ACPI NVS 4 < unusable 5 < reserved 2, so that no byte is
 *   both usable and not.
 * - Runs of one type that touch are merged.
 *
 * When more than 128 runs remain, the map is shortened in three steps, each
 * taken only while the map is still too long:
 *   1. Neighbouring non-usable runs (nothing usable between them) are merged
 *      into one reserved run, which also covers the hole between them; the
 *      highest pair first. No usable byte is lost.
 *   2. Runs that start at or above 4 GiB are dropped, the highest first;
 *      their usable bytes are counted in usable_dropped_above_4g.
 *   3. Last resort: the smallest usable run below 4 GiB (the higher of
 *      two equal ones) is dropped, its bytes counted in
 *      usable_lost_below_4g, and the non-usable runs around it merge as in
 *      step 1. Repeated until the map fits.
 * A caller that finds usable_lost_below_4g non-zero should say so while it
 * still can (before boot services end).
 *
 * A map of more runs than the converter's working table holds (some hundreds,
 * CONVERT_WORK_RUNS) is shortened by the same steps while it is being read,
 * applied to the part read so far.
 *
 * A desc_size smaller than efi_memory_descriptor gives an empty map.
 * Descriptors whose end would pass 2^64 are cut at the last page below it.
 */
e820_result convert_memory_map(const void* map, uint64_t map_size, uint64_t desc_size,
                               boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE]);

/* Runs the converter holds before it shortens while reading (see above). */
#define CONVERT_WORK_RUNS 512

} // namespace uefi

#endif

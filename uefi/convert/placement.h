/*
 * The placement: where the kernel's protected-mode part goes, chosen from
 * the firmware's memory map as a BIOS loader would choose. One of the UEFI
 * start's pure conversions (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_PLACEMENT_H
#define UEFI_CONVERT_PLACEMENT_H

#include <stdint.h>

#include "excluded.h"

namespace uefi {

// The kernel's memory is what it needs where it runs: the start program's
// kernel_memory (start/start_params.h), which is no more than init_size
// (that covers the start program stored behind the kernel as well).
struct placement {
	uint64_t pref_address;     /* hdr.pref_address */
	uint32_t memory;           /* the kernel's own memory: bytes it needs from its load address */
	uint32_t kernel_alignment; /* hdr.kernel_alignment */
	uint8_t min_alignment;     /* hdr.min_alignment (a power of two's exponent) */
	bool relocatable;          /* hdr.relocatable_kernel */
};

/*
 * Where a BIOS loader would put the kernel's protected-mode part, given the
 * firmware's memory map (free means type conventional only, and not
 * specific-purpose memory (EFI_MEMORY_SP), which the zero page's map calls
 * reserved: boot-services memory is in use while boot services run, and a
 * byte any other descriptor also covers is not free):
 *   - at pref_address, when it is at or above 1 MiB and
 *     [pref_address, pref_address + memory) is free and ends at or
 *     below 4 GiB (the kernel's entry runs in 32-bit mode);
 *   - otherwise, only for a relocatable kernel, the lowest address at or
 *     above 0x100000, aligned to kernel_alignment, whose range is free and
 *     ends at or below 4 GiB; if there is none, the same with
 *     1 << min_alignment.
 * A memory of 0 counts as 1 byte; a kernel_alignment of 0 skips to
 * min_alignment. A range the excluded list names (excluded.h) is not free,
 * whatever the map says: a kernel whose pref_address range covers one goes
 * elsewhere when relocatable, else is not placed. Returns false, *at
 * untouched, when there is no such address. The caller
 * then allocates exactly [*at, *at + memory) from the firmware.
 */
bool place_kernel(const placement& p, const void* map, uint64_t map_size, uint64_t desc_size,
                  uint64_t* at, const excluded_ranges* excluded = nullptr);

/*
 * Where a relocatable kernel that a loader put at `at`, in memory of the
 * loader's ([at, at + memory)), may run once shifted by less than its
 * alignment: the multiple of kernel_alignment just below `at`, else the one
 * just above, whose range lies from 1 MiB to 4 GiB and is free where it
 * leaves the loader's memory (by the rule above). What the hand-over entry
 * tries first with a kernel that lies on no multiple of its alignment (a
 * loader that allocates a large kernel without regard to its alignment
 * leaves little else free): it takes the few pages outside from the
 * firmware and moves the stored bytes within; only then does it place the
 * kernel afresh (place_kernel, with its fall-back to min_alignment).
 * Returns false, *to untouched, when there is no such place, or `at` is a
 * multiple of kernel_alignment already. The pages it takes beside the
 * loader's memory must be clear of `ex` too, as for place_kernel.
 */
bool shift_kernel(const placement& p, const void* map, uint64_t map_size, uint64_t desc_size,
                  uint64_t at, uint64_t* to, const excluded_ranges* ex = nullptr);

/*
 * How many bytes are free from `at` on, without a break, by the same rule
 * of what is free, counted up to 4 GiB at most: 0 when `at` itself is not
 * free. What a kernel that cannot move may take at its pref_address. The
 * excluded ranges are not looked at: the caller names the one in the way.
 */
uint64_t free_from(const void* map, uint64_t map_size, uint64_t desc_size, uint64_t at);

/*
 * Whether any descriptor of the map that reaches into [lo, hi) carries the
 * specific-purpose attribute (EFI_MEMORY_SP), whatever its type: memory the
 * firmware may hand out by address although the rule above calls it not
 * free, and which the zero page's map calls reserved.
 */
bool specific_purpose_in(const void* map, uint64_t map_size, uint64_t desc_size, uint64_t lo,
                         uint64_t hi);

} // namespace uefi

#endif

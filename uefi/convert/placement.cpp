// The kernel's placement; see placement.h for the rules.
#include "placement.h"

#include "fw_map.h" // read_run, run_is_free, count_of, MIB, FOUR_GIB

namespace uefi {

namespace {

// Whether [lo, hi) is free in the firmware's map: covered by free
// descriptors (run_is_free) and by no other descriptor, and clear of the
// excluded ranges.
bool range_free(const void *map, uint64_t count, uint64_t desc_size, uint64_t lo, uint64_t hi,
                const excluded_ranges *ex)
{
	if (overlapping(ex, lo, hi))
		return false;
	fw_run r;
	for (uint64_t i = 0; i < count; i++) {
		if (read_run(map, desc_size, i, &r) && !run_is_free(r) &&
		    r.start < hi && r.end > lo)
			return false;
	}
	uint64_t pos = lo;
	while (pos < hi) {
		uint64_t next = pos;
		for (uint64_t i = 0; i < count; i++) {
			if (read_run(map, desc_size, i, &r) && run_is_free(r) &&
			    r.start <= pos && r.end > next)
				next = r.end;
		}
		if (next == pos)
			return false;
		pos = next;
	}
	return true;
}

// x rounded up to a multiple of align (not 0); false when that passes 2^64.
bool align_up(uint64_t x, uint64_t align, uint64_t *out)
{
	const uint64_t rem = x % align;
	if (rem == 0) {
		*out = x;
		return true;
	}
	if (x > ~uint64_t{0} - (align - rem))
		return false;
	*out = x + (align - rem);
	return true;
}

// The lowest address at or above 1 MiB aligned to `align` where `size`
// bytes are free and end at or below 4 GiB. Such a range starts at the
// aligned start of a free stretch: 1 MiB, a conventional descriptor's start,
// the end of some descriptor or the end of an excluded range.
bool lowest_fit(const void *map, uint64_t count, uint64_t desc_size, uint64_t size,
                uint64_t align, uint64_t *at, const excluded_ranges *ex)
{
	bool found = false;
	uint64_t best = 0;
	const uint64_t n_ex = ex ? ex->count : 0;
	for (uint64_t i = 0; i <= 2 * count + n_ex; i++) {
		uint64_t from = MIB;
		if (i > 2 * count) {
			from = ex->r[i - 2 * count - 1].end;
		} else if (i < 2 * count) {
			fw_run r;
			if (!read_run(map, desc_size, i / 2, &r))
				continue;
			if (i % 2 == 0) {
				if (!run_is_free(r))
					continue;
				from = r.start;
			} else {
				from = r.end;
			}
		}
		uint64_t a;
		if (!align_up(from < MIB ? MIB : from, align, &a) || a > FOUR_GIB || size > FOUR_GIB - a)
			continue;
		if ((!found || a < best) && range_free(map, count, desc_size, a, a + size, ex)) {
			best = a;
			found = true;
		}
	}
	if (found)
		*at = best;
	return found;
}

} // namespace

bool place_kernel(const placement &p, const void *map, uint64_t map_size, uint64_t desc_size,
                  uint64_t *at, const excluded_ranges *ex)
{
	const uint64_t count = count_of(map, map_size, desc_size);
	const uint64_t size = p.memory ? p.memory : 1;

	if (p.pref_address >= MIB && p.pref_address <= FOUR_GIB && size <= FOUR_GIB - p.pref_address &&
	    range_free(map, count, desc_size, p.pref_address, p.pref_address + size, ex)) {
		*at = p.pref_address;
		return true;
	}
	if (!p.relocatable)
		return false;
	if (p.kernel_alignment && lowest_fit(map, count, desc_size, size, p.kernel_alignment, at, ex))
		return true;
	return p.min_alignment < 64 &&
	       lowest_fit(map, count, desc_size, size, uint64_t{1} << p.min_alignment, at, ex);
}

bool shift_kernel(const placement &p, const void *map, uint64_t map_size, uint64_t desc_size,
                  uint64_t at, uint64_t *to, const excluded_ranges *ex)
{
	const uint64_t count = count_of(map, map_size, desc_size);
	const uint64_t size = p.memory ? p.memory : 1;
	if (!p.relocatable || at > FOUR_GIB || size > FOUR_GIB - at)
		return false;
	const uint64_t align = p.kernel_alignment;
	if (!align || align > FOUR_GIB || at % align == 0)
		return false;
	const uint64_t down = at - at % align, up = down + align;
	// Below: the part in front of the loader's memory must be free; above:
	// the part behind it.
	if (down >= MIB && range_free(map, count, desc_size, down, at, ex)) {
		*to = down;
		return true;
	}
	if (up <= FOUR_GIB - size && range_free(map, count, desc_size, at + size, up + size, ex)) {
		*to = up;
		return true;
	}
	return false;
}

uint64_t free_from(const void *map, uint64_t map_size, uint64_t desc_size, uint64_t at)
{
	const uint64_t count = count_of(map, map_size, desc_size);
	if (at >= FOUR_GIB)
		return 0;
	// As far as free descriptors reach without a gap, then cut where any
	// other descriptor begins.
	uint64_t end = at;
	for (bool grew = true; grew && end < FOUR_GIB;) {
		grew = false;
		fw_run r;
		for (uint64_t i = 0; i < count; i++) {
			if (read_run(map, desc_size, i, &r) && run_is_free(r) && r.start <= end && r.end > end) {
				end = r.end;
				grew = true;
			}
		}
	}
	if (end > FOUR_GIB)
		end = FOUR_GIB;
	fw_run r;
	for (uint64_t i = 0; i < count; i++) {
		if (read_run(map, desc_size, i, &r) && !run_is_free(r) && r.end > at && r.start < end)
			end = r.start > at ? r.start : at;
	}
	return end - at;
}

bool specific_purpose_in(const void *map, uint64_t map_size, uint64_t desc_size, uint64_t lo,
                         uint64_t hi)
{
	const uint64_t count = count_of(map, map_size, desc_size);
	fw_run r;
	for (uint64_t i = 0; i < count; i++) {
		if (read_run(map, desc_size, i, &r) && (r.attribute & EFI_MEMORY_SP) && r.start < hi &&
		    r.end > lo)
			return true;
	}
	return false;
}

} // namespace uefi

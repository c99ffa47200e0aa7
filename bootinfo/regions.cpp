// The boot-regions record (regions.h).
#include "regions.h"

namespace bootinfo {

bool add_region(bootinfo_regions *r, uint32_t capacity, uint64_t addr, uint64_t size,
		uint32_t kind, uint32_t flags)
{
	if (!size)
		return true;
	const uint64_t end = addr + size;
	if (end <= addr || r->count > capacity)
		return false;
	bootinfo_region *e = region_entries(r);
	uint32_t n = r->count;

	// Count first, so that a range that does not fit changes nothing: an
	// entry the range covers frees its slot, one it lies strictly inside
	// takes one more. Of disjoint entries only one can be split, and then
	// none is covered; the second bound keeps even entries that overlap
	// each other (a record not built here) inside the capacity while the
	// splits are appended.
	uint32_t gone = 0, split = 0;
	for (uint32_t i = 0; i < n; i++) {
		const uint64_t a = e[i].addr, b = a + e[i].size;
		if (a < end && b > addr) {
			if (a >= addr && b <= end)
				gone++;
			else if (a < addr && b > end)
				split++;
		}
	}
	if (n - gone + split + 1 > capacity || n + split > capacity)
		return false;

	for (uint32_t i = 0; i < n;) {
		const uint64_t a = e[i].addr, b = a + e[i].size;
		if (b <= addr || a >= end) {
			i++;
		} else if (a < addr) {
			// Its head stays; its tail past the range (when the range
			// lies inside it) becomes an entry of its own at the end,
			// which overlaps nothing.
			e[i].size = addr - a;
			if (b > end) {
				e[n] = e[i];
				e[n].addr = end;
				e[n].size = b - end;
				n++;
			}
			i++;
		} else if (b > end) {
			e[i].addr = end; // its head overlapped
			e[i].size = b - end;
			i++;
		} else {
			e[i] = e[--n]; // covered: the last entry takes its place
		}
	}
	e[n].addr = addr;
	e[n].size = size;
	e[n].kind = kind;
	e[n].flags = flags;
	r->count = n + 1;
	r->entry_size = BOOTINFO_REGION_ENTRY_SIZE;
	return true;
}

} // namespace bootinfo

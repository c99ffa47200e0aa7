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
	const uint32_t count = r->count;

	// Count first, so that a range that does not fit changes nothing.
	// The entries are disjoint, so the range lies strictly inside at most
	// one of them: at most one split.
	uint32_t gone = 0, split = 0;
	for (uint32_t i = 0; i < count; i++) {
		const uint64_t a = e[i].addr, b = e[i].addr + e[i].size;
		if (b <= addr || a >= end)
			continue;
		if (a >= addr && b <= end)
			gone++;
		else if (a < addr && b > end)
			split++;
	}
	const uint32_t total = count - gone + split + 1;
	if (total > capacity)
		return false;

	bootinfo_region right{};
	uint32_t kept = 0;
	for (uint32_t i = 0; i < count; i++) {
		bootinfo_region cur = e[i];
		const uint64_t a = cur.addr, b = cur.addr + cur.size;
		if (b > addr && a < end) {
			if (a >= addr && b <= end)
				continue; // covered: it goes
			if (a < addr && b > end) {
				right = cur;
				right.addr = end;
				right.size = b - end;
				cur.size = addr - a;
			} else if (a < addr) {
				cur.size = addr - a; // its tail overlapped
			} else {
				cur.addr = end; // its head overlapped
				cur.size = b - end;
			}
		}
		e[kept++] = cur;
	}
	if (split)
		e[kept++] = right;
	e[kept].addr = addr;
	e[kept].size = size;
	e[kept].kind = kind;
	e[kept].flags = flags;
	r->count = kept + 1;
	r->entry_size = BOOTINFO_REGION_ENTRY_SIZE;
	return true;
}

} // namespace bootinfo

// Where the parked processors' memory goes (place.h). The answer, if there
// is one, starts at the top of a RAM entry or just below something in the
// way, so those are the only candidates tried.
#include "place.h"

namespace smp {

namespace {

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
	return a_size && b_size && a < b + b_size && b < a + a_size;
}

// An entry whose end does not fit 64 bits holds nothing.
bool inside(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
	return b + b_size >= b && a >= b && b + b_size >= a + a_size;
}

} // namespace

uint64_t choose_range(const boot_e820_entry *map, uint32_t entries, const range *avoid, uint32_t n, uint64_t size,
		      uint64_t align, uint64_t lowest, uint64_t limit)
{
	if (lowest < align)
		lowest = align;
	if (size == 0 || limit < size)
		return 0;
	uint64_t best = 0;
	auto fits = [&](uint64_t a) {
		bool ram = false;
		for (uint32_t i = 0; i < entries; i++) {
			if (map[i].type != E820_TYPE_RAM) {
				if (overlaps(a, size, map[i].addr, map[i].size))
					return false;
			} else {
				ram = ram || inside(a, size, map[i].addr, map[i].size);
			}
		}
		for (uint32_t i = 0; i < n; i++)
			if (overlaps(a, size, avoid[i].addr, avoid[i].size))
				return false;
		return ram;
	};
	// A candidate: the highest aligned start whose range ends by `end`.
	auto below = [&](uint64_t end) {
		if (end > limit)
			end = limit;
		if (end < size)
			return;
		const uint64_t a = (end - size) & ~(align - 1);
		if (a >= lowest && a > best && fits(a))
			best = a;
	};
	for (uint32_t i = 0; i < entries; i++) {
		const uint64_t end = map[i].addr + map[i].size;
		if (map[i].type == E820_TYPE_RAM)
			below(end < map[i].addr ? ~0ull : end);
		else
			below(map[i].addr);
	}
	for (uint32_t i = 0; i < n; i++)
		below(avoid[i].addr);
	return best;
}

} // namespace smp

// The trampoline's page (lowpage.h).
#include "lowpage.h"

namespace smp {

namespace {

constexpr uint32_t PAGE = 0x1000;

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
	// Ends are exclusive, so ranges that merely touch do not overlap.
	return a_size && b_size && a < b + b_size && b < a + a_size;
}

bool inside(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
	// The last test rejects an outer range whose end wraps past 64 bits.
	return a >= b && b + b_size >= a + a_size && b + b_size >= b;
}

} // namespace

// Tries pages from the top down, so the highest fitting one wins; 0 when none fits.
uint32_t choose_low_page(const boot_e820_entry *map, uint32_t entries, const range *avoid, uint32_t n,
			 uint32_t below)
{
	if (below > LOW_MEMORY_END)
		below = LOW_MEMORY_END;
	// 0x9FC00 becomes 0x9F000: a partial page at the top is not offered.
	below &= ~(PAGE - 1);
	for (uint32_t p = below; p >= LOW_PAGE_FIRST + PAGE;) {
		p -= PAGE;
		bool ram = false, other = false;
		for (uint32_t i = 0; i < entries && !other; i++) {
			// One RAM entry must hold the whole page; two adjoining ones do not count.
			if (map[i].type == E820_TYPE_RAM)
				ram = ram || inside(p, PAGE, map[i].addr, map[i].size);
			else
				other = overlaps(p, PAGE, map[i].addr, map[i].size);
		}
		for (uint32_t i = 0; i < n && ram && !other; i++)
			other = overlaps(p, PAGE, avoid[i].addr, avoid[i].size);
		if (ram && !other)
			return p;
	}
	return 0;
}

} // namespace smp

// The memory-map check of the long-mode entry; see memory_check.h.
#include "memory_check.h"

namespace longmode {

namespace {

// The end of an entry, which a map may give as wrapping past the top.
uint64_t end_of(const boot_e820_entry &e)
{
	const uint64_t end = e.addr + e.size;
	return end < e.addr ? ~uint64_t{0} : end;
}

} // namespace

uint64_t first_not_ram(const boot_e820_entry *map, uint32_t entries, uint64_t addr, uint64_t size)
{
	const uint64_t end = addr + size;
	// From addr on, as far as RAM entries reach one after another. The map
	// is in no particular order, so each step looks at every entry.
	uint64_t at = addr;
	while (at < end) {
		uint64_t reach = at;
		for (uint32_t i = 0; i < entries; i++) {
			const boot_e820_entry &e = map[i];
			if (e.type == E820_TYPE_RAM && e.addr <= at && at < end_of(e) && end_of(e) > reach)
				reach = end_of(e);
		}
		if (reach == at)
			break;
		at = reach;
	}
	if (at > end)
		at = end;
	// Within that, the first byte another entry claims.
	for (uint32_t i = 0; i < entries; i++) {
		const boot_e820_entry &e = map[i];
		if (e.type != E820_TYPE_RAM && e.size && e.addr < at && end_of(e) > addr)
			at = e.addr > addr ? e.addr : addr;
	}
	return at;
}

memory_fault check_memory_map(const lm_params &p, const boot_e820_entry *map, uint32_t entries)
{
	for (uint32_t i = 0; i < p.segment_count; i++) {
		const lm_segment &s = p.segments[i];
		const uint64_t at = first_not_ram(map, entries, s.paddr, s.memsz);
		if (at != uint64_t{s.paddr} + s.memsz)
			return {true, false, i, s.paddr, uint64_t{s.paddr} + s.memsz - 1, at};
	}
	const uint64_t at = first_not_ram(map, entries, p.reserve_base, p.reserve_size);
	if (at != uint64_t{p.reserve_base} + p.reserve_size)
		return {true, true, 0, p.reserve_base, uint64_t{p.reserve_base} + p.reserve_size - 1, at};
	return {false, false, 0, 0, 0, 0};
}

} // namespace longmode

/*
 * The long-mode entry's finder of free memory: a block of usable RAM below
 * 4 GiB that nothing of the boot occupies, for the direct map's tables and
 * the entry's records, which are sized for the machine at boot.
 *
 * Usable RAM is what memory_check.h calls so: held by entries of type
 * E820_TYPE_RAM (adjacent or overlapping ones join) and by no entry of
 * another type. Occupied: every range the caller names (the kernel and the
 * entry's reserved memory, the zero page, the command line, the ramdisk,
 * each record on the setup_data list, each region of a BOOTINFO_REGIONS
 * record); and everything below `low` (1 MiB: the firmware's and the
 * stage's memory).
 *
 * A pure function over two sources that the caller supplies, so that the
 * entry reads the zero page's table or the BOOTINFO_MEMORY_MAP record and
 * the host tests read tables of their own: each has `count()` and
 * `at(i)`, an mem_range. Ends that wrap past 2^64 end there. The map may be
 * hostile (unordered, overlapping, self-contradicting, zero-sized runs):
 * the answer is then free by the rules above, or there is none.
 *
 * Also what the direct map covers, read from the same map: the part
 * mapped whole from physical 0 (mapped_end) and the runs above it
 * (add_runs_above).
 */
#ifndef LONGMODE_FREE_MEMORY_H
#define LONGMODE_FREE_MEMORY_H

#include <stdint.h>

#include "pagetables.h" // direct_map, add_run_above
#include "setup_data.h" // E820_TYPE_RAM

namespace longmode {

struct mem_range {
	uint64_t addr;
	uint64_t size;
	uint32_t type; // E820_TYPE_* in a map; not read for an occupied range
};

inline uint64_t range_end(const mem_range &r)
{
	const uint64_t end = r.addr + r.size;
	return end < r.addr ? ~uint64_t{0} : end;
}

// Whether [addr, end) is usable RAM in `map`.
template <class Map>
bool usable_ram(const Map &map, uint64_t addr, uint64_t end)
{
	const uint32_t n = map.count();
	for (uint32_t i = 0; i < n; i++) {
		const mem_range e = map.at(i);
		if (e.type != E820_TYPE_RAM && e.size && e.addr < end && range_end(e) > addr)
			return false;
	}
	// From addr on, as far as RAM entries reach one after another (the map
	// is in no particular order).
	uint64_t at = addr;
	while (at < end) {
		uint64_t reach = at;
		for (uint32_t i = 0; i < n; i++) {
			const mem_range e = map.at(i);
			if (e.type == E820_TYPE_RAM && e.addr <= at && at < range_end(e) && range_end(e) > reach)
				reach = range_end(e);
		}
		if (reach == at)
			return false;
		at = reach;
	}
	return true;
}

// The lowest address, a multiple of `align` (a power of two), from which
// `size` bytes (not 0) lie from `low` to `high`, in usable RAM of `map` and
// outside every range of `taken`; 0 when there is none. Only the first byte
// of a run of RAM or the end of another run or a taken range (each aligned
// up) is tried: the lowest free block starts at one of them.
template <class Map, class Taken>
uint64_t find_free(const Map &map, const Taken &taken, uint64_t size, uint64_t align, uint64_t low,
		   uint64_t high)
{
	const uint32_t nmap = map.count(), ntaken = taken.count();
	uint64_t best = 0;
	for (uint32_t i = 0; i < nmap + ntaken; i++) {
		uint64_t c;
		if (i < nmap) {
			const mem_range e = map.at(i);
			if (!e.size)
				continue;
			c = e.type == E820_TYPE_RAM ? e.addr : range_end(e);
		} else {
			c = range_end(taken.at(i - nmap));
		}
		if (c < low)
			c = low;
		if (c > ~uint64_t{0} - (align - 1))
			continue;
		c = (c + align - 1) & ~(align - 1);
		if (c > high || high - c < size || (best && c >= best))
			continue;
		bool clear = true;
		for (uint32_t j = 0; j < ntaken && clear; j++) {
			const mem_range t = taken.at(j);
			clear = !t.size || t.addr >= c + size || range_end(t) <= c;
		}
		if (clear && usable_ram(map, c, c + size))
			best = c;
	}
	return best;
}

// Whether the direct map covers a run of `type`: RAM, ACPI tables, NVS,
// firmware-reserved and persistent memory (not what the map calls
// unusable).
inline bool direct_mapped_type(uint32_t type)
{
	return type == E820_TYPE_RAM || type == E820_TYPE_RESERVED || type == E820_TYPE_ACPI ||
	       type == E820_TYPE_NVS || type == E820_TYPE_PMEM;
}

// The end of what the direct map covers whole from physical 0: the end of
// the highest run of RAM, ACPI tables or NVS, or `fb_end` (the frame
// buffer's end) if higher. Firmware-reserved and persistent memory above
// it is mapped run by run (add_runs_above): firmware may reserve a range
// far above the RAM (QEMU's below 1 TiB), and the hole between would cost
// a table entry every 2 MiB.
template <class Map>
uint64_t mapped_end(const Map &map, uint64_t fb_end)
{
	uint64_t end = fb_end;
	const uint32_t n = map.count();
	for (uint32_t i = 0; i < n; i++) {
		const mem_range e = map.at(i);
		const bool whole = e.type == E820_TYPE_RAM || e.type == E820_TYPE_ACPI || e.type == E820_TYPE_NVS;
		if (whole && e.size && range_end(e) > end)
			end = range_end(e);
	}
	return end;
}

// Every run of `map` the direct map covers that reaches above what `dm`
// maps, added to dm's runs (add_run_above) in rising order, below `limit`
// (a multiple of dm.page). Each round takes the lowest run that ends
// above what is mapped so far, so the map may be in any order; a round
// maps at least that run, so there are at most as many rounds as runs.
template <class Map>
void add_runs_above(const Map &map, direct_map &dm, uint64_t limit)
{
	const uint32_t n = map.count();
	for (;;) {
		const uint64_t done = direct_map_end(dm);
		bool found = false;
		mem_range next{0, 0, 0};
		for (uint32_t i = 0; i < n; i++) {
			const mem_range e = map.at(i);
			if (direct_mapped_type(e.type) && e.size && range_end(e) > done && (!found || e.addr < next.addr)) {
				next = e;
				found = true;
			}
		}
		if (!found || next.addr >= limit)
			return;
		add_run_above(dm, next.addr < done ? done : next.addr, range_end(next), limit);
		if (direct_map_end(dm) == done) // nothing added (at the limit): no progress to make
			return;
	}
}

} // namespace longmode

#endif

// The page-table builder; see pagetables.h.
#include "pagetables.h"

#include "boot64.h"  // BOOT64_PTE_*, BOOT64_IDENTITY_LIMIT
#include "params.h"  // LM_SEG_*

namespace longmode {

namespace {

constexpr uint64_t TABLE_LINK = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE;  // an entry naming a table
constexpr uint64_t IDENTITY_LARGE = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE | BOOT64_PTE_LARGE;
constexpr uint64_t LOWER_HALF_END = 0x0000800000000000ull;
constexpr unsigned IDENTITY_DIRECTORIES = static_cast<unsigned>(BOOT64_IDENTITY_LIMIT >> 30);
// The bits a large page hands on to the pages it is split into (its address
// and, in a 2 MiB page made 4 KiB ones, the PAT bit apart).
constexpr uint64_t INHERITED = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE | BOOT64_PTE_PWT | BOOT64_PTE_PCD |
			       BOOT64_PTE_NX;

// The table index of `vaddr` at `level` (0: page table, 1: directory, 2:
// PDPT, 3: PML4, 4: PML5).
inline unsigned index_at(uint64_t vaddr, unsigned level)
{
	return static_cast<unsigned>(vaddr >> (12 + 9 * level)) & (TABLE_ENTRIES - 1);
}

inline uint64_t page_at(unsigned level)
{
	return uint64_t{1} << (12 + 9 * level);
}

// The address a leaf of `level` names: a large page's PAT bit lies in the
// address field.
inline uint64_t leaf_address(uint64_t e, unsigned level)
{
	return e & BOOT64_PTE_ADDRESS & ~(page_at(level) - 1);
}

// The memory-type bits of a leaf at `level`: write-back, or
// write-combining (PAT index 5).
inline uint64_t type_bits(bool wc, unsigned level)
{
	return wc ? (level ? BOOT64_PTE_WC_LARGE : BOOT64_PTE_WC_SMALL) : 0;
}

// A range of addresses [lo, hi).
struct range {
	uint64_t lo, hi;
};

// [base, base + size) rounded out to whole 4 KiB pages.
range page_range(uint64_t base, uint64_t size)
{
	if (!size)
		return {0, 0};
	const uint64_t end = base + size < base ? ~uint64_t{0} : base + size;
	const uint64_t hi = end > ~(PAGE_SIZE - 1) ? ~(PAGE_SIZE - 1) : (end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	return {base & ~(PAGE_SIZE - 1), hi};
}

class builder {
public:
	// Tables are read in `built` and, when given, in `extra`; new ones are
	// taken from `extra` if given, else from `built`.
	builder(table_memory &built, table_memory *extra) : built_(built), extra_(extra) {}

	// A zeroed table page; 0 when none is left.
	uint64_t alloc()
	{
		table_memory &m = extra_ ? *extra_ : built_;
		if (m.used == m.count)
			return 0;
		uint64_t *t = m.pages + uint64_t{m.used} * TABLE_ENTRIES;
		for (unsigned i = 0; i < TABLE_ENTRIES; i++)
			t[i] = 0;
		return m.phys + uint64_t{m.used++} * PAGE_SIZE;
	}

	uint64_t *table(uint64_t phys) const
	{
		if (extra_ && phys - extra_->phys < uint64_t{extra_->count} * PAGE_SIZE)
			return extra_->pages + ((phys - extra_->phys) >> 3);
		return built_.pages + ((phys - built_.phys) >> 3);
	}

	// The entry of `slot` in the table of `level` at `phys` names a table:
	// make one if it is empty, or split the large page it holds into pages
	// of the next level down, each as the large one was. 0 when out of pages.
	uint64_t descend(uint64_t phys, unsigned slot, unsigned level)
	{
		uint64_t &e = table(phys)[slot];
		if (e & BOOT64_PTE_PRESENT) {
			if (!(e & BOOT64_PTE_LARGE))
				return e & BOOT64_PTE_ADDRESS;
			const uint64_t base = leaf_address(e, level);
			const uint64_t next = alloc();
			if (!next)
				return 0;
			uint64_t bits = e & INHERITED;
			if (level - 1 > 0)
				bits |= BOOT64_PTE_LARGE | (e & BOOT64_PTE_PAT_LARGE);
			else if (e & BOOT64_PTE_PAT_LARGE)
				bits |= BOOT64_PTE_PAT_SMALL;
			uint64_t *t = table(next);
			for (unsigned i = 0; i < TABLE_ENTRIES; i++)
				t[i] = (base + i * page_at(level - 1)) | bits;
			// Written after the new table is complete.
			table(phys)[slot] = next | TABLE_LINK;
			return next;
		}
		const uint64_t next = alloc();
		if (next)
			table(phys)[slot] = next | TABLE_LINK;
		return next;
	}

	// The table of `level` that holds `va`, made where missing; 0 when out
	// of pages.
	uint64_t table_for(uint64_t root, unsigned levels, uint64_t va, unsigned level)
	{
		uint64_t t = root;
		for (unsigned l = levels - 1; l > level && t; l--)
			t = descend(t, index_at(va, l), l);
		return t;
	}

	map_status identity(uint64_t root, unsigned levels)
	{
		const uint64_t pdpt = table_for(root, levels, 0, 2);
		if (!pdpt)
			return MAP_NO_MEMORY;
		for (unsigned g = 0; g < IDENTITY_DIRECTORIES; g++) {
			const uint64_t pd = descend(pdpt, g, 2);
			if (!pd)
				return MAP_NO_MEMORY;
			uint64_t *t = table(pd);
			for (unsigned i = 0; i < TABLE_ENTRIES; i++)
				t[i] = ((uint64_t{g} << 30) + i * LARGE_PAGE_SIZE) | IDENTITY_LARGE;
		}
		return MAP_OK;
	}

	// The identity map's pages of [r.lo, r.hi) (below 4 GiB) made
	// write-combining: whole 2 MiB pages as they are, the partly covered
	// ones at the edges split first.
	map_status write_combine_identity(uint64_t root, unsigned levels, range r)
	{
		if (r.hi > BOOT64_IDENTITY_LIMIT)
			r.hi = BOOT64_IDENTITY_LIMIT;
		for (uint64_t va = r.lo; va < r.hi;) {
			const uint64_t pd = table_for(root, levels, va, 1);
			if (!pd)
				return MAP_NO_MEMORY;
			uint64_t &e = table(pd)[index_at(va, 1)];
			const uint64_t large_end = (va | (LARGE_PAGE_SIZE - 1)) + 1;
			if (va % LARGE_PAGE_SIZE == 0 && r.hi >= large_end && (e & BOOT64_PTE_LARGE)) {
				e |= BOOT64_PTE_WC_LARGE;
				va = large_end;
				continue;
			}
			const uint64_t pt = descend(pd, index_at(va, 1), 1);
			if (!pt)
				return MAP_NO_MEMORY;
			for (; va < r.hi && va < large_end; va += PAGE_SIZE)
				table(pt)[index_at(va, 0)] |= BOOT64_PTE_WC_SMALL;
		}
		return MAP_OK;
	}

	map_status segment(uint64_t root, unsigned levels, const map_segment &s, bool nx)
	{
		if (!canonical_range(s.vaddr, s.memsz))
			return MAP_NOT_CANONICAL;
		if ((s.vaddr ^ s.paddr) & (PAGE_SIZE - 1))
			return MAP_PAGE_OFFSET;
		if (s.memsz == 0)
			return MAP_OK;
		uint64_t leaf = BOOT64_PTE_PRESENT | BOOT64_PTE_SEGMENT;
		if (s.flags & LM_SEG_W)
			leaf |= BOOT64_PTE_WRITE;
		if (nx && !(s.flags & LM_SEG_X))
			leaf |= BOOT64_PTE_NX;
		const uint64_t first = s.vaddr & ~(PAGE_SIZE - 1);
		const uint64_t pages = ((s.vaddr + s.memsz - 1 - first) >> 12) + 1;
		const uint64_t delta = (s.paddr & ~(PAGE_SIZE - 1)) - first;
		uint64_t pt = 0;
		for (uint64_t n = 0; n < pages; n++) {
			const uint64_t va = first + n * PAGE_SIZE;
			if (!pt || index_at(va, 0) == 0) {
				pt = table_for(root, levels, va, 0);
				if (!pt)
					return MAP_NO_MEMORY;
			}
			uint64_t &e = table(pt)[index_at(va, 0)];
			const uint64_t pa = va + delta;
			if (!(e & BOOT64_PTE_SEGMENT)) {
				e = pa | leaf;
				continue;
			}
			// A page another segment maps too: the same frame, the union of
			// the permissions.
			if ((e & BOOT64_PTE_ADDRESS) != pa)
				return MAP_CONFLICT;
			e |= leaf & BOOT64_PTE_WRITE;
			if (!(leaf & BOOT64_PTE_NX))
				e &= ~BOOT64_PTE_NX;
		}
		return MAP_OK;
	}

	// [pa, pa + size) at va + pa, in the largest pages up to `top` (the
	// level of the largest page) that va, pa and what is left allow.
	map_status map_range(uint64_t root, unsigned levels, uint64_t va, uint64_t pa, uint64_t size,
			     unsigned top, uint64_t leaf, bool wc)
	{
		const uint64_t end = pa + size;
		// The table of the last entry written, taken again for the next
		// one of the same level in it: the walk from the top is made once
		// a table, not once an entry.
		uint64_t t = 0;
		unsigned t_level = 0;
		while (pa < end) {
			unsigned level = top;
			while (level && (((va + pa) | pa) & (page_at(level) - 1) || end - pa < page_at(level)))
				level--;
			if (!t || level != t_level || index_at(va + pa, level) == 0) {
				t = table_for(root, levels, va + pa, level);
				t_level = level;
			}
			if (!t)
				return MAP_NO_MEMORY;
			uint64_t &e = table(t)[index_at(va + pa, level)];
			if (e & BOOT64_PTE_PRESENT)
				return MAP_CONFLICT;
			e = pa | leaf | type_bits(wc, level) | (level ? BOOT64_PTE_LARGE : 0);
			pa += page_at(level);
		}
		return MAP_OK;
	}

private:
	table_memory &built_;
	table_memory *extra_;
};

// How many distinct tables of `level` hold [lo, hi) (hi > lo).
uint64_t spanned(uint64_t lo, uint64_t hi, unsigned level)
{
	const unsigned shift = 12 + 9 * (level + 1);
	return ((hi - 1) >> shift) - (lo >> shift) + 1;
}

} // namespace

bool canonical_range(uint64_t vaddr, uint64_t size)
{
	const uint64_t last = vaddr + (size ? size - 1 : 0);
	if (last < vaddr)
		return false; // wraps past the top
	if (vaddr < LOWER_HALF_END)
		return last < LOWER_HALF_END;
	return vaddr >= UPPER_HALF;
}

map_result build_page_tables(const map_segment *segments, uint32_t count, const map_options &opt,
			     table_memory &mem)
{
	mem.used = 0;
	builder b(mem, nullptr);
	const uint64_t root = b.alloc();
	if (!root || b.identity(root, opt.levels) != MAP_OK ||
	    b.write_combine_identity(root, opt.levels, page_range(opt.fb_base, opt.fb_size)) != MAP_OK)
		return {MAP_NO_MEMORY, 0};
	for (uint32_t i = 0; i < count; i++) {
		const map_status st = b.segment(root, opt.levels, segments[i], opt.nx);
		if (st != MAP_OK)
			return {st, i};
	}
	return {MAP_OK, 0};
}

uint64_t direct_map_end(const direct_map &dm)
{
	return dm.nruns ? dm.runs[dm.nruns - 1].hi : dm.size;
}

void add_run_above(direct_map &dm, uint64_t lo, uint64_t hi, uint64_t limit)
{
	const uint64_t mask = dm.page - 1;
	if (hi > limit)
		hi = limit;
	if (hi <= lo)
		return;
	lo &= ~mask;
	hi = hi > ~mask ? ~mask : (hi + mask) & ~mask;
	if (hi > limit)
		hi = limit;
	const uint64_t last = direct_map_end(dm);
	if (hi <= last)
		return;
	if (lo <= dm.size) { // joins the whole part: it is whole further
		dm.size = hi;
		dm.nruns = 0;
		return;
	}
	if (dm.nruns && lo <= last)
		dm.runs[dm.nruns - 1].hi = hi;
	else if (dm.nruns < DIRECT_RUNS_MAX)
		dm.runs[dm.nruns++] = {lo, hi};
	else
		dm.runs[DIRECT_RUNS_MAX - 1].hi = hi;
}

uint32_t direct_map_pages(const direct_map &dm, const map_options &opt)
{
	if (!dm.size && !dm.nruns)
		return 0;
	uint64_t n = 0;
	// The whole part, then each run, each counted as if no table were
	// shared with another (a bound).
	for (uint32_t i = 0; i <= dm.nruns; i++) {
		const uint64_t from = i ? dm.runs[i - 1].lo : 0, to = i ? dm.runs[i - 1].hi : dm.size;
		if (to <= from)
			continue;
		const uint64_t lo = dm.offset + from, hi = dm.offset + to;
		n += spanned(lo, hi, 2); // PDPTs
		if (opt.levels == 5)
			n += spanned(lo, hi, 3); // PML4s
		if (dm.page < BOOT64_HUGE_PAGE_SIZE)
			n += spanned(lo, hi, 1); // directories
		else
			n += (from % BOOT64_HUGE_PAGE_SIZE != 0) + (to % BOOT64_HUGE_PAGE_SIZE != 0); // edges in 2 MiB pages
	}
	if (opt.fb_size)
		n += dm.page < BOOT64_HUGE_PAGE_SIZE ? 2 : 4; // the frame buffer's edges
	return static_cast<uint32_t>(n);
}

map_status add_direct_map(const direct_map &dm, const map_options &opt, table_memory &built, table_memory &extra)
{
	builder b(built, &extra);
	const uint64_t root = built.phys;
	const unsigned top = dm.page >= BOOT64_HUGE_PAGE_SIZE ? 2 : 1;
	const uint64_t leaf = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE | (opt.nx ? BOOT64_PTE_NX : 0);
	const range fb = page_range(opt.fb_base, opt.fb_size);
	// [lo, hi) in up to three pieces: before the frame buffer, its pages
	// (write-combining), after it.
	auto part = [&](uint64_t lo, uint64_t hi) {
		const uint64_t a = fb.lo < lo ? lo : fb.lo > hi ? hi : fb.lo;
		const uint64_t z = fb.hi < a ? a : fb.hi > hi ? hi : fb.hi;
		map_status st = b.map_range(root, opt.levels, dm.offset, lo, a - lo, top, leaf, false);
		if (st == MAP_OK)
			st = b.map_range(root, opt.levels, dm.offset, a, z - a, top, leaf, true);
		if (st == MAP_OK)
			st = b.map_range(root, opt.levels, dm.offset, z, hi - z, top, leaf, false);
		return st;
	};
	map_status st = part(0, dm.size);
	for (uint32_t i = 0; i < dm.nruns && st == MAP_OK; i++)
		st = part(dm.runs[i].lo, dm.runs[i].hi);
	return st;
}

} // namespace longmode

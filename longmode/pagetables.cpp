// The page-table builder; see pagetables.h.
#include "pagetables.h"

#include "boot64.h"  // BOOT64_PTE_*, BOOT64_IDENTITY_LIMIT
#include "params.h"  // LM_SEG_*

namespace longmode {

namespace {

constexpr uint64_t TABLE_LINK = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE;  // an entry naming a table
constexpr uint64_t IDENTITY_LARGE = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE | BOOT64_PTE_LARGE;
constexpr uint64_t IDENTITY_SMALL = BOOT64_PTE_PRESENT | BOOT64_PTE_WRITE;
constexpr uint64_t LOWER_HALF_END = 0x0000800000000000ull;
constexpr unsigned IDENTITY_DIRECTORIES = static_cast<unsigned>(BOOT64_IDENTITY_LIMIT >> 30);

// The table index of `vaddr` at `level` (3: top level, 0: page table).
inline unsigned index_at(uint64_t vaddr, unsigned level)
{
	return static_cast<unsigned>(vaddr >> (12 + 9 * level)) & (TABLE_ENTRIES - 1);
}

class builder {
public:
	explicit builder(table_memory &mem) : mem_(mem) {}

	// A zeroed table page; 0 when none is left.
	uint64_t alloc()
	{
		if (mem_.used == mem_.count)
			return 0;
		uint64_t *t = mem_.pages + uint64_t{mem_.used} * TABLE_ENTRIES;
		for (unsigned i = 0; i < TABLE_ENTRIES; i++)
			t[i] = 0;
		return mem_.phys + uint64_t{mem_.used++} * PAGE_SIZE;
	}

	uint64_t *table(uint64_t phys) const
	{
		return mem_.pages + ((phys - mem_.phys) >> 3);
	}

	// The entry of `slot` in the table at `phys` names a table: make one if
	// it is empty, or split the 2 MiB identity page it holds. 0 when out
	// of pages.
	uint64_t descend(uint64_t phys, unsigned slot)
	{
		uint64_t &e = table(phys)[slot];
		if (e & BOOT64_PTE_PRESENT) {
			if (!(e & BOOT64_PTE_LARGE))
				return e & BOOT64_PTE_ADDRESS;
			const uint64_t base = e & BOOT64_PTE_ADDRESS;
			const uint64_t pt = alloc();
			if (!pt)
				return 0;
			uint64_t *t = table(pt);
			for (unsigned i = 0; i < TABLE_ENTRIES; i++)
				t[i] = (base + i * PAGE_SIZE) | IDENTITY_SMALL;
			// Written after the new table is complete.
			table(phys)[slot] = pt | TABLE_LINK;
			return pt;
		}
		const uint64_t next = alloc();
		if (next)
			table(phys)[slot] = next | TABLE_LINK;
		return next;
	}

	map_status identity(uint64_t root)
	{
		const uint64_t pdpt = descend(root, 0);
		if (!pdpt)
			return MAP_NO_MEMORY;
		for (unsigned g = 0; g < IDENTITY_DIRECTORIES; g++) {
			const uint64_t pd = descend(pdpt, g);
			if (!pd)
				return MAP_NO_MEMORY;
			uint64_t *t = table(pd);
			for (unsigned i = 0; i < TABLE_ENTRIES; i++)
				t[i] = ((uint64_t{g} << 30) + i * LARGE_PAGE_SIZE) | IDENTITY_LARGE;
		}
		return MAP_OK;
	}

	map_status segment(uint64_t root, const map_segment &s, bool nx)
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
				uint64_t t = root;
				for (unsigned level = 3; level > 0 && t; level--)
					t = descend(t, index_at(va, level));
				if (!t)
					return MAP_NO_MEMORY;
				pt = t;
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

private:
	table_memory &mem_;
};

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

map_result build_page_tables(const map_segment *segments, uint32_t count, bool nx, table_memory &mem)
{
	mem.used = 0;
	builder b(mem);
	const uint64_t root = b.alloc();
	if (!root || b.identity(root) != MAP_OK)
		return {MAP_NO_MEMORY, 0};
	for (uint32_t i = 0; i < count; i++) {
		const map_status st = b.segment(root, segments[i], nx);
		if (st != MAP_OK)
			return {st, i};
	}
	return {MAP_OK, 0};
}

} // namespace longmode

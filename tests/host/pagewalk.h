/*
 * A translation through four- or five-level page tables as the processor
 * walks them (Intel SDM vol. 3A, 4.5), for the checks of what the long-mode entry's
 * builder made: the host tests (longmode_test.cpp) walk tables in a buffer,
 * the 64-bit demo kernel (demo64/) walks the ones it runs on (with
 * walk_levels, which also knows five levels and 1 GiB pages). Nothing of
 * the product uses it. `read(table, index)` gives the entry at `index` of
 * the table at physical address `table`.
 */
#ifndef TESTS_PAGEWALK_H
#define TESTS_PAGEWALK_H

#include <stdint.h>

#include "boot64.h"

namespace longmode {

struct translation {
	bool present;
	uint64_t pa;
	bool write, exec;   // the permissions of every level together
	bool large;         // a 2 MiB page (or a 1 GiB one: huge)
	bool segment;       // BOOT64_PTE_SEGMENT in the leaf
	bool links_as_built; // every table link writable and executable, no page above 1 GiB
	bool huge;          // a 1 GiB page
	unsigned pat;       // the leaf's PAT index: its PAT bit, PCD and PWT (5: write-combining)
};

template <typename Read>
translation walk(uint64_t root, uint64_t va, Read read, unsigned levels = 4)
{
	translation t{false, 0, true, true, false, false, true, false, 0};
	uint64_t table = root;
	for (int level = static_cast<int>(levels) - 1; level >= 0; level--) {
		const uint64_t e = read(table, (va >> (12 + 9 * level)) & 511);
		if (!(e & BOOT64_PTE_PRESENT))
			return t;
		t.write &= (e & BOOT64_PTE_WRITE) != 0;
		t.exec &= (e & BOOT64_PTE_NX) == 0;
		if (level == 0 || ((level == 1 || level == 2) && (e & BOOT64_PTE_LARGE))) {
			const uint64_t size = uint64_t{1} << (12 + 9 * level);
			t.present = true;
			t.pa = (e & BOOT64_PTE_ADDRESS & ~(size - 1)) + (va & (size - 1));
			t.large = level >= 1;
			t.huge = level == 2;
			t.segment = (e & BOOT64_PTE_SEGMENT) != 0;
			const uint64_t pat_bit = level ? BOOT64_PTE_PAT_LARGE : BOOT64_PTE_PAT_SMALL;
			t.pat = ((e & pat_bit) ? 4 : 0) | ((e & BOOT64_PTE_PCD) ? 2 : 0) | ((e & BOOT64_PTE_PWT) ? 1 : 0);
			return t;
		}
		if ((e & (BOOT64_PTE_WRITE | BOOT64_PTE_NX | BOOT64_PTE_LARGE)) != BOOT64_PTE_WRITE)
			t.links_as_built = false;
		table = e & BOOT64_PTE_ADDRESS;
	}
	return t;
}

// The same walk for four or five levels and pages of any size the
// processor has (4 KiB, 2 MiB, 1 GiB), with the leaf's memory type: the
// PAT index its PAT, PCD and PWT bits select (the PAT bit is bit 7 of a
// 4 KiB page's entry, bit 12 of a large page's).
struct leaf_translation {
	bool present;
	uint64_t pa;
	bool write, exec;   // the permissions of every level together
	uint64_t page_size;
	unsigned pat_index; // 0 to 7
};

template <typename Read>
leaf_translation walk_levels(uint64_t root, uint64_t va, unsigned levels, Read read)
{
	leaf_translation t{false, 0, true, true, 0, 0};
	uint64_t table = root;
	for (int level = static_cast<int>(levels) - 1; level >= 0; level--) {
		const uint64_t e = read(table, (va >> (12 + 9 * level)) & 511);
		if (!(e & BOOT64_PTE_PRESENT))
			return t;
		t.write &= (e & BOOT64_PTE_WRITE) != 0;
		t.exec &= (e & BOOT64_PTE_NX) == 0;
		if (level == 0 || (level <= 2 && (e & BOOT64_PTE_LARGE))) {
			const uint64_t size = uint64_t{1} << (12 + 9 * level);
			const uint64_t pat = level == 0 ? (e >> 7) & 1 : (e >> 12) & 1;
			t.present = true;
			t.pa = (e & BOOT64_PTE_ADDRESS & ~(size - 1)) + (va & (size - 1));
			t.page_size = size;
			t.pat_index = static_cast<unsigned>(pat << 2 | ((e >> 4) & 1) << 1 | ((e >> 3) & 1));
			return t;
		}
		table = e & BOOT64_PTE_ADDRESS;
	}
	return t;
}

} // namespace longmode

#endif

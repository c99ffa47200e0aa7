/*
 * The page-table builder of the long-mode entry: four-level tables that
 * identity-map the first 4 GiB and map each kernel segment at its virtual
 * address with the permissions of its flags.
 *
 * A pure function over plain records, free of any library, so that the
 * same code runs in the entry (32-bit, paging off, where a physical
 * address is a pointer), in mkboot (which runs it once to learn how many
 * table pages to reserve) and in the host tests (which walk what it built).
 *
 * What it builds (entry bits in boot64.h):
 *  - the first table page is the top-level table (CR3);
 *  - 0 to 4 GiB: 2 MiB pages, present, writable, executable;
 *  - each segment: 4 KiB pages from its first to its last byte, present,
 *    writable only with LM_SEG_W, no-execute without LM_SEG_X when `nx`,
 *    and marked BOOT64_PTE_SEGMENT. A 2 MiB identity page that a segment
 *    touches becomes a table of 4 KiB identity pages first, so the rest of
 *    that 2 MiB stays identity-mapped. Two segments may share a 4 KiB page
 *    when they map it to the same physical page: it gets the union of their
 *    permissions;
 *  - tables that point to tables: present and writable, never no-execute
 *    (the leaf decides).
 */
#ifndef LONGMODE_PAGETABLES_H
#define LONGMODE_PAGETABLES_H

#include <stdint.h>

#include "x86.h" // the processor's page sizes

namespace longmode {

constexpr uint64_t PAGE_SIZE = X86_PAGE_SIZE;
constexpr uint64_t LARGE_PAGE_SIZE = X86_LARGE_PAGE_SIZE;
constexpr unsigned TABLE_ENTRIES = X86_TABLE_ENTRIES;
constexpr uint64_t UPPER_HALF = 0xFFFF800000000000ull;  // first canonical address of the upper half

// A range of the kernel as the builder maps it.
struct map_segment {
	uint64_t vaddr;
	uint64_t paddr;
	uint64_t memsz;
	uint32_t flags; // LM_SEG_X, LM_SEG_W, LM_SEG_R
};

// Where the tables go: `count` pages of TABLE_ENTRIES entries from `pages`,
// the first of them at physical address `phys` (4 KiB aligned). `used`
// tells how many the builder took.
struct table_memory {
	uint64_t *pages;
	uint64_t phys;
	uint32_t count;
	uint32_t used;
};

enum map_status : uint32_t {
	MAP_OK = 0,
	MAP_NO_MEMORY,     // the tables need more than `count` pages
	MAP_NOT_CANONICAL, // the range leaves the canonical half it starts in
	MAP_PAGE_OFFSET,   // virtual and physical address differ within a 4 KiB page
	MAP_CONFLICT,      // a virtual page two segments map to different physical pages
};

struct map_result {
	map_status status;
	uint32_t segment; // the segment that failed, when status is not MAP_OK
};

// Build the tables for segments[0 .. count); `nx`: the processor has
// no-execute (EFER.NXE will be set). The top-level table is mem.phys.
map_result build_page_tables(const map_segment *segments, uint32_t count, bool nx,
			     table_memory &mem);

// True when [vaddr, vaddr + size) lies in one canonical half (48-bit
// addresses) without wrapping; size 0 counts as one byte.
bool canonical_range(uint64_t vaddr, uint64_t size);

} // namespace longmode

#endif

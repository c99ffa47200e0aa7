/*
 * The page-table builder of the long-mode entry: four- or five-level
 * tables that identity-map the first 4 GiB, map each kernel segment at its
 * virtual address with the permissions of its flags, and (add_direct_map)
 * map physical memory from 0 at one offset, the direct map.
 *
 * A pure function over plain records, free of any library, so that the
 * same code runs in the entry (32-bit, paging off, where a physical
 * address is a pointer), in mkboot (which runs it once to learn how many
 * table pages to reserve) and in the host tests (which walk what it built).
 *
 * What it builds (entry bits in boot64.h):
 *  - the first table page is the top-level table (CR3): the PML4, or with
 *    five levels the PML5;
 *  - 0 to 4 GiB: 2 MiB pages, present, writable, executable; the frame
 *    buffer's part write-combining (BOOT64_PTE_WC_*), a 2 MiB page that it
 *    covers only in part made 4 KiB pages, of which only those the frame
 *    buffer touches are write-combining;
 *  - each segment: 4 KiB pages from its first to its last byte, present,
 *    writable only with LM_SEG_W, no-execute without LM_SEG_X when `nx`,
 *    and marked BOOT64_PTE_SEGMENT. A 2 MiB identity page that a segment
 *    touches becomes a table of 4 KiB identity pages first, so the rest of
 *    that 2 MiB stays identity-mapped. Two segments may share a 4 KiB page
 *    when they map it to the same physical page: it gets the union of their
 *    permissions;
 *  - tables that point to tables: present and writable, never no-execute
 *    (the leaf decides);
 *  - the direct map (add_direct_map, into table pages of its own): physical
 *    0 to its size at its offset, and each run it lists above that (on a
 *    machine whose firmware reserves memory far above its RAM, so that the
 *    hole between costs no tables), present, writable, no-execute when
 *    `nx`, in the largest pages up to its page size that the alignment
 *    allows, the frame buffer write-combining as in the identity map.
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
constexpr uint64_t UPPER_HALF_SIZE = 0x0000800000000000ull; // its size with four levels (128 TiB)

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

// What a build maps besides the segments, and how.
struct map_options {
	bool nx;          // the processor has no-execute (EFER.NXE will be set)
	unsigned levels;  // 4, or 5 (CR4.LA57)
	uint64_t fb_base; // the frame buffer, write-combining; fb_size 0: none (or no PAT)
	uint64_t fb_size;
};

// Build the tables for segments[0 .. count). The top-level table is mem.phys.
map_result build_page_tables(const map_segment *segments, uint32_t count, const map_options &opt,
			     table_memory &mem);

// The most runs a direct map lists above its whole part.
constexpr uint32_t DIRECT_RUNS_MAX = 8;

// A range of physical addresses [lo, hi).
struct phys_run {
	uint64_t lo, hi;
};

// The direct map: physical 0 to `size` at virtual `offset` in pages of at
// most `page` bytes (1 GiB or 2 MiB; offset a multiple of it, size of 2
// MiB), and runs[0 .. nruns) above `size` at the same offset, each of
// whole 2 MiB pages (runs_above() makes them of whole pages of `page`
// bytes, past `size`), in rising order and apart.
struct direct_map {
	uint64_t offset;
	uint64_t size;
	uint64_t page;
	uint32_t nruns = 0;
	phys_run runs[DIRECT_RUNS_MAX] = {};
};

// The end of the highest run the direct map holds (its size without runs).
uint64_t direct_map_end(const direct_map &dm);

// Table pages add_direct_map may take for `dm` (at most: a table that the
// segments' tables already hold is not taken again).
uint32_t direct_map_pages(const direct_map &dm, const map_options &opt);

// Add [lo, hi) of physical memory to dm.runs: rounded out to whole pages
// of dm.page, clipped to what lies above dm.size and below `limit`, and
// joined with the last run where the two touch or overlap; with every
// run taken, the last one is stretched to the new end (the tables then
// cost what the gap between needs, and all is still mapped). Called in
// rising order of lo; a run that starts below the last one's end joins it.
void add_run_above(direct_map &dm, uint64_t lo, uint64_t hi, uint64_t limit);

// Add the direct map to the tables build_page_tables built in `built`
// (with the same options), taking new table pages from `extra`. MAP_CONFLICT
// where the window holds a page of the segments; MAP_NO_MEMORY when `extra`
// runs out. On failure the tables may hold part of the direct map: the
// caller leaves them (and the direct map) unused.
map_status add_direct_map(const direct_map &dm, const map_options &opt, table_memory &built,
			  table_memory &extra);

// True when [vaddr, vaddr + size) lies in one canonical half (48-bit
// addresses) without wrapping; size 0 counts as one byte.
bool canonical_range(uint64_t vaddr, uint64_t size);

} // namespace longmode

#endif

/*
 * The kernel's physical base at boot: where the loader put the kernel,
 * found from where the long-mode entry runs, and the parameter block moved
 * there.
 *
 * mkboot lays the kernel out from 0x100000 and writes every physical
 * address of the block (params.h) for that base. The entry runs at
 * base + entry_offset wherever the loader put the kernel, so the place it
 * runs at gives the base. A kernel that is not movable must lie at the
 * block's base: it may compute physical addresses from virtual ones by a
 * constant. A movable one may lie on any 4 KiB page from 1 MiB on, its
 * memory and the reserved memory ending at or below 4 GiB (the entry runs
 * in 32-bit mode with paging off, and maps the kernel's pages from there).
 *
 * A pure function over the block, like the page-table builder, so that the
 * entry runs it at boot and the host tests on blocks of their own.
 */
#ifndef LONGMODE_BASE_H
#define LONGMODE_BASE_H

#include <stdint.h>

#include "params.h" // lm_params

namespace longmode {

enum base_status : uint32_t {
	BASE_OK = 0,
	BASE_NOT_MOVABLE, // elsewhere than the block's base, and not movable
	BASE_NOT_PAGE,    // not on a 4 KiB page
	BASE_OUT_OF_RANGE // below 1 MiB, or its memory passes 4 GiB
};

struct base_result {
	base_status status;
	uint32_t base; // where the kernel lies (the block's base when that cannot be told)
	uint64_t end;  // the end of its memory and the reserved memory there (BASE_OUT_OF_RANGE)
};

// From `run_at`, the physical address the entry's first byte runs at: the
// kernel's base, checked by the rules above, and on BASE_OK every physical
// address of the block (base, each segment's paddr, reserve_base) moved by
// the distance from the block's base to it. On any other status the block
// is left as it was.
base_result move_to_base(lm_params &p, uint32_t run_at);

} // namespace longmode

#endif

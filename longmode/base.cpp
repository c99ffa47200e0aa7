// The kernel's physical base at boot; see base.h.
#include "base.h"

namespace longmode {

namespace {

constexpr uint64_t FIRST_MIB = 0x100000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;

} // namespace

base_result move_to_base(lm_params &p, uint32_t run_at)
{
	// Modulo 2^32, as the entry's 32-bit arithmetic: an entry running
	// below its own offset gives a base near 4 GiB, which the range
	// check refuses.
	const uint32_t base = run_at - p.entry_offset;
	if (base == p.base)
		return {BASE_OK, base, 0};
	if (!(p.flags & LM_FLAG_MOVABLE))
		return {BASE_NOT_MOVABLE, base, 0};
	if (base % LM_PAGE_SIZE)
		return {BASE_NOT_PAGE, base, 0};

	// The distance, as a signed amount: a kernel may also lie below the
	// block's base (at 1 MiB or above).
	const int64_t delta = int64_t{base} - int64_t{p.base};
	uint64_t end = uint64_t{p.reserve_base} + p.reserve_size;
	for (uint32_t i = 0; i < p.segment_count && i < LM_SEGMENTS_MAX; i++) {
		const uint64_t seg_end = uint64_t{p.segments[i].paddr} + p.segments[i].memsz;
		if (seg_end > end)
			end = seg_end;
	}
	const uint64_t moved_end = static_cast<uint64_t>(static_cast<int64_t>(end) + delta);
	if (base < FIRST_MIB || moved_end > FOUR_GIB)
		return {BASE_OUT_OF_RANGE, base, moved_end};

	for (uint32_t i = 0; i < p.segment_count && i < LM_SEGMENTS_MAX; i++)
		p.segments[i].paddr = static_cast<uint32_t>(p.segments[i].paddr + delta);
	p.reserve_base = static_cast<uint32_t>(p.reserve_base + delta);
	p.base = base;
	return {BASE_OK, base, moved_end};
}

} // namespace longmode

// Memory the kernel must not cover; see excluded.h.
#include "excluded.h"

#include "efi.h" // EFI_PAGE_SIZE

namespace uefi {

void excluded_ranges::add(uint64_t start, uint64_t size, const char* what)
{
	if (size == 0 || count >= EXCLUDED_MAX)
		return;
	const uint64_t end = size > ~uint64_t{0} - start ? ~uint64_t{0} : start + size;
	r[count++] = {start, end, what};
}

void excluded_ranges::add_stack(uint64_t sp, const char* what)
{
	constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
	const uint64_t lo = (sp > STACK_KEPT_BELOW ? sp - STACK_KEPT_BELOW : 0) & ~PAGE_MASK;
	uint64_t hi = sp > ~uint64_t{0} - STACK_KEPT_ABOVE - PAGE_MASK ? ~uint64_t{0} & ~PAGE_MASK
	                                                              : (sp + STACK_KEPT_ABOVE + PAGE_MASK) & ~PAGE_MASK;
	add(lo, hi - lo, what);
}

void excluded_ranges::add_table(uint64_t base, uint16_t limit, const char* what)
{
	add(base, uint64_t{limit} + 1, what);
}

const excluded_range* overlapping(const excluded_ranges* ex, uint64_t lo, uint64_t hi)
{
	if (!ex)
		return nullptr;
	for (unsigned i = 0; i < ex->count; i++) {
		if (ex->r[i].start < hi && ex->r[i].end > lo)
			return &ex->r[i];
	}
	return nullptr;
}

} // namespace uefi

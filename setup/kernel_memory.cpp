// The check that the kernel's memory is there: the one use the stage makes
// of the memory map it read (memory.cpp) for the kernel.

#include "boot.h"

// A memory-map entry as 32-bit words: the 16-bit code that 64-bit
// arithmetic takes is several times the size.
struct e820_words {
	u32 addr, addr_high, size, size_high, type;
} __attribute__((packed));
static_assert(sizeof(struct e820_words) == sizeof(struct boot_e820_entry));
static_assert(offsetof(struct boot_e820_entry, size) == offsetof(struct e820_words, size));

// Where an entry lies below 4 GiB: false for one that starts at or above
// 4 GiB; one that reaches past 4 GiB (or wraps) ends at the top.
static LATE_TEXT bool below_4g(const struct boot_e820_entry *entry, u32 *start, u32 *end)
{
	const struct e820_words *e = (const struct e820_words *)entry;

	*start = e->addr;
	*end = e->addr + e->size;
	if (e->size_high || *end < e->addr)
		*end = 0xffffffff;
	return !e->addr_high;
}

/*
 * The kernel's memory, init_size bytes from where the loader put it, must
 * be usable RAM in the map (held by entries of type 1, adjacent ones
 * joined, and claimed by no entry of another type), as the long-mode
 * entry judges it: a kernel that clears its bss or puts its stack past the
 * memory the machine has otherwise resets the machine without a word. The
 * loader put the kernel at 0x100000, unless it moved a relocatable one,
 * and then code32_start moved with it: a code32_start outside the first
 * init_size bytes from 0x100000 is the kernel's new place. An image that
 * gives no init_size, or firmware that gives no map, leaves nothing to
 * judge by.
 */
LATE_TEXT void check_kernel_memory(void)
{
	u32 size = boot_params.hdr.init_size;
	u32 base = boot_params.hdr.code32_start;
	u32 end, at, reach, start, stop;
	const struct boot_e820_entry *e, *last = boot_params.e820_table + boot_params.e820_entries;

	if (!size || last == boot_params.e820_table)
		return;
	if (base - KERNEL_LOAD_ADDR < size)
		base = KERNEL_LOAD_ADDR;
	end = base + size;

	// From base on, as far as RAM entries reach one after another (the
	// map is in no particular order), ...
	for (at = base, reach = 0; at < end && reach != at;) {
		reach = at;
		for (e = boot_params.e820_table; e < last; e++)
			if (below_4g(e, &start, &stop) && e->type == E820_TYPE_RAM && start <= at && stop > at)
				at = stop;
	}
	// ... and within that, the first byte another entry claims.
	for (e = boot_params.e820_table; e < last; e++)
		if (below_4g(e, &start, &stop) && e->type != E820_TYPE_RAM && start < stop && start < at &&
		    stop > base)
			at = start > base ? start : base;
	if (at >= end)
		return;
	printf("rmsetup: the kernel's memory 0x%08x to 0x%08x is not usable RAM in the memory map "
	       "(not at 0x%08x)\n",
	       base, end - 1, at);
	die();
}

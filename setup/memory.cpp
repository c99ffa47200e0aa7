// Memory detection: the firmware's memory map and both older size figures,
// recorded in the zero page for the kernel; and the one use the stage makes
// of the map, the check that the kernel's memory is there.

#include "boot.h"

#define SMAP 0x534d4150 // "SMAP": sent in EDX, must come back in EAX

// The one buffer the firmware writes into; copied out after every call.
static struct boot_e820_entry buf;

static void detect_memory_e820(void)
{
	int count = 0;
	struct biosregs ireg, oreg;
	struct boot_e820_entry *desc = boot_params.e820_table;

	initregs(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(buf);
	ireg.edx = SMAP;
	ireg.di = ds_ofs(&buf);

	// EBX starts at 0 and carries the firmware's continuation value.
	do {
		intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx;

		// Carry: the end of the map (some firmware says so on the
		// call after the last entry, not with EBX = 0).
		if (oreg.eflags & X86_EFLAGS_CF)
			break;

		// A firmware that forgets the signature is not to be trusted
		// with any of the map.
		if (oreg.eax != SMAP) {
			count = 0;
			break;
		}

		*desc++ = buf; // all 20 bytes, whatever length CX reports
		count++;
	} while (ireg.ebx && count < (int)ARRAY_SIZE(boot_params.e820_table));

	boot_params.e820_entries = count;
}

static void detect_memory_e801(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0xe801;
	intcall(0x15, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	// Firmware answers either in AX/BX or in CX/DX; CX/DX win when set.
	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}

	// AX counts KiB between 1 MiB and 16 MiB: more than 15 MiB is impossible.
	if (oreg.ax > 15 * 1024)
		return;

	// BX (64 KiB blocks above 16 MiB) only counts when there is no hole below.
	if (oreg.ax == 15 * 1024)
		boot_params.alt_mem_k = (oreg.bx << 6) + oreg.ax;
	else
		boot_params.alt_mem_k = oreg.ax;
}

static void detect_memory_88(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x88;
	intcall(0x15, &ireg, &oreg);

	boot_params.screen_info.ext_mem_k = oreg.ax; // stored whatever the carry says
}

void detect_memory(void)
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

/*
 * Where an entry lies below 4 GiB, in 32 bits (the 16-bit code is much
 * smaller so): false for one that starts at or above 4 GiB; one that
 * reaches past 4 GiB (or wraps) ends at the top.
 */
struct e820_words {
	u32 addr, addr_high, size, size_high, type;
} __attribute__((packed));
static_assert(sizeof(struct e820_words) == sizeof(struct boot_e820_entry));
static_assert(offsetof(struct boot_e820_entry, size) == offsetof(struct e820_words, size));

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

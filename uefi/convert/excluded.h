/*
 * Memory the kernel must never be placed over, whatever the firmware's
 * memory map says: the stack the start program runs on, its own loaded
 * image (the bytes it copies the kernel from) and the firmware's
 * descriptor tables. Some firmware calls such memory free in its map (one
 * was seen calling its own live stack and interrupt table free); a kernel
 * copied there overwrites them while boot services still run. One of the
 * UEFI start's pure conversions (see uefi/sources.cmake): the start program
 * reads the processor's values and passes them in; the placement
 * (placement.h) takes the list and keeps the kernel clear of every range.
 */
#ifndef UEFI_CONVERT_EXCLUDED_H
#define UEFI_CONVERT_EXCLUDED_H

#include <stdint.h>

namespace uefi {

// How much of the stack around the stack pointer is kept clear: below it
// what the program and the firmware's services it calls (and interrupts
// taken meanwhile) still push once the kernel is in place, two pages (the
// program's deepest path, the hand-over with its trial map, takes about
// 3 KiB; one firmware runs its stack 14 KiB above a small kernel at
// 0x100000, which must still fit); above it the frames of the firmware
// that started the program, to which it returns on failure.
constexpr uint64_t STACK_KEPT_BELOW = 0x2000;
constexpr uint64_t STACK_KEPT_ABOVE = 0x10000;

// One range, half-open, and what it is for the line that names it.
struct excluded_range {
	uint64_t start;
	uint64_t end;
	const char* what;
};

// At most this many: the stack, the image, the two descriptor tables, and
// room for a caller's own.
constexpr unsigned EXCLUDED_MAX = 6;

struct excluded_ranges {
	excluded_range r[EXCLUDED_MAX];
	unsigned count = 0;

	// [start, start + size) added, cut at 2^64; empty ranges and ranges
	// past EXCLUDED_MAX are left out.
	void add(uint64_t start, uint64_t size, const char* what);
	// The stack around a stack pointer (STACK_KEPT_BELOW, STACK_KEPT_ABOVE),
	// widened to whole pages.
	void add_stack(uint64_t sp, const char* what);
	// A descriptor table as sgdt or sidt stores it: base and limit, the
	// table's last byte's offset.
	void add_table(uint64_t base, uint16_t limit, const char* what);
};

// The first range that [lo, hi) overlaps, null when it is clear of all
// (or when there is no list).
const excluded_range* overlapping(const excluded_ranges* ex, uint64_t lo, uint64_t hi);

} // namespace uefi

#endif

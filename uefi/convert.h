/*
 * The pure parts of the UEFI start: each turns what the firmware reports into
 * what the zero page holds after the BIOS path, so that the kernel's 32-bit
 * entry is handed the same figures either way.
 *
 * Freestanding C++: no exceptions, no library, no heap, no function-pointer
 * tables or other data that needs relocations. Built for the x86-64 start
 * program (position-independent, no red zone, general registers only) and
 * for the host tests. Nothing here calls the firmware: the start program
 * gathers the firmware's records and passes them in.
 */
#ifndef UEFI_CONVERT_H
#define UEFI_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "bootparam.h"
#include "efi.h"

namespace uefi {

/* ---- The memory map --------------------------------------------------- */

/* The classic map's types are E820_TYPE_* of setup_data.h. */

/* The classic type for one firmware memory type. */
uint32_t e820_type_of(uint32_t efi_type);

struct e820_result {
	uint32_t entries;                 /* entries written to out (at most 128) */
	uint64_t usable_lost_below_4g;    /* usable bytes below 4 GiB left out */
	uint64_t usable_dropped_above_4g; /* usable bytes at or above 4 GiB left out */
};

/*
 * Convert the firmware's memory map (map_size bytes of descriptors, each
 * desc_size bytes apart) into the classic map a BIOS would give:
 *
 * - Types: loader code/data, boot-services code/data and conventional memory
 *   become usable RAM (1); ACPI reclaim 3; ACPI NVS 4; unusable 5;
 *   persistent 7; runtime services, MMIO, port space, reserved, PAL code,
 *   unaccepted and unknown types reserved (2).
 * - Descriptors of no length are dropped; the result is sorted by address
 *   whatever the firmware's order.
 * - Where descriptors overlap, each byte takes the most restrictive of the
 *   types that cover it, in the order usable 1 < ACPI reclaim 3 <
 *   persistent 7 < ACPI NVS 4 < unusable 5 < reserved 2, so that no byte is
 *   both usable and not.
 * - Runs of one type that touch are merged.
 *
 * When more than 128 runs remain, the map is shortened in three steps, each
 * taken only while the map is still too long:
 *   1. Neighbouring non-usable runs (nothing usable between them) are merged
 *      into one reserved run, which also covers the hole between them; the
 *      highest pair first. No usable byte is lost.
 *   2. Runs that start at or above 4 GiB are dropped, the highest first;
 *      their usable bytes are counted in usable_dropped_above_4g.
 *   3. Last resort: the smallest usable run below 4 GiB (the higher of
 *      two equal ones) is dropped, its bytes counted in
 *      usable_lost_below_4g, and the non-usable runs around it merge as in
 *      step 1. Repeated until the map fits.
 * A caller that finds usable_lost_below_4g non-zero should say so while it
 * still can (before boot services end).
 *
 * A map of more runs than the converter's working table holds (some hundreds,
 * CONVERT_WORK_RUNS) is shortened by the same steps while it is being read,
 * applied to the part read so far.
 *
 * A desc_size smaller than efi_memory_descriptor gives an empty map.
 * Descriptors whose end would pass 2^64 are cut at the last page below it.
 */
e820_result convert_memory_map(const void* map, uint64_t map_size, uint64_t desc_size,
                               boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE]);

/* Runs the converter holds before it shortens while reading (see above). */
#define CONVERT_WORK_RUNS 512

/*
 * alt_mem_k and ext_mem_k (screen_info.ext_mem_k) as the BIOS path records
 * them from the firmware's 0xE801 and 0x88 answers, with those answers
 * computed from the classic map the way the PC firmware under the project's
 * emulator computes them: from the usable memory that runs on without a hole
 * from 1 MiB (touching usable entries count as one run).
 *   E801: AX = KiB from 1 MiB to 16 MiB (at most 0x3C00), BX = 64 KiB blocks
 *   from 16 MiB up to the run's end (below 4 GiB); alt_mem_k = BX * 64 +
 *   0x3C00 when AX is 0x3C00, else AX.
 *   0x88: KiB above 1 MiB, capped as that firmware caps it (see convert.cpp).
 * No usable run at 1 MiB gives 0 for both.
 */
void derive_mem_k(const boot_e820_entry* table, uint32_t entries, uint32_t* alt_mem_k,
                  uint16_t* ext_mem_k);

/* ---- The command line ------------------------------------------------- */

struct cmdline_result {
	bool ok;
	uint32_t length;  /* bytes written before the NUL (when ok) */
	uint32_t bad_at;  /* when !ok: the index of the UTF-16 unit at fault */
	const char* why;  /* when !ok: a short text for the message */
};

/*
 * Convert the loaded image's load options (UTF-16LE, options_size bytes)
 * into a NUL-terminated byte command line in out (out_size bytes; the caller
 * passes cmdline_size + 1 from the header).
 *
 * - The text ends at the first NUL unit or at options_size, whichever comes
 *   first: a missing terminator is fine, and an odd last byte is ignored.
 * - A first word ending in ".efi" (any case) is the program's own path, as
 *   the firmware's shell passes it: it is dropped with the blanks after it.
 *   Boot entries pass only their optional data, which is kept whole.
 * - Characters above 0x7F are written in UTF-8 (surrogate pairs joined).
 *   A tab becomes a space.
 * - A lone surrogate or any other control character (below 0x20, or 0x7F)
 *   fails with ok = false, bad_at its index in the options and why a short
 *   text; so does a line longer than out_size - 1 bytes ("longer than the
 *   kernel's cmdline_size", bad_at the first unit that does not fit): the
 *   line is never cut. On failure out holds an empty line (when out_size
 *   is not 0).
 * - Empty options (or none, load_options null) give an empty line, ok.
 */
cmdline_result convert_cmdline(const void* load_options, uint32_t options_size, char* out,
                               uint32_t out_size);

/* ---- The screen ------------------------------------------------------- */

/*
 * Fill *si for the firmware's frame buffer (the graphics output protocol's
 * current mode, its frame buffer base and size): orig_video_isVGA =
 * VIDEO_TYPE_EFI, lfb_base and ext_lfb_base (with capabilities bit 1,
 * VIDEO_CAPABILITY_64BIT_BASE, when the base lies above 4 GiB), lfb_size in
 * bytes (capped at 0xFFFFFFFF; a VESA mode's is in 64 KiB units), lfb_width,
 * lfb_height, lfb_depth (32 for the two 8-bit formats; for a bit mask the
 * highest bit of the four masks + 1, rounded up to a multiple of 8),
 * lfb_linelength = pixels_per_scan_line * bytes per pixel, and the colour
 * fields' sizes and positions. The text-mode fields are set to zero; ext_mem_k
 * is not touched.
 * pages is 1. Returns false for a mode without a frame buffer (blt only, an
 * unknown format, a base of 0), a bit mask that is empty in red, green or
 * blue, not contiguous, or overlapping another, and a geometry the fields
 * cannot hold (a side of 0 or above 65535, a line shorter than the width or
 * of more than 65535 bytes); *si is then all zero except ext_mem_k.
 */
bool convert_screen(const efi_gop_mode_info& mode, uint64_t fb_base, uint64_t fb_size,
                    screen_info* si);

/* ---- Where the kernel goes -------------------------------------------- */

struct placement {
	uint64_t pref_address;     /* hdr.pref_address */
	uint32_t init_size;        /* hdr.init_size: bytes the kernel needs from its load address */
	uint32_t kernel_alignment; /* hdr.kernel_alignment */
	uint8_t min_alignment;     /* hdr.min_alignment (a power of two's exponent) */
	bool relocatable;          /* hdr.relocatable_kernel */
};

/*
 * Where a BIOS loader would put the kernel's protected-mode part, given the
 * firmware's memory map (free means type conventional only: boot-services
 * memory is in use while boot services run, and a byte any other descriptor
 * also covers is not free):
 *   - at pref_address, when it is at or above 1 MiB and
 *     [pref_address, pref_address + init_size) is free and ends at or
 *     below 4 GiB (the kernel's entry runs in 32-bit mode);
 *   - otherwise, only for a relocatable kernel, the lowest address at or
 *     above 0x100000, aligned to kernel_alignment, whose range is free and
 *     ends at or below 4 GiB; if there is none, the same with
 *     1 << min_alignment.
 * An init_size of 0 counts as 1 byte; a kernel_alignment of 0 skips to
 * min_alignment. Returns false, *at untouched, when there is no such
 * address. The caller
 * then allocates exactly [*at, *at + init_size) from the firmware.
 */
bool place_kernel(const placement& p, const void* map, uint64_t map_size, uint64_t desc_size,
                  uint64_t* at);

} // namespace uefi

#endif

/*
 * The command line: the loaded image's load options (UTF-16) converted into
 * the kernel's byte command line. One of the UEFI start's pure conversions
 * (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_CMDLINE_H
#define UEFI_CONVERT_CMDLINE_H

#include <stdint.h>

namespace uefi {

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

} // namespace uefi

#endif

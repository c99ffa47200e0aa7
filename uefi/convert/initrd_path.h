// The initrd= words: the paths the command line names for the ramdisk, as
// the firmware's file protocol takes them. One of the UEFI start's pure
// conversions (see uefi/sources.cmake).
#ifndef UEFI_CONVERT_INITRD_PATH_H
#define UEFI_CONVERT_INITRD_PATH_H

#include <stddef.h>
#include <stdint.h>

namespace uefi {

// What next_initrd_word found.
enum class initrd_word_kind {
	none,     // no initrd= word from there on
	path,     // a path, in out
	empty,    // "initrd=" alone
	too_long, // a path that does not fit out
};

struct initrd_word {
	initrd_word_kind kind;
	size_t units; // path: its length in units, before the NUL
	size_t next;  // where the next search starts (behind this word)
	size_t at;    // path, empty, too_long: the path's first byte in the line (it ends at next)
};

// The first initrd= word of a command line (UTF-8, words apart by spaces)
// at or after byte `from`, its path as the firmware's file protocol takes
// it: UTF-16, '/' turned into '\', NUL-terminated, in out (out_units
// units; out[0] is 0 unless the kind is path). A line's words, in order:
// call again from .next until the kind is none.
initrd_word next_initrd_word(const char* cmdline, size_t from, uint16_t* out, size_t out_units);

} // namespace uefi

#endif

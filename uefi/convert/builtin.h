// The image's built-in command line and ramdisk (../../include/builtin.h):
// where the record lies behind the kernel, and which command line the
// kernel gets. One of the UEFI start's pure conversions (see
// uefi/sources.cmake).
#ifndef UEFI_CONVERT_BUILTIN_H
#define UEFI_CONVERT_BUILTIN_H

#include <stdint.h>

#include "bootparam.h" // setup_header
#include "../../include/builtin.h" // builtin_record

namespace uefi {

// The record of the kernel whose first byte is at `kernel`, when the
// `avail` bytes there reach its whole section and it is one mkboot wrote;
// null otherwise (an image with none).
const builtin_record* find_builtin(const uint8_t* kernel, uint64_t avail, const setup_header& hdr);

// Whose command line the kernel gets. The loader's replaces the built-in
// one, but not under Secure Boot (the zero page's secure_boot 3), where
// only the built-in one is signed: then the loader's is ignored, and the
// start program says so in one line.
enum class cmdline_source : uint8_t {
	loader,          // the loader's, or none at all
	builtin,         // the loader gave none (or an empty one)
	builtin_signed,  // the loader gave one, ignored under Secure Boot
};
cmdline_source choose_cmdline(bool loader_gave_one, const builtin_record* builtin, uint8_t secure_boot);

// Whether the loader's line (up to its NUL, at most `bytes`) holds a word
// of the user's: any but the loader's own BOOT_IMAGE=PATH, which GRUB and
// SYSLINUX always put there. A line of that word alone is no line given.
bool gives_words(const char* line, uint64_t bytes);

// The built-in line of a record that has one (its NUL behind it).
inline const char* builtin_cmdline(const builtin_record* r)
{
	return reinterpret_cast<const char*>(r) + r->cmdline_offset;
}

} // namespace uefi

#endif

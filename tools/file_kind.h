// What a file is, told from its first bytes: a boot image, a setup image
// alone, an ELF file, a PE file, a text file, a compressed file, or a file
// of another format that is no kernel (an archive, a picture, a disk
// image). The builder and the inspector answer a file that is not what they
// take with one line that says what it is instead.
#ifndef MKBOOT_FILE_KIND_H
#define MKBOOT_FILE_KIND_H

#include <string>

#include "helpers.h" // byte_view

namespace mkboot {

// A boot image carries at least two of its four marks ("MZ", the boot
// image magic at 0x38, 0xAA55 at 0x1FE, "HdrS" at 0x202), so that one
// spoiled mark still leaves it a boot image to be checked.
//
// `foreign` is a format told by its marks alone, which a flat binary could
// carry by chance: the builder names it, but takes the file with --flat.
enum class file_kind { boot_image, setup_image, elf, pe, text, compressed, foreign, empty, other };
struct file_class {
	file_kind kind;
	std::string what; // "an ELF file (64-bit, x86-64, executable)", "a text file", ...
};
// `file` may be the start of a longer file: FILE_KIND_WINDOW bytes tell
// what any file is.
file_class classify_file(byte_view file);
constexpr size_t FILE_KIND_WINDOW = 0x10000;

} // namespace mkboot

#endif

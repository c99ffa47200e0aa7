/*
 * The command line: the loaded image's load options (UTF-16, or 8-bit text
 * as some boot entries hold it) converted into the kernel's byte command
 * line, without the word for the program itself. One of the UEFI start's
 * pure conversions (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_CMDLINE_H
#define UEFI_CONVERT_CMDLINE_H

#include <stdint.h>

namespace uefi {

struct cmdline_result {
	bool ok;
	uint32_t length;  /* bytes written before the NUL (when ok) */
	uint32_t bad_at;  /* when !ok: the index of the unit (or 8-bit byte) at fault */
	const char* why;  /* when !ok: a short text for the message */
};

/*
 * Convert the loaded image's load options (options_size bytes) into a
 * NUL-terminated byte command line in out (out_size bytes; the caller
 * passes cmdline_size + 1 from the header). program_word is the shell's
 * path of the program (argv[0] of its parameters protocol, NUL-terminated)
 * when the image handle carries that protocol, else null; image_path is
 * the loaded image's file path (its FilePath, a device path), or null.
 *
 * - The options are UTF-16LE text, as the firmware and its shell write
 *   them, or 8-bit text, as a boot entry written without --unicode by
 *   efibootmgr holds it. 8-bit text is told by its look: an odd number of
 *   bytes (UTF-16 comes in pairs), or at least half the units (before the
 *   first NUL unit) made of two printable ASCII bytes (0x20-0x7E each),
 *   which 8-bit text read as UTF-16 is made of ("co" would be U+6F63), and
 *   real UTF-16 command lines, ASCII words in the main, hardly are. Such
 *   options are taken as 8-bit text when they also read so: the bytes up
 *   to the first NUL byte, with nothing but NUL bytes behind it. They must
 *   be ASCII or UTF-8 (else refused, why "8-bit text that is not UTF-8",
 *   bad_at the byte at fault) and are kept as they are. Options that look
 *   8-bit but hold a NUL byte followed by others (UTF-16 of CJK units whose
 *   bytes are printable, beside the spaces and ASCII of a command line) are
 *   UTF-16. A line of nothing but such CJK units, no blank or ASCII
 *   character in it, reads as 8-bit text: no command line is made so.
 * - UTF-16 options are refused, not read as other characters (why names
 *   which, bad_at the unit at fault):
 *     * an odd number of bytes that is no 8-bit text either (bad_at the
 *       unit the last byte begins);
 *     * a NUL unit followed by a byte that is not zero (bad_at the NUL):
 *       the text's terminator is its last unit, or is followed by zero
 *       padding only, so anything behind it makes the options binary data.
 *   Otherwise the text ends at its first NUL unit or at options_size,
 *   whichever comes first: a missing terminator is fine.
 * - A byte order mark first (U+FEFF, in UTF-8 EF BB BF) is dropped.
 * - The program's own word, which the firmware's shell and some loaders
 *   pass first, is dropped with the blanks after it: the first word (after
 *   blanks; in double quotes when the options quote it) goes when its file
 *   name (behind the last '\', '/' or ':') is the program's, ignoring
 *   case. The program's file is
 *     * with a program_word, the path the shell resolved ("FS0:\demo.EFI"
 *       for a word typed "demo", "\demo.efi" or "fs0:demo.efi"): the
 *       word's name with or without that path's ".efi";
 *     * else the file name image_path gives, exactly: that of its last
 *       file-path media node (a boot option's "\EFI\BOOT\BOOTX64.EFI",
 *       or the name a network boot fetched the file under, "demo.img",
 *       which it also passes as the first word). A word holding a '='
 *       stays then: it is an option ("initrd=\BOOTX64.EFI" is no path of
 *       the program). A loader passes the program's path as it is, so a
 *       word without the ".efi" ("kernel" for "\kernel.efi") is the
 *       kernel's and stays;
 *     * where neither names a file (a path without a file-path node, or
 *       a malformed one: a node shorter than its header, or no end node
 *       within 64 KiB), the first word goes when it ends in ".efi" (any
 *       case) and holds no '='.
 *   A first word that names another file stays ("tool.efi" for a program
 *   loaded as "BOOTX64.EFI"); so does the whole of what boot entries pass,
 *   their optional data, unless it begins with the program's own file name.
 * - UTF-16 characters above 0x7F are written in UTF-8 (surrogate pairs
 *   joined). A tab becomes a space.
 * - A lone surrogate or any other control character (below 0x20, or 0x7F)
 *   fails with ok = false, bad_at its index in the options (a unit, or a
 *   byte of 8-bit text) and why a short text; so does a line longer than
 *   out_size - 1 bytes ("longer than the kernel's cmdline_size", bad_at the
 *   first unit or byte that does not fit): the line is never cut. On
 *   failure out holds an empty line (when out_size is not 0).
 * - Empty options (or none, load_options null) give an empty line, ok.
 */
cmdline_result convert_cmdline(const void* load_options, uint32_t options_size, const uint16_t* program_word,
                               const void* image_path, char* out, uint32_t out_size);

} // namespace uefi

#endif

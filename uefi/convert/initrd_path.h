// The initrd= word: the path the command line names for the ramdisk, as the
// firmware's file protocol takes it. One of the UEFI start's pure
// conversions (see uefi/sources.cmake).
#ifndef UEFI_CONVERT_INITRD_PATH_H
#define UEFI_CONVERT_INITRD_PATH_H

#include <stddef.h>
#include <stdint.h>

namespace uefi {

// The path named by the first initrd= word of a command line (UTF-8), as
// the firmware's file protocol takes it: UTF-16, '/' turned into '\', NUL-
// terminated, in out (out_units units). Returns its length in units; 0
// when the line names no initrd (or names an empty one); -1 when it does
// not fit.
int initrd_path(const char* cmdline, uint16_t* out, size_t out_units);

} // namespace uefi

#endif

// The ramdisk file: the initrd the command line names (initrd=\path), read
// from the volume the image itself came from into pages as high as the
// kernel's header lets it lie.
#ifndef UEFI_START_RAMDISK_H
#define UEFI_START_RAMDISK_H

#include <stdint.h>

#include "bootparam.h" // setup_header
#include "efi.h"
#include "holdings.h"

namespace uefi {

// Load the initrd the command line names, below the header's
// initrd_addr_max (and 4 GiB); *at and *size for the zero page. A line
// without an initrd= word loads nothing and leaves both as they are. On
// failure the line is said and h given back (fail, holdings.h).
efi_status load_ramdisk(efi_system_table* st, efi_loaded_image* li, holdings& h,
			const char* cmdline, const setup_header& hdr, uint32_t* at, uint32_t* size);

} // namespace uefi

#endif

// The ramdisk: the one the loader that started the program offers through
// LoadFile2 on the initrd media device path, else the files the command
// line's initrd= words name, read from the volume the image itself came
// from and joined; either way into one allocation as high as the kernel's
// header lets it lie.
#ifndef UEFI_START_RAMDISK_H
#define UEFI_START_RAMDISK_H

#include <stdint.h>

#include "bootparam.h" // setup_header
#include "convert/bootinfo.h" // module_list
#include "efi.h"
#include "holdings.h"

namespace uefi {

// Load the ramdisk below the header's initrd_addr_max (and 4 GiB); *at and
// *size for the zero page.
//
// - A loader's ramdisk: when LocateDevicePath finds a handle with LoadFile2
//   for the whole initrd media device path (one vendor media node with
//   INITRD_MEDIA_GUID, then the end), its LoadFile asked (with the rest of
//   the path, the end node) first for the size, then into the allocation;
//   the command line's initrd= words are then not looked at.
// - Else every initrd= word in order: each file opened and its size read
//   first, then one allocation for all, then each read into it, each
//   file's start 4-byte aligned (zero bytes between); *at is the first
//   file's start, *size runs to the last file's end. An empty word, a
//   path too long, a missing file, a directory and files that do not fit
//   below the limit are refused, each with one line naming it.
// Nothing to load (no such handle, no initrd= word, only empty files)
// leaves both as they are. Each file loaded is added to *files: the
// loader's with no name, each initrd= word's file with the word's path
// as it stands in the line. On failure the line is said and h given back
// (fail, holdings.h).
efi_status load_ramdisk(efi_system_table* st, efi_loaded_image* li, holdings& h,
			const char* cmdline, const setup_header& hdr, uint32_t* at, uint32_t* size,
			module_list* files);

// The highest byte a ramdisk may reach for the kernel of this header: its
// initrd_addr_max (0x37FFFFFF before protocol 2.03), at most 4 GiB - 1.
uint64_t ramdisk_limit(const setup_header& hdr);

// The hand-over entry's ramdisk, `bytes` bytes at `from` as the loader put
// it (its address and size with their upper halves, anywhere): kept where
// it is when it ends at or below ramdisk_limit, else copied into pages
// below it (h.initrd); *at and *size for the zero page. One that cannot lie
// below the limit is refused. On failure the line is said and h given back
// (fail, holdings.h).
efi_status lower_ramdisk(efi_system_table* st, holdings& h, const setup_header& hdr, uint64_t from,
			 uint64_t bytes, uint32_t* at, uint32_t* size);

} // namespace uefi

#endif

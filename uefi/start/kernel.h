// The kernel's protected-mode part put where it runs: copied to where a
// BIOS loader would put it (placement.h), taking that memory from the
// firmware first, the rest of the kernel's own memory zeroed (its
// kernel_memory, start_params.h: the header's init_size also covers this
// program, which is not needed there). Both entries use it: the
// firmware's, which copies the kernel out of the loaded image, and the
// hand-over entry, when the loader put the kernel where it cannot run.
#ifndef UEFI_START_KERNEL_H
#define UEFI_START_KERNEL_H

#include <stdint.h>

#include "bootparam.h" // setup_header
#include "convert/excluded.h"
#include "efi.h"
#include "holdings.h"
#include "memory_map.h"

namespace uefi {

// The bytes the kernel needs where it runs, from its first byte: the
// kernel_memory of the parameter block at `program` (the program's first
// byte) when mkboot filled it in and it lies within init_size, rounded up
// to whole pages (the kernel's memory is taken and cleared by the page);
// else init_size (a block an older mkboot filled, which reserved the field).
uint64_t kernel_memory(const uint8_t* program, const setup_header& hdr);

// The kernel's stored bytes (`stored` of them at `from`, no more than
// `memory` copied) put where the header's placement fields say, in
// `memory` bytes (kernel_memory), the rest of them zeroed; the
// memory in h.kernel and h.kernel_pages. `from_what` ends the failure
// lines, in parentheses with `from` ("the firmware loaded this image at"
// and the image's base, or the loader's word and where it put the kernel).
// The kernel is kept clear of `source` (the bytes it is copied from, and
// what runs there), of the stack this program runs on and of the
// firmware's descriptor tables, whatever the firmware's memory map says
// (convert/excluded.h): a relocatable kernel goes elsewhere, one that is not
// and whose memory covers one of them is refused with a line that names it.
// At pref_address the firmware's allocator is asked first, and the map is
// read only when it refuses (or the range is out of bounds or covers one of
// those); the final map then shows whether that memory is specific-purpose
// memory (check_kernel_place). When the kernel fits nowhere, the line says so, for a kernel that is not
// relocatable with how much is free at pref_address and what to change,
// and the program waits 5 s (the firmware's Stall) so that the line can be
// read before the firmware goes on. On failure the line is said and h
// given back (fail, holdings.h).
efi_status load_kernel(efi_system_table* st, holdings& h, const setup_header& hdr, uint64_t memory,
		       const uint8_t* from, uint64_t stored, const char* from_what,
		       uint64_t from_at, const excluded_range& source);

// A relocatable kernel that a loader put at `kernel` (init_size bytes of
// the loader's memory from there), on no multiple of its alignment, shifted
// within that memory to where shift_kernel (placement.h) says, keeping all
// of init_size, which holds the kernel's own memory: the pages of
// its new place outside the loader's memory (clear of the stack and the
// firmware's descriptor tables, as for load_kernel) taken from the firmware (in
// h.kernel and h.kernel_pages), the stored bytes moved, the rest of
// init_size zeroed: EFI_SUCCESS, the new place in *at. EFI_NOT_FOUND,
// nothing changed and nothing said, when there is no such place or the
// firmware does not give those pages: the caller moves the kernel
// elsewhere (load_kernel). Any other status when the firmware's map cannot
// be had: the line is said and h given back (fail, holdings.h).
// The kernel as load_kernel left it, checked against the final map `m`
// (read into pages of the program's own with room to spare; h.map holds
// it): a kernel put at pref_address through the firmware's allocator alone,
// without the map, that lies on specific-purpose memory is placed again by
// that map as load_kernel would have placed it, moved there, its first
// place given back, zp's code32_start moved with it, and m read again;
// where the map leaves it no place, the line load_kernel says, and h given
// back. Any other kernel is left as it is.
efi_status check_kernel_place(efi_system_table* st, holdings& h, boot_params* zp, memory_map* m);

efi_status shift_kernel_in_place(efi_system_table* st, holdings& h, const setup_header& hdr,
				 uint8_t* kernel, uint64_t stored, uint64_t* at);

} // namespace uefi

#endif

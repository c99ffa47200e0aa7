// The firmware's memory map, fetched: the one place the UEFI start program
// asks boot services for it, into pages of its own, and takes it
// again into that buffer while it leaves boot services.
#ifndef UEFI_START_MEMORY_MAP_H
#define UEFI_START_MEMORY_MAP_H

#include <stdint.h>

#include "efi.h"
#include "holdings.h"

namespace uefi {

// A map as GetMemoryMap gave it.
struct memory_map {
	void* buf = nullptr;       // the buffer: pages of the program's own
	uint64_t cap = 0;          // its size in bytes, whole pages
	uint64_t size = 0;         // the map's bytes in it
	uint64_t key = 0;          // what ExitBootServices asks for
	uint64_t desc_size = 0;    // from one descriptor to the next
	uint32_t desc_version = 0;
};

// The firmware's current map in new pages at least `slack`
// descriptors larger than the map, so that it can be taken again into the
// same buffer after the map has grown. On failure m->buf is null, and the
// line is said and h given back (fail, holdings.h).
efi_status fetch_memory_map(efi_system_table* st, holdings& h, uint64_t slack, memory_map* m);

// The map taken again into m's buffer, as it is after a failed
// ExitBootServices, when no allocation may come between.
efi_status refetch_memory_map(efi_boot_services* bs, memory_map* m);

// The map's pages given back.
void free_memory_map(efi_boot_services* bs, memory_map* m);

} // namespace uefi

#endif

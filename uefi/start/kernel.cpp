// The kernel's protected-mode part put where it runs; see kernel.h.
#include "kernel.h"

#include "convert/excluded.h"
#include "convert/fw_map.h" // MIB, FOUR_GIB
#include "convert/placement.h"
#include "memory_map.h"
#include "processor.h"
#include "start_params.h"

namespace uefi {

namespace {

// How long the line for a kernel that does not fit stays before the
// program returns: long enough to read it.
constexpr uint64_t NO_ROOM_STALL_US = 5'000'000;

// What is in use whatever the map says: the stack this program runs on,
// the firmware's descriptor tables (its interrupt handlers run while boot
// services do).
void keep_in_use(excluded_ranges* keep)
{
	processor_state cpu;
	uefi_read_processor(&cpu);
	keep->add_stack(cpu.sp, "the stack this program runs on");
	keep->add_table(cpu.gdtr.base, cpu.gdtr.limit, "the firmware's descriptor table");
	keep->add_table(cpu.idtr.base, cpu.idtr.limit, "the firmware's interrupt table");
}

// A kernel put at pref_address without the map: what its check against the
// final map needs (check_kernel_place), for the one kernel a run loads.
struct unchecked_kernel {
	bool pending; // zero-initialised: no constructor runs in this program
	uint64_t at;
	setup_header hdr;
	uint64_t memory;
	const char* from_what;
	uint64_t from_at;
	excluded_range source;
};
unchecked_kernel unchecked;

// The kernel's `memory` bytes (`stored` of them from `from`, the rest
// zero) put where the map says, with the refusals load_kernel describes.
// The map is the caller's; so is the choice of what to keep clear of.
efi_status place_by_map(efi_system_table* st, holdings& h, const setup_header& hdr, uint64_t memory,
			const memory_map& m, const excluded_ranges& keep, const uint8_t* from,
			uint64_t stored, const char* from_what, uint64_t from_at)
{
	efi_boot_services* bs = st->boot_services;
	const placement p{hdr.pref_address, static_cast<uint32_t>(memory), hdr.kernel_alignment,
			  hdr.min_alignment, hdr.relocatable_kernel != 0};
	uint64_t at = 0;
	const bool placed = place_kernel(p, m.buf, m.size, m.desc_size, &at, &keep);
	const uint64_t free_at_pref = free_from(m.buf, m.size, m.desc_size, hdr.pref_address);
	const uint64_t size = memory ? memory : 1;
	const excluded_range* in_way = overlapping(&keep, hdr.pref_address, hdr.pref_address + size);
	if (!placed && !hdr.relocatable_kernel && in_way && free_at_pref >= size) {
		// Free by the map, and yet in use: the kernel cannot go there,
		// and it cannot go anywhere else.
		line l = say().text("the kernel's memory ").hex(hdr.pref_address).text(" to ");
		l.hex(hdr.pref_address + size - 1).text(" covers ").text(in_way->what).text(" at ");
		l.hex(in_way->start).text(" to ").hex(in_way->end - 1);
		l.text(" (free in the memory map but in use); the kernel is not relocatable (");
		l.text(from_what).text(" ").hex(from_at).text(")");
		const efi_status r = fail(st, h, l, EFI_OUT_OF_RESOURCES);
		if (bs->stall)
			bs->stall(NO_ROOM_STALL_US);
		return r;
	}
	if (!placed) {
		// The line says what would fit and how to make the kernel fit;
		// it stays on the screen a while before the firmware goes on to
		// its next boot option.
		line l = say().text("no room for the kernel: ").hex(memory);
		l.text(" bytes at ").hex(hdr.pref_address);
		if (hdr.relocatable_kernel) {
			l.text(" or where it may be moved are not free (").text(from_what).text(" ").hex(from_at);
			l.text(")");
		} else {
			l.text(" are not free, ").hex(free_at_pref).text(" are (").text(from_what).text(" ");
			l.hex(from_at).text("): make its init_size smaller, link it where more is free, or declare it ");
			l.text("relocatable");
		}
		const efi_status r = fail(st, h, l, EFI_OUT_OF_RESOURCES);
		if (bs->stall)
			bs->stall(NO_ROOM_STALL_US);
		return r;
	}
	h.kernel = at;
	const efi_status s =
		bs->allocate_pages(ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages_for(memory), &h.kernel);
	if (efi_failed(s)) {
		line l = say().text("cannot allocate the kernel's ").hex(memory);
		l.text(" bytes at ").hex(at);
		l.text(" (").text(from_what).text(" ").hex(from_at).text("): ").status(s);
		return fail(st, h, l, s);
	}
	h.kernel_pages = pages_for(memory);
	uint8_t* dst = reinterpret_cast<uint8_t*>(h.kernel);
	const uint64_t copy = stored < memory ? stored : memory;
	__builtin_memcpy(dst, from, copy);
	__builtin_memset(dst + copy, 0, h.kernel_pages * EFI_PAGE_SIZE - copy);
	return s;
}

// What the kernel must not cover, whatever the map says: the bytes it is
// copied from, and what is in use.
void keep_clear(excluded_ranges* keep, const excluded_range& source)
{
	keep->add(source.start, source.end - source.start, source.what);
	keep_in_use(keep);
}

} // namespace

uint64_t kernel_memory(const uint8_t* program, const setup_header& hdr)
{
	start_params p;
	__builtin_memcpy(&p, program + START_PARAMS_OFFSET, sizeof p);
	// In whole pages: the kernel is given and cleared by the page, so what
	// it must be kept clear of is weighed by the page too.
	if (p.magic == START_PARAMS_MAGIC && p.kernel_memory && p.kernel_memory <= hdr.init_size)
		return pages_for(p.kernel_memory) * EFI_PAGE_SIZE;
	return hdr.init_size;
}

efi_status load_kernel(efi_system_table* st, holdings& h, const setup_header& hdr, uint64_t memory,
		       const uint8_t* from, uint64_t stored, const char* from_what,
		       uint64_t from_at, const excluded_range& source)
{
	efi_boot_services* bs = st->boot_services;
	excluded_ranges keep;
	keep_clear(&keep, source);
	unchecked.pending = false;

	// At pref_address first, through the firmware's own allocator, which
	// gives only memory that is free: the map need not be read (a full
	// read costs the firmware about as much as the rest of the program's
	// calls together). The one kind of free memory it may give that the
	// map calls not free, specific-purpose memory, shows in the final map,
	// which is checked before boot services end (check_kernel_place).
	const uint64_t size = memory ? memory : 1;
	const uint64_t pages = pages_for(memory);
	uint64_t at = hdr.pref_address;
	if (pages && at >= MIB && at % EFI_PAGE_SIZE == 0 && at <= FOUR_GIB && size <= FOUR_GIB - at &&
	    !overlapping(&keep, at, at + size) &&
	    !efi_failed(bs->allocate_pages(ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages, &at))) {
		h.kernel = at;
		h.kernel_pages = pages;
		uint8_t* dst = reinterpret_cast<uint8_t*>(at);
		const uint64_t copy = stored < memory ? stored : memory;
		__builtin_memcpy(dst, from, copy);
		__builtin_memset(dst + copy, 0, pages * EFI_PAGE_SIZE - copy);
		unchecked = {true, at, hdr, memory, from_what, from_at, source};
		return EFI_SUCCESS;
	}

	// Not there: the map decides, and says why when nothing will do.
	memory_map m;
	efi_status s = fetch_memory_map(st, h, 0, &m);
	if (efi_failed(s))
		return s;
	s = place_by_map(st, h, hdr, memory, m, keep, from, stored, from_what, from_at);
	free_memory_map(bs, &m);
	return s;
}

efi_status check_kernel_place(efi_system_table* st, holdings& h, boot_params* zp, memory_map* m)
{
	if (!unchecked.pending || unchecked.at != h.kernel)
		return EFI_SUCCESS;
	unchecked.pending = false;
	const uint64_t old = h.kernel, old_pages = h.kernel_pages;
	if (!specific_purpose_in(m->buf, m->size, m->desc_size, old, old + old_pages * EFI_PAGE_SIZE))
		return EFI_SUCCESS;

	// Moved as though the map had been read first: the copy at pref_address
	// is clear of the new place, and then given back.
	efi_boot_services* bs = st->boot_services;
	const setup_header& hdr = unchecked.hdr;
	excluded_ranges keep;
	keep_clear(&keep, unchecked.source);
	keep.add(old, old_pages * EFI_PAGE_SIZE, "the kernel's first place");
	h.kernel = h.kernel_pages = 0; // the first place is given back here, whatever comes
	efi_status s = place_by_map(st, h, hdr, unchecked.memory, *m, keep, reinterpret_cast<const uint8_t*>(old),
				    unchecked.memory, unchecked.from_what, unchecked.from_at);
	bs->free_pages(old, old_pages);
	if (efi_failed(s))
		return s;
	zp->hdr.code32_start = static_cast<uint32_t>(zp->hdr.code32_start - old + h.kernel);
	s = refetch_memory_map(bs, m);
	if (efi_failed(s)) {
		line l = say().text("cannot read the firmware's memory map again: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	return s;
}

efi_status shift_kernel_in_place(efi_system_table* st, holdings& h, const setup_header& hdr,
				 uint8_t* kernel, uint64_t stored, uint64_t* at)
{
	efi_boot_services* bs = st->boot_services;
	unchecked.pending = false;
	excluded_ranges keep;
	keep_in_use(&keep);
	memory_map m;
	const efi_status s = fetch_memory_map(st, h, 0, &m);
	if (efi_failed(s))
		return s;
	// The loader's memory is init_size from `kernel`, and the kernel keeps
	// all of it at the shifted place: its own memory lies within.
	const placement p{hdr.pref_address, hdr.init_size, hdr.kernel_alignment, hdr.min_alignment,
			  hdr.relocatable_kernel != 0};
	const uint64_t loaded = reinterpret_cast<uintptr_t>(kernel);
	uint64_t to = 0;
	const bool found = shift_kernel(p, m.buf, m.size, m.desc_size, loaded, &to, &keep);
	free_memory_map(bs, &m);
	if (!found)
		return EFI_NOT_FOUND;
	// The pages in front of the loader's memory, or behind it.
	const uint64_t size = pages_for(hdr.init_size) * EFI_PAGE_SIZE;
	uint64_t extra = to < loaded ? to : loaded + size;
	const uint64_t extra_pages = (to < loaded ? loaded - to : to - loaded) / EFI_PAGE_SIZE;
	if (extra_pages &&
	    efi_failed(bs->allocate_pages(ALLOCATE_ADDRESS, EFI_LOADER_DATA, extra_pages, &extra)))
		return EFI_NOT_FOUND;
	h.kernel = extra;
	h.kernel_pages = extra_pages;
	uint8_t* dst = reinterpret_cast<uint8_t*>(to);
	const uint64_t copy = stored < hdr.init_size ? stored : hdr.init_size;
	__builtin_memmove(dst, kernel, copy);
	__builtin_memset(dst + copy, 0, size - copy);
	*at = to;
	return EFI_SUCCESS;
}

} // namespace uefi

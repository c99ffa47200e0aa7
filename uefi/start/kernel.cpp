// The kernel's protected-mode part put where it runs; see kernel.h.
#include "kernel.h"

#include "convert/placement.h"
#include "memory_map.h"

namespace uefi {

efi_status load_kernel(efi_system_table* st, holdings& h, const setup_header& hdr,
		       const uint8_t* from, uint64_t stored, const char* from_what,
		       uint64_t from_at)
{
	efi_boot_services* bs = st->boot_services;
	memory_map m;
	// No slack is asked for, since this map is read once and never taken again.
	efi_status s = fetch_memory_map(st, h, 0, &m);
	if (efi_failed(s))
		return s;
	const placement p{hdr.pref_address, hdr.init_size, hdr.kernel_alignment, hdr.min_alignment,
			  hdr.relocatable_kernel != 0};
	uint64_t at = 0;
	const bool placed = place_kernel(p, m.buf, m.size, m.desc_size, &at);
	// Freed before the result is looked at: h does not record this buffer, so fail would not give
	// it back.
	free_memory_map(bs, &m);
	if (!placed) {
		line l = say().text("no room for the kernel: ").hex(hdr.init_size);
		l.text(" bytes at ").hex(hdr.pref_address);
		l.text(hdr.relocatable_kernel ? " or where it may be moved" : "");
		l.text(" are not free (").text(from_what).text(" ").hex(from_at).text(")");
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	h.kernel = at;
	// Claims exactly the range place_kernel chose. kernel_pages is set only after this succeeds,
	// so a failure here leaves release nothing to free for the kernel.
	s = bs->allocate_pages(ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages_for(hdr.init_size),
			       &h.kernel);
	if (efi_failed(s)) {
		line l = say().text("cannot allocate the kernel's ").hex(hdr.init_size);
		l.text(" bytes at ").hex(at);
		l.text(" (").text(from_what).text(" ").hex(from_at).text("): ").status(s);
		return fail(st, h, l, s);
	}
	h.kernel_pages = pages_for(hdr.init_size);
	uint8_t* dst = reinterpret_cast<uint8_t*>(h.kernel);
	const uint64_t copy = stored < hdr.init_size ? stored : hdr.init_size;
	__builtin_memcpy(dst, from, copy);
	// Clears to the end of the last page, not just to init_size. With 0x1000 stored bytes and an
	// init_size of 0x1800, two pages are held and 0x1000 bytes are cleared.
	__builtin_memset(dst + copy, 0, h.kernel_pages * EFI_PAGE_SIZE - copy);
	return s;
}

} // namespace uefi

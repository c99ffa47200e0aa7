// The hand-over to the kernel; see handover.h.
#include "handover.h"

#include "convert/e820.h"     // convert_memory_map, for the warning
#include "convert/zeropage.h" // fill_memory_map
#include "kernel.h"            // check_kernel_place
#include "memory_map.h"
#include "records.h"
#include "x86.h"

extern "C" {
// entry.S
[[noreturn]] void uefi_switch(const void* gdt_pointer, const void* trampoline, const void* zero_page,
			      uint32_t entry, uint32_t stack_top);
// Only the addresses of these two symbols matter: their difference is the trampoline's length in
// bytes.
extern const uint8_t uefi_trampoline32[];
extern const uint8_t uefi_trampoline32_end[];
}

namespace uefi {

namespace {

// Inclusive, as ALLOCATE_MAX_ADDRESS takes the highest address the pages may reach.
constexpr uint64_t FIRST_MIB_LAST = 0xFFFFF;
constexpr int EXIT_TRIES = 8;

} // namespace

efi_status allocate_low_block(efi_system_table* st, holdings& h, uint32_t cmdline_size)
{
	efi_boot_services* bs = st->boot_services;
	// The extra byte is for the command line's terminating null. With cmdline_size 0 this is
	// 0x2001 bytes, hence three pages.
	h.low_pages = pages_for(LOW_CMDLINE + uint64_t{cmdline_size} + 1);
	h.low = FIRST_MIB_LAST;
	efi_status s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_CODE, h.low_pages, &h.low);
	if (efi_failed(s)) {
		// h.low carries the limit in and the address out, so it is set again before the second
		// try.
		h.low = BELOW_4G_LAST;
		s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_CODE, h.low_pages, &h.low);
	}
	if (efi_failed(s)) {
		line l = say().text("no room below 4 GiB for the zero page and the command line (");
		l.number(h.low_pages * EFI_PAGE_SIZE).text(" bytes): ").status(s);
		// Nothing was allocated, so the count goes to zero before fail, or release would free
		// pages the program never got. The message above still needs the count.
		h.low_pages = 0;
		return fail(st, h, l, s);
	}
	// AllocatePages does not promise cleared pages.
	__builtin_memset(reinterpret_cast<uint8_t*>(h.low), 0, h.low_pages * EFI_PAGE_SIZE);
	// The trampoline runs there, and the processor writes the descriptor
	// table and the stack.
	s = make_executable(bs, h.low, h.low_pages, EFI_MEMORY_XP | EFI_MEMORY_RO);
	if (efi_failed(s)) {
		line l = say().text("cannot make the trampoline's pages at ").hex(h.low);
		l.text(" executable: ").status(s);
		return fail(st, h, l, s);
	}
	return s;
}

efi_status make_executable(efi_boot_services* bs, uint64_t at, uint64_t pages,
			   uint64_t attributes)
{
	efi_memory_attribute* ma = nullptr;
	const efi_status s = bs->locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
						 reinterpret_cast<void**>(&ma));
	// A missing protocol is no error: there are then no attributes to clear through it.
	if (efi_failed(s) || !ma)
		return EFI_SUCCESS;
	return ma->clear_memory_attributes(ma, at, pages * EFI_PAGE_SIZE, attributes);
}

efi_status hand_over(efi_handle image, efi_system_table* st, holdings& h, boot_params* zp, record_facts& r)
{
	efi_boot_services* bs = st->boot_services;
	uint8_t* low = reinterpret_cast<uint8_t*>(h.low);

	// The descriptor table, its task state segment in the block (which
	// nothing but the task register load reads: zero bytes the program
	// owns), and the trampoline (entry.S checks that it ends below the
	// stack).
	x86::handover_table gdt = x86::handover_gdt;
	gdt.entry[HANDOVER_TSS_SELECTOR / 8] =
		x86::descriptor(X86_SEG_TSS, static_cast<uint32_t>(h.low + LOW_TSS), HANDOVER_TSS_LIMIT);
	__builtin_memcpy(low + LOW_GDT, &gdt, sizeof gdt);
	uint8_t* gdt_pointer = low + LOW_GDT_POINTER;
	const uint16_t gdt_limit = HANDOVER_GDT_LIMIT;
	const uint64_t gdt_base = h.low + LOW_GDT;
	__builtin_memcpy(gdt_pointer, &gdt_limit, 2);
	__builtin_memcpy(gdt_pointer + 2, &gdt_base, 8);
	const size_t tramp = static_cast<size_t>(uefi_trampoline32_end - uefi_trampoline32);
	__builtin_memcpy(low + LOW_TRAMPOLINE, uefi_trampoline32, tramp);

	// The records' facts that call the firmware, and their pages, before
	// the final map.
	gather_records(st, &r, zp->secure_boot);
	efi_status s = allocate_records(st, h, &r);
	if (efi_failed(s))
		return s;

	// The final map, the end of boot services, the switch.
	memory_map m;
	s = fetch_memory_map(st, h, 8, &m);
	if (efi_failed(s))
		return s;
	h.map = reinterpret_cast<uint64_t>(m.buf);
	h.map_pages = m.cap / EFI_PAGE_SIZE;
	s = check_kernel_place(st, h, zp, &m); // a kernel placed without the map
	if (efi_failed(s))
		return s;
	{
		// A map that the zero page cannot hold whole is said while the
		// console may still be used; the map is then read again, since the
		// console's call may change it (and its key): no call but
		// GetMemoryMap may come between the final map and the exit.
		boot_e820_entry trial[E820_MAX_ENTRIES_ZEROPAGE];
		const e820_result r = convert_memory_map(m.buf, m.size, m.desc_size, trial);
		if (r.usable_lost_below_4g) {
			say().text("warning: the firmware's memory map has more runs than the zero page holds: ")
				.number(r.usable_lost_below_4g)
				.text(" bytes of usable memory below 4 GiB are left out")
				.send(st);
			s = refetch_memory_map(bs, &m);
			if (efi_failed(s)) {
				line l = say().text("cannot read the firmware's memory map again: ");
				l.status(s);
				return fail(st, h, l, s);
			}
		}
	}
	note_last_sample(&r);
	for (int tries = 0;; tries++) {
		s = bs->exit_boot_services(image, m.key);
		if (!efi_failed(s))
			break;
		// The map changed: take it again into the same buffer. From here
		// on only GetMemoryMap and ExitBootServices may be called: no
		// console, no freeing.
		const efi_status again = refetch_memory_map(bs, &m);
		if (efi_failed(again) || tries + 1 >= EXIT_TRIES) {
			line l = say().text("cannot leave the firmware's boot services: ");
			l.status(efi_failed(again) ? again : s);
			l.text(efi_failed(again) ? " (reading the memory map again)" : "");
			l.stop();
		}
	}

	fill_memory_map(zp, m.buf, m.size, m.desc_size, m.desc_version);
	write_boot_records(h, &r, zp, m);
	stamp_kernel_entry(&r);
	uefi_switch(gdt_pointer, low + LOW_TRAMPOLINE, zp, zp->hdr.code32_start,
		    static_cast<uint32_t>(h.low + LOW_STACK_TOP));
}

} // namespace uefi

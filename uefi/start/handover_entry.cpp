// The EFI hand-over entry's flow; see handover_entry.h.
#include "handover_entry.h"

#include "convert/builtin.h"  // find_builtin
#include "convert/fw_map.h"   // MIB, FOUR_GIB
#include "convert/zeropage.h" // loader_facts, HEADER_END_MAX
#include "handover.h"
#include "holdings.h"
#include "kernel.h"
#include "ramdisk.h"
#include "records.h"
#include "start.h"
#include "start_params.h"

using namespace uefi;

extern "C" {
// entry.S and start.ld: the program's first byte and the end of its bytes.
extern const uint8_t uefi_entry[];
extern const uint8_t uefi_start_end[];
// entry.S: fn(arg), run in the copy of the program at `copy`.
efi_status uefi_in_copy(void* copy, efi_status (*fn)(const void*), const void* arg);
}

namespace {

constexpr uint32_t STORED_UNIT = 16; // syssize counts 16-byte units
// How far behind the kernel's first byte the built-in record is looked
// for: the loader loaded the file's bytes behind the setup sectors, and
// the record says how long its section is.
constexpr uint64_t BUILTIN_REACH = 0x100000000ull;

// What the copy is handed.
struct handover_args {
	efi_handle image;
	efi_system_table* st;
	const boot_params* loader_zp;
	uint8_t* kernel;       // where the loader put it (kernel_mem)
	const uint8_t* header; // the image's setup header, START_HEADER_SIZE bytes
	uint64_t memory;       // the kernel's own memory (kernel_memory, kernel.h)
	record_facts* records; // the boot records' facts, from the entry on
};

// Whether the kernel may run where the loader put it: a kernel that is not
// relocatable only at pref_address; a relocatable one at an address aligned
// to kernel_alignment (1 << min_alignment when that is 0), from 1 MiB, its
// init_size ending at or below 4 GiB (its entry runs in 32-bit mode).
bool runs_where_loaded(const setup_header& hdr, uint64_t at)
{
	if (!hdr.relocatable_kernel)
		return at == hdr.pref_address;
	uint64_t align = hdr.kernel_alignment;
	if (!align)
		align = hdr.min_alignment < 64 ? uint64_t{1} << hdr.min_alignment : 0;
	return align && at % align == 0 && at >= MIB && at <= FOUR_GIB &&
	       hdr.init_size <= FOUR_GIB - at;
}

// Whether [a, a + an) and [b, b + bn) share a byte.
bool overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
	return an && bn && (a <= b ? b - a < an : a - b < bn);
}

// What the loader handed over besides the kernel, with the upper halves of
// its addresses and sizes.
struct loader_data {
	uint64_t cmdline = 0, cmdline_bytes = 0; // the line with its NUL; 0: none
	bool cmdline_fits = true;                 // its NUL within cmdline_size + 1 bytes
	uint64_t ramdisk = 0, ramdisk_bytes = 0;
	uint64_t zero_page = 0;
};

// The loader's data as its zero page names it; of the command line no more
// than the kernel reads (cmdline_size bytes and the NUL).
loader_data loader_data_of(const boot_params* zp, uint32_t cmdline_size)
{
	loader_data d;
	d.cmdline = uint64_t{zp->ext_cmd_line_ptr} << 32 | zp->hdr.cmd_line_ptr;
	if (d.cmdline) {
		const char* line = reinterpret_cast<const char*>(d.cmdline);
		while (d.cmdline_bytes <= cmdline_size && line[d.cmdline_bytes])
			d.cmdline_bytes++;
		d.cmdline_fits = d.cmdline_bytes <= cmdline_size;
		d.cmdline_bytes += d.cmdline_fits;
	}
	d.ramdisk = uint64_t{zp->ext_ramdisk_image} << 32 | zp->hdr.ramdisk_image;
	d.ramdisk_bytes = uint64_t{zp->ext_ramdisk_size} << 32 | zp->hdr.ramdisk_size;
	d.zero_page = reinterpret_cast<uintptr_t>(zp);
	return d;
}

// What of the loader's lies in [at, at + n): null when nothing does.
const char* loader_data_in(const loader_data& d, uint64_t at, uint64_t n, uint64_t* where)
{
	if (overlap(at, n, d.ramdisk, d.ramdisk_bytes)) {
		*where = d.ramdisk;
		return "ramdisk";
	}
	if (overlap(at, n, d.cmdline, d.cmdline_bytes)) {
		*where = d.cmdline;
		return "command line";
	}
	if (overlap(at, n, d.zero_page, sizeof(boot_params))) {
		*where = d.zero_page;
		return "zero page";
	}
	return nullptr;
}

// Steps 3 to 6, in the program's copy.
efi_status run(const handover_args& a)
{
	efi_system_table* st = a.st;
	holdings h{st->boot_services};

	// The image's header as mkboot wrote it, where build_zero_page reads it.
	uint8_t image[HEADER_END_MAX] = {};
	__builtin_memcpy(image + SETUP_HEADER_OFFSET, a.header, START_HEADER_SIZE);
	setup_header hdr;
	__builtin_memcpy(&hdr, a.header, sizeof hdr);
	const uint64_t stored = uint64_t{hdr.syssize} * STORED_UNIT;
	const uint64_t loaded = reinterpret_cast<uintptr_t>(a.kernel);
	const uint32_t cmdline_size = cmdline_size_of(hdr);
	const loader_data given = loader_data_of(a.loader_zp, cmdline_size);
	// The built-in record lies behind init_size, in the bytes behind the
	// setup sectors that the loader loaded.
	const builtin_record* builtin = find_builtin(a.kernel, BUILTIN_REACH, hdr);
	const bool loader_line =
		given.cmdline && gives_words(reinterpret_cast<const char*>(given.cmdline),
					     given.cmdline_bytes < cmdline_size ? given.cmdline_bytes : cmdline_size);

	// 3. The low block, with room for the loader's command line only when
	// that lies at or above 4 GiB, where the kernel's 32-bit field cannot
	// name it.
	// With a built-in line the line is put together in the low block.
	const bool own_line = builtin && builtin->cmdline_offset;
	const bool copy_cmdline = own_line || (given.cmdline && given.cmdline + given.cmdline_bytes - 1 > BELOW_4G_LAST);
	if (copy_cmdline && !own_line && !given.cmdline_fits) {
		line l = say().text("the loader's command line at ").hex(given.cmdline);
		l.text(" is longer than the kernel's cmdline_size (").number(cmdline_size).text(" bytes)");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}
	efi_status s = allocate_low_block(st, h, copy_cmdline ? cmdline_size : 0);
	if (efi_failed(s))
		return s;
	uint32_t cmd_line_ptr = static_cast<uint32_t>(given.cmdline);
	if (copy_cmdline) {
		cmd_line_ptr = static_cast<uint32_t>(h.low + LOW_CMDLINE);
		char* line = reinterpret_cast<char*>(h.low + LOW_CMDLINE);
		line[0] = 0;
		if (given.cmdline && given.cmdline_fits)
			__builtin_memcpy(line, reinterpret_cast<const void*>(given.cmdline), given.cmdline_bytes);
		else if (given.cmdline)
			__builtin_memcpy(line, reinterpret_cast<const void*>(given.cmdline), cmdline_size);
		line[cmdline_size] = 0;
		if (own_line)
			use_builtin_cmdline(st, builtin, loader_line, line, cmdline_size);
	}

	// 4. The kernel where it runs, in its own memory (within the
	// init_size the loader allocated: the rest holds this program's
	// original, which its copy no longer needs). Left in place, the rest
	// of that memory is cleared: the loader copied whatever follows the
	// stored bytes in the file there. Where the loader's ramdisk, command
	// line or zero page lies in that rest, the kernel is moved instead; one
	// that is not relocatable and lies at pref_address already cannot be,
	// and is refused. A relocatable kernel that lies on no multiple of its
	// alignment is shifted within the loader's memory where the few pages
	// beside it are free, else moved.
	const uint64_t memory = a.memory;
	const uint64_t keep = stored < memory ? stored : memory;
	uint64_t in_way_at = 0;
	const char* in_way = loader_data_in(given, loaded + keep, memory - keep, &in_way_at);
	uint64_t kernel_at = loaded;
	const bool stays = runs_where_loaded(hdr, loaded);
	if (stays && !in_way) {
		__builtin_memset(a.kernel + keep, 0, memory - keep);
	} else if (stays && !hdr.relocatable_kernel) {
		line l = say().text("the loader's ").text(in_way).text(" at ").hex(in_way_at);
		l.text(" lies in the kernel's memory (").hex(memory).text(" bytes from ").hex(loaded);
		l.text("), and the kernel is not relocatable");
		return fail(st, h, l, EFI_LOAD_ERROR);
	} else {
		// Within the loader's memory first: a large kernel needs no
		// second copy there.
		s = !in_way && hdr.relocatable_kernel ? shift_kernel_in_place(st, h, hdr, a.kernel, stored, &kernel_at)
						      : EFI_NOT_FOUND;
		if (s == EFI_NOT_FOUND) {
			s = load_kernel(st, h, hdr, memory, a.kernel, stored, "the loader put it at", loaded,
					{loaded, loaded + stored, "the kernel's bytes as the loader put them"});
			kernel_at = h.kernel;
		}
		if (efi_failed(s))
			return s;
	}

	// 5. The zero page: the loader's command line, ramdisk (below
	// initrd_addr_max) and name.
	loader_facts facts;
	facts.kernel_at = kernel_at;
	facts.cmd_line_ptr = cmd_line_ptr;
	record_facts& r = *a.records;
	r.kernel_at = kernel_at;
	r.kernel_memory = memory;
	s = lower_ramdisk(st, h, hdr, given.ramdisk, given.ramdisk_bytes, &facts.ramdisk_image,
			  &facts.ramdisk_size);
	if (efi_failed(s))
		return s;
	// The loader's ramdisk: its files joined by the loader, where each
	// one starts is not known.
	if (facts.ramdisk_size)
		r.modules.add({facts.ramdisk_image, facts.ramdisk_size, nullptr, 0, BOOTINFO_MODULE_JOINED});
	s = use_builtin_ramdisk(st, h, hdr, builtin, &facts.ramdisk_image, &facts.ramdisk_size, &r.modules);
	if (efi_failed(s))
		return s;
	facts.system_table = reinterpret_cast<uintptr_t>(st);
	boot_params* zp = reinterpret_cast<boot_params*>(h.low + LOW_ZERO_PAGE);
	build_firmware_zero_page(st, image, facts, zp);
	const setup_header& loader_hdr = a.loader_zp->hdr;
	if (loader_hdr.type_of_loader) {
		zp->hdr.type_of_loader = loader_hdr.type_of_loader;
		zp->hdr.ext_loader_ver = loader_hdr.ext_loader_ver;
		zp->hdr.ext_loader_type = loader_hdr.ext_loader_type;
	}
	// The loader's own records stay on the list, behind the program's.
	zp->hdr.setup_data = loader_hdr.setup_data;

	// 6. The boot records, the final map, the end of boot services, the
	// switch.
	return hand_over(a.image, st, h, zp, r);
}

efi_status run_in_copy(const void* arg) { return run(*static_cast<const handover_args*>(arg)); }

// Steps 1 and 2, with the records' facts taken at the entry.
efi_status enter(efi_handle image, efi_system_table* st, const boot_params* loader_zp,
		 const uint8_t* program, record_facts* r)
{
	efi_boot_services* bs = st->boot_services;
	if (bs->set_watchdog_timer)
		bs->set_watchdog_timer(0, 0, 0, nullptr);

	// 1. The parameter block.
	start_params p;
	__builtin_memcpy(&p, program + START_PARAMS_OFFSET, sizeof p);
	setup_header hdr;
	__builtin_memcpy(&hdr, p.header, sizeof hdr);
	if (p.magic != START_PARAMS_MAGIC || p.version != START_PARAMS_VERSION ||
	    p.size != START_PARAMS_SIZE || p.header_size != START_HEADER_SIZE ||
	    hdr.header != SETUP_HDR_MAGIC ||
	    uintptr_t{hdr.handover_offset} > reinterpret_cast<uintptr_t>(program)) {
		line l = say().text("the hand-over entry has no parameter block: ");
		l.text("the image was not written by mkboot").send(st);
		return EFI_LOAD_ERROR;
	}
	uint8_t* kernel = const_cast<uint8_t*>(program - hdr.handover_offset);
	const handover_args a{image, st, loader_zp, kernel, p.header, kernel_memory(program, hdr), r};

	// 2. The program copied to pages of its own, and the rest run there.
	const uint64_t size = static_cast<uint64_t>(uefi_start_end - uefi_entry);
	const uint64_t pages = pages_for(size);
	uint64_t copy = 0;
	efi_status s = bs->allocate_pages(ALLOCATE_ANY_PAGES, EFI_LOADER_CODE, pages, &copy);
	if (efi_failed(s)) {
		line l = say().text("no room for the program's own copy (").number(size);
		l.text(" bytes): ").status(s).send(st);
		return s;
	}
	__builtin_memcpy(reinterpret_cast<void*>(copy), program, size);
	s = make_executable(bs, copy, pages, EFI_MEMORY_XP);
	if (efi_failed(s)) {
		line l = say().text("cannot make the program's copy at ").hex(copy);
		l.text(" executable: ").status(s).send(st);
	} else {
		s = uefi_in_copy(reinterpret_cast<void*>(copy), run_in_copy, &a);
	}
	bs->free_pages(copy, pages);
	return s;
}

} // namespace

extern "C" efi_status efi_handover(efi_handle image, efi_system_table* st,
				   const boot_params* loader_zp, const uint8_t* program)
{
	if (!st || !st->boot_services || !loader_zp || !program)
		return EFI_INVALID_PARAMETER;
	record_facts* r = new_record_facts(st);
	if (!r)
		return EFI_OUT_OF_RESOURCES;
	note_entry(st, r);
	const efi_status s = enter(image, st, loader_zp, program, r);
	free_record_facts(st, r);
	return s;
}

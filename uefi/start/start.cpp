// The UEFI start program's flow from the firmware's entry: efi_start and
// the steps of start; the jobs the steps call have files of their own
// (below), and the hand-over entry's flow is in handover_entry.cpp.
//
// The program is started by the firmware as the image's entry point when
// the kernel declares no 64-bit entry of its own; it does what a BIOS
// loader and the setup stage do together, then leaves the firmware and
// enters the kernel's 32-bit entry in the hand-over state of the BIOS path:
//
//   1. the loaded image: its base (where the setup header and the kernel's
//      stored bytes lie, file offsets and addresses coinciding), its load
//      options and the volume it came from;
//   2. the low block (below 1 MiB when the firmware has room, else below
//      4 GiB): the zero page, the descriptor table, the mode-switch
//      trampoline and its stack, the command line;
//   3. the command line, converted from the load options (without the
//      program's own word: the one naming the file the shell's parameters
//      protocol or the loaded image's file path names);
//   4. the kernel, copied to where a BIOS loader would put it, the rest of
//      its own memory zeroed (kernel_memory in the program's parameter
//      block: init_size less this program behind the kernel);
//   5. the ramdisk: the one the loader offers through LoadFile2, else the
//      files every initrd=\path names, from the image's own volume, joined
//      as high as they fit below initrd_addr_max;
//   6. the zero page: the header copy and the loader's fields, the screen
//      from the console's graphics output, the ACPI root pointer, Secure
//      Boot's state;
//   7. the boot-information records gathered (records.h) and their pages
//      taken, the final memory map, boot services left (retried while the
//      map changes), the map converted into the zero page, the records
//      written and chained on its setup_data list, and the switch.
//
// The records' first facts (the time-stamp counter at entry, the
// firmware's tables, the first clock sample) are taken before step 1.
//
// Every failure before ExitBootServices is called prints one line on the
// firmware's console, gives back what was allocated and returns an error
// status, so that the boot manager goes on; when boot services cannot be
// left, the line goes to the serial and debug ports and the machine stops
// (handover.h).
//
// The jobs: console.cpp (the lines), holdings.cpp (what is held, given back
// on failure), memory_map.cpp (fetching the firmware's map), kernel.cpp
// (the kernel put where it runs), ramdisk.cpp (the ramdisk) and handover.cpp
// (the low block, the descriptor table, leaving boot services, the switch);
// entry.S holds the entries and the way out of 64-bit mode, and the pure
// conversions are in ../convert/.
//
// Freestanding and position-independent: all state lives on the firmware's
// stack or in memory allocated from the firmware, never in the program's
// own (possibly write-protected) bytes.
#include "bootparam.h"
#include "convert/builtin.h"
#include "convert/cmdline.h"
#include "convert/screen.h"
#include "convert/secure_boot.h"
#include "convert/zeropage.h"
#include "efi.h"
#include "handover.h"
#include "holdings.h"
#include "kernel.h"
#include "ramdisk.h"
#include "records.h"
#include "start.h"

using namespace uefi;

// entry.S: the program's first byte, where its parameter block lies.
extern "C" const uint8_t uefi_entry[];

namespace {

bool same_guid(const efi_guid& a, const efi_guid& b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// The ACPI root pointer from the firmware's configuration tables: the 2.0
// table's, else the 1.0 table's; 0 when it names neither.
uint64_t acpi_root(const efi_system_table* st)
{
	uint64_t rsdp = 0;
	for (uint64_t i = 0; i < st->number_of_table_entries; i++) {
		const efi_configuration_table& t = st->configuration_table[i];
		if (same_guid(t.vendor_guid, ACPI_20_TABLE_GUID))
			return reinterpret_cast<uintptr_t>(t.vendor_table);
		if (same_guid(t.vendor_guid, ACPI_10_TABLE_GUID) && !rsdp)
			rsdp = reinterpret_cast<uintptr_t>(t.vendor_table);
	}
	return rsdp;
}

// One of the firmware's one-byte global variables.
firmware_flag read_flag(const efi_system_table* st, const char16_t* name)
{
	efi_runtime_services* rt = st->runtime_services;
	if (!rt || !rt->get_variable)
		return {false, 0};
	uint8_t value = 0;
	uint64_t size = sizeof value;
	const efi_status s =
		rt->get_variable(reinterpret_cast<const char16*>(name), &GLOBAL_VARIABLE_GUID, nullptr, &size, &value);
	return {!efi_failed(s) && size == sizeof value, value};
}

// Secure Boot's state for the zero page, from the firmware's variables.
uint8_t firmware_secure_boot(const efi_system_table* st)
{
	return secure_boot_state(read_flag(st, u"SecureBoot"), read_flag(st, u"SetupMode"));
}

// The shell's word for this program (argv[0] of the shell's parameters on
// the image handle); null when the shell did not start it.
const char16* shell_program_word(efi_boot_services* bs, efi_handle image)
{
	efi_shell_parameters* sp = nullptr;
	const efi_status s = bs->handle_protocol(image, &SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void**>(&sp));
	if (efi_failed(s) || !sp || sp->argc < 1 || !sp->argv || !sp->argv[0])
		return nullptr;
	return sp->argv[0];
}

// The graphics output of the console the firmware writes on; any the
// firmware knows of when the console's handle has none.
efi_graphics_output* console_screen(const efi_system_table* st)
{
	efi_boot_services* bs = st->boot_services;
	efi_graphics_output* gop = nullptr;
	efi_status s = bs->handle_protocol(st->console_out_handle, &GRAPHICS_OUTPUT_PROTOCOL_GUID,
					   reinterpret_cast<void**>(&gop));
	if (efi_failed(s) || !gop) {
		gop = nullptr;
		s = bs->locate_protocol(&GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gop));
	}
	return efi_failed(s) ? nullptr : gop;
}

efi_status start(efi_handle image, efi_system_table* st, record_facts& r)
{
	efi_boot_services* bs = st->boot_services;
	holdings h{bs};

	// 1. The loaded image and its setup header.
	efi_loaded_image* li = nullptr;
	efi_status s = bs->handle_protocol(image, &LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li));
	if (efi_failed(s) || !li) {
		line l = say().text("cannot find the loaded image: ");
		l.status(s);
		return fail(st, h, l, efi_failed(s) ? s : EFI_LOAD_ERROR);
	}
	const uint8_t* base = static_cast<const uint8_t*>(li->image_base);
	uint64_t kernel_offset = 0, kernel_bytes = 0;
	if (!image_is_startable(base, li->image_size, &kernel_offset, &kernel_bytes)) {
		line l = say().text("the image at ").hex(reinterpret_cast<uintptr_t>(base));
		l.text(" has no usable setup header or kernel");
		return fail(st, h, l, EFI_LOAD_ERROR);
	}
	setup_header hdr;
	__builtin_memcpy(&hdr, base + SETUP_HEADER_OFFSET, sizeof hdr);
	const uint32_t cmdline_size = cmdline_size_of(hdr);
	const builtin_record* builtin = find_builtin(base + kernel_offset, li->image_size - kernel_offset, hdr);

	// 2. The low block.
	s = allocate_low_block(st, h, cmdline_size);
	if (efi_failed(s))
		return s;
	uint8_t* low = reinterpret_cast<uint8_t*>(h.low);

	// 3. The command line.
	char* cmdline = reinterpret_cast<char*>(low + LOW_CMDLINE);
	const cmdline_result cl = convert_cmdline(li->load_options, li->load_options_size,
						  shell_program_word(bs, image), li->file_path, cmdline,
						  cmdline_size + 1);
	if (!cl.ok) {
		line l = say().text("cannot use the command line: ").text(cl.why ? cl.why : "not convertible");
		l.text(" (at character ").number(cl.bad_at).text(")");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}
	use_builtin_cmdline(st, builtin, gives_words(cmdline, cmdline_size + 1), cmdline, cmdline_size);

	// 4. The kernel, where a BIOS loader would put it, in its own memory.
	const uint64_t image_at = reinterpret_cast<uintptr_t>(base);
	const uint64_t memory = kernel_memory(uefi_entry, hdr);
	s = load_kernel(st, h, hdr, memory, base + kernel_offset, kernel_bytes,
			"the firmware loaded this image at", image_at,
			{image_at, image_at + li->image_size, "this program's loaded image"});
	if (efi_failed(s))
		return s;
	r.kernel_memory = memory;

	// 5. The ramdisk.
	loader_facts facts;
	facts.kernel_at = h.kernel;
	r.kernel_at = h.kernel;
	facts.cmd_line_ptr = static_cast<uint32_t>(h.low + LOW_CMDLINE);
	facts.system_table = reinterpret_cast<uintptr_t>(st);
	s = load_ramdisk(st, li, h, cmdline, hdr, &facts.ramdisk_image, &facts.ramdisk_size, &r.modules);
	if (efi_failed(s))
		return s;
	s = use_builtin_ramdisk(st, h, hdr, builtin, &facts.ramdisk_image, &facts.ramdisk_size, &r.modules);
	if (efi_failed(s))
		return s;

	// 6. The zero page, the screen, the firmware's tables.
	boot_params* zp = reinterpret_cast<boot_params*>(low + LOW_ZERO_PAGE);
	build_firmware_zero_page(st, base, facts, zp);

	// 7. The descriptor table and the trampoline, the boot records, the
	// final map, the end of boot services, the switch.
	return hand_over(image, st, h, zp, r);
}

} // namespace

void uefi::use_builtin_cmdline(efi_system_table* st, const builtin_record* builtin, bool loader_gave_one,
			       char* cmdline, uint32_t cmdline_size)
{
	const cmdline_source from = choose_cmdline(loader_gave_one, builtin, firmware_secure_boot(st));
	if (from == cmdline_source::loader || builtin->cmdline_length > cmdline_size)
		return;
	if (from == cmdline_source::builtin_signed)
		say().text("Secure Boot: the loader's command line is ignored, the image's own signed one holds")
			.send(st);
	__builtin_memcpy(cmdline, builtin_cmdline(builtin), builtin->cmdline_length + 1);
}

efi_status uefi::use_builtin_ramdisk(efi_system_table* st, holdings& h, const setup_header& hdr,
				     const builtin_record* builtin, uint32_t* at, uint32_t* size,
				     module_list* files)
{
	if (*size || !builtin || !builtin->ramdisk_offset)
		return EFI_SUCCESS;
	const uint64_t from = reinterpret_cast<uintptr_t>(builtin) + builtin->ramdisk_offset;
	const efi_status s = lower_ramdisk(st, h, hdr, from, builtin->ramdisk_size, at, size);
	if (!efi_failed(s))
		builtin_modules(builtin, *at, *size, files);
	return s;
}

void uefi::build_firmware_zero_page(efi_system_table* st, const uint8_t* image, loader_facts& facts,
				    boot_params* zp)
{
	facts.acpi_rsdp = acpi_root(st);
	facts.secure_boot = firmware_secure_boot(st);
	build_zero_page(image, facts, zp);
	efi_graphics_output* gop = console_screen(st);
	if (gop && gop->mode && gop->mode->info)
		convert_screen(*gop->mode->info, gop->mode->frame_buffer_base,
			       gop->mode->frame_buffer_size, &zp->screen_info);
}

extern "C" efi_status EFIAPI efi_start(efi_handle image, efi_system_table* st)
{
	if (!st || !st->boot_services)
		return EFI_INVALID_PARAMETER;
	record_facts* r = new_record_facts(st);
	if (!r)
		return EFI_OUT_OF_RESOURCES;
	note_entry(st, r);
	if (st->boot_services->set_watchdog_timer)
		st->boot_services->set_watchdog_timer(0, 0, 0, nullptr);
	const efi_status s = start(image, st, *r);
	free_record_facts(st, r);
	return s;
}

// The UEFI start program: started by the firmware as the image's entry
// point when the kernel declares no 64-bit entry of its own, it does what a
// BIOS loader and the setup stage do together, then leaves the firmware and
// enters the kernel's 32-bit entry in the hand-over state of the BIOS path:
//
//   1. the loaded image: its base (where the setup header and the kernel's
//      stored bytes lie, file offsets and addresses coinciding), its load
//      options and the volume it came from;
//   2. the low block (below 1 MiB when the firmware has room, else below
//      4 GiB): the zero page, the descriptor table, the mode-switch
//      trampoline and its stack, the command line;
//   3. the command line, converted from the load options;
//   4. the kernel, copied to where a BIOS loader would put it, the rest of
//      init_size zeroed;
//   5. the initrd named by initrd=\path, from the image's own volume, as
//      high as it fits below initrd_addr_max;
//   6. the zero page: the header copy and the loader's fields, the screen
//      from the graphics output protocol, the ACPI root pointer;
//   7. the final memory map, boot services left (retried while the map
//      changes), the map converted into the zero page, and the switch.
//
// Every failure up to the end of boot services prints one line on the
// firmware's console, gives back what was allocated and returns an error
// status, so that the boot manager goes on; nothing after that can fail.
//
// Freestanding and position-independent: all state lives on the firmware's
// stack or in memory allocated from the firmware, never in the program's
// own (possibly write-protected) bytes.
#include "bootparam.h"
#include "convert/cmdline.h"
#include "convert/e820.h"
#include "convert/initrd_path.h"
#include "convert/placement.h"
#include "convert/screen.h"
#include "convert/zeropage.h"
#include "efi.h"

using namespace uefi;

extern "C" {
// entry.S
[[noreturn]] void uefi_switch(const void* gdt_pointer, const void* trampoline, const void* zero_page,
			      uint32_t entry, uint32_t stack_top);
extern const uint8_t uefi_trampoline32[];
extern const uint8_t uefi_trampoline32_end[];
}

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t FIRST_MIB_LAST = 0xFFFFF;
constexpr uint64_t BELOW_4G_LAST = 0xFFFFFFFF;
constexpr uint32_t OLD_CMDLINE_SIZE = 255;       // cmdline_size before protocol 2.06
constexpr uint16_t PROTOCOL_CMDLINE_SIZE = 0x0206;
constexpr uint32_t DEFAULT_INITRD_ADDR_MAX = 0x37FFFFFF; // before protocol 2.03
constexpr uint64_t READ_CHUNK = 16ull << 20;     // initrd reads, a piece at a time
constexpr int EXIT_TRIES = 8;
constexpr size_t INITRD_PATH_UNITS = 512;

// The low block, in 4 KiB pages: the zero page; the descriptor table, its
// pointer, the trampoline and the stack; then the command line.
constexpr uint64_t LOW_ZERO_PAGE = 0;
constexpr uint64_t LOW_GDT = 0x1000;
constexpr uint64_t LOW_GDT_POINTER = 0x1030;
constexpr uint64_t LOW_TRAMPOLINE = 0x1040;
constexpr uint64_t LOW_STACK_TOP = 0x2000;        // a 1 KiB stack below it
constexpr uint64_t LOW_STACK_SIZE = 0x400;
constexpr uint64_t LOW_CMDLINE = 0x2000;

// The hand-over descriptor table of the BIOS path: null, unused, flat
// 32-bit code (0x10), flat data (0x18), the task state segment (0x20; the
// task register load marks it busy).
constexpr uint64_t HANDOVER_GDT[5] = {0, 0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull,
				      0x0000890010000067ull};

uint64_t pages_for(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// ---------------------------------------------------------------- messages

const char* status_name(efi_status s)
{
	switch (s & ~EFI_ERROR_BIT) {
	case 1: return "Load Error";
	case 2: return "Invalid Parameter";
	case 3: return "Unsupported";
	case 5: return "Buffer Too Small";
	case 7: return "Device Error";
	case 9: return "Out of Resources";
	case 10: return "Volume Corrupted";
	case 12: return "No Media";
	case 14: return "Not Found";
	case 15: return "Access Denied";
	default: return nullptr;
	}
}

// One line for the firmware's console, put together piece by piece.
class line {
public:
	line& text(const char* s)
	{
		while (*s)
			put(static_cast<uint8_t>(*s++));
		return *this;
	}
	line& wide(const char16* s)
	{
		while (*s)
			put(*s++);
		return *this;
	}
	line& hex(uint64_t v)
	{
		text("0x");
		int shift = 60;
		while (shift > 0 && ((v >> shift) & 0xF) == 0)
			shift -= 4;
		for (; shift >= 0; shift -= 4)
			put(static_cast<char16>("0123456789abcdef"[(v >> shift) & 0xF]));
		return *this;
	}
	line& number(uint64_t v)
	{
		char d[21];
		int n = 0;
		do
			d[n++] = static_cast<char>('0' + v % 10);
		while ((v /= 10) != 0);
		while (n)
			put(static_cast<uint8_t>(d[--n]));
		return *this;
	}
	line& status(efi_status s)
	{
		if (const char* name = status_name(s))
			return text(name);
		return text("status ").hex(s);
	}
	void send(efi_system_table* st)
	{
		buf_[n_++] = '\r';
		buf_[n_++] = '\n';
		buf_[n_] = 0;
		if (st->con_out)
			st->con_out->output_string(st->con_out, buf_);
	}

private:
	static constexpr size_t CAP = 240;
	void put(char16 c)
	{
		if (n_ < CAP)
			buf_[n_++] = c;
	}
	char16 buf_[CAP + 3];
	size_t n_ = 0;
};

line say() { return line().text("rmsetup: "); }

// ---------------------------------------------------------------- the program

bool same_guid(const efi_guid& a, const efi_guid& b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// What has been allocated so far, given back on failure.
struct holdings {
	efi_boot_services* bs;
	uint64_t low = 0, low_pages = 0;
	uint64_t kernel = 0, kernel_pages = 0;
	uint64_t initrd = 0, initrd_pages = 0;
	void* map = nullptr;
	efi_file* file = nullptr;
	efi_file* root = nullptr;

	void release()
	{
		if (file)
			file->close(file);
		if (root)
			root->close(root);
		if (map)
			bs->free_pool(map);
		if (initrd_pages)
			bs->free_pages(initrd, initrd_pages);
		if (kernel_pages)
			bs->free_pages(kernel, kernel_pages);
		if (low_pages)
			bs->free_pages(low, low_pages);
	}
};

// The firmware's current memory map in a pool buffer of its own (at least
// `slack` descriptors larger than the map), or the firmware's error.
efi_status current_map(efi_boot_services* bs, uint64_t slack, void** buf, uint64_t* cap, uint64_t* size,
		       uint64_t* key, uint64_t* desc_size, uint32_t* desc_version)
{
	*buf = nullptr;
	uint64_t need = 0;
	efi_status s = bs->get_memory_map(&need, nullptr, key, desc_size, desc_version);
	for (int tries = 0; tries < 4; tries++) {
		if (s != EFI_BUFFER_TOO_SMALL)
			return efi_failed(s) ? s : EFI_LOAD_ERROR;
		*cap = need + (slack + 2) * *desc_size; // the pool allocation itself may add a run
		s = bs->allocate_pool(EFI_LOADER_DATA, *cap, buf);
		if (efi_failed(s)) {
			*buf = nullptr;
			return s;
		}
		*size = *cap;
		s = bs->get_memory_map(size, *buf, key, desc_size, desc_version);
		if (!efi_failed(s))
			return s;
		bs->free_pool(*buf);
		*buf = nullptr;
		need = *size;
	}
	return s;
}

efi_status fail(efi_system_table* st, holdings& h, line& l, efi_status s)
{
	l.send(st);
	h.release();
	return s;
}

// The line for a memory map current_map could not take.
efi_status map_failed(efi_system_table* st, holdings& h, efi_status s)
{
	line l = say().text("cannot read the firmware's memory map: ");
	l.status(s);
	return fail(st, h, l, s);
}

// Load the initrd named by `path` into pages below `limit`.
efi_status load_initrd(efi_system_table* st, efi_loaded_image* li, holdings& h, const char16* path,
		       uint64_t limit, uint32_t* at, uint32_t* size)
{
	efi_boot_services* bs = st->boot_services;
	efi_simple_file_system* fs = nullptr;
	efi_status s = bs->handle_protocol(li->device_handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					   reinterpret_cast<void**>(&fs));
	if (efi_failed(s) || !fs) {
		line l = say().text("cannot load the initrd ").wide(path).text(": the image's device has no file system (");
		l.status(s).text(")");
		return fail(st, h, l, efi_failed(s) ? s : EFI_UNSUPPORTED);
	}
	s = fs->open_volume(fs, &h.root);
	if (efi_failed(s)) {
		h.root = nullptr;
		line l = say().text("cannot load the initrd ").wide(path).text(": cannot open the image's volume: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	s = h.root->open(h.root, &h.file, path, EFI_FILE_MODE_READ, 0);
	if (efi_failed(s)) {
		h.file = nullptr;
		line l = say().text("cannot load the initrd ").wide(path).text(": ");
		l.status(s);
		return fail(st, h, l, s);
	}
	alignas(8) uint8_t info[sizeof(efi_file_info) + 2 * INITRD_PATH_UNITS + 16];
	uint64_t info_size = sizeof info;
	s = h.file->get_info(h.file, &FILE_INFO_GUID, &info_size, info);
	if (efi_failed(s)) {
		line l = say().text("cannot load the initrd ").wide(path).text(": cannot read its size: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	const uint64_t bytes = reinterpret_cast<const efi_file_info*>(info)->file_size;
	if (bytes > limit) {
		line l = say().text("cannot load the initrd ").wide(path).text(": its ").number(bytes);
		l.text(" bytes do not fit below ").hex(limit + 1);
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	if (bytes != 0) {
		uint64_t where = limit;
		s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(bytes), &where);
		if (efi_failed(s)) {
			line l = say().text("cannot load the initrd ").wide(path).text(": no room for its ").number(bytes);
			l.text(" bytes below ").hex(limit + 1).text(": ").status(s);
			return fail(st, h, l, s);
		}
		h.initrd = where;
		h.initrd_pages = pages_for(bytes);
		uint64_t done = 0;
		while (done < bytes) {
			uint64_t n = bytes - done < READ_CHUNK ? bytes - done : READ_CHUNK;
			s = h.file->read(h.file, &n, reinterpret_cast<uint8_t*>(where) + done);
			if (efi_failed(s) || n == 0) {
				line l = say().text("cannot load the initrd ").wide(path).text(": read failed after ");
				l.number(done).text(" of ").number(bytes).text(" bytes: ").status(efi_failed(s) ? s : EFI_LOAD_ERROR);
				return fail(st, h, l, efi_failed(s) ? s : EFI_LOAD_ERROR);
			}
			done += n;
		}
		*at = static_cast<uint32_t>(where);
	}
	*size = static_cast<uint32_t>(bytes);
	h.file->close(h.file);
	h.file = nullptr;
	h.root->close(h.root);
	h.root = nullptr;
	return EFI_SUCCESS;
}

efi_status start(efi_handle image, efi_system_table* st)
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
	const uint32_t cmdline_size = hdr.version >= PROTOCOL_CMDLINE_SIZE ? hdr.cmdline_size : OLD_CMDLINE_SIZE;

	// 2. The low block.
	h.low_pages = pages_for(LOW_CMDLINE + uint64_t{cmdline_size} + 1);
	h.low = FIRST_MIB_LAST;
	s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_CODE, h.low_pages, &h.low);
	if (efi_failed(s)) {
		h.low = BELOW_4G_LAST;
		s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_CODE, h.low_pages, &h.low);
	}
	if (efi_failed(s)) {
		line l = say().text("no room below 4 GiB for the zero page and the command line (");
		l.number(h.low_pages * PAGE).text(" bytes): ").status(s);
		h.low_pages = 0;
		return fail(st, h, l, s);
	}
	uint8_t* low = reinterpret_cast<uint8_t*>(h.low);
	__builtin_memset(low, 0, h.low_pages * PAGE);

	// 3. The command line.
	char* cmdline = reinterpret_cast<char*>(low + LOW_CMDLINE);
	const cmdline_result cl = convert_cmdline(li->load_options, li->load_options_size, cmdline, cmdline_size + 1);
	if (!cl.ok) {
		line l = say().text("cannot use the command line: ").text(cl.why ? cl.why : "not convertible");
		l.text(" (at character ").number(cl.bad_at).text(")");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}

	// 4. The kernel, where a BIOS loader would put it.
	{
		void* map = nullptr;
		uint64_t cap = 0, size = 0, key = 0, dsize = 0;
		uint32_t dver = 0;
		s = current_map(bs, 0, &map, &cap, &size, &key, &dsize, &dver);
		if (efi_failed(s))
			return map_failed(st, h, s);
		const placement p{hdr.pref_address, hdr.init_size, hdr.kernel_alignment, hdr.min_alignment,
				  hdr.relocatable_kernel != 0};
		uint64_t at = 0;
		const bool placed = place_kernel(p, map, size, dsize, &at);
		bs->free_pool(map);
		if (!placed) {
			line l = say().text("no room for the kernel: ").hex(hdr.init_size).text(" bytes at ");
			l.hex(hdr.pref_address).text(hdr.relocatable_kernel ? " or where it may be moved" : "");
			l.text(" are not free (the firmware loaded this image at ").hex(reinterpret_cast<uintptr_t>(base));
			l.text(")");
			return fail(st, h, l, EFI_OUT_OF_RESOURCES);
		}
		h.kernel = at;
		s = bs->allocate_pages(ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages_for(hdr.init_size), &h.kernel);
		if (efi_failed(s)) {
			line l = say().text("cannot allocate the kernel's ").hex(hdr.init_size).text(" bytes at ").hex(at);
			l.text(" (the firmware loaded this image at ").hex(reinterpret_cast<uintptr_t>(base));
			l.text("): ").status(s);
			return fail(st, h, l, s);
		}
		h.kernel_pages = pages_for(hdr.init_size);
		uint8_t* dst = reinterpret_cast<uint8_t*>(h.kernel);
		const uint64_t copy = kernel_bytes < hdr.init_size ? kernel_bytes : hdr.init_size;
		__builtin_memcpy(dst, base + kernel_offset, copy);
		__builtin_memset(dst + copy, 0, h.kernel_pages * PAGE - copy);
	}

	// 5. The initrd.
	loader_facts facts;
	facts.kernel_at = h.kernel;
	facts.cmd_line_ptr = static_cast<uint32_t>(h.low + LOW_CMDLINE);
	facts.system_table = reinterpret_cast<uintptr_t>(st);
	char16 path[INITRD_PATH_UNITS];
	const int path_units = initrd_path(cmdline, path, INITRD_PATH_UNITS);
	if (path_units < 0) {
		line l = say().text("cannot load the initrd: its path is longer than ");
		l.number(INITRD_PATH_UNITS - 1).text(" characters");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}
	if (path_units > 0) {
		uint64_t limit = hdr.version >= 0x0203 && hdr.initrd_addr_max ? hdr.initrd_addr_max
									      : DEFAULT_INITRD_ADDR_MAX;
		if (limit > BELOW_4G_LAST)
			limit = BELOW_4G_LAST;
		s = load_initrd(st, li, h, path, limit, &facts.ramdisk_image, &facts.ramdisk_size);
		if (efi_failed(s))
			return s;
	}

	// 6. The zero page, the screen, the firmware's tables.
	for (uint64_t i = 0; i < st->number_of_table_entries; i++) {
		const efi_configuration_table& t = st->configuration_table[i];
		if (same_guid(t.vendor_guid, ACPI_20_TABLE_GUID)) {
			facts.acpi_rsdp = reinterpret_cast<uintptr_t>(t.vendor_table);
			break;
		}
		if (same_guid(t.vendor_guid, ACPI_10_TABLE_GUID) && !facts.acpi_rsdp)
			facts.acpi_rsdp = reinterpret_cast<uintptr_t>(t.vendor_table);
	}
	boot_params* zp = reinterpret_cast<boot_params*>(low + LOW_ZERO_PAGE);
	build_zero_page(base, facts, zp);
	efi_graphics_output* gop = nullptr;
	s = bs->locate_protocol(&GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gop));
	if (!efi_failed(s) && gop && gop->mode && gop->mode->info)
		convert_screen(*gop->mode->info, gop->mode->frame_buffer_base, gop->mode->frame_buffer_size,
			       &zp->screen_info);

	// The descriptor table and the trampoline.
	__builtin_memcpy(low + LOW_GDT, HANDOVER_GDT, sizeof HANDOVER_GDT);
	uint8_t* gdt_pointer = low + LOW_GDT_POINTER;
	const uint16_t gdt_limit = sizeof HANDOVER_GDT - 1;
	const uint64_t gdt_base = h.low + LOW_GDT;
	__builtin_memcpy(gdt_pointer, &gdt_limit, 2);
	__builtin_memcpy(gdt_pointer + 2, &gdt_base, 8);
	const size_t tramp = static_cast<size_t>(uefi_trampoline32_end - uefi_trampoline32);
	static_assert(LOW_TRAMPOLINE < LOW_STACK_TOP - LOW_STACK_SIZE);
	__builtin_memcpy(low + LOW_TRAMPOLINE, uefi_trampoline32, tramp);

	// 7. The final map, the end of boot services, the switch.
	void* map = nullptr;
	uint64_t cap = 0, size = 0, key = 0, dsize = 0;
	uint32_t dver = 0;
	s = current_map(bs, 8, &map, &cap, &size, &key, &dsize, &dver);
	if (efi_failed(s))
		return map_failed(st, h, s);
	h.map = map;
	{
		boot_e820_entry trial[E820_MAX_ENTRIES_ZEROPAGE];
		const e820_result r = convert_memory_map(map, size, dsize, trial);
		if (r.usable_lost_below_4g) {
			say().text("warning: the firmware's memory map has more runs than the zero page holds: ")
				.number(r.usable_lost_below_4g)
				.text(" bytes of usable memory below 4 GiB are left out")
				.send(st);
		}
	}
	for (int tries = 0;; tries++) {
		s = bs->exit_boot_services(image, key);
		if (!efi_failed(s))
			break;
		// The map changed: take it again into the same buffer (no
		// allocation may come between).
		size = cap;
		efi_status m = bs->get_memory_map(&size, map, &key, &dsize, &dver);
		if (efi_failed(m) || tries + 1 >= EXIT_TRIES) {
			line l = say().text("cannot leave the firmware's boot services: ");
			l.status(efi_failed(m) ? m : s);
			return fail(st, h, l, efi_failed(m) ? m : s);
		}
	}

	fill_memory_map(zp, map, size, dsize, dver);
	uefi_switch(gdt_pointer, low + LOW_TRAMPOLINE, zp, zp->hdr.code32_start,
		    static_cast<uint32_t>(h.low + LOW_STACK_TOP));
}

} // namespace

extern "C" efi_status EFIAPI efi_start(efi_handle image, efi_system_table* st)
{
	if (!st || !st->boot_services)
		return EFI_INVALID_PARAMETER;
	if (st->boot_services->set_watchdog_timer)
		st->boot_services->set_watchdog_timer(0, 0, 0, nullptr);
	return start(image, st);
}

// The ramdisk; see ramdisk.h.
#include "ramdisk.h"

#include "convert/initrd_path.h"

namespace uefi {

namespace {

// The highest initrd byte a kernel accepts whose header predates the
// initrd_addr_max field (protocol 2.03).
constexpr uint32_t OLD_INITRD_ADDR_MAX = 0x37FFFFFF;
constexpr uint16_t PROTOCOL_INITRD_ADDR_MAX = 0x0203;
constexpr uint64_t READ_CHUNK = 16ull << 20; // initrd reads, a piece at a time
constexpr size_t INITRD_PATH_UNITS = 512;
constexpr uint64_t FILE_ALIGN = 4; // where each file of a joined ramdisk starts

// The initrd media device path: one vendor media node, then the end.
struct initrd_media_path {
	efi_vendor_media_node vendor;
	efi_device_path end;
};
BOOT_CHECK_SIZE(initrd_media_path, 24);

// a + b, or all ones where that passes 2^64.
uint64_t add_capped(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

// ---------------------------------------------------------------- the loader's, through LoadFile2

line cannot_load_offered() { return say().text("cannot load the initrd the loader offers (LoadFile2)"); }

// The LoadFile2 of the handle that carries the whole initrd media device
// path (built in *path), or null when no handle does; *rest is what
// LocateDevicePath leaves of the path behind the handle's own: its end node.
efi_load_file2* offered_ramdisk(efi_boot_services* bs, initrd_media_path* path, efi_device_path** rest)
{
	path->vendor.header = {DEVICE_PATH_MEDIA, DEVICE_PATH_MEDIA_VENDOR, {sizeof path->vendor, 0}};
	path->vendor.vendor = INITRD_MEDIA_GUID;
	path->end = {DEVICE_PATH_END, DEVICE_PATH_END_ENTIRE, {sizeof path->end, 0}};
	*rest = &path->vendor.header;
	efi_handle handle = nullptr;
	efi_status s = bs->locate_device_path(&LOAD_FILE2_PROTOCOL_GUID, rest, &handle);
	// A handle found for a shorter start of the path (none of it) is
	// another device's.
	if (efi_failed(s) || !handle || !*rest || (*rest)->type != DEVICE_PATH_END)
		return nullptr;
	efi_load_file2* lf = nullptr;
	s = bs->handle_protocol(handle, &LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf));
	return efi_failed(s) || !lf ? nullptr : lf;
}

// The loader's ramdisk: its size first (a call without a buffer), then
// into pages below `limit`. LoadFile takes the rest of the path behind the
// handle's (`rest`, the end node), as the firmware interface defines it:
// OVMF's initrd answers Not Found to the whole path.
efi_status load_offered(efi_system_table* st, holdings& h, efi_load_file2* lf, efi_device_path* rest,
			uint64_t limit, uint32_t* at, uint32_t* size, module_list* files)
{
	efi_boot_services* bs = st->boot_services;
	efi_device_path* dp = rest;
	uint64_t bytes = 0;
	efi_status s = lf->load_file(lf, dp, 0, &bytes, nullptr);
	if (efi_failed(s) && s != EFI_BUFFER_TOO_SMALL) {
		line l = cannot_load_offered().text(": cannot read its size: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	if (bytes == 0)
		return EFI_SUCCESS;
	if (bytes > limit) {
		line l = cannot_load_offered().text(": its ").number(bytes);
		l.text(" bytes do not fit below ").hex(limit + 1);
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	uint64_t where = limit;
	s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(bytes), &where);
	if (efi_failed(s)) {
		line l = cannot_load_offered().text(": no room for its ").number(bytes);
		l.text(" bytes below ").hex(limit + 1).text(": ").status(s);
		return fail(st, h, l, s);
	}
	h.initrd = where;
	h.initrd_pages = pages_for(bytes);
	uint64_t got = bytes;
	s = lf->load_file(lf, dp, 0, &got, reinterpret_cast<void*>(where));
	if (efi_failed(s) || got > bytes) {
		line l = cannot_load_offered().text(": read failed: ");
		l.status(efi_failed(s) ? s : EFI_LOAD_ERROR);
		return fail(st, h, l, efi_failed(s) ? s : EFI_LOAD_ERROR);
	}
	*at = static_cast<uint32_t>(where);
	*size = static_cast<uint32_t>(got);
	files->add({where, got, nullptr, 0, 0});
	return EFI_SUCCESS;
}

// ---------------------------------------------------------------- the initrd= files

// The start of every line that says why the initrd at `path` could not be loaded.
line cannot_load(const char16* path) { return say().text("cannot load the initrd ").wide(path); }

// The initrd at `path` opened from h.root into h.file: its size.
efi_status open_initrd(efi_system_table* st, holdings& h, const char16* path, uint64_t* bytes)
{
	efi_status s = h.root->open(h.root, &h.file, path, EFI_FILE_MODE_READ, 0);
	if (efi_failed(s)) {
		h.file = nullptr;
		line l = cannot_load(path).text(": ");
		l.status(s);
		return fail(st, h, l, s);
	}
	alignas(8) uint8_t info[sizeof(efi_file_info) + 2 * INITRD_PATH_UNITS + 16];
	uint64_t info_size = sizeof info;
	s = h.file->get_info(h.file, &FILE_INFO_GUID, &info_size, info);
	if (efi_failed(s)) {
		line l = cannot_load(path).text(": cannot read its size: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	const efi_file_info* fi = reinterpret_cast<const efi_file_info*>(info);
	if (fi->attribute & EFI_FILE_DIRECTORY) {
		line l = cannot_load(path).text(": is a directory");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}
	*bytes = fi->file_size;
	return EFI_SUCCESS;
}

void close_initrd(holdings& h)
{
	h.file->close(h.file);
	h.file = nullptr;
}

// The open initrd's `bytes` bytes read into dst, a piece at a time.
efi_status read_initrd(efi_system_table* st, holdings& h, const char16* path, uint8_t* dst, uint64_t bytes)
{
	uint64_t done = 0;
	while (done < bytes) {
		uint64_t n = bytes - done < READ_CHUNK ? bytes - done : READ_CHUNK;
		const efi_status s = h.file->read(h.file, &n, dst + done);
		if (efi_failed(s) || n == 0 || n > bytes - done) {
			const efi_status why = efi_failed(s) ? s : EFI_LOAD_ERROR;
			line l = cannot_load(path).text(": read failed after ");
			l.number(done).text(" of ").number(bytes).text(" bytes: ").status(why);
			return fail(st, h, l, why);
		}
		done += n;
	}
	return EFI_SUCCESS;
}

// Where a file of a joined ramdisk starts, behind the one that ends at `end`.
uint64_t next_start(uint64_t end) { return add_capped(end, FILE_ALIGN - 1) & ~(FILE_ALIGN - 1); }

// The initrd= words of a line one after the other, each word's path in
// `path` (while its kind is path).
struct initrd_words {
	explicit initrd_words(const char* l) : line(l) {}

	const char* line;
	initrd_word w{};
	unsigned count = 0; // words so far, this one among them
	char16 path[INITRD_PATH_UNITS];

	// From the line's start again.
	void restart()
	{
		w = {};
		count = 0;
	}
	bool next()
	{
		w = next_initrd_word(line, w.next, path, INITRD_PATH_UNITS);
		count++;
		return w.kind != initrd_word_kind::none;
	}
	// Word n (from 1), where the first pass has seen it.
	const char16* nth(unsigned n)
	{
		for (restart(); count < n && next();) {
		}
		return path;
	}
};

// The files every initrd= word of the line names, joined below `limit`.
efi_status load_files(efi_system_table* st, efi_loaded_image* li, holdings& h, const char* cmdline,
		      uint64_t limit, uint32_t* at, uint32_t* size, module_list* loaded)
{
	efi_boot_services* bs = st->boot_services;
	initrd_words words{cmdline};

	// The words: each names a path that fits.
	unsigned files = 0;
	while (words.next()) {
		files = words.count;
		if (words.w.kind == initrd_word_kind::empty) {
			line l = say().text("cannot load the initrd: initrd= word ").number(files);
			l.text(" is empty");
			return fail(st, h, l, EFI_INVALID_PARAMETER);
		}
		if (words.w.kind == initrd_word_kind::too_long) {
			line l = say().text("cannot load the initrd: its path is longer than ");
			l.number(INITRD_PATH_UNITS - 1).text(" characters");
			return fail(st, h, l, EFI_INVALID_PARAMETER);
		}
	}
	if (files == 0)
		return EFI_SUCCESS;

	efi_simple_file_system* fs = nullptr;
	efi_status s = bs->handle_protocol(li->device_handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					   reinterpret_cast<void**>(&fs));
	if (efi_failed(s) || !fs) {
		line l = cannot_load(words.nth(1)).text(": the image's device has no file system (");
		l.status(s).text(")");
		return fail(st, h, l, efi_failed(s) ? s : EFI_UNSUPPORTED);
	}
	s = fs->open_volume(fs, &h.root);
	if (efi_failed(s)) {
		h.root = nullptr;
		line l = cannot_load(words.nth(1)).text(": cannot open the image's volume: ");
		l.status(s);
		return fail(st, h, l, s);
	}

	// Every file's size first, for the one allocation; the first file
	// whose end does not fit is named.
	uint64_t end = 0, bytes = 0;
	unsigned over = 0;
	for (words.restart(); words.next();) {
		s = open_initrd(st, h, words.path, &bytes);
		if (efi_failed(s))
			return s;
		close_initrd(h);
		end = add_capped(next_start(end), bytes);
		if (end > limit && !over)
			over = words.count;
	}
	if (over) {
		line l = cannot_load(words.nth(over));
		l.text(files == 1 ? ": its " : ": the ramdisks' ").number(end);
		l.text(files == 1 ? " bytes do not fit below " : " bytes in all do not fit below ").hex(limit + 1);
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	const uint64_t total = end;
	if (total != 0) {
		uint64_t where = limit;
		s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(total), &where);
		if (efi_failed(s)) {
			line l = files == 1 ? cannot_load(words.nth(1)).text(": no room for its ")
					    : say().text("cannot load the initrds: no room for their ");
			l.number(total).text(" bytes below ").hex(limit + 1).text(": ").status(s);
			return fail(st, h, l, s);
		}
		h.initrd = where;
		h.initrd_pages = pages_for(total);

		// Each file read into its place, zero bytes up to the next.
		uint8_t* ramdisk = reinterpret_cast<uint8_t*>(where);
		end = 0;
		for (words.restart(); words.next();) {
			const uint64_t start = next_start(end);
			__builtin_memset(ramdisk + end, 0, start - end);
			s = open_initrd(st, h, words.path, &bytes);
			if (efi_failed(s))
				return s;
			// A file that grew since its size was read may no longer
			// fit, nor even start, in the allocation.
			if (start > total || bytes > total - start) {
				line l = cannot_load(words.path).text(": it grew while the initrds were read");
				return fail(st, h, l, EFI_LOAD_ERROR);
			}
			s = read_initrd(st, h, words.path, ramdisk + start, bytes);
			if (efi_failed(s))
				return s;
			close_initrd(h);
			end = start + bytes;
			loaded->add({where + start, bytes, cmdline + words.w.at,
				    static_cast<uint32_t>(words.w.next - words.w.at), 0});
		}
		*at = static_cast<uint32_t>(where);
	}
	*size = static_cast<uint32_t>(end);
	h.root->close(h.root);
	h.root = nullptr;
	return EFI_SUCCESS;
}

} // namespace

uint64_t ramdisk_limit(const setup_header& hdr)
{
	const bool has_max = hdr.version >= PROTOCOL_INITRD_ADDR_MAX && hdr.initrd_addr_max;
	const uint64_t limit = has_max ? hdr.initrd_addr_max : OLD_INITRD_ADDR_MAX;
	return limit > BELOW_4G_LAST ? BELOW_4G_LAST : limit;
}

efi_status load_ramdisk(efi_system_table* st, efi_loaded_image* li, holdings& h,
			const char* cmdline, const setup_header& hdr, uint32_t* at, uint32_t* size,
			module_list* files)
{
	const uint64_t limit = ramdisk_limit(hdr);
	initrd_media_path path;
	efi_device_path* rest = nullptr;
	if (efi_load_file2* lf = offered_ramdisk(st->boot_services, &path, &rest))
		return load_offered(st, h, lf, rest, limit, at, size, files);
	return load_files(st, li, h, cmdline, limit, at, size, files);
}

efi_status lower_ramdisk(efi_system_table* st, holdings& h, const setup_header& hdr, uint64_t from,
			 uint64_t bytes, uint32_t* at, uint32_t* size)
{
	const uint64_t limit = ramdisk_limit(hdr);
	if (bytes == 0 || (from <= limit && bytes - 1 <= limit - from)) {
		*at = static_cast<uint32_t>(bytes ? from : 0);
		*size = static_cast<uint32_t>(bytes);
		return EFI_SUCCESS;
	}
	if (bytes > limit) {
		line l = say().text("the loader's ramdisk at ").hex(from).text(": its ").number(bytes);
		l.text(" bytes do not fit below ").hex(limit + 1);
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	uint64_t where = limit;
	const efi_status s =
		st->boot_services->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(bytes), &where);
	if (efi_failed(s)) {
		line l = say().text("the loader's ramdisk at ").hex(from).text(": no room for its ").number(bytes);
		l.text(" bytes below ").hex(limit + 1).text(": ").status(s);
		return fail(st, h, l, s);
	}
	h.initrd = where;
	h.initrd_pages = pages_for(bytes);
	__builtin_memcpy(reinterpret_cast<void*>(where), reinterpret_cast<const void*>(from), bytes);
	*at = static_cast<uint32_t>(where);
	*size = static_cast<uint32_t>(bytes);
	return EFI_SUCCESS;
}

} // namespace uefi

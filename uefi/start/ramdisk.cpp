// The ramdisk file; see ramdisk.h.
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

// The start of every line that says why the initrd at `path` could not be loaded.
line cannot_load(const char16* path) { return say().text("cannot load the initrd ").wide(path); }

// Load the initrd named by `path` into pages below `limit`.
efi_status load_initrd(efi_system_table* st, efi_loaded_image* li, holdings& h, const char16* path,
		       uint64_t limit, uint32_t* at, uint32_t* size)
{
	efi_boot_services* bs = st->boot_services;
	efi_simple_file_system* fs = nullptr;
	efi_status s = bs->handle_protocol(li->device_handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					   reinterpret_cast<void**>(&fs));
	if (efi_failed(s) || !fs) {
		line l = cannot_load(path).text(": the image's device has no file system (");
		l.status(s).text(")");
		return fail(st, h, l, efi_failed(s) ? s : EFI_UNSUPPORTED);
	}
	s = fs->open_volume(fs, &h.root);
	if (efi_failed(s)) {
		h.root = nullptr;
		line l = cannot_load(path).text(": cannot open the image's volume: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	s = h.root->open(h.root, &h.file, path, EFI_FILE_MODE_READ, 0);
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
	const uint64_t bytes = reinterpret_cast<const efi_file_info*>(info)->file_size;
	if (bytes > limit) {
		line l = cannot_load(path).text(": its ").number(bytes);
		l.text(" bytes do not fit below ").hex(limit + 1);
		return fail(st, h, l, EFI_OUT_OF_RESOURCES);
	}
	if (bytes != 0) {
		uint64_t where = limit;
		s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(bytes), &where);
		if (efi_failed(s)) {
			line l = cannot_load(path).text(": no room for its ").number(bytes);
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
				line l = cannot_load(path).text(": read failed after ");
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

} // namespace

efi_status load_ramdisk(efi_system_table* st, efi_loaded_image* li, holdings& h,
			const char* cmdline, const setup_header& hdr, uint32_t* at, uint32_t* size)
{
	char16 path[INITRD_PATH_UNITS];
	const int path_units = initrd_path(cmdline, path, INITRD_PATH_UNITS);
	if (path_units < 0) {
		line l = say().text("cannot load the initrd: its path is longer than ");
		l.number(INITRD_PATH_UNITS - 1).text(" characters");
		return fail(st, h, l, EFI_INVALID_PARAMETER);
	}
	if (path_units == 0)
		return EFI_SUCCESS;
	const bool has_max = hdr.version >= PROTOCOL_INITRD_ADDR_MAX && hdr.initrd_addr_max;
	uint64_t limit = has_max ? hdr.initrd_addr_max : OLD_INITRD_ADDR_MAX;
	if (limit > BELOW_4G_LAST)
		limit = BELOW_4G_LAST;
	return load_initrd(st, li, h, path, limit, at, size);
}

} // namespace uefi

// The zero page of the UEFI start program; see zeropage.h.
#include "zeropage.h"

#include "e820.h"         // convert_memory_map
#include "memory_sizes.h" // derive_mem_k

namespace uefi {

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t DEFAULT_SETUP_SECTS = 4; // setup_sects 0 means 4
constexpr uint16_t PROTOCOL_CMD_LINE_PTR = 0x0202;

// Copies bytes because the header starts at the odd offset 0x1F1, where a direct typed load would
// be misaligned.
template <typename T>
T read_at(const uint8_t* p, size_t off)
{
	T v;
	__builtin_memcpy(&v, p + off, sizeof v);
	return v;
}

} // namespace

bool image_is_startable(const uint8_t* image, uint64_t image_size, uint64_t* kernel_offset,
			uint64_t* kernel_bytes)
{
	// Guards the full-record read below, even for an image whose own header is shorter.
	if (image_size < HEADER_END_MAX)
		return false;
	setup_header h = read_at<setup_header>(image, SETUP_HEADER_OFFSET);
	if (h.header != SETUP_HDR_MAGIC || h.boot_flag != SETUP_BOOT_FLAG || h.version < PROTOCOL_CMD_LINE_PTR)
		return false;
	// The boot sector comes before the setup sectors, hence the + 1: setup_sects 0 gives (4 + 1) *
	// 512 = 2560.
	const uint64_t setup = (uint64_t{h.setup_sects ? h.setup_sects : DEFAULT_SETUP_SECTS} + 1) * SECTOR;
	const uint64_t stored = uint64_t{h.syssize} * 16;
	// Testing setup first keeps image_size - setup from wrapping below zero.
	if (stored == 0 || setup > image_size || stored > image_size - setup)
		return false;
	*kernel_offset = setup;
	*kernel_bytes = stored;
	return true;
}

void build_zero_page(const uint8_t* image, const loader_facts& f, boot_params* zp)
{
	__builtin_memset(zp, 0, sizeof *zp);
	// A jump byte of 0x6A ends the header at 0x26C; the cap keeps a larger byte from copying past
	// zp->hdr.
	uint32_t end = 0x202u + image[HEADER_JUMP_OFFSET];
	if (end > HEADER_END_MAX)
		end = HEADER_END_MAX;
	uint8_t* page = reinterpret_cast<uint8_t*>(zp);
	__builtin_memcpy(page + SETUP_HEADER_OFFSET, image + SETUP_HEADER_OFFSET, end - SETUP_HEADER_OFFSET);

	// These writes must follow the copy, which would otherwise put the image's values back.
	setup_header& h = zp->hdr;
	h.type_of_loader = LOADER_TYPE_UNDEFINED;
	h.loadflags &= static_cast<uint8_t>(~CAN_USE_HEAP);
	h.cmd_line_ptr = f.cmd_line_ptr;
	h.ramdisk_image = f.ramdisk_image;
	h.ramdisk_size = f.ramdisk_size;
	// Keeps the entry's distance from the kernel's start: 0x100000 becomes 0x2000000 for a kernel
	// placed there.
	if (f.kernel_at != KERNEL_LOAD_ADDR)
		h.code32_start = static_cast<uint32_t>(h.code32_start - KERNEL_LOAD_ADDR + f.kernel_at);

	zp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
	zp->efi_info.efi_systab = static_cast<uint32_t>(f.system_table);
	zp->efi_info.efi_systab_hi = static_cast<uint32_t>(f.system_table >> 32);
	zp->acpi_rsdp_addr = f.acpi_rsdp;
	zp->secure_boot = f.secure_boot;
}

// Call after build_zero_page, whose memset would wipe these fields.
void fill_memory_map(boot_params* zp, const void* map, uint64_t map_size, uint64_t desc_size,
		     uint32_t desc_version)
{
	const e820_result r = convert_memory_map(map, map_size, desc_size, zp->e820_table);
	zp->e820_entries = static_cast<uint8_t>(r.entries);
	uint32_t alt = 0;
	uint16_t ext = 0;
	derive_mem_k(zp->e820_table, r.entries, &alt, &ext);
	zp->alt_mem_k = alt;
	zp->screen_info.ext_mem_k = ext;

	// Only the map's address is stored, so the buffer must stay intact until the kernel has read
	// it.
	const uint64_t at = reinterpret_cast<uintptr_t>(map);
	zp->efi_info.efi_memmap = static_cast<uint32_t>(at);
	zp->efi_info.efi_memmap_hi = static_cast<uint32_t>(at >> 32);
	zp->efi_info.efi_memmap_size = static_cast<uint32_t>(map_size);
	zp->efi_info.efi_memdesc_size = static_cast<uint32_t>(desc_size);
	zp->efi_info.efi_memdesc_version = desc_version;
}

} // namespace uefi

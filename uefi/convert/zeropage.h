// The zero page the UEFI start program hands to the kernel: the check of the
// loaded image, the header copy and the loader's fields, and the memory
// map's part, built from the image's setup header and what the program has
// gathered from the firmware. One of the UEFI start's pure conversions (see
// uefi/sources.cmake).
#ifndef UEFI_CONVERT_ZEROPAGE_H
#define UEFI_CONVERT_ZEROPAGE_H

#include <stddef.h>
#include <stdint.h>

#include "bootparam.h"

namespace uefi {

// type_of_loader: the boot protocol's value for a loader with no assigned
// number.
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xFF;
// efi_info.efi_loader_signature: "EL64", a 64-bit firmware's tables.
constexpr uint32_t EFI_LOADER_SIGNATURE_64 = 0x34364C45;
// Where the header copy ends: the byte at 0x201 (the entry jump's offset)
// gives the header's end, 0x202 + that byte, at most the end of the
// setup header record.
constexpr uint32_t HEADER_JUMP_OFFSET = 0x201;
constexpr uint32_t HEADER_END_MAX = SETUP_HEADER_OFFSET + sizeof(setup_header);

// The image as the firmware loaded it: does it carry a setup header this
// program can start (the "HdrS" magic and the boot flag, a protocol
// version of at least 2.02 for cmd_line_ptr, the kernel's stored bytes
// inside the loaded image)? On success, *kernel_offset and *kernel_bytes
// say where the stored part lies (setup_size) and how long it is
// (syssize * 16).
bool image_is_startable(const uint8_t* image, uint64_t image_size, uint64_t* kernel_offset,
			uint64_t* kernel_bytes);

// What the zero page's loader fields receive.
struct loader_facts {
	uint64_t kernel_at = KERNEL_LOAD_ADDR; // where the protected-mode part was placed
	uint32_t cmd_line_ptr = 0;             // 0: no command line
	uint32_t ramdisk_image = 0, ramdisk_size = 0;
	uint64_t system_table = 0;             // efi_info.efi_systab(_hi)
	uint64_t acpi_rsdp = 0;                // 0: the firmware named none
	uint8_t secure_boot = 0;               // secure_boot_state (secure_boot.h)
};

// The zero page before the memory map: all zero, the setup header copied
// from the image (0x1F1 up to its end, as the byte at 0x201 gives it), then
// what a loader fills: type_of_loader (undefined), loadflags as the image
// has them but with CAN_USE_HEAP clear (no real-mode heap), cmd_line_ptr,
// the ramdisk, code32_start moved with the kernel when it was placed away
// from 0x100000; then what the firmware gives: efi_info's signature and
// system table, acpi_rsdp_addr, secure_boot. The screen and the memory map
// are filled by their own calls.
void build_zero_page(const uint8_t* image, const loader_facts& facts, boot_params* zp);

// The memory map's part, on the firmware's final map: e820_table and
// e820_entries converted from it, alt_mem_k and screen_info.ext_mem_k
// derived from that, and efi_info's map fields (its address, size,
// descriptor size and version).
void fill_memory_map(boot_params* zp, const void* map, uint64_t map_size, uint64_t desc_size,
		     uint32_t desc_version);

} // namespace uefi

#endif

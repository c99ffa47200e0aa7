/*
 * The UEFI firmware records the start program reads: GUIDs, the memory map's
 * descriptors and the graphics output protocol's mode information.
 *
 * Freestanding (only <stdint.h>, <stddef.h> and include/layout_check.h),
 * usable from C and C++, by the x86-64 start program and by host tools and
 * tests. Every offset and size below is the firmware's layout for x86-64 and
 * is checked at compile time.
 */
#ifndef UEFI_EFI_RECORDS_H
#define UEFI_EFI_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "layout_check.h" /* BOOT_CHECK_OFFSET, BOOT_CHECK_SIZE */

/* The firmware's pages, the unit of number_of_pages. */
#define EFI_PAGE_SHIFT 12
#define EFI_PAGE_SIZE 4096u

/* A GUID as the firmware stores it: three little-endian words, then 8 bytes. */
struct efi_guid {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};
BOOT_CHECK_OFFSET(struct efi_guid, data2, 4);
BOOT_CHECK_OFFSET(struct efi_guid, data3, 6);
BOOT_CHECK_OFFSET(struct efi_guid, data4, 8);
BOOT_CHECK_SIZE(struct efi_guid, 16);

/* efi_memory_descriptor.type */
#define EFI_RESERVED_MEMORY_TYPE 0
#define EFI_LOADER_CODE 1
#define EFI_LOADER_DATA 2
#define EFI_BOOT_SERVICES_CODE 3
#define EFI_BOOT_SERVICES_DATA 4
#define EFI_RUNTIME_SERVICES_CODE 5
#define EFI_RUNTIME_SERVICES_DATA 6
#define EFI_CONVENTIONAL_MEMORY 7
#define EFI_UNUSABLE_MEMORY 8
#define EFI_ACPI_RECLAIM_MEMORY 9
#define EFI_ACPI_MEMORY_NVS 10
#define EFI_MEMORY_MAPPED_IO 11
#define EFI_MEMORY_MAPPED_IO_PORT_SPACE 12
#define EFI_PAL_CODE 13
#define EFI_PERSISTENT_MEMORY 14
#define EFI_UNACCEPTED_MEMORY 15

/* The descriptor version the layout below describes. */
#define EFI_MEMORY_DESCRIPTOR_VERSION 1

/*
 * One run of the firmware's memory map. The firmware's descriptor size
 * (desc_size from GetMemoryMap) may be larger than this record, with more
 * fields behind it: always step through a map by desc_size, never by
 * sizeof(struct efi_memory_descriptor).
 */
struct efi_memory_descriptor {
	uint32_t type;
	uint32_t pad;
	uint64_t physical_start;
	uint64_t virtual_start;
	uint64_t number_of_pages; /* EFI_PAGE_SIZE pages */
	uint64_t attribute;
};
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, type, 0);
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, pad, 4);
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, physical_start, 8);
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, virtual_start, 16);
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, number_of_pages, 24);
BOOT_CHECK_OFFSET(struct efi_memory_descriptor, attribute, 32);
BOOT_CHECK_SIZE(struct efi_memory_descriptor, 40);

/* The graphics output protocol's pixel formats (efi_gop_mode_info.pixel_format). */
enum efi_pixel_format {
	EFI_PIXEL_RGB_RESERVED_8BIT = 0, /* byte 0 red, 1 green, 2 blue, 3 reserved */
	EFI_PIXEL_BGR_RESERVED_8BIT = 1, /* byte 0 blue, 1 green, 2 red, 3 reserved */
	EFI_PIXEL_BIT_MASK = 2,          /* fields as pixel_information gives them */
	EFI_PIXEL_BLT_ONLY = 3,          /* no frame buffer: drawing only through Blt() */
	EFI_PIXEL_FORMAT_MAX = 4
};

/* The colour fields of a EFI_PIXEL_BIT_MASK pixel: one mask per field. */
struct efi_pixel_bitmask {
	uint32_t red_mask;
	uint32_t green_mask;
	uint32_t blue_mask;
	uint32_t reserved_mask;
};
BOOT_CHECK_OFFSET(struct efi_pixel_bitmask, green_mask, 4);
BOOT_CHECK_OFFSET(struct efi_pixel_bitmask, blue_mask, 8);
BOOT_CHECK_OFFSET(struct efi_pixel_bitmask, reserved_mask, 12);
BOOT_CHECK_SIZE(struct efi_pixel_bitmask, 16);

/* The graphics output protocol's description of one mode. */
struct efi_gop_mode_info {
	uint32_t version;
	uint32_t horizontal_resolution;
	uint32_t vertical_resolution;
	uint32_t pixel_format; /* enum efi_pixel_format; a 32-bit field in the record */
	struct efi_pixel_bitmask pixel_information;
	uint32_t pixels_per_scan_line;
};
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, version, 0);
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, horizontal_resolution, 4);
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, vertical_resolution, 8);
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, pixel_format, 12);
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, pixel_information, 16);
BOOT_CHECK_OFFSET(struct efi_gop_mode_info, pixels_per_scan_line, 32);
BOOT_CHECK_SIZE(struct efi_gop_mode_info, 36);

#endif

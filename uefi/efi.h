// The firmware's tables and protocols that the UEFI start program uses, for
// x86-64 firmware: the system table, the boot services it calls, the text
// console, the loaded image, the graphics output, the simple file system
// and its files, and the configuration table. Written from the published
// interface: only the members the start program reads are named, the rest
// are placeholders of the right size, and every offset is pinned below.
//
// Every firmware call follows the firmware's calling convention (RCX, RDX,
// R8, R9, then the stack), hence ms_abi on each function pointer type.
#ifndef UEFI_EFI_H
#define UEFI_EFI_H

#include <stddef.h>
#include <stdint.h>

#include "efi_records.h" // efi_guid, the memory descriptor, the GOP mode info

namespace uefi {

#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_handle = void*;
using char16 = uint16_t;

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr efi_status efi_error(unsigned n) { return EFI_ERROR_BIT | n; }
constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status EFI_NOT_FOUND = efi_error(14);
constexpr efi_status EFI_ABORTED = efi_error(21);
constexpr bool efi_failed(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

// AllocatePages' allocation types.
enum efi_allocate_type : uint32_t {
	ALLOCATE_ANY_PAGES = 0,
	ALLOCATE_MAX_ADDRESS = 1,
	ALLOCATE_ADDRESS = 2,
};

struct efi_table_header {
	uint64_t signature;
	uint32_t revision;
	uint32_t header_size;
	uint32_t crc32;
	uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// ---------------------------------------------------------------- console

struct efi_simple_text_output;
using efi_text_string = efi_status(EFIAPI*)(efi_simple_text_output*, const char16*);

struct efi_simple_text_output {
	void* reset;
	efi_text_string output_string;
	void* test_string;
	void* query_mode;
	void* set_mode;
	void* set_attribute;
	void* clear_screen;
	void* set_cursor_position;
	void* enable_cursor;
	void* mode;
};
static_assert(offsetof(efi_simple_text_output, output_string) == 8);
static_assert(offsetof(efi_simple_text_output, mode) == 72);

// ---------------------------------------------------------------- boot services

using efi_allocate_pages = efi_status(EFIAPI*)(efi_allocate_type, uint32_t memory_type, uint64_t pages,
					       uint64_t* memory);
using efi_free_pages = efi_status(EFIAPI*)(uint64_t memory, uint64_t pages);
using efi_get_memory_map = efi_status(EFIAPI*)(uint64_t* map_size, void* map, uint64_t* map_key,
					       uint64_t* descriptor_size, uint32_t* descriptor_version);
using efi_allocate_pool = efi_status(EFIAPI*)(uint32_t pool_type, uint64_t size, void** buffer);
using efi_free_pool = efi_status(EFIAPI*)(void* buffer);
using efi_handle_protocol = efi_status(EFIAPI*)(efi_handle, const efi_guid*, void** interface);
using efi_exit_boot_services = efi_status(EFIAPI*)(efi_handle image, uint64_t map_key);
using efi_stall = efi_status(EFIAPI*)(uint64_t microseconds);
using efi_set_watchdog_timer = efi_status(EFIAPI*)(uint64_t timeout, uint64_t code, uint64_t data_size,
						   const char16* data);
using efi_open_protocol = efi_status(EFIAPI*)(efi_handle, const efi_guid*, void** interface,
					      efi_handle agent, efi_handle controller, uint32_t attributes);
using efi_locate_protocol = efi_status(EFIAPI*)(const efi_guid*, void* registration, void** interface);

struct efi_boot_services {
	efi_table_header hdr;
	void* raise_tpl;
	void* restore_tpl;
	efi_allocate_pages allocate_pages;
	efi_free_pages free_pages;
	efi_get_memory_map get_memory_map;
	efi_allocate_pool allocate_pool;
	efi_free_pool free_pool;
	void* create_event;
	void* set_timer;
	void* wait_for_event;
	void* signal_event;
	void* close_event;
	void* check_event;
	void* install_protocol_interface;
	void* reinstall_protocol_interface;
	void* uninstall_protocol_interface;
	efi_handle_protocol handle_protocol;
	void* reserved;
	void* register_protocol_notify;
	void* locate_handle;
	void* locate_device_path;
	void* install_configuration_table;
	void* load_image;
	void* start_image;
	void* exit;
	void* unload_image;
	efi_exit_boot_services exit_boot_services;
	void* get_next_monotonic_count;
	efi_stall stall;
	efi_set_watchdog_timer set_watchdog_timer;
	void* connect_controller;
	void* disconnect_controller;
	efi_open_protocol open_protocol;
	void* close_protocol;
	void* open_protocol_information;
	void* protocols_per_handle;
	void* locate_handle_buffer;
	efi_locate_protocol locate_protocol;
};
static_assert(offsetof(efi_boot_services, allocate_pages) == 40);
static_assert(offsetof(efi_boot_services, free_pages) == 48);
static_assert(offsetof(efi_boot_services, get_memory_map) == 56);
static_assert(offsetof(efi_boot_services, allocate_pool) == 64);
static_assert(offsetof(efi_boot_services, free_pool) == 72);
static_assert(offsetof(efi_boot_services, handle_protocol) == 152);
static_assert(offsetof(efi_boot_services, exit_boot_services) == 232);
static_assert(offsetof(efi_boot_services, stall) == 248);
static_assert(offsetof(efi_boot_services, set_watchdog_timer) == 256);
static_assert(offsetof(efi_boot_services, open_protocol) == 280);
static_assert(offsetof(efi_boot_services, locate_protocol) == 320);

// ---------------------------------------------------------------- system table

struct efi_configuration_table {
	efi_guid vendor_guid;
	void* vendor_table;
};
static_assert(sizeof(efi_configuration_table) == 24);
static_assert(offsetof(efi_configuration_table, vendor_table) == 16);

struct efi_system_table {
	efi_table_header hdr;
	const char16* firmware_vendor;
	uint32_t firmware_revision;
	efi_handle console_in_handle;
	void* con_in;
	efi_handle console_out_handle;
	efi_simple_text_output* con_out;
	efi_handle standard_error_handle;
	efi_simple_text_output* std_err;
	void* runtime_services;
	efi_boot_services* boot_services;
	uint64_t number_of_table_entries;
	efi_configuration_table* configuration_table;
};
static_assert(offsetof(efi_system_table, firmware_vendor) == 24);
static_assert(offsetof(efi_system_table, firmware_revision) == 32);
static_assert(offsetof(efi_system_table, con_out) == 64);
static_assert(offsetof(efi_system_table, boot_services) == 96);
static_assert(offsetof(efi_system_table, number_of_table_entries) == 104);
static_assert(offsetof(efi_system_table, configuration_table) == 112);
static_assert(sizeof(efi_system_table) == 120);

// ---------------------------------------------------------------- loaded image

struct efi_loaded_image {
	uint32_t revision;
	efi_handle parent_handle;
	efi_system_table* system_table;
	efi_handle device_handle;
	void* file_path;
	void* reserved;
	uint32_t load_options_size;
	const void* load_options;
	void* image_base;
	uint64_t image_size;
	uint32_t image_code_type;
	uint32_t image_data_type;
	void* unload;
};
static_assert(offsetof(efi_loaded_image, device_handle) == 24);
static_assert(offsetof(efi_loaded_image, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image, load_options) == 56);
static_assert(offsetof(efi_loaded_image, image_base) == 64);
static_assert(offsetof(efi_loaded_image, image_size) == 72);
static_assert(sizeof(efi_loaded_image) == 96);

// ---------------------------------------------------------------- graphics output

struct efi_graphics_output_mode {
	uint32_t max_mode;
	uint32_t mode;
	const efi_gop_mode_info* info;
	uint64_t size_of_info;
	uint64_t frame_buffer_base;
	uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode, info) == 8);
static_assert(offsetof(efi_graphics_output_mode, size_of_info) == 16);
static_assert(offsetof(efi_graphics_output_mode, frame_buffer_base) == 24);
static_assert(offsetof(efi_graphics_output_mode, frame_buffer_size) == 32);

struct efi_graphics_output {
	void* query_mode;
	void* set_mode;
	void* blt;
	efi_graphics_output_mode* mode;
};
static_assert(offsetof(efi_graphics_output, mode) == 24);

// ---------------------------------------------------------------- files

struct efi_file;
using efi_file_open = efi_status(EFIAPI*)(efi_file*, efi_file** new_handle, const char16* name,
					  uint64_t open_mode, uint64_t attributes);
using efi_file_close = efi_status(EFIAPI*)(efi_file*);
using efi_file_read = efi_status(EFIAPI*)(efi_file*, uint64_t* buffer_size, void* buffer);
using efi_file_get_info = efi_status(EFIAPI*)(efi_file*, const efi_guid* type, uint64_t* buffer_size,
					      void* buffer);

struct efi_file {
	uint64_t revision;
	efi_file_open open;
	efi_file_close close;
	void* delete_file;
	efi_file_read read;
	void* write;
	void* get_position;
	void* set_position;
	efi_file_get_info get_info;
	void* set_info;
	void* flush;
};
static_assert(offsetof(efi_file, open) == 8);
static_assert(offsetof(efi_file, close) == 16);
static_assert(offsetof(efi_file, read) == 32);
static_assert(offsetof(efi_file, get_info) == 64);

constexpr uint64_t EFI_FILE_MODE_READ = 1;

struct efi_simple_file_system;
using efi_open_volume = efi_status(EFIAPI*)(efi_simple_file_system*, efi_file** root);
struct efi_simple_file_system {
	uint64_t revision;
	efi_open_volume open_volume;
};
static_assert(offsetof(efi_simple_file_system, open_volume) == 8);

// The start of the file information record; the name follows.
struct efi_file_info {
	uint64_t size;
	uint64_t file_size;
	uint64_t physical_size;
	uint8_t create_time[16];
	uint8_t last_access_time[16];
	uint8_t modification_time[16];
	uint64_t attribute;
	// char16 file_name[];
};
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, attribute) == 72);
static_assert(sizeof(efi_file_info) == 80);

// ---------------------------------------------------------------- identifiers

constexpr efi_guid LOADED_IMAGE_PROTOCOL_GUID = {
	0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid GRAPHICS_OUTPUT_PROTOCOL_GUID = {
	0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid FILE_INFO_GUID = {
	0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid ACPI_20_TABLE_GUID = {
	0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr efi_guid ACPI_10_TABLE_GUID = {
	0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

} // namespace uefi

#endif

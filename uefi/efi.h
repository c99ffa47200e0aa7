// The firmware's own records, as the UEFI start program and its host tests
// read them, for x86-64 firmware, grouped by meaning: the calling convention
// and status codes, GUIDs, the tables and boot services, the protocols the
// program opens (text console, loaded image, file system and files, device
// paths and the loader's LoadFile2 ramdisk, the shell's parameters, the
// random number generator), the runtime services' clock and variables,
// the memory map's descriptors and the memory attribute protocol, and the
// graphics output protocol with its mode records.
//
// Written from the published interface: only the members the program reads
// are named, the rest are placeholders of the right size. Every offset and
// size is the firmware's layout for x86-64 and is pinned at compile time.
// Nothing here does anything: the program's glue is in start/, the pure
// conversions of these records in convert/.
#ifndef UEFI_EFI_H
#define UEFI_EFI_H

#include <stddef.h>
#include <stdint.h>

#include "layout_check.h" // BOOT_CHECK_OFFSET, BOOT_CHECK_SIZE

namespace uefi {

// ---------------------------------------------------------------- calls and status

// Every firmware call follows the firmware's calling convention (RCX, RDX,
// R8, R9, then the stack), hence ms_abi on each function pointer type.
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

// ---------------------------------------------------------------- GUIDs

// A GUID as the firmware stores it: three little-endian words, then 8 bytes.
struct efi_guid {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};
BOOT_CHECK_OFFSET(efi_guid, data2, 4);
BOOT_CHECK_OFFSET(efi_guid, data3, 6);
BOOT_CHECK_OFFSET(efi_guid, data4, 8);
BOOT_CHECK_SIZE(efi_guid, 16);

// The protocols the program opens, the file information it asks for, the
// configuration tables it looks for, the vendor device path a loader hands
// a ramdisk over on, and the vendor of the firmware's global variables.
constexpr efi_guid LOADED_IMAGE_PROTOCOL_GUID = {
	0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid GRAPHICS_OUTPUT_PROTOCOL_GUID = {
	0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid FILE_INFO_GUID = {
	0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
	0xF4560CF6, 0x40EC, 0x4B4A, {0xA1, 0x92, 0xBF, 0x1D, 0x57, 0xD0, 0xB1, 0x89}};
constexpr efi_guid ACPI_20_TABLE_GUID = {
	0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr efi_guid ACPI_10_TABLE_GUID = {
	0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr efi_guid LOAD_FILE2_PROTOCOL_GUID = {
	0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
// The vendor media node that alone makes up the initrd media device path.
constexpr efi_guid INITRD_MEDIA_GUID = {
	0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};
constexpr efi_guid SHELL_PARAMETERS_PROTOCOL_GUID = {
	0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
// The SMBIOS entry points among the configuration tables: the 2.1 one
// ("_SM_") and the 3.0 one ("_SM3_").
constexpr efi_guid SMBIOS_TABLE_GUID = {
	0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr efi_guid SMBIOS3_TABLE_GUID = {
	0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
// The firmware's random number generator.
constexpr efi_guid RNG_PROTOCOL_GUID = {
	0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
// SecureBoot, SetupMode and the firmware's other architectural variables.
constexpr efi_guid GLOBAL_VARIABLE_GUID = {
	0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// ---------------------------------------------------------------- tables and services

struct efi_table_header {
	uint64_t signature;
	uint32_t revision;
	uint32_t header_size;
	uint32_t crc32;
	uint32_t reserved;
};
BOOT_CHECK_SIZE(efi_table_header, 24);

// AllocatePages' allocation types.
enum efi_allocate_type : uint32_t {
	ALLOCATE_ANY_PAGES = 0,
	ALLOCATE_MAX_ADDRESS = 1,
	ALLOCATE_ADDRESS = 2,
};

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
struct efi_device_path; // under protocols
// The handle that carries `protocol` on the longest start of *path; *path
// is moved past the part matched.
using efi_locate_device_path = efi_status(EFIAPI*)(const efi_guid* protocol, efi_device_path** path,
						   efi_handle* device);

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
	efi_locate_device_path locate_device_path;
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
BOOT_CHECK_OFFSET(efi_boot_services, allocate_pages, 40);
BOOT_CHECK_OFFSET(efi_boot_services, free_pages, 48);
BOOT_CHECK_OFFSET(efi_boot_services, get_memory_map, 56);
BOOT_CHECK_OFFSET(efi_boot_services, allocate_pool, 64);
BOOT_CHECK_OFFSET(efi_boot_services, free_pool, 72);
BOOT_CHECK_OFFSET(efi_boot_services, handle_protocol, 152);
BOOT_CHECK_OFFSET(efi_boot_services, locate_device_path, 184);
BOOT_CHECK_OFFSET(efi_boot_services, exit_boot_services, 232);
BOOT_CHECK_OFFSET(efi_boot_services, stall, 248);
BOOT_CHECK_OFFSET(efi_boot_services, set_watchdog_timer, 256);
BOOT_CHECK_OFFSET(efi_boot_services, open_protocol, 280);
BOOT_CHECK_OFFSET(efi_boot_services, locate_protocol, 320);

struct efi_configuration_table {
	efi_guid vendor_guid;
	void* vendor_table;
};
BOOT_CHECK_SIZE(efi_configuration_table, 24);
BOOT_CHECK_OFFSET(efi_configuration_table, vendor_table, 16);

// The date and time as GetTime gives them: the clock's own time, with its
// zone (minutes from UTC, or EFI_UNSPECIFIED_TIMEZONE: a local time of no
// known zone) and its daylight-saving flags.
struct efi_time {
	uint16_t year;   // 1900 to 9999
	uint8_t month;   // 1 to 12
	uint8_t day;     // 1 to 31
	uint8_t hour;    // 0 to 23
	uint8_t minute;  // 0 to 59
	uint8_t second;  // 0 to 59
	uint8_t pad1;
	uint32_t nanosecond;
	int16_t time_zone; // -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE
	uint8_t daylight;
	uint8_t pad2;
};
BOOT_CHECK_OFFSET(efi_time, second, 6);
BOOT_CHECK_OFFSET(efi_time, nanosecond, 8);
BOOT_CHECK_OFFSET(efi_time, time_zone, 12);
BOOT_CHECK_OFFSET(efi_time, daylight, 14);
BOOT_CHECK_SIZE(efi_time, 16);
constexpr int16_t EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

// GetTime(time, capabilities (may be null)).
using efi_get_time = efi_status(EFIAPI*)(efi_time* time, void* capabilities);

// The runtime services, up to the variables: GetVariable(name, vendor,
// attributes (may be null), size in and out, data).
using efi_get_variable = efi_status(EFIAPI*)(const char16* name, const efi_guid* vendor, uint32_t* attributes,
					     uint64_t* data_size, void* data);

struct efi_runtime_services {
	efi_table_header hdr;
	efi_get_time get_time;
	void* set_time;
	void* get_wakeup_time;
	void* set_wakeup_time;
	void* set_virtual_address_map;
	void* convert_pointer;
	efi_get_variable get_variable;
	// get_next_variable_name and the rest follow; not read.
};
BOOT_CHECK_OFFSET(efi_runtime_services, get_time, 24);
BOOT_CHECK_OFFSET(efi_runtime_services, get_variable, 72);

struct efi_simple_text_output; // the text console, under protocols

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
	efi_runtime_services* runtime_services;
	efi_boot_services* boot_services;
	uint64_t number_of_table_entries;
	efi_configuration_table* configuration_table;
};
BOOT_CHECK_OFFSET(efi_system_table, firmware_vendor, 24);
BOOT_CHECK_OFFSET(efi_system_table, firmware_revision, 32);
BOOT_CHECK_OFFSET(efi_system_table, console_out_handle, 56);
BOOT_CHECK_OFFSET(efi_system_table, con_out, 64);
BOOT_CHECK_OFFSET(efi_system_table, runtime_services, 88);
BOOT_CHECK_OFFSET(efi_system_table, boot_services, 96);
BOOT_CHECK_OFFSET(efi_system_table, number_of_table_entries, 104);
BOOT_CHECK_OFFSET(efi_system_table, configuration_table, 112);
BOOT_CHECK_SIZE(efi_system_table, 120);

// ---------------------------------------------------------------- protocols

// The text console.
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
BOOT_CHECK_OFFSET(efi_simple_text_output, output_string, 8);
BOOT_CHECK_OFFSET(efi_simple_text_output, mode, 72);

// The loaded image: where the firmware put this image, its load options
// and the device it came from.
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
BOOT_CHECK_OFFSET(efi_loaded_image, device_handle, 24);
BOOT_CHECK_OFFSET(efi_loaded_image, load_options_size, 48);
BOOT_CHECK_OFFSET(efi_loaded_image, load_options, 56);
BOOT_CHECK_OFFSET(efi_loaded_image, image_base, 64);
BOOT_CHECK_OFFSET(efi_loaded_image, image_size, 72);
BOOT_CHECK_SIZE(efi_loaded_image, 96);

// The simple file system and its files.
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
BOOT_CHECK_OFFSET(efi_file, open, 8);
BOOT_CHECK_OFFSET(efi_file, close, 16);
BOOT_CHECK_OFFSET(efi_file, read, 32);
BOOT_CHECK_OFFSET(efi_file, get_info, 64);

constexpr uint64_t EFI_FILE_MODE_READ = 1;

struct efi_simple_file_system;
using efi_open_volume = efi_status(EFIAPI*)(efi_simple_file_system*, efi_file** root);
struct efi_simple_file_system {
	uint64_t revision;
	efi_open_volume open_volume;
};
BOOT_CHECK_OFFSET(efi_simple_file_system, open_volume, 8);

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
BOOT_CHECK_OFFSET(efi_file_info, file_size, 8);
BOOT_CHECK_OFFSET(efi_file_info, attribute, 72);
BOOT_CHECK_SIZE(efi_file_info, 80);

// efi_file_info.attribute: the name is a directory, not a file.
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;

// A device path: nodes one after the other, each led by this header
// (length: the whole node's bytes, little-endian, unaligned), up to the
// end node.
struct efi_device_path {
	uint8_t type;
	uint8_t subtype;
	uint8_t length[2];
};
BOOT_CHECK_SIZE(efi_device_path, 4);

constexpr uint8_t DEVICE_PATH_MEDIA = 4;
constexpr uint8_t DEVICE_PATH_MEDIA_VENDOR = 3;
constexpr uint8_t DEVICE_PATH_MEDIA_FILE_PATH = 4; // UTF-16 text, NUL-terminated, behind the header
constexpr uint8_t DEVICE_PATH_END = 0x7F;
constexpr uint8_t DEVICE_PATH_END_ENTIRE = 0xFF;

// A vendor media node: the header, then the vendor's GUID.
struct efi_vendor_media_node {
	efi_device_path header;
	efi_guid vendor;
};
BOOT_CHECK_OFFSET(efi_vendor_media_node, vendor, 4);
BOOT_CHECK_SIZE(efi_vendor_media_node, 20);

// LoadFile2: a file the handle's owner produces on request. With buffer
// null (or *buffer_size too small) it answers EFI_BUFFER_TOO_SMALL and the
// size in *buffer_size; boot_policy is FALSE for a file that is not a boot
// program.
struct efi_load_file2;
using efi_load_file = efi_status(EFIAPI*)(efi_load_file2*, efi_device_path* file_path, uint8_t boot_policy,
					  uint64_t* buffer_size, void* buffer);
struct efi_load_file2 {
	efi_load_file load_file;
};
BOOT_CHECK_OFFSET(efi_load_file2, load_file, 0);

// The shell's parameters, on the handle of an image the shell started:
// argv[0] is the program's word as the shell took it from the line.
struct efi_shell_parameters {
	const char16* const* argv;
	uint64_t argc;
	void* std_in;
	void* std_out;
	void* std_err;
};
BOOT_CHECK_OFFSET(efi_shell_parameters, argc, 8);
BOOT_CHECK_SIZE(efi_shell_parameters, 40);

// The firmware's random number generator: GetRNG(algorithm, length,
// value), the algorithm null for the firmware's default one.
struct efi_rng;
using efi_rng_get_info = efi_status(EFIAPI*)(efi_rng*, uint64_t* list_size, efi_guid* list);
using efi_rng_get_rng = efi_status(EFIAPI*)(efi_rng*, const efi_guid* algorithm, uint64_t length,
					    uint8_t* value);
struct efi_rng {
	efi_rng_get_info get_info;
	efi_rng_get_rng get_rng;
};
BOOT_CHECK_OFFSET(efi_rng, get_rng, 8);
BOOT_CHECK_SIZE(efi_rng, 16);

// ---------------------------------------------------------------- memory descriptors

// The firmware's pages, the unit of number_of_pages and of AllocatePages.
constexpr unsigned EFI_PAGE_SHIFT = 12;
constexpr uint64_t EFI_PAGE_SIZE = 4096;

// efi_memory_descriptor.type, and the memory type of an allocation.
constexpr uint32_t EFI_RESERVED_MEMORY_TYPE = 0;
constexpr uint32_t EFI_LOADER_CODE = 1;
constexpr uint32_t EFI_LOADER_DATA = 2;
constexpr uint32_t EFI_BOOT_SERVICES_CODE = 3;
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;
constexpr uint32_t EFI_RUNTIME_SERVICES_CODE = 5;
constexpr uint32_t EFI_RUNTIME_SERVICES_DATA = 6;
constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr uint32_t EFI_UNUSABLE_MEMORY = 8;
constexpr uint32_t EFI_ACPI_RECLAIM_MEMORY = 9;
constexpr uint32_t EFI_ACPI_MEMORY_NVS = 10;
constexpr uint32_t EFI_MEMORY_MAPPED_IO = 11;
constexpr uint32_t EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr uint32_t EFI_PAL_CODE = 13;
constexpr uint32_t EFI_PERSISTENT_MEMORY = 14;
constexpr uint32_t EFI_UNACCEPTED_MEMORY = 15;

// efi_memory_descriptor.attribute: specific-purpose memory, set aside for
// a use of its own (such as a device's), not general RAM.
constexpr uint64_t EFI_MEMORY_SP = 0x40000;

// The descriptor version the layout below describes.
constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One run of the firmware's memory map. The firmware's descriptor size
// (desc_size from GetMemoryMap) may be larger than this record, with more
// fields behind it: always step through a map by desc_size, never by
// sizeof(efi_memory_descriptor).
struct efi_memory_descriptor {
	uint32_t type;
	uint32_t pad;
	uint64_t physical_start;
	uint64_t virtual_start;
	uint64_t number_of_pages; // EFI_PAGE_SIZE pages
	uint64_t attribute;
};
BOOT_CHECK_OFFSET(efi_memory_descriptor, type, 0);
BOOT_CHECK_OFFSET(efi_memory_descriptor, pad, 4);
BOOT_CHECK_OFFSET(efi_memory_descriptor, physical_start, 8);
BOOT_CHECK_OFFSET(efi_memory_descriptor, virtual_start, 16);
BOOT_CHECK_OFFSET(efi_memory_descriptor, number_of_pages, 24);
BOOT_CHECK_OFFSET(efi_memory_descriptor, attribute, 32);
BOOT_CHECK_SIZE(efi_memory_descriptor, 40);

// ---------------------------------------------------------------- memory attributes

// The attributes of a range of pages as the firmware maps them (also the
// bits of efi_memory_descriptor.attribute): no execution, read only.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;

// The memory attribute protocol, where the firmware has it: the mapping's
// attributes of whole pages (base and length page-aligned), read, set or
// cleared. A firmware that maps its allocations no-execute offers it so
// that a program can make the pages it runs code in executable.
struct efi_memory_attribute;
using efi_get_memory_attributes = efi_status(EFIAPI*)(efi_memory_attribute*, uint64_t base,
						      uint64_t length, uint64_t* attributes);
using efi_change_memory_attributes = efi_status(EFIAPI*)(efi_memory_attribute*, uint64_t base,
							 uint64_t length, uint64_t attributes);
struct efi_memory_attribute {
	efi_get_memory_attributes get_memory_attributes;
	efi_change_memory_attributes set_memory_attributes;
	efi_change_memory_attributes clear_memory_attributes;
};
BOOT_CHECK_OFFSET(efi_memory_attribute, set_memory_attributes, 8);
BOOT_CHECK_OFFSET(efi_memory_attribute, clear_memory_attributes, 16);
BOOT_CHECK_SIZE(efi_memory_attribute, 24);

// ---------------------------------------------------------------- graphics

// The graphics output protocol's pixel formats (efi_gop_mode_info.pixel_format).
enum efi_pixel_format {
	EFI_PIXEL_RGB_RESERVED_8BIT = 0, // byte 0 red, 1 green, 2 blue, 3 reserved
	EFI_PIXEL_BGR_RESERVED_8BIT = 1, // byte 0 blue, 1 green, 2 red, 3 reserved
	EFI_PIXEL_BIT_MASK = 2,          // fields as pixel_information gives them
	EFI_PIXEL_BLT_ONLY = 3,          // no frame buffer: drawing only through Blt()
	EFI_PIXEL_FORMAT_MAX = 4
};

// The colour fields of a EFI_PIXEL_BIT_MASK pixel: one mask per field.
struct efi_pixel_bitmask {
	uint32_t red_mask;
	uint32_t green_mask;
	uint32_t blue_mask;
	uint32_t reserved_mask;
};
BOOT_CHECK_OFFSET(efi_pixel_bitmask, green_mask, 4);
BOOT_CHECK_OFFSET(efi_pixel_bitmask, blue_mask, 8);
BOOT_CHECK_OFFSET(efi_pixel_bitmask, reserved_mask, 12);
BOOT_CHECK_SIZE(efi_pixel_bitmask, 16);

// The graphics output protocol's description of one mode.
struct efi_gop_mode_info {
	uint32_t version;
	uint32_t horizontal_resolution;
	uint32_t vertical_resolution;
	uint32_t pixel_format; // efi_pixel_format; a 32-bit field in the record
	efi_pixel_bitmask pixel_information;
	uint32_t pixels_per_scan_line;
};
BOOT_CHECK_OFFSET(efi_gop_mode_info, version, 0);
BOOT_CHECK_OFFSET(efi_gop_mode_info, horizontal_resolution, 4);
BOOT_CHECK_OFFSET(efi_gop_mode_info, vertical_resolution, 8);
BOOT_CHECK_OFFSET(efi_gop_mode_info, pixel_format, 12);
BOOT_CHECK_OFFSET(efi_gop_mode_info, pixel_information, 16);
BOOT_CHECK_OFFSET(efi_gop_mode_info, pixels_per_scan_line, 32);
BOOT_CHECK_SIZE(efi_gop_mode_info, 36);

// The current mode and its frame buffer.
struct efi_graphics_output_mode {
	uint32_t max_mode;
	uint32_t mode;
	const efi_gop_mode_info* info;
	uint64_t size_of_info;
	uint64_t frame_buffer_base;
	uint64_t frame_buffer_size;
};
BOOT_CHECK_OFFSET(efi_graphics_output_mode, info, 8);
BOOT_CHECK_OFFSET(efi_graphics_output_mode, size_of_info, 16);
BOOT_CHECK_OFFSET(efi_graphics_output_mode, frame_buffer_base, 24);
BOOT_CHECK_OFFSET(efi_graphics_output_mode, frame_buffer_size, 32);

// The graphics output protocol.
struct efi_graphics_output {
	void* query_mode;
	void* set_mode;
	void* blt;
	efi_graphics_output_mode* mode;
};
BOOT_CHECK_OFFSET(efi_graphics_output, mode, 24);

} // namespace uefi

#endif

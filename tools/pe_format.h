// The PE/COFF header at the start of a boot image, as records and named
// constants. The records and the constants marked "format" are those of the
// published PE/COFF format (PE32+ variant); the rest says how this kind of
// boot image uses it: the header fills 0x40 to 0x198 of the image, with
// file offsets equal to addresses relative to the image base in every
// section:
//
//   .setup    SizeOfHeaders (0x1000) to .compat   the rest of the setup image
//   .compat   up to setup_size                    the compatibility list, then setup data
//   .text     from setup_size                     the kernel's code
//   .data     right behind .text                  the kernel's data, then its bss
#ifndef MKBOOT_PE_FORMAT_H
#define MKBOOT_PE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "bootparam.h" // BOOT_IMAGE_MAGIC

namespace mkboot::pe {

// ---------------------------------------------------------------- records

// COFF file header (format), behind the four signature bytes "PE\0\0".
struct coff_header {
	uint16_t machine;
	uint16_t number_of_sections;
	uint32_t time_date_stamp;
	uint32_t pointer_to_symbol_table;
	uint32_t number_of_symbols;
	uint16_t size_of_optional_header;
	uint16_t characteristics;
} __attribute__((packed));
static_assert(sizeof(coff_header) == 20);

struct data_directory {
	uint32_t virtual_address;
	uint32_t size;
} __attribute__((packed));

// PE32+ optional header (format) up to the data directories.
struct optional_header {
	uint16_t magic;
	uint8_t major_linker_version;
	uint8_t minor_linker_version;
	uint32_t size_of_code;
	uint32_t size_of_initialized_data;
	uint32_t size_of_uninitialized_data;
	uint32_t address_of_entry_point;
	uint32_t base_of_code;
	uint64_t image_base;
	uint32_t section_alignment;
	uint32_t file_alignment;
	uint16_t major_operating_system_version;
	uint16_t minor_operating_system_version;
	uint16_t major_image_version;
	uint16_t minor_image_version;
	uint16_t major_subsystem_version;
	uint16_t minor_subsystem_version;
	uint32_t win32_version_value;
	uint32_t size_of_image;
	uint32_t size_of_headers;
	uint32_t checksum;
	uint16_t subsystem;
	uint16_t dll_characteristics;
	uint64_t size_of_stack_reserve;
	uint64_t size_of_stack_commit;
	uint64_t size_of_heap_reserve;
	uint64_t size_of_heap_commit;
	uint32_t loader_flags;
	uint32_t number_of_rva_and_sizes;
} __attribute__((packed));
static_assert(sizeof(optional_header) == 0x70);
static_assert(offsetof(optional_header, image_base) == 0x18);
static_assert(offsetof(optional_header, size_of_image) == 0x38);
static_assert(offsetof(optional_header, subsystem) == 0x44);

// One entry of the section table (format).
struct section_header {
	char name[8]; // zero-padded, not always zero-terminated
	uint32_t virtual_size;
	uint32_t virtual_address;
	uint32_t size_of_raw_data;
	uint32_t pointer_to_raw_data;
	uint32_t pointer_to_relocations;
	uint32_t pointer_to_linenumbers;
	uint16_t number_of_relocations;
	uint16_t number_of_linenumbers;
	uint32_t characteristics;
} __attribute__((packed));
static_assert(sizeof(section_header) == 40);

// ---------------------------------------------------------------- values

constexpr uint16_t DOS_MAGIC = 0x5A4D;            // "MZ" (format)
constexpr size_t DOS_LFANEW_OFFSET = 0x3C;        // u32: offset of the PE signature (format)
constexpr uint32_t PE_SIGNATURE = 0x00004550;     // "PE\0\0" (format)
constexpr size_t BOOT_MAGIC_OFFSET = 0x38;        // u32 in the DOS header
constexpr uint32_t BOOT_MAGIC = BOOT_IMAGE_MAGIC;  // bootparam.h: marks a boot image of this kind
constexpr uint32_t PE_HEADER_OFFSET = 0x40;       // where this image puts the PE signature

constexpr uint16_t MACHINE_X86_64 = 0x8664;       // (format)
constexpr uint16_t MACHINE_I386 = 0x014C;         // (format)
constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;      // COFF characteristics (format)
constexpr uint16_t FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint16_t FILE_LINE_NUMS_STRIPPED = 0x0004;
constexpr uint16_t FILE_BYTES_REVERSED_LO = 0x0080;    // deprecated: the bytes of a word swapped
constexpr uint16_t FILE_32BIT_MACHINE = 0x0100;        // made for a machine of 32-bit words
constexpr uint16_t FILE_DEBUG_STRIPPED = 0x0200;
constexpr uint16_t FILE_DLL = 0x2000;
constexpr uint16_t FILE_BYTES_REVERSED_HI = 0x8000;    // deprecated, as BYTES_REVERSED_LO
// An application that the firmware may load anywhere: no relocations to
// apply, but not "relocations stripped", which would tie it to ImageBase.
constexpr uint16_t IMAGE_CHARACTERISTICS =
	FILE_EXECUTABLE_IMAGE | FILE_LINE_NUMS_STRIPPED | FILE_DEBUG_STRIPPED;
constexpr uint16_t OPT_MAGIC_PE32_PLUS = 0x020B;  // (format)
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10; // (format)
constexpr uint64_t IMAGE_BASE = 0;                // the image holds no address: any base will do
constexpr uint16_t DLL_NX_COMPAT = 0x0100;        // DllCharacteristics (format)
constexpr uint16_t IMAGE_DLL_CHARACTERISTICS = DLL_NX_COMPAT; // its data need not be executable

constexpr uint32_t DATA_DIRECTORIES = 6;          // all empty: no relocations, imports, exports
constexpr uint16_t OPTIONAL_HEADER_SIZE = sizeof(optional_header) + DATA_DIRECTORIES * sizeof(data_directory);
constexpr uint16_t SECTION_COUNT = 4;
constexpr uint32_t SECTION_TABLE_END = 0x198;     // then 0xFF filler up to the setup header
constexpr uint32_t FILLER_END = 0x1F1;            // 0xFF through the two sentinel bytes at 0x1EF
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t HEADERS_SIZE = 0x1000;         // SizeOfHeaders: .setup starts there
static_assert(PE_HEADER_OFFSET + 4 + sizeof(coff_header) + OPTIONAL_HEADER_SIZE +
		      SECTION_COUNT * sizeof(section_header) == SECTION_TABLE_END);

// Section characteristics (format).
constexpr uint32_t SCN_CNT_CODE = 0x00000020;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

// The four sections in table order.
enum section_index { SETUP_SECTION, COMPAT_SECTION, TEXT_SECTION, DATA_SECTION };
struct section_rule {
	const char* name;
	uint32_t characteristics;
};
constexpr section_rule SECTIONS[SECTION_COUNT] = {
	{".setup", SCN_CNT_INITIALIZED_DATA | SCN_MEM_DISCARDABLE | SCN_MEM_READ},
	{".compat", SCN_CNT_INITIALIZED_DATA | SCN_MEM_DISCARDABLE | SCN_MEM_READ},
	{".text", SCN_CNT_CODE | SCN_MEM_EXECUTE | SCN_MEM_READ},
	{".data", SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ | SCN_MEM_WRITE},
};

// The compatibility list at the start of .compat: entries of a type byte
// and a length byte (both counted in the length), ended by a type byte 0.
constexpr uint8_t COMPAT_END = 0;
constexpr uint8_t COMPAT_ENTRY_POINT = 1;         // then u16 machine, u32 entry address
constexpr uint8_t COMPAT_ENTRY_POINT_LENGTH = 8;

// The certificate table (format) that a signing tool appends to the file:
// data directory 4 names it by file offset (it is not loaded) and size. It
// holds WIN_CERTIFICATE records, each at an 8-byte aligned offset, its
// length counting its 8-byte head; an Authenticode signature is a PKCS#7
// signed-data record of revision 2.0. A signed image is the unsigned one
// with that table behind its sections, at the end of the file (and the
// optional header's CheckSum computed).
constexpr uint32_t CERTIFICATE_DIRECTORY = 4;
struct win_certificate {
	uint32_t length;
	uint16_t revision;
	uint16_t certificate_type;
} __attribute__((packed));
static_assert(sizeof(win_certificate) == 8);
constexpr uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr uint32_t CERTIFICATE_ALIGNMENT = 8;

// The whole header from the PE signature to the end of the section table.
struct image_headers {
	uint32_t signature;
	coff_header coff;
	optional_header opt;
	data_directory directories[DATA_DIRECTORIES];
	section_header sections[SECTION_COUNT];
} __attribute__((packed));
static_assert(PE_HEADER_OFFSET + sizeof(image_headers) == SECTION_TABLE_END);

} // namespace mkboot::pe

#endif

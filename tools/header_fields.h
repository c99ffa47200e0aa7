// The fields mkboot writes into the setup header and the PE/COFF header,
// derived from a kernel's layout and its declaration record, checked
// against the declaration and against the header rules (rules.h) before
// any image is built.
#ifndef MKBOOT_HEADER_FIELDS_H
#define MKBOOT_HEADER_FIELDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "bootparam.h"     // setup_header, KERNEL_LOAD_ADDR
#include "kernel_reader.h" // kernel_layout
#include "rules.h"         // SAFE_INITRD_ADDR_MAX

namespace mkboot {

// Values given to a kernel that declares nothing: they claim nothing the
// kernel may not do. The kernel is not moved (it runs where it is linked),
// and 0x100000 is a multiple of the page-sized alignment unit, so that unit
// is true of it; a larger unit would only inflate init_size. (The ramdisk
// limit, SAFE_INITRD_ADDR_MAX, is in rules.h: a rule speaks of it.)
constexpr uint32_t SAFE_KERNEL_ALIGNMENT = 0x1000;
constexpr uint8_t SAFE_MIN_ALIGNMENT = 12;              // log2(SAFE_KERNEL_ALIGNMENT)
constexpr uint64_t SAFE_PREF_ADDRESS = KERNEL_LOAD_ADDR;
constexpr uint8_t SAFE_RELOCATABLE = 0;
constexpr uint16_t SAFE_XLOADFLAGS = 0;

constexpr uint32_t START_PROGRAM_ALIGN = 16;            // where the UEFI start program goes behind the kernel

// The setup header and PE/COFF header fields mkboot writes; nothing else in
// the setup image changes. The PE/COFF values count from the kernel's first
// byte; build_image adds setup_size, where ".text" starts.
struct header_fields {
	uint32_t syssize = 0;
	std::optional<uint32_t> code32_start;  // set only when the entry is not KERNEL_LOAD_ADDR
	uint32_t init_size = 0;
	uint32_t payload_offset = 0;
	uint32_t payload_length = 0;
	uint32_t handover_offset = 0;
	uint32_t kernel_info_offset = 0;
	uint8_t relocatable_kernel = SAFE_RELOCATABLE;
	uint32_t kernel_alignment = SAFE_KERNEL_ALIGNMENT;
	uint8_t min_alignment = SAFE_MIN_ALIGNMENT;
	uint64_t pref_address = SAFE_PREF_ADDRESS;
	uint16_t xloadflags = SAFE_XLOADFLAGS;
	uint32_t initrd_addr_max = SAFE_INITRD_ADDR_MAX;

	uint32_t text_size = 0;     // ".text": VirtualSize and SizeOfRawData, a multiple of 4 KiB
	uint32_t data_raw_size = 0; // ".data": SizeOfRawData, a multiple of 512
	uint32_t data_size = 0;     // ".data": VirtualSize, a multiple of 4 KiB, at least 4 KiB
	uint32_t efi64_entry = 0;   // AddressOfEntryPoint: the declared entry, or the start program
	std::optional<uint32_t> start_program_at;  // where the UEFI start program goes, for a kernel with no entry
	uint32_t kernel_memory = 0; // the kernel's own memory from its first byte, without the start program
	                            // behind it (what the program places it by: start_params.h)
	std::optional<uint32_t> compat32_entry;    // the compatibility list's entry, if declared

	bool operator==(const header_fields&) const = default;
};

// Check the declaration against the layout and compute the header fields;
// the result must keep the header rules of rules.h, the ones mkboot --info
// applies to the image. Returns false with one line in `err` otherwise.
bool derive_fields(const kernel_layout& kernel, header_fields& out, std::string& err);

// The least memory from the load address that a flat binary of `size`
// bytes gives a header: its bytes and, unless its declaration record names
// a UEFI entry of its own (`own_uefi_entry`), the UEFI start program behind
// them, up to the page on which ".text" ends. A record can only add to it.
uint64_t least_flat_memory(uint64_t size, bool own_uefi_entry);

// Write the setup header fields of `f` into `h`: syssize, code32_start
// when it is set (else `h` keeps its own), and the kernel's fields from
// init_size to initrd_addr_max. The one place that says which setup header
// fields mkboot writes.
void write_header_fields(const header_fields& f, setup_header& h);

} // namespace mkboot

#endif

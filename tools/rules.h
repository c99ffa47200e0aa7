// The rules a boot image keeps, shared by the image inspector (mkboot --info)
// and the image builder, so that the two can never disagree: the builder
// checks the setup header it is about to write with the same functions that
// the inspector applies to a file, and runs the whole inspector over every
// image before writing it.
//
// Also here: the units and limits of the image's layout, and the names of
// the flag bits for a person, in which the rules speak.
#ifndef MKBOOT_RULES_H
#define MKBOOT_RULES_H

#include <cstdint>
#include <string>
#include <vector>

#include "bootparam.h" // setup_header
#include "helpers.h"   // strf, hex

namespace mkboot {

constexpr uint32_t SECTOR_SIZE = 512;                // the setup image is setup_sects + 1 of them
constexpr uint32_t SYSSIZE_UNIT = 16;                // syssize counts 16-byte paragraphs
constexpr uint64_t ADDRESS_LIMIT = 0x100000000ull;  // nothing of the kernel may reach past 4 GiB
// A kernel's memory ends at or below this address: from here to 4 GiB lie
// the I/O APIC, the local APIC and the firmware, where no loader can place
// a kernel.
constexpr uint64_t PLACEABLE_END = 0xFEC00000;
constexpr const char PLACEABLE_END_NOTE[] =
	"where the I/O APIC, the local APIC and the firmware lie";
// A loader puts a ramdisk in whole pages above the kernel's memory.
constexpr uint64_t RAMDISK_PAGE = 0x1000;
constexpr uint32_t KERNEL64_ENTRY_OFFSET = 0x200;    // the 64-bit entry, behind the 32-bit one
constexpr uint16_t XLF_KNOWN_BITS = 0x7F;            // XLF_KERNEL_64 .. XLF_5LEVEL_ENABLED
// The ramdisk limit mkboot writes for a kernel that declares none: a
// ramdisk below 2 GiB, where any loader can put one, and within reach of a
// kernel that addresses memory with signed 32-bit numbers. A kernel whose
// memory reaches past it may keep it (it takes no ramdisk).
constexpr uint32_t SAFE_INITRD_ADDR_MAX = 0x7FFFFFFF;

// One broken rule: "FIELD holds HOLDS, should hold SHOULD".
struct broken_rule {
	std::string field;  // "kernel_alignment", ".data SizeOfRawData", "image size"
	std::string holds;  // what the image holds, as shown: "0x3000"
	std::string should; // what the rule asks for, with the reason in parentheses
	std::string line() const { return field + " holds " + holds + ", should hold " + should; }
};
using rule_list = std::vector<broken_rule>;

// The kernel behind the setup image, as the file describes it.
struct kernel_extent {
	uint64_t stored = 0; // bytes behind the setup image (syssize * 16); 0: a setup image alone
	uint64_t code = 0;   // the kernel's code from its first byte (the PE/COFF ".text")
};

// The fields that hold one value in every image: the constants of this
// header and the fields a boot loader fills in, which the image leaves at
// their defaults for a loader that fills in nothing.
void check_fixed_fields(const setup_header& h, rule_list& out);

// The fields that describe the kernel: relocation, alignment, preferred
// address, xloadflags, init_size, initrd_addr_max, code32_start and the
// offsets into the kernel. For a setup image alone (no kernel yet) only the rules between
// the fields themselves apply: mkboot replaces all of them.
void check_kernel_fields(const setup_header& h, const kernel_extent& k, rule_list& out);

// The bits of loadflags, xloadflags and the PE/COFF file Characteristics by
// name ("LOADED_HIGH CAN_USE_HEAP"; "none" for 0; unknown bits as "bit N").
std::string loadflags_names(uint8_t v);
std::string xloadflags_names(uint16_t v);
std::string pe_characteristics_names(uint16_t v);
std::string section_characteristics_names(uint32_t v);

} // namespace mkboot

#endif

// What the UEFI start program's two entries share beyond the jobs of their
// own files: the kernel's longest command line, and the zero page as the
// firmware completes it.
#ifndef UEFI_START_START_H
#define UEFI_START_START_H

#include <stdint.h>

#include "bootparam.h"
#include "builtin.h"          // builtin_record
#include "convert/bootinfo.h" // module_list
#include "convert/zeropage.h" // loader_facts
#include "efi.h"
#include "holdings.h"

namespace uefi {

// The longest command line the kernel takes, in bytes before its NUL: the
// header's cmdline_size, 255 before protocol 2.06.
inline uint32_t cmdline_size_of(const setup_header& hdr)
{
	constexpr uint32_t OLD_CMDLINE_SIZE = 255;
	constexpr uint16_t PROTOCOL_CMDLINE_SIZE = 0x0206;
	return hdr.version >= PROTOCOL_CMDLINE_SIZE ? hdr.cmdline_size : OLD_CMDLINE_SIZE;
}

// The zero page at zp built from the setup header in `image` (at
// SETUP_HEADER_OFFSET) and facts (build_zero_page), with what the firmware
// gives: the ACPI root pointer and Secure Boot's state into facts and the
// page, and the screen from the console's graphics output. The memory map
// comes last, in hand_over.
void build_firmware_zero_page(efi_system_table* st, const uint8_t* image, loader_facts& facts,
			      boot_params* zp);

// The image's built-in command line (convert/builtin.h) into `cmdline`
// (cmdline_size + 1 bytes) when the loader gave none, or under Secure
// Boot whatever the loader gave, with one line saying so then.
void use_builtin_cmdline(efi_system_table* st, const builtin_record* builtin, bool loader_gave_one,
			 char* cmdline, uint32_t cmdline_size);

// The image's built-in ramdisk when the loader gave none (*size 0): where
// it lies when that ends below initrd_addr_max, else copied below it
// (lower_ramdisk, ramdisk.h); its files added to *files
// (builtin_modules, convert/bootinfo.h).
efi_status use_builtin_ramdisk(efi_system_table* st, holdings& h, const setup_header& hdr,
			       const builtin_record* builtin, uint32_t* at, uint32_t* size,
			       module_list* files);

} // namespace uefi

#endif

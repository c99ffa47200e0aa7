// What the UEFI start program's two entries share beyond the jobs of their
// own files: the kernel's longest command line, and the zero page as the
// firmware completes it.
#ifndef UEFI_START_START_H
#define UEFI_START_START_H

#include <stdint.h>

#include "bootparam.h"
#include "convert/zeropage.h" // loader_facts
#include "efi.h"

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

} // namespace uefi

#endif

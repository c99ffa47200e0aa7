// What the UEFI start program's two entries share beyond the jobs of their
// own files: the zero page as the firmware completes it.
#ifndef UEFI_START_START_H
#define UEFI_START_START_H

#include <stdint.h>

#include "bootparam.h"
#include "convert/zeropage.h" // loader_facts
#include "efi.h"

namespace uefi {

// The zero page at zp built from the setup header in `image` (at
// SETUP_HEADER_OFFSET) and facts (build_zero_page), with what the firmware
// gives: the ACPI root pointer and Secure Boot's state into facts and the
// page, and the screen from the console's graphics output. The memory map
// comes last, in hand_over.
void build_firmware_zero_page(efi_system_table* st, const uint8_t* image, loader_facts& facts,
			      boot_params* zp);

} // namespace uefi

#endif

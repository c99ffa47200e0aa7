// The hand-over to the kernel: the low block (the zero page, the descriptor
// table, the mode-switch trampoline and its stack, the command line),
// leaving boot services, and the switch to the kernel's 32-bit entry
// through entry.S.
#ifndef UEFI_START_HANDOVER_H
#define UEFI_START_HANDOVER_H

#include <stdint.h>

#include "bootparam.h" // boot_params
#include "efi.h"
#include "holdings.h"

namespace uefi {

// The low block, in 4 KiB pages: the zero page; the descriptor table, its
// pointer, the trampoline and the stack; then the command line.
constexpr uint64_t LOW_ZERO_PAGE = 0;
constexpr uint64_t LOW_GDT = 0x1000;
constexpr uint64_t LOW_GDT_POINTER = 0x1030;
constexpr uint64_t LOW_TRAMPOLINE = 0x1040;
constexpr uint64_t LOW_STACK_TOP = 0x2000; // a 1 KiB stack below it
constexpr uint64_t LOW_STACK_SIZE = 0x400;
constexpr uint64_t LOW_CMDLINE = 0x2000;

// The low block for a command line of cmdline_size bytes (0: none, the
// loader's stays where it is), zeroed, in h.low and h.low_pages: below 1 MiB
// when the firmware has room there, else below 4 GiB; writable and
// executable (make_executable). On failure the line is said and h given
// back (fail, holdings.h).
efi_status allocate_low_block(efi_system_table* st, holdings& h, uint32_t cmdline_size);

// Where the firmware has the memory attribute protocol, `attributes`
// (EFI_MEMORY_XP, EFI_MEMORY_RO) cleared on the pages at `at`, so that the
// program's own code may run there: the firmware may map what it allocates
// no-execute. Without the protocol the firmware's mapping stays as it is,
// and EFI_SUCCESS.
efi_status make_executable(efi_boot_services* bs, uint64_t at, uint64_t pages,
			   uint64_t attributes);

// The hand-over, once the zero page at zp (in the low block) holds all but
// the memory map: the descriptor table and the trampoline into the low
// block, the final memory map (with a warning when it does not fit the
// zero page, said before the map is read for the last time), boot services left (the map taken again while it changes),
// the map into the zero page, and the switch. Returns only when the final
// map cannot be read, with the line said and h given back. Once
// ExitBootServices has failed, nothing but GetMemoryMap and
// ExitBootServices is called: when boot services still cannot be left,
// the line goes to the serial and debug ports and the machine stops
// (line::stop), holding what it held.
efi_status hand_over(efi_handle image, efi_system_table* st, holdings& h, boot_params* zp);

} // namespace uefi

#endif

// The EFI hand-over entry's flow: the way in for a loader that loads the
// kernel itself and fills a zero page (GRUB's `linuxefi`), as opposed to the
// firmware's entry (start.cpp), which starts the image as an application.
//
// The loader has loaded the bytes behind the setup sectors (the kernel's
// stored bytes, this program among them) at kernel_mem, which it allocated
// with init_size there, filled a zero page with the command line
// (cmd_line_ptr) and the ramdisk (ramdisk_image, ramdisk_size), each with
// its upper half (ext_cmd_line_ptr, ext_ramdisk_image, ext_ramdisk_size)
// when it lies above 4 GiB, and called uefi_handover_entry (entry.S) at
// kernel_mem + handover_offset + 0x200, still in boot services. The flow:
//
//   1. the parameter block mkboot filled (start_params.h): the image's setup
//      header as written, whatever the loader has put in its copy;
//   2. the program copied to pages of its own, made executable, and the
//      rest run there: the original lies inside the kernel's memory, which
//      the next steps may move or clear;
//   3. the low block: the zero page, the descriptor table, the trampoline
//      and its stack; the loader's command line stays where it is, unless
//      it lies above 4 GiB: then it is copied into the block (one longer
//      than the kernel's cmdline_size is refused);
//   4. the kernel where it must run: a kernel that is not relocatable at
//      pref_address, a relocatable one where the loader put it when that
//      is aligned to kernel_alignment, else shifted within the loader's
//      memory to the aligned place beside it where the pages outside are
//      free, else where the firmware's entry would place it (placement.h);
//      the rest of the kernel's own memory zeroed (kernel_memory,
//      kernel.h: init_size less this program behind the kernel). Where
//      the loader's ramdisk, command line or zero page lies in that rest,
//      the kernel is moved instead, and one that is not relocatable and
//      lies at pref_address is refused;
//   5. the zero page as the firmware's entry builds it (start.h), from the
//      block's header copy, but with the loader's command line, ramdisk and
//      loader type: a ramdisk that ends above initrd_addr_max (or 4 GiB) is
//      copied below it (ramdisk.h), so that the kernel's 32-bit fields name
//      everything and the ext_* fields stay 0;
//   6. the boot-information records (records.h: their first facts taken
//      at the entry, the loader's ramdisk one module of files it joined,
//      the loader's own records kept behind them on setup_data), the final
//      memory map, boot services left with the loader's image handle, and
//      the switch (handover.h).
//
// So a loader may put the ramdisk and the command line anywhere, as
// XLF_CAN_BE_LOADED_ABOVE_4G lets it.
//
// Each failure before the end of boot services prints one line on the
// console, gives back what the program allocated (never the loader's
// memory) and returns an error status to the loader.
#ifndef UEFI_START_HANDOVER_ENTRY_H
#define UEFI_START_HANDOVER_ENTRY_H

#include <stdint.h>

#include "bootparam.h" // boot_params
#include "efi.h"

// Called by uefi_handover_entry: the loader's image handle, system table
// and zero page, and `program`, the program's first byte as the loader's
// call runs it (inside the kernel the loader loaded, handover_offset bytes
// from its first byte). The System V convention, as the loader calls.
extern "C" uefi::efi_status efi_handover(uefi::efi_handle image, uefi::efi_system_table* st,
					 const boot_params* loader_zp, const uint8_t* program);

#endif

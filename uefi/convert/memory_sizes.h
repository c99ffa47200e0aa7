/*
 * The memory sizes: alt_mem_k and ext_mem_k, derived from the classic map
 * as the BIOS path's firmware answers would give them. One of the UEFI
 * start's pure conversions (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_MEMORY_SIZES_H
#define UEFI_CONVERT_MEMORY_SIZES_H

#include <stdint.h>

#include "bootparam.h" // boot_e820_entry

namespace uefi {

/*
 * alt_mem_k and ext_mem_k (screen_info.ext_mem_k) as the BIOS path records
 * them from the firmware's 0xE801 and 0x88 answers, with those answers
 * computed from the classic map the way the PC firmware under the project's
 * emulator computes them: from the usable memory that runs on without a hole
 * from 1 MiB (touching usable entries count as one run).
 *   E801: AX = KiB from 1 MiB to 16 MiB (at most 0x3C00), BX = 64 KiB blocks
 *   from 16 MiB up to the run's end (below 4 GiB); alt_mem_k = BX * 64 +
 *   0x3C00 when AX is 0x3C00, else AX.
 *   0x88: KiB above 1 MiB, capped as that firmware caps it (see
 *   memory_sizes.cpp).
 * No usable run at 1 MiB gives 0 for both.
 */
void derive_mem_k(const boot_e820_entry* table, uint32_t entries, uint32_t* alt_mem_k,
                  uint16_t* ext_mem_k);

} // namespace uefi

#endif

// The memory sizes; see memory_sizes.h.
#include "memory_sizes.h"

#include "fw_map.h" // MIB, FOUR_GIB

namespace uefi {

// The PC firmware under the project's emulator answers both calls from the
// usable memory that runs on from 1 MiB (measured on the BIOS path):
// function 0xE801 with AX the KiB up to 16 MiB and BX the whole 64 KiB
// blocks from 16 MiB to the run's end below 4 GiB; function 0x88 with the
// KiB above 1 MiB, but 63 MiB (0xFC00) for anything above 64 MiB.
void derive_mem_k(const boot_e820_entry *table, uint32_t entries, uint32_t *alt_mem_k,
                  uint16_t *ext_mem_k)
{
	// The end of the usable run through 1 MiB, through any usable entries
	// that touch or overlap it, in whatever order they come.
	uint64_t end = MIB;
	for (bool grew = true; grew;) {
		grew = false;
		for (uint32_t i = 0; i < entries; i++) {
			const boot_e820_entry &e = table[i];
			const uint64_t e_end = e.size > ~uint64_t{0} - e.addr ? ~uint64_t{0} : e.addr + e.size;
			if (e.type == E820_TYPE_RAM && e.addr <= end && e_end > end) {
				end = e_end;
				grew = true;
			}
		}
	}
	if (end > FOUR_GIB)
		end = FOUR_GIB;

	const uint64_t above_1m_k = (end - MIB) >> 10;
	if (end >= 16 * MIB)
		*alt_mem_k = static_cast<uint32_t>(0x3C00 + ((end - 16 * MIB) >> 16) * 64);
	else
		*alt_mem_k = static_cast<uint32_t>(above_1m_k);
	*ext_mem_k = static_cast<uint16_t>(above_1m_k > 0xFC00 ? 0xFC00 : above_1m_k);
}

} // namespace uefi

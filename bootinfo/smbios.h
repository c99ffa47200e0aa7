/*
 * The SMBIOS entry points ("_SM_" and "_SM3_"), read through a
 * reader (reader.h): found by a scan of the BIOS area, or checked where
 * the firmware gave them (UEFI's configuration table).
 *
 *  - The 2.1 entry point: "_SM_", its checksum over its length (byte 5,
 *    0x1F; 0x1E as some 2.1 firmware wrote it), and at byte 16 the
 *    intermediate anchor "_DMI_" with its own checksum over the 15 bytes
 *    from there.
 *  - The 3.0 entry point: "_SM3_", its checksum over its length (byte 6,
 *    0x18 or more).
 */
#ifndef BOOTINFO_SMBIOS_H
#define BOOTINFO_SMBIOS_H

#include <stdint.h>

#include "reader.h"

namespace bootinfo {

namespace smbios {
constexpr uint32_t SM2_LENGTH = 5;      // offsets in the 2.1 entry point
constexpr uint32_t SM2_DMI = 16;        // "_DMI_", then the intermediate checksum's 15 bytes
constexpr uint32_t SM2_DMI_SIZE = 15;
constexpr uint32_t SM2_MIN = 0x1E;
constexpr uint32_t SM2_MAX = 0x1F;
constexpr uint32_t SM2_SPAN = SM2_DMI + SM2_DMI_SIZE; // bytes read whatever the length says
constexpr uint32_t SM3_LENGTH = 6;      // offset in the 3.0 entry point
constexpr uint32_t SM3_MIN = 0x18;
constexpr uint32_t SCAN_LO = 0xF0000;   // where a BIOS places them
constexpr uint32_t SCAN_HI = 0x100000;
} // namespace smbios

struct smbios_entries {
	uint64_t sm2; // the 2.1 entry point ("_SM_"), or 0
	uint64_t sm3; // the 3.0 entry point ("_SM3_"), or 0
};

// The 2.1 entry point at p holds, reading no more than the `avail` bytes
// from p.
template <class R> bool smbios2_at(R &rd, uint64_t p, uint32_t avail)
{
	using namespace smbios;
	if (avail < SM2_SPAN || rd.read32(p) != sig32("_SM_"))
		return false;
	const uint8_t len = rd.read8(p + SM2_LENGTH);
	return len >= SM2_MIN && len <= SM2_MAX && !sum8(rd, p, len) &&
	       rd.read32(p + SM2_DMI) == sig32("_DMI") && rd.read8(p + SM2_DMI + 4) == '_' &&
	       !sum8(rd, p + SM2_DMI, SM2_DMI_SIZE);
}

// The 3.0 entry point at p holds, reading no more than the `avail` bytes
// from p.
template <class R> bool smbios3_at(R &rd, uint64_t p, uint32_t avail)
{
	using namespace smbios;
	if (avail < SM3_MIN || rd.read32(p) != sig32("_SM3") || rd.read8(p + 4) != '_')
		return false;
	const uint8_t len = rd.read8(p + SM3_LENGTH);
	return len >= SM3_MIN && len <= avail && !sum8(rd, p, len);
}

// Scan [lo, hi) on 16-byte boundaries for both entry points in one pass,
// the first of each that holds; it stops once it has both. An entry point
// that would run past hi is not taken.
template <class R> smbios_entries scan_smbios(R &rd, uint32_t lo, uint32_t hi)
{
	smbios_entries e{};
	// The last place the smaller of the two fits; p cannot step past 2^32
	// from there.
	const uint32_t first = align16(lo), last = hi - smbios::SM3_MIN;
	if (hi < smbios::SM3_MIN || first < lo)
		return e;
	for (uint32_t p = first; p <= last; p += 16) {
		const uint32_t v = rd.read32(p);
		if (v == sig32("_SM_")) {
			if (!e.sm2 && smbios2_at(rd, p, hi - p))
				e.sm2 = p;
		} else if (v == sig32("_SM3")) {
			if (!e.sm3 && smbios3_at(rd, p, hi - p))
				e.sm3 = p;
		} else {
			continue;
		}
		if (e.sm2 && e.sm3)
			break;
	}
	return e;
}

// The 2.1 entry point where the firmware gave it holds.
template <class R> bool check_smbios2(R &rd, uint64_t p)
{
	return rd.readable(p, smbios::SM2_SPAN) && smbios2_at(rd, p, smbios::SM2_SPAN);
}

// The 3.0 entry point where the firmware gave it holds.
template <class R> bool check_smbios3(R &rd, uint64_t p)
{
	if (!rd.readable(p, smbios::SM3_MIN))
		return false;
	const uint8_t len = rd.read8(p + smbios::SM3_LENGTH);
	return rd.readable(p, len) && smbios3_at(rd, p, len > smbios::SM3_MIN ? len : smbios::SM3_MIN);
}

} // namespace bootinfo

#endif

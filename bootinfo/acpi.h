/*
 * The ACPI root and the tables it lists (the RSDP, RSDT, XSDT and FADT),
 * read through a reader (reader.h): the root found
 * by a scan of memory or checked where the firmware gave it, a table found
 * by its signature, and the FADT's power-management timer.
 *
 * Every length is bounded and every checksum verified before a field is
 * taken. The root's two forms:
 *  - ACPI 1.0 (revision 0): 20 bytes whose checksum holds; it names the
 *    RSDT (32-bit entries);
 *  - ACPI 2.0 on (revision 2 and later): 36 bytes or more (its length
 *    field), the extended checksum over that length; it names the XSDT
 *    (64-bit entries) as well. A 2.0 root whose extended checksum fails,
 *    or whose length is out of bounds, is still taken in its 1.0 form
 *    when the 20-byte checksum holds: its RSDT is used, its XSDT and
 *    length are not, and it counts as revision 0.
 * A root whose form names no table at all is not taken.
 */
#ifndef BOOTINFO_ACPI_H
#define BOOTINFO_ACPI_H

#include <stdint.h>

#include "reader.h"

namespace bootinfo {

namespace acpi {
constexpr uint32_t RSDP_V1_SIZE = 20;  // signature, checksum, OEM, revision, RSDT
constexpr uint32_t RSDP_V2_SIZE = 36;  // + length, XSDT, extended checksum, reserved
constexpr uint32_t RSDP_MAX = 4096;    // a longer root's length is taken as corrupt
constexpr uint32_t RSDP_REVISION = 15; // offsets in the root
constexpr uint32_t RSDP_RSDT = 16;
constexpr uint32_t RSDP_LENGTH = 20;
constexpr uint32_t RSDP_XSDT = 24;

constexpr uint32_t TABLE_HEAD = 36;       // every table's header: signature, length, ..., checksum
constexpr uint32_t TABLE_LENGTH = 4;
constexpr uint32_t TABLE_MAX = 16u << 20; // a longer table's length is taken as corrupt

// The FADT's fields for the PM timer, as offsets in the table.
constexpr uint32_t FADT_PM_TMR_BLK = 76;   // 32-bit I/O port of the timer, 0: none
constexpr uint32_t FADT_FLAGS = 112;       // 32-bit fixed feature flags
constexpr uint32_t FADT_X_PM_TMR_BLK = 208; // generic address: space id, width, offset, size, address
constexpr uint32_t GAS_ADDRESS = 4;        // the 64-bit address within a generic address
constexpr uint32_t GAS_SIZE = 12;
constexpr uint32_t FADT_TMR_VAL_EXT = 1u << 8;   // the timer counts 32 bits, not 24
constexpr uint32_t FADT_HW_REDUCED = 1u << 20;   // hardware-reduced ACPI: no fixed PM timer
constexpr uint8_t GAS_SYSTEM_IO = 1;
} // namespace acpi

// The ACPI root as taken: where it lies and the tables it names.
struct acpi_root {
	uint64_t addr;     // the RSDP; 0: none found
	uint32_t revision; // its revision byte for the 2.0 form, 0 for the 1.0 form
	uint32_t rsdt;     // the RSDT, or 0
	uint64_t xsdt;     // the XSDT (2.0 form only), or 0
};

// The power-management timer: port 0 when there is none.
struct acpi_pm_timer {
	uint16_t port;
	bool ext32; // counts 32 bits (TMR_VAL_EXT); else 24
};

// What the FADT says of its timer, each field 0 where the table's length
// does not reach it; `length` is the table's.
struct fadt_timer_fields {
	uint32_t length;
	uint32_t pm_tmr_blk;
	uint32_t flags;
	uint8_t x_space;
	uint64_t x_address;
};

// The timer from the FADT's fields: X_PM_TMR_BLK where it is a port in
// system I/O space, else PM_TMR_BLK; none on hardware-reduced ACPI or
// where the port does not fit 16 bits.
acpi_pm_timer pm_timer_from(const fadt_timer_fields &f);

// The root at p, reading no more than the `avail` bytes from p: the 2.0
// form where it holds, else the 1.0 form (see above).
template <class R> bool rsdp_at(R &rd, uint64_t p, uint32_t avail, acpi_root &out)
{
	using namespace acpi;
	if (avail < RSDP_V1_SIZE || rd.read32(p) != sig32("RSD ") ||
	    rd.read32(p + 4) != sig32("PTR ") || sum8(rd, p, RSDP_V1_SIZE))
		return false;
	acpi_root r{p, 0, rd.read32(p + RSDP_RSDT), 0};
	const uint8_t rev = rd.read8(p + RSDP_REVISION);
	if (rev >= 2 && avail >= RSDP_V2_SIZE) {
		const uint32_t len = rd.read32(p + RSDP_LENGTH);
		if (len >= RSDP_V2_SIZE && len <= RSDP_MAX && len <= avail && !sum8(rd, p, len)) {
			r.revision = rev;
			r.xsdt = read64(rd, p + RSDP_XSDT);
		}
	}
	if (!r.rsdt && !r.xsdt)
		return false;
	out = r;
	return true;
}

// Scan [lo, hi) on 16-byte boundaries for the root: the first one that
// holds (rsdp_at) wins. A root that would run past hi is not taken. The
// BIOS places it in the EBDA's first KiB or in 0xE0000 to 0xFFFFF.
template <class R> acpi_root scan_rsdp(R &rd, uint32_t lo, uint32_t hi)
{
	acpi_root r{};
	const uint32_t first = align16(lo), last = hi - acpi::RSDP_V1_SIZE; // the last place a root fits
	if (hi < acpi::RSDP_V1_SIZE || first < lo)
		return r;
	for (uint32_t p = first; p <= last; p += 16)
		if (rd.read32(p) == sig32("RSD ") && rsdp_at(rd, p, hi - p, r))
			break;
	return r;
}

// The root where the firmware gave it (UEFI's configuration table),
// checked as a scan would check it, with readable() bounding each read.
template <class R> acpi_root check_rsdp(R &rd, uint64_t p)
{
	using namespace acpi;
	acpi_root r{};
	if (!rd.readable(p, RSDP_V1_SIZE))
		return r;
	uint32_t avail = RSDP_V1_SIZE;
	if (rd.readable(p, RSDP_V2_SIZE)) {
		avail = RSDP_V2_SIZE;
		const uint32_t len = rd.read32(p + RSDP_LENGTH);
		if (len > RSDP_V2_SIZE && len <= RSDP_MAX && rd.readable(p, len))
			avail = len;
	}
	rsdp_at(rd, p, avail, r);
	return r;
}

// The length of the table at p when it carries `sig`, its length is
// bounded and readable and its checksum holds; else 0.
template <class R> uint32_t acpi_table_at(R &rd, uint64_t p, uint32_t sig)
{
	using namespace acpi;
	if (!p || !rd.readable(p, TABLE_HEAD) || rd.read32(p) != sig)
		return 0;
	const uint32_t len = rd.read32(p + TABLE_LENGTH);
	if (len < TABLE_HEAD || len > TABLE_MAX || !rd.readable(p, len) || sum8(rd, p, len))
		return 0;
	return len;
}

// The first table carrying `sig` (e.g. sig32("FACP")) whose checksum
// holds, through the XSDT where the root names one that holds, else the
// RSDT; 0 when there is none. Only whole entries are read: the bytes of
// a length that is not a whole number of entries are left out. A table
// listed twice, or a second table with the same signature, is not looked
// at once the first good one is found.
template <class R> uint64_t find_acpi_table(R &rd, const acpi_root &root, uint32_t sig)
{
	uint64_t sdt = root.xsdt;
	uint32_t len = acpi_table_at(rd, sdt, sig32("XSDT"));
	uint32_t step = 8;
	if (!len) {
		sdt = root.rsdt;
		len = acpi_table_at(rd, sdt, sig32("RSDT"));
		step = 4;
	}
	if (!len)
		return 0;
	for (uint32_t at = acpi::TABLE_HEAD; len - at >= step; at += step) {
		const uint64_t t = step == 8 ? read64(rd, sdt + at) : rd.read32(sdt + at);
		if (acpi_table_at(rd, t, sig))
			return t;
	}
	return 0;
}

// The FADT's power-management timer, through the root: its port and
// width, each field read only where the FADT's length reaches it.
template <class R> acpi_pm_timer find_pm_timer(R &rd, const acpi_root &root)
{
	using namespace acpi;
	const uint64_t t = find_acpi_table(rd, root, sig32("FACP"));
	if (!t)
		return {};
	fadt_timer_fields f{};
	f.length = rd.read32(t + TABLE_LENGTH);
	if (f.length >= FADT_PM_TMR_BLK + 4)
		f.pm_tmr_blk = rd.read32(t + FADT_PM_TMR_BLK);
	if (f.length >= FADT_FLAGS + 4)
		f.flags = rd.read32(t + FADT_FLAGS);
	if (f.length >= FADT_X_PM_TMR_BLK + GAS_SIZE) {
		f.x_space = rd.read8(t + FADT_X_PM_TMR_BLK);
		f.x_address = read64(rd, t + FADT_X_PM_TMR_BLK + GAS_ADDRESS);
	}
	return pm_timer_from(f);
}

} // namespace bootinfo

#endif

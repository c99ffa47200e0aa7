/*
 * Reading firmware tables in physical memory through a reader the caller
 * supplies, for the ACPI and SMBIOS builders (acpi.h, smbios.h).
 *
 * The builders are templates over the reader, so that each program's
 * reads inline into the scan loops: the setup stage reads far memory
 * through FS (setup/boot.h), the UEFI start program and the long-mode
 * entry through a plain pointer, the host tests through a bounded buffer.
 * A reader is any type with
 *
 *   uint8_t  read8(uint64_t phys);   // the byte at phys
 *   uint32_t read32(uint64_t phys);  // four bytes at phys, little-endian, any alignment
 *   bool readable(uint64_t phys, uint32_t len); // [phys, phys + len) may be read
 *
 * The scans read only inside the window they are given (the caller knows
 * it is memory); everything reached through a pointer in a table (the
 * RSDT, the XSDT, the tables they list) is asked of readable() before it
 * is read, so a pointer to nowhere, or a length past the end of memory,
 * is refused rather than read. readable() is where a program states what
 * it can reach: the stage only the first MiB (or what its copy routine
 * reaches), the long-mode entry the first 4 GiB.
 *
 * A stage reader over one 64 KiB segment, FS loaded by the caller before
 * the scan of that window:
 *
 *   struct fs_reader {
 *           u32 base; // the window's physical start, FS = base >> 4
 *           u8 read8(u64 p) { return rdfs8(u32(p) - base); }
 *           u32 read32(u64 p) { return rdfs32(u32(p) - base); }
 *           bool readable(u64 p, u32 n) { return p >= base && p + n <= base + 0x10000; }
 *   };
 *
 * The scan loops step a 32-bit address (every scanned window lies below
 * 1 MiB), so that in the stage a step is one 32-bit load, one compare and
 * the step itself.
 */
#ifndef BOOTINFO_READER_H
#define BOOTINFO_READER_H

#include <stdint.h>

namespace bootinfo {

// Four characters as read32 returns them from memory holding them.
constexpr uint32_t sig32(const char (&s)[5])
{
	return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
	       uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

template <class R> inline uint64_t read64(R &rd, uint64_t p)
{
	return uint64_t(rd.read32(p)) | uint64_t(rd.read32(p + 4)) << 32;
}

// The 8-bit sum of n bytes at p: 0 when a table's checksum holds.
template <class R> inline uint8_t sum8(R &rd, uint64_t p, uint32_t n)
{
	uint8_t s = 0;
	for (uint32_t i = 0; i < n; i++)
		s = uint8_t(s + rd.read8(p + i));
	return s;
}

// Addresses on 16-byte boundaries, as the scans step them (0 past the
// last one below 2^32).
constexpr uint32_t align16(uint32_t a)
{
	return (a + 15) & ~uint32_t(15);
}

} // namespace bootinfo

#endif

/*
 * The MADT reader: the processors an ACPI "APIC" table (the Multiple APIC
 * Description Table) lists, for the start-up of the application processors.
 *
 * Pure, freestanding C++ (the rules of bootinfo/sources.cmake): it runs in
 * the 32-bit long-mode entry, where a physical address is a pointer, and in
 * the host tests over hostile tables. It reads only the bytes it is given
 * and writes only the caller's array, so a broken table ends the reading
 * with a status that says which fault and where, and the processors found
 * before it.
 *
 * The table (ACPI 6.5, section 5.2.12):
 *   0x00 the common header: "APIC", length (u32 at 4), revision (u8 at 8),
 *        checksum (u8 at 9: all `length` bytes sum to 0)
 *   0x24 the local APIC's physical address (u32), 0x28 flags (u32)
 *   0x2C entries, each a type byte and a length byte, to `length`:
 *     type 0, the processor's local APIC, 8 bytes: ACPI processor UID
 *        (u8 at 2), APIC ID (u8 at 3), flags (u32 at 4);
 *     type 5, the local APIC address override, 12 bytes: the address
 *        (u64 at 4);
 *     type 9, the processor's local x2APIC, 16 bytes: x2APIC ID (u32 at 4),
 *        flags (u32 at 8), ACPI processor UID (u32 at 12).
 *   An entry's flags: bit 0 enabled; bit 1 online-capable (defined from
 *   table revision 5 on, ACPI 6.3; a reserved 0 before it). A processor
 *   entry with neither bit is not there and is skipped.
 */
#ifndef SMP_MADT_H
#define SMP_MADT_H

#include <stdint.h>

#include "bootinfo.h" // BOOTINFO_MADT_*: the statuses as the processor record gives them

namespace smp {

constexpr uint32_t MADT_HEADER_SIZE = 0x2C;  // the common header, the APIC address and flags
constexpr uint8_t MADT_LOCAL_APIC = 0;       // entry types
constexpr uint8_t MADT_APIC_OVERRIDE = 5;
constexpr uint8_t MADT_LOCAL_X2APIC = 9;
constexpr uint8_t MADT_LOCAL_APIC_SIZE = 8;  // the entries' lengths
constexpr uint8_t MADT_APIC_OVERRIDE_SIZE = 12;
constexpr uint8_t MADT_LOCAL_X2APIC_SIZE = 16;
constexpr uint32_t MADT_ENABLED = 1u << 0;
constexpr uint32_t MADT_ONLINE_CAPABLE = 1u << 1;
constexpr uint8_t MADT_ONLINE_CAPABLE_REVISION = 5;
// An xAPIC's 8-bit ID of all ones is the broadcast address, no processor's:
// the table lists such a processor with an x2APIC entry.
constexpr uint32_t XAPIC_BROADCAST_ID = 0xFF;

// The reader writes the processor record's entries (bootinfo.h) in place:
// apic_id, acpi_uid, flags (BOOTINFO_CPU_X2APIC_ENTRY, _ONLINE_CAPABLE),
// state BOOTINFO_CPU_BOOT for the boot processor and
// BOOTINFO_CPU_NOT_STARTED for the others, park 0.
using processor = bootinfo_cpu;

enum madt_status : uint32_t {
	MADT_OK = BOOTINFO_MADT_OK,
	MADT_MISSING = BOOTINFO_MADT_MISSING,             // no table given
	MADT_NOT_MADT = BOOTINFO_MADT_NOT_MADT,           // the signature is not "APIC"
	MADT_TRUNCATED = BOOTINFO_MADT_TRUNCATED,         // its length is shorter than the header, or
							  // longer than the bytes given
	MADT_BAD_CHECKSUM = BOOTINFO_MADT_CHECKSUM,       // its bytes do not sum to 0
	MADT_ENTRY_EMPTY = BOOTINFO_MADT_EMPTY_ENTRY,     // an entry of length 0 or 1 (no room for its
							  // own type and length)
	MADT_ENTRY_PAST_END = BOOTINFO_MADT_PAST_END,     // an entry runs past the table's length
	MADT_ENTRY_SHORT = BOOTINFO_MADT_SHORT_ENTRY,     // a processor or override entry shorter than
							  // its type's layout
	MADT_DUPLICATE = BOOTINFO_MADT_DUPLICATE,         // a second processor entry with an APIC ID
							  // already listed
	MADT_TOO_MANY = BOOTINFO_MADT_TOO_MANY,           // more processors than the caller's array holds
};

struct madt_result {
	madt_status status;
	uint32_t count;      // processors written to the caller's array
	uint32_t offset;     // MADT_ENTRY_* and later: the faulty entry's offset in the table
	uint32_t boot_index; // the boot processor's place in the array; NO_BOOT when not listed
	uint64_t apic_base;  // the local APIC's physical address (the override's, where there is one)
	uint32_t table_flags; // the table's flags (bit 0: the PC's dual 8259s are there too)
};

constexpr uint32_t NO_BOOT = 0xFFFFFFFFu;

// Read `table` (the bytes from its first, `avail` of them readable) into
// out[0 .. capacity), marking the processor whose APIC ID is `boot_apic_id`
// as BOOTINFO_CPU_BOOT. Entries are taken in the table's order.
madt_result read_madt(const uint8_t *table, uint32_t avail, uint32_t boot_apic_id, processor *out,
		      uint32_t capacity);

// One short English phrase for a status ("an entry of length 0", ...).
const char *madt_status_text(madt_status s);

} // namespace smp

#endif

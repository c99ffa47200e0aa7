// The MADT reader (madt.h): every length checked against the table's and
// the bytes given before a byte is read.
#include "madt.h"

namespace smp {

namespace {

// Built byte by byte, so a field at an odd offset needs no aligned load; the casts keep the shifts
// unsigned, also when the top byte is 0x80 or more.
uint32_t le32(const uint8_t *p)
{
	return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t *p)
{
	return le32(p) | uint64_t(le32(p + 4)) << 32;
}

bool listed(const processor *out, uint32_t count, uint32_t apic_id)
{
	for (uint32_t i = 0; i < count; i++)
		if (out[i].apic_id == apic_id)
			return true;
	return false;
}

} // namespace

madt_result read_madt(const uint8_t *table, uint32_t avail, uint32_t boot_apic_id, processor *out,
		      uint32_t capacity)
{
	// Each early return hands back this result as filled so far: count covers just the complete
	// entries in out, and boot_index stays NO_BOOT until the boot processor is stored.
	madt_result r{MADT_OK, 0, 0, NO_BOOT, 0, 0};
	if (!table || avail == 0) {
		r.status = MADT_MISSING;
		return r;
	}
	if (avail < 8) {
		r.status = MADT_TRUNCATED;
		return r;
	}
	if (table[0] != 'A' || table[1] != 'P' || table[2] != 'I' || table[3] != 'C') {
		r.status = MADT_NOT_MADT;
		return r;
	}
	const uint32_t length = le32(table + 4);
	// From here on length, not avail, bounds the reads; the lower bound also covers the revision
	// and the fields at 0x24 and 0x28.
	if (length < MADT_HEADER_SIZE || length > avail) {
		r.status = MADT_TRUNCATED;
		return r;
	}
	uint8_t sum = 0;
	for (uint32_t i = 0; i < length; i++)
		sum = static_cast<uint8_t>(sum + table[i]);
	if (sum != 0) {
		r.status = MADT_BAD_CHECKSUM;
		return r;
	}
	const uint8_t revision = table[8];
	r.apic_base = le32(table + 0x24);
	r.table_flags = le32(table + 0x28);
	// With revision 4 an entry whose flags are 2 is skipped; with revision 5 it is kept and marked
	// online-capable.
	const uint32_t usable = MADT_ENABLED | (revision >= MADT_ONLINE_CAPABLE_REVISION ? MADT_ONLINE_CAPABLE : 0);

	for (uint32_t at = MADT_HEADER_SIZE; at < length;) {
		r.offset = at;
		if (length - at < 2) {
			r.status = MADT_ENTRY_PAST_END;
			return r;
		}
		const uint8_t *e = table + at;
		const uint8_t type = e[0], len = e[1];
		// A length of 0 would leave the offset where it is and the loop would never end.
		if (len < 2) {
			r.status = MADT_ENTRY_EMPTY;
			return r;
		}
		if (len > length - at) {
			r.status = MADT_ENTRY_PAST_END;
			return r;
		}
		// Advanced before the type is looked at, so every continue below goes on to the next
		// entry, while r.offset still names this one.
		at += len;

		processor p{0, 0, BOOTINFO_CPU_NOT_STARTED, 0, 0};
		uint32_t flags;
		if (type == MADT_LOCAL_APIC) {
			if (len < MADT_LOCAL_APIC_SIZE) {
				r.status = MADT_ENTRY_SHORT;
				return r;
			}
			p.acpi_uid = e[2];
			p.apic_id = e[3];
			flags = le32(e + 4);
			if (p.apic_id == XAPIC_BROADCAST_ID)
				continue;
		} else if (type == MADT_LOCAL_X2APIC) {
			if (len < MADT_LOCAL_X2APIC_SIZE) {
				r.status = MADT_ENTRY_SHORT;
				return r;
			}
			p.apic_id = le32(e + 4);
			flags = le32(e + 8);
			p.acpi_uid = le32(e + 12);
			p.flags = BOOTINFO_CPU_X2APIC_ENTRY;
		} else if (type == MADT_APIC_OVERRIDE) {
			if (len < MADT_APIC_OVERRIDE_SIZE) {
				r.status = MADT_ENTRY_SHORT;
				return r;
			}
			// The 64-bit address replaces the header's 32-bit one; of several overrides the last
			// read wins.
			r.apic_base = le64(e + 4);
			continue;
		} else {
			continue; // interrupt controllers and the rest: not the start-up's business
		}
		if (!(flags & usable))
			continue;
		if (!(flags & MADT_ENABLED))
			p.flags |= BOOTINFO_CPU_ONLINE_CAPABLE;
		// Tested after the flags, so an unusable entry may repeat an ID, and before the capacity,
		// so a repeat in a full array is reported as a duplicate.
		if (listed(out, r.count, p.apic_id)) {
			r.status = MADT_DUPLICATE;
			return r;
		}
		if (r.count == capacity) {
			r.status = MADT_TOO_MANY;
			return r;
		}
		if (p.apic_id == boot_apic_id) {
			p.state = BOOTINFO_CPU_BOOT;
			r.boot_index = r.count;
		}
		out[r.count++] = p;
	}
	// The loop left the last entry's offset here; the caller prints any offset that is not 0.
	r.offset = 0;
	return r;
}

// The phrases one string in the status's order, walked to the n-th: a
// table of pointers would need relocations, which the flat entry has none
// to apply.
const char *madt_status_text(madt_status s)
{
	static const char texts[] = "read\0"
				    "missing\0"
				    "not an APIC table\0"
				    "truncated\0"
				    "of a bad checksum\0"
				    "broken by an entry of length 0\0"
				    "broken by an entry running past its length\0"
				    "broken by an entry too short for its type\0"
				    "naming one APIC twice\0"
				    "listing more processors than the boot takes\0"
				    "unreadable";
	// Each step passes one phrase and its terminating 0: a status of 2 skips two phrases and gives
	// "not an APIC table". The clamp bounds the walk for values outside the enum.
	const char *t = texts;
	for (uint32_t n = s > MADT_TOO_MANY + 1u ? MADT_TOO_MANY + 1u : s; n > 0; n--)
		while (*t++)
			;
	return t;
}

} // namespace smp

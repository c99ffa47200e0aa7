/*
 * The record writer: lays boot-information records (bootinfo.h) out one
 * behind another in a buffer the caller owns, and chains them in front of
 * the zero page's setup_data list.
 *
 * A pure function over a buffer, free of any library, so that the same
 * code runs in the setup stage (16-bit, the buffer in its own segment), in
 * the UEFI start program and the long-mode entry (the buffer in memory
 * they took for it) and in the host tests. The writer knows the buffer by
 * two addresses: where the code reaches it (`buf`) and where it lies in
 * physical memory (`phys`), which is what the list's links hold.
 */
#ifndef BOOTINFO_WRITER_H
#define BOOTINFO_WRITER_H

#include <stdint.h>

#include "bootinfo.h"

namespace bootinfo {

struct writer {
	uint8_t *buf;       // where the code reaches the buffer
	uint64_t phys;      // where its first byte lies in physical memory (8-byte aligned)
	uint32_t capacity;  // bytes
	uint32_t used;      // bytes taken by the records so far
	uint32_t last;      // offset of the last record's head (valid when count > 0)
	uint32_t count;     // records written
	bool full;          // a record did not fit (and was not written)
};

// Start an empty buffer.
void begin(writer &w, void *buf, uint64_t phys, uint32_t capacity);

// A new record of `type` with `len` bytes of data, zero-filled: its data,
// or nullptr (and w.full set) when it does not fit. The record's head
// links to nothing yet; link() chains them.
void *add(writer &w, uint32_t type, uint32_t len);

// The last record's data become `len` bytes (no more than it was given):
// for records that reserve room for more entries than they fill.
void shrink_last(writer &w, uint32_t len);

// Room left for the data of one more record.
uint32_t room(const writer &w);

// Chain the records, in the order they were written, in front of the
// list whose first link `head` holds (the zero page's hdr.setup_data):
// the last record links to what `head` pointed to, and `head` to the
// first record. The loader's own records stay on the list, behind ours.
// With no records written, `head` stays as it was.
void link(writer &w, uint64_t &head);

// The physical address of a record's data that add() returned.
uint64_t phys_of(const writer &w, const void *data);

} // namespace bootinfo

#endif

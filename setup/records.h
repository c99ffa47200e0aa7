/*
 * The stage's boot-information records (records.cpp): what the stage
 * hands a kernel beyond the zero page, as records on the zero page's
 * setup_data list (../include/bootinfo.h), and the steps of the main
 * sequence that build them.
 */
#ifndef SETUP_RECORDS_H
#define SETUP_RECORDS_H

#include "boot.h"
#include "../bootinfo/writer.h"

/*
 * Everything the records' steps keep from one to the next, in one place:
 * zero-initialised data the entry code clears (the host simulation clears
 * it on each reset).
 */
struct records_state {
	u32 max_leaf;   // CPUID's highest standard leaf, 0 without CPUID
	bool have_tsc;  // CPUID leaf 1 reports a time-stamp counter
	u64 tsc_start;  // the counter at the stage's entry
	u32 setup_top;  // the end of the stage's stack and heap, as an offset
	struct bootinfo_firmware found; // what the scan of the firmware's areas found

	bootinfo::writer w; // the records' buffer, on the heap; w.count 0: no records
	struct bootinfo_firmware *firmware;
	struct bootinfo_time *time;
	struct bootinfo_entropy *entropy;
	struct bootinfo_console *console;
	struct bootinfo_regions *regions;
	// The memory map's record, the last in the buffer, for memory.cpp to
	// fill: room for map_capacity entries; null without records.
	struct bootinfo_memory_map *map;
	u32 map_capacity;
};
extern struct records_state records;

/* First in main: the counter at entry, the scan of the firmware's areas. */
void records_start(void);
/* Once the heap is known, before the memory map: the buffer and the records' room. */
void records_open(void);
/* After the memory map, before the video code: the buffer moves to the heap's top. */
void records_seal(void);
/* Last before the switch: the rest of the records, linked in front of the loader's. */
void records_finish(void);
/* In the switch, right before the jump: the counter at the kernel's entry. */
void records_stamp_kernel(void);

/* The entries of a memory map's record, behind its head. */
static inline struct bootinfo_memory_entry *map_entries(struct bootinfo_memory_map *m)
{
	return reinterpret_cast<struct bootinfo_memory_entry *>(m + 1);
}

#endif

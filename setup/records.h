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
	// The TSC against the PIT's channel 0 at the stage's entry (its TSC
	// the counter at the entry) and in records_finish (the last code that
	// runs with interrupts on, so IRQ0 is still counted): the frequency
	// is measured between the two. Packed: every byte of the stage's data
	// counts, the old command line's place lying behind it.
	struct pit_sample {
		u64 tsc;
		u32 ticks;  // the firmware's tick count at 0040:006C
		u32 clock;  // PIT clocks: the ticks' periods and the place in the period
		u8 status;  // channel 0's, latched with its count
	} __attribute__((packed)) pit[2];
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

/* First in main: the counter and the PIT at entry, the scan of the firmware's areas. */
void records_start(void);
/* Once the heap is known, before the memory map: the buffer and the records' room. */
void records_open(void);
/* After the memory map, before the video code: the buffer moves to the heap's top. */
void records_seal(void);
/* Last before the switch: the rest of the records (the TSC's frequency
   measured over the stage's run among them), linked in front of the loader's. */
void records_finish(void);
/* In the switch, right before the jump: the counter at the kernel's entry. */
void records_stamp_kernel(void);

/* The entries of a memory map's record, behind its head. */
static inline struct bootinfo_memory_entry *map_entries(struct bootinfo_memory_map *m)
{
	return reinterpret_cast<struct bootinfo_memory_entry *>(m + 1);
}

#endif

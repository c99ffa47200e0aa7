// Memory detection: the firmware's memory map and both older size figures,
// recorded in the zero page for the kernel. The stage's one use of the map
// is kernel_memory.cpp's check.

#include "records.h"

#define SMAP 0x534d4150 // "SMAP": sent in EDX, must come back in EAX
#define E820_ENTRY_ACPI3 24 // the entry and its ACPI 3 extended attributes
#define E820_CALL_LIMIT 1024 // calls with the record, skipped ones too: a map that never ends ends here

// The one buffer the firmware writes into; copied out after every call.
static struct {
	struct boot_e820_entry e;
	u32 ext; // ACPI 3: bit 0 clear asks to ignore the entry; written only with 24 bytes
} __attribute__((packed)) buf;
static_assert(sizeof(buf) == E820_ENTRY_ACPI3);

/*
 * The zero page's table takes the first 128 entries; the memory map's
 * record (records.h) takes them all, with the extended attributes of a
 * firmware that answers in the ACPI 3 form. Without the record the
 * firmware is asked no further than the table holds.
 */
static LATE_TEXT void detect_memory_e820(void)
{
	int count = 0, calls = 0;
	int limit = records.map ? E820_CALL_LIMIT : 2 * (int)ARRAY_SIZE(boot_params.e820_table);
	u32 runs = 0;
	struct biosregs ireg, oreg;
	struct boot_e820_entry *desc = boot_params.e820_table;
	struct bootinfo_memory_map *map = records.map;
	struct bootinfo_memory_entry *rec = map ? map_entries(map) : nullptr;

	initregs(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(buf);
	ireg.edx = SMAP;
	ireg.di = ds_ofs(&buf);

	// EBX starts at 0 and carries the firmware's continuation value.
	// Skipped entries count towards the bound on calls, so a map that
	// never ends with nothing but empty records still ends here.
	do {
		buf.ext = 1; // what a firmware that writes 20 bytes leaves: enabled
		intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx;

		// Carry: the end of the map (some firmware says so on the
		// call after the last entry, not with EBX = 0).
		if (oreg.eflags & X86_EFLAGS_CF)
			break;

		// A firmware that forgets the signature is not to be trusted
		// with any of the map; past the table's end, with no more than
		// the table kept.
		if (oreg.eax != SMAP) {
			if (count < (int)ARRAY_SIZE(boot_params.e820_table))
				count = 0;
			runs = count;
			break;
		}

		// An entry of no bytes is no memory: some firmware (qboot)
		// answers its last call with an all-zero record.
		if (buf.e.size == 0)
			continue;

		if (count < (int)ARRAY_SIZE(boot_params.e820_table)) {
			*desc++ = buf.e; // all 20 bytes, whatever length CX reports
			count++;
		}
		if (runs < records.map_capacity) {
			rec->addr = buf.e.addr;
			rec->size = buf.e.size;
			rec->type = rec->firmware_type = buf.e.type;
			rec->attributes = oreg.ecx >= E820_ENTRY_ACPI3 ? buf.ext : 0;
			rec++;
		}
		runs++;
	} while (ireg.ebx && ++calls < limit &&
		 (map || count < (int)ARRAY_SIZE(boot_params.e820_table)));

	boot_params.e820_entries = count;
	if (map) {
		map->count = runs < records.map_capacity ? runs : records.map_capacity;
		map->firmware_count = runs;
		if (runs > map->count)
			map->flags = BOOTINFO_MAP_TRUNCATED;
	}
}

static void detect_memory_e801(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0xe801;
	intcall(0x15, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	// Firmware answers either in AX/BX or in CX/DX; CX/DX win when set.
	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}

	// AX counts KiB between 1 MiB and 16 MiB: more than 15 MiB is impossible.
	if (oreg.ax > 15 * 1024)
		return;

	// BX (64 KiB blocks above 16 MiB) only counts when there is no hole below.
	if (oreg.ax == 15 * 1024)
		boot_params.alt_mem_k = (oreg.bx << 6) + oreg.ax;
	else
		boot_params.alt_mem_k = oreg.ax;
}

static void detect_memory_88(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x88;
	intcall(0x15, &ireg, &oreg);

	// A failed call leaves AX as it was (0x8800 from some firmware, such
	// as qboot): it says nothing about the memory.
	if (oreg.eflags & X86_EFLAGS_CF)
		oreg.ax = 0;

	boot_params.screen_info.ext_mem_k = oreg.ax;
}

void detect_memory(void)
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

// The boot-information records (bootinfo.h) the start program hands over,
// built from what it gathered from the firmware: the firmware's tables
// from its configuration tables, every descriptor of the final memory map,
// the regions the boot occupies, one record per ramdisk file, the clock
// and the seed. One of the UEFI start's pure conversions (see
// uefi/sources.cmake); the records' writer and the regions' carving are
// the shared builders of bootinfo/.
#ifndef UEFI_CONVERT_BOOTINFO_H
#define UEFI_CONVERT_BOOTINFO_H

#include <stdint.h>

#include "../../include/bootinfo.h"
#include "../../include/builtin.h" // builtin_record
#include "efi.h"
#include "writer.h" // bootinfo::writer

namespace uefi {

// ---------------------------------------------------------------- the firmware's tables

// The ACPI root and the SMBIOS entry points among the firmware's
// configuration tables, each one verified before it is given (its
// checksums, its length bounded): the ACPI 2.0 table's root preferred over
// the 1.0 table's, the first valid one of each kind. What is missing or
// fails its check stays 0.
struct firmware_tables {
	uint64_t acpi_rsdp = 0;
	uint32_t acpi_revision = 0;
	uint64_t smbios = 0;  // "_SM_"
	uint64_t smbios3 = 0; // "_SM3_"
};
firmware_tables find_firmware_tables(const efi_configuration_table* tables, uint64_t count);

// The ACPI power-management timer, from the FADT the root names: its I/O
// port and width; port 0 when there is none (no FADT, a timer in memory
// space, a checksum that fails).
struct pm_timer {
	uint16_t port = 0;
	bool wide = false; // 32 bits, else 24
};
pm_timer find_pm_timer(uint64_t acpi_rsdp);

// ---------------------------------------------------------------- the clock

// GetTime's answer into the record's date fields (clock_source
// BOOTINFO_CLOCK_UEFI, the zone as the firmware gives it: minutes from UTC
// to the clock's time, BOOTINFO_TZ_UNKNOWN when unspecified or out of
// range; its daylight flags): false, and the record untouched, for a date
// or time that cannot be (the 30th of February, hour 24).
bool convert_time(const efi_time& t, bootinfo_time* out);

// ---------------------------------------------------------------- the modules

// The ramdisk's files as the kernel gets them: where each lies, its name
// (not NUL-terminated; the initrd= word's path, or the built-in table's
// name), its BOOTINFO_MODULE_* flags.
struct module_file {
	uint64_t at = 0, size = 0;
	const char* name = nullptr;
	uint32_t name_length = 0;
	uint32_t flags = 0;
};

struct module_list {
	// Files beyond this many are given together as the last one: its
	// record then covers them all, joined and with no name.
	static constexpr uint32_t MAX = 64;
	uint32_t count = 0;
	module_file files[MAX];

	void add(const module_file& f);
	// The name bytes of all files.
	uint32_t name_bytes() const;
};

// The files of a built-in ramdisk now at `at` (where it lies, or its copy
// below initrd_addr_max): one per entry of the record's file table, with
// its name, flagged BOOTINFO_MODULE_BUILTIN; the whole ramdisk as one
// when the table names none.
void builtin_modules(const builtin_record* builtin, uint64_t at, uint32_t size, module_list* out);

// ---------------------------------------------------------------- the records

// A region the boot occupies, for the regions record (bootinfo/regions.h).
struct region {
	uint64_t addr, size;
	uint32_t kind, flags;
};

// The regions record's room: every region may split one already there in
// two, and the long-mode entry finds 8 entries spare.
constexpr uint32_t BOOTINFO_SPARE_REGIONS = 8;
constexpr uint32_t regions_capacity(uint32_t regions) { return 2 * regions + BOOTINFO_SPARE_REGIONS; }

// Everything the records hold, gathered.
struct record_inputs {
	bootinfo_firmware firmware{};
	bootinfo_time time{};
	bootinfo_entropy entropy{};
	bootinfo_console console{};
	// The final memory map, and the memory map record's room in entries.
	const void* map = nullptr;
	uint64_t map_size = 0, desc_size = 0;
	uint32_t map_room = 0;
	const region* regions = nullptr; // added in this order: a later one wins
	uint32_t region_count = 0;
	const module_list* modules = nullptr;
};

// The bytes the records take, for a map record of map_room entries,
// `regions` regions and these modules.
uint32_t records_size(uint32_t map_room, uint32_t regions, const module_list& modules);

// The memory map record's data at `r` (room for `room` entries): every
// descriptor of the map that has a length, in the firmware's order, typed
// as the zero page's map types it (e820_type_of), with the descriptor's
// own type and attributes; BOOTINFO_MAP_TRUNCATED when more runs than
// `room` remain. Returns the record's data length as filled.
uint32_t fill_memory_map_record(bootinfo_memory_map* r, uint32_t room, const void* map,
				uint64_t map_size, uint64_t desc_size);

// Write every record into w, in the order FIRMWARE, MEMORY_MAP, REGIONS,
// one MODULE per file, TIME, ENTROPY, CONSOLE: false when a record did not
// fit (w.full) or a region could not be added. *time (when given) is the
// time record's data, for tsc_at_kernel just before the jump.
bool write_records(bootinfo::writer& w, const record_inputs& in, bootinfo_time** time);

} // namespace uefi

#endif

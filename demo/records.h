/*
 * The boot-information records (bootinfo.h) as the demo kernels find them
 * on the zero page's setup_data list: walked once, shown in the report and
 * checked. Shared by the 32-bit demo (paging off) and the 64-bit one (the
 * first 4 GiB identity-mapped): every record, and every link of the list,
 * lies below 4 GiB, so a physical address there is a pointer.
 *
 * The walk follows at most RECORDS_WALK_MAX links, each of which must be
 * below 4 GiB and 8-byte aligned, and takes a record whose data would
 * reach past 4 GiB as the end of the list; a kernel that walks the list
 * must keep the same bounds, since a loader's own records share it.
 *
 * The check items are the same list on every path (their names: records.cpp):
 * a record that is missing is a failed item, never a skipped one, since
 * every path through the stage, the UEFI start program or the long-mode
 * entry hands all of them over. A loader that skips the stage hands over
 * none of the stage's records; the tests of those paths name the items
 * that differ there.
 */
#ifndef DEMO_RECORDS_H
#define DEMO_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "bootinfo.h"
#include "bootparam.h"
#include "checks.h"

constexpr unsigned RECORDS_WALK_MAX = 64;  /* links followed at most */
constexpr unsigned RECORDS_REGIONS_MAX = 4; /* BOOTINFO_REGIONS records kept */
constexpr unsigned RECORDS_MODULES_MAX = 16;

/* One record of the list: where its head lies, its type and data length. */
struct record_ref {
	uint32_t at;
	uint32_t type;
	uint32_t len;
};

/* How the walk ended. */
enum records_end : uint8_t {
	WALK_END,        /* a link of 0 */
	WALK_TOO_LONG,   /* RECORDS_WALK_MAX links and more */
	WALK_HIGH,       /* a link at or above 4 GiB, or a record reaching past it */
	WALK_MISALIGNED, /* a link not 8-byte aligned */
};

struct records_found {
	uint64_t head;        /* hdr.setup_data */
	record_ref list[RECORDS_WALK_MAX];
	unsigned count;       /* records on the list (ours and a loader's) */
	unsigned ours;        /* of the types BOOTINFO_TYPE_BASE to BOOTINFO_TYPE_LAST */
	records_end end;
	uint64_t bad_link;    /* the link the walk stopped at, for WALK_HIGH and WALK_MISALIGNED */

	/* The records of a fixed layout, copied and zero beyond their len. */
	bool has_firmware, has_time, has_entropy, has_console, has_paging;
	bootinfo_firmware firmware;
	bootinfo_time time;
	bootinfo_entropy entropy;
	bootinfo_console console;
	bootinfo_paging paging;
	bool has_map;
	record_ref map;
	record_ref regions[RECORDS_REGIONS_MAX];
	unsigned regions_count;
	record_ref modules[RECORDS_MODULES_MAX];
	unsigned module_count; /* more than RECORDS_MODULES_MAX: only that many are kept */
};

void records_walk(const boot_params &zp, records_found *out);

/* The full memory map's entry i, bounded by the record's len; false past
   its end or without the record. */
bool map_entry(const records_found &r, unsigned i, bootinfo_memory_entry *out);
/* Its entries (the zero page's table when there is no record). */
unsigned map_count(const records_found &r, const boot_params &zp);
bool any_map_entry(const records_found &r, const boot_params &zp, unsigned i, bootinfo_memory_entry *out);

/* Entry i of all the BOOTINFO_REGIONS records together. */
bool region_entry(const records_found &r, unsigned i, bootinfo_region *out);
/* Whether regions of `kind` together cover [addr, addr + size). */
bool regions_cover(const records_found &r, uint32_t kind, uint64_t addr, uint64_t size);
/* Whether RAM runs of the full map together cover [addr, addr + size). */
bool ram_covers(const records_found &r, const boot_params &zp, uint64_t addr, uint64_t size);

/* A module's head and its name's first bytes (NUL-terminated, at most
   name_max - 1 bytes). */
bootinfo_module module_at(const records_found &r, unsigned i, char *name, size_t name_max);

/* What the kernel knows of itself, for the checks. */
struct records_context {
	const boot_params *zp;
	uint64_t kernel_start, kernel_end; /* physical: its first byte to the end of its bss */
	bool uefi;                         /* started from UEFI (efi_info) */
	bool has_tsc;
	uint64_t tsc_now;                  /* read early in the kernel */
};

/* The check items every path shares (a fixed number of them). */
void records_check(check_list &c, const records_found &r, const records_context &k);

/* The records in the report: a few lines each; a loader's own as
   "other record type N, len M". */
void records_show(const records_found &r, const boot_params &zp);

/* The time-stamp counter, where the processor has one (CPUID leaf 1). */
bool tsc_read(uint64_t *out);

#endif

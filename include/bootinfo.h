/*
 * The boot-information records: what the boot hands a kernel beyond the
 * zero page, as records on the zero page's setup_data list.
 *
 * Every record is one struct setup_data (a 16-byte head: the physical
 * address of the next record or 0, a type and the length of the data that
 * follows) whose type lies in this project's range, BOOTINFO_TYPE_BASE to
 * BOOTINFO_TYPE_LAST. A kernel walks the list from hdr.setup_data and skips
 * every type it does not know: a loader may have chained records of its own
 * there, and they stay on the list behind ours.
 *
 * The rules every record keeps:
 *  - it lies below 4 GiB, 8-byte aligned, in memory that a boot-regions
 *    record (BOOTINFO_REGIONS) marks as BOOTINFO_REGION_RECORDS;
 *  - its data are packed and little-endian; fields are only ever appended,
 *    so a kernel reads the fields the record's len covers and takes what
 *    lies beyond as absent (0);
 *  - a value that could not be had is 0, and where a value has a source
 *    field, the source says BOOTINFO_SOURCE_NONE;
 *  - a type appears once, but for BOOTINFO_MODULE (one per file) and
 *    BOOTINFO_REGIONS (one from each part of the boot that occupies
 *    memory: the stage or the UEFI start program, and the long-mode entry);
 *  - 32-bit and 64-bit kernels get the same records; BOOTINFO_PAGING only
 *    64-bit kernels, from the long-mode entry.
 *
 * Usable from C, C++ and assembly (the numbers only, for assembly).
 */
#ifndef BOOT_BOOTINFO_H
#define BOOT_BOOTINFO_H

/* ---- The list ------------------------------------------------------------ */

#define BOOTINFO_TYPE_BASE     0x524D0000u /* "\0\0MR": the range is 0x524D0000 to 0x524DFFFF */
#define BOOTINFO_TYPE_LAST     0x524DFFFFu
#define BOOTINFO_FIRMWARE      (BOOTINFO_TYPE_BASE + 1) /* struct bootinfo_firmware */
#define BOOTINFO_MEMORY_MAP    (BOOTINFO_TYPE_BASE + 2) /* struct bootinfo_memory_map + entries */
#define BOOTINFO_REGIONS       (BOOTINFO_TYPE_BASE + 3) /* struct bootinfo_regions + entries */
#define BOOTINFO_MODULE        (BOOTINFO_TYPE_BASE + 4) /* struct bootinfo_module + name */
#define BOOTINFO_TIME          (BOOTINFO_TYPE_BASE + 5) /* struct bootinfo_time */
#define BOOTINFO_ENTROPY       (BOOTINFO_TYPE_BASE + 6) /* struct bootinfo_entropy */
#define BOOTINFO_CONSOLE       (BOOTINFO_TYPE_BASE + 7) /* struct bootinfo_console */
#define BOOTINFO_PAGING        (BOOTINFO_TYPE_BASE + 8) /* struct bootinfo_paging */

#define BOOTINFO_HEAD_SIZE     16 /* struct setup_data: next, type, len */
#define BOOTINFO_ALIGN         8

/* ---- BOOTINFO_FIRMWARE: what started the boot, and its tables ------------ */

#define BOOTINFO_FW_BIOS   1
#define BOOTINFO_FW_UEFI64 2

/* bootinfo_firmware.flags */
#define BOOTINFO_FW_SECURE_BOOT 1 /* UEFI Secure Boot was on */
#define BOOTINFO_FW_RSDP_SCANNED 2 /* the ACPI root was found by a scan of memory (BIOS) */

#define BOOTINFO_FIRMWARE_SIZE 48

/* ---- BOOTINFO_MEMORY_MAP: every run of the firmware's map ---------------- */

/* bootinfo_memory_map.flags */
#define BOOTINFO_MAP_UEFI      1 /* from the UEFI map: firmware_type and attributes are its own */
#define BOOTINFO_MAP_TRUNCATED 2 /* the firmware had more runs than the record holds */

#define BOOTINFO_MAP_HEAD_SIZE  16
#define BOOTINFO_MAP_ENTRY_SIZE 32

/* ---- BOOTINFO_REGIONS: the memory the boot itself occupies --------------- */

#define BOOTINFO_REGION_KERNEL      1  /* the kernel's memory: its segments, or its image and init_size */
#define BOOTINFO_REGION_ZERO_PAGE   2
#define BOOTINFO_REGION_CMDLINE     3
#define BOOTINFO_REGION_MODULE      4  /* a ramdisk file, or the loader's joined ramdisk */
#define BOOTINFO_REGION_RECORDS     5  /* these records */
#define BOOTINFO_REGION_SETUP       6  /* the setup stage's segment: its code, heap and stack */
#define BOOTINFO_REGION_START       7  /* the UEFI start program's low block (trampoline, tables) */
#define BOOTINFO_REGION_ENTRY       8  /* the long-mode entry's copy */
#define BOOTINFO_REGION_PAGE_TABLES 9  /* the long-mode entry's page tables */
#define BOOTINFO_REGION_STACK       10 /* the stack the kernel is entered on */
#define BOOTINFO_REGION_DIRECT_MAP  11 /* the direct map's page tables */
#define BOOTINFO_REGION_PROCESSORS  12 /* the parked processors' memory: the trampoline page, the
					  park loop, the park records and their stacks */

/* bootinfo_region.flags */
#define BOOTINFO_REGION_RECLAIMABLE 1 /* free for the kernel once it has its own (tables, stack,
					 copies of what it read); clear: the kernel's own memory */
#define BOOTINFO_REGION_AFTER_PROCESSORS 2 /* in use by the parked processors (BOOTINFO_PROCESSORS):
					      free once every one has left its park record and runs
					      on tables and a stack of the kernel's own; never set
					      together with BOOTINFO_REGION_RECLAIMABLE */

#define BOOTINFO_REGIONS_HEAD_SIZE  8
#define BOOTINFO_REGION_ENTRY_SIZE  24

/* ---- BOOTINFO_MODULE: one ramdisk file ----------------------------------- */

/* bootinfo_module.flags */
#define BOOTINFO_MODULE_JOINED 1 /* the loader joined its files into this one ramdisk: no names, no
				    borders are known (BIOS loaders) */
#define BOOTINFO_MODULE_BUILTIN 2 /* the image's built-in ramdisk */

#define BOOTINFO_MODULE_HEAD_SIZE 24 /* the name follows: name_length bytes, then a NUL */

/* ---- BOOTINFO_TIME: the date, the time-stamp counter --------------------- */

/* bootinfo_time.clock_source */
#define BOOTINFO_SOURCE_NONE     0
#define BOOTINFO_CLOCK_RTC       1 /* the CMOS clock, through the BIOS */
#define BOOTINFO_CLOCK_UEFI      2 /* the firmware's GetTime */

/* bootinfo_time.tsc_source */
#define BOOTINFO_TSC_CPUID_15    1 /* CPUID leaf 0x15 (crystal and ratio) */
#define BOOTINFO_TSC_CPUID_16    2 /* CPUID leaf 0x16 (the base frequency) */
#define BOOTINFO_TSC_PM_TIMER    3 /* measured against the ACPI power-management timer */
#define BOOTINFO_TSC_PIT         4 /* measured against the PIT */

#define BOOTINFO_TZ_UNKNOWN      0x7FF /* bootinfo_time.utc_offset: the clock's zone is not known */

#define BOOTINFO_TIME_SIZE 48

/* ---- BOOTINFO_ENTROPY: a seed -------------------------------------------- */

#define BOOTINFO_SEED_RDSEED     1
#define BOOTINFO_SEED_RDRAND     2
#define BOOTINFO_SEED_UEFI_RNG   3 /* the firmware's RNG protocol */
#define BOOTINFO_SEED_BYTES      32

#define BOOTINFO_ENTROPY_SIZE 40

/* ---- BOOTINFO_CONSOLE: the early console the boot programmed ------------- */

#define BOOTINFO_CONSOLE_UART_IO 1 /* a 16550-style UART at an I/O port */

#define BOOTINFO_CONSOLE_SIZE 16

/* ---- BOOTINFO_PAGING: the mapping a 64-bit kernel is entered with -------- */

/* The direct map's default place: the first address of the upper half. */
#define BOOTINFO_DIRECT_MAP_DEFAULT 0xFFFF800000000000ull

/* bootinfo_paging.flags */
#define BOOTINFO_PAGING_LA57        1 /* five-level paging (CR4.LA57) */
#define BOOTINFO_PAGING_FB_WC       2 /* the frame buffer is mapped write-combining */
#define BOOTINFO_PAGING_DIRECT_MAP  4 /* the direct map is there (direct_map_offset, _size) */
#define BOOTINFO_PAGING_RUNS_ABOVE  8 /* runs above direct_map_size are mapped too, up to
					 direct_map_end (the memory map's reserved and
					 persistent runs there, rounded out to direct_map_page) */

/* The PAT the entry programs: PAT0 to PAT7 as write-back, write-through,
   uncached-minus, uncached (the processor's reset layout for the first
   four) and write-back, write-combining, write-protect, uncached. A page
   is write-combining with its PAT bit set and PWT (PAT index 5). */
#define BOOTINFO_PAT_VALUE          0x0005010600070406ull

#define BOOTINFO_PAGING_SIZE 56

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

/* The list's head, as the zero page's setup_data points to it. */
struct bootinfo_head {
	uint64_t next; /* physical address of the next record, 0 at the end */
	uint32_t type; /* BOOTINFO_* (or a loader's own type) */
	uint32_t len;  /* bytes of data behind the head */
} __attribute__((packed));

struct bootinfo_firmware {
	uint32_t kind;             /* 0x00 BOOTINFO_FW_* */
	uint32_t flags;            /* 0x04 BOOTINFO_FW_SECURE_BOOT, _RSDP_SCANNED */
	uint64_t acpi_rsdp;        /* 0x08 the ACPI root (RSDP), checksum verified; 0: none */
	uint64_t smbios;           /* 0x10 the SMBIOS 2 entry point ("_SM_"), checksums verified */
	uint64_t smbios3;          /* 0x18 the SMBIOS 3 entry point ("_SM3_"), checksum verified */
	uint64_t efi_system_table; /* 0x20 UEFI: the system table (as efi_info has it); BIOS: 0 */
	uint32_t acpi_revision;    /* 0x28 the RSDP's revision byte: 0 for ACPI 1.0, 2 for 2.0 on */
	uint32_t reserved;         /* 0x2C 0 */
} __attribute__((packed));

struct bootinfo_memory_entry {
	uint64_t addr;          /* 0x00 */
	uint64_t size;          /* 0x08 bytes; never 0 */
	uint32_t type;          /* 0x10 E820_TYPE_* (setup_data.h), as the zero page's map types it */
	uint32_t firmware_type; /* 0x14 UEFI: the descriptor's type; BIOS: the E820 type as returned */
	uint64_t attributes;    /* 0x18 UEFI: the descriptor's attributes; BIOS: the ACPI 3
				   extended attributes where the firmware gave them, else 0 */
} __attribute__((packed));

struct bootinfo_memory_map {
	uint32_t entry_size;  /* 0x00 BOOTINFO_MAP_ENTRY_SIZE: step by it */
	uint32_t count;       /* 0x04 entries behind this head */
	uint32_t flags;       /* 0x08 BOOTINFO_MAP_* */
	uint32_t firmware_count; /* 0x0C runs the firmware reported (more than count when truncated) */
	/* struct bootinfo_memory_entry entries[count]; in the firmware's order */
} __attribute__((packed));

struct bootinfo_region {
	uint64_t addr;  /* 0x00 */
	uint64_t size;  /* 0x08 */
	uint32_t kind;  /* 0x10 BOOTINFO_REGION_* */
	uint32_t flags; /* 0x14 BOOTINFO_REGION_RECLAIMABLE */
} __attribute__((packed));

struct bootinfo_regions {
	uint32_t entry_size; /* 0x00 BOOTINFO_REGION_ENTRY_SIZE */
	uint32_t count;      /* 0x04 */
	/* struct bootinfo_region entries[count]; disjoint, in no set order */
} __attribute__((packed));

struct bootinfo_module {
	uint64_t addr;        /* 0x00 the file's first byte */
	uint64_t size;        /* 0x08 its length */
	uint32_t flags;       /* 0x10 BOOTINFO_MODULE_* */
	uint32_t name_length; /* 0x14 bytes of the name, the NUL not counted; 0: none known */
	/* char name[name_length + 1]; UTF-8, as the initrd= word or the loader's path gave it */
} __attribute__((packed));

struct bootinfo_time {
	uint16_t year;            /* 0x00 the date and time at boot, as the clock keeps it */
	uint8_t month;            /* 0x02 1 to 12 */
	uint8_t day;              /* 0x03 1 to 31 */
	uint8_t hour;             /* 0x04 0 to 23 */
	uint8_t minute;           /* 0x05 */
	uint8_t second;           /* 0x06 */
	uint8_t clock_source;     /* 0x07 BOOTINFO_CLOCK_*, or BOOTINFO_SOURCE_NONE */
	int16_t utc_offset;       /* 0x08 minutes from UTC to the clock's time, BOOTINFO_TZ_UNKNOWN */
	uint8_t daylight;         /* 0x0A UEFI's daylight flags; BIOS: the RTC's daylight bit */
	uint8_t reserved0;        /* 0x0B */
	uint32_t tsc_source;      /* 0x0C BOOTINFO_TSC_*, or BOOTINFO_SOURCE_NONE */
	uint64_t tsc_hz;          /* 0x10 the time-stamp counter's frequency */
	uint32_t tsc_error_ppm;   /* 0x18 its bound: the true frequency lies within tsc_hz * (1 +- e/1e6) */
	uint32_t reserved1;       /* 0x1C */
	uint64_t tsc_at_start;    /* 0x20 the counter at the stage's or the start program's entry */
	uint64_t tsc_at_kernel;   /* 0x28 the counter just before the jump to the kernel */
} __attribute__((packed));

struct bootinfo_entropy {
	uint32_t source;                    /* 0x00 BOOTINFO_SEED_*, or BOOTINFO_SOURCE_NONE (all 0) */
	uint32_t bytes;                     /* 0x04 BOOTINFO_SEED_BYTES when there is a seed, else 0 */
	uint8_t seed[BOOTINFO_SEED_BYTES];  /* 0x08 */
} __attribute__((packed));

struct bootinfo_console {
	uint32_t kind;      /* 0x00 BOOTINFO_CONSOLE_UART_IO, or 0: none was programmed */
	uint16_t port;      /* 0x04 the UART's base port */
	uint8_t data_bits;  /* 0x06 5 to 8 */
	uint8_t parity;     /* 0x07 'n', 'e' or 'o' */
	uint8_t stop_bits;  /* 0x08 1 or 2 */
	uint8_t reserved[3]; /* 0x09 */
	uint32_t baud;      /* 0x0C */
} __attribute__((packed));

struct bootinfo_paging {
	uint64_t direct_map_offset; /* 0x00 virtual address of physical 0 in the direct map */
	uint64_t direct_map_size;   /* 0x08 bytes mapped whole from physical 0 (RAM, ACPI, NVS and
				       the frame buffer all lie below it; firmware-reserved memory
				       too, or above it with BOOTINFO_PAGING_RUNS_ABOVE) */
	uint32_t direct_map_page;   /* 0x10 the page size it uses: 1 GiB or 2 MiB */
	uint32_t levels;            /* 0x14 4, or 5 with BOOTINFO_PAGING_LA57 */
	uint32_t flags;             /* 0x18 BOOTINFO_PAGING_* */
	uint32_t stack_size;        /* 0x1C bytes of the stack the kernel is entered on */
	uint64_t pat;               /* 0x20 the PAT MSR as programmed (BOOTINFO_PAT_VALUE) */
	uint64_t cr3;               /* 0x28 the top-level table */
	uint64_t direct_map_end;    /* 0x30 the end of the highest run the direct map holds:
				       direct_map_size, or higher with BOOTINFO_PAGING_RUNS_ABOVE */
} __attribute__((packed));

BOOT_CHECK_SIZE(struct bootinfo_head, BOOTINFO_HEAD_SIZE);
BOOT_CHECK_OFFSET(struct bootinfo_head, type, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_head, len, 0x0C);

BOOT_CHECK_OFFSET(struct bootinfo_firmware, acpi_rsdp, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_firmware, smbios, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_firmware, smbios3, 0x18);
BOOT_CHECK_OFFSET(struct bootinfo_firmware, efi_system_table, 0x20);
BOOT_CHECK_OFFSET(struct bootinfo_firmware, acpi_revision, 0x28);
BOOT_CHECK_SIZE(struct bootinfo_firmware, BOOTINFO_FIRMWARE_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_memory_entry, size, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_memory_entry, type, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_memory_entry, firmware_type, 0x14);
BOOT_CHECK_OFFSET(struct bootinfo_memory_entry, attributes, 0x18);
BOOT_CHECK_SIZE(struct bootinfo_memory_entry, BOOTINFO_MAP_ENTRY_SIZE);
BOOT_CHECK_OFFSET(struct bootinfo_memory_map, count, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_memory_map, flags, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_memory_map, firmware_count, 0x0C);
BOOT_CHECK_SIZE(struct bootinfo_memory_map, BOOTINFO_MAP_HEAD_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_region, size, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_region, kind, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_region, flags, 0x14);
BOOT_CHECK_SIZE(struct bootinfo_region, BOOTINFO_REGION_ENTRY_SIZE);
BOOT_CHECK_OFFSET(struct bootinfo_regions, count, 0x04);
BOOT_CHECK_SIZE(struct bootinfo_regions, BOOTINFO_REGIONS_HEAD_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_module, size, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_module, flags, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_module, name_length, 0x14);
BOOT_CHECK_SIZE(struct bootinfo_module, BOOTINFO_MODULE_HEAD_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_time, month, 0x02);
BOOT_CHECK_OFFSET(struct bootinfo_time, second, 0x06);
BOOT_CHECK_OFFSET(struct bootinfo_time, clock_source, 0x07);
BOOT_CHECK_OFFSET(struct bootinfo_time, utc_offset, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_time, daylight, 0x0A);
BOOT_CHECK_OFFSET(struct bootinfo_time, tsc_source, 0x0C);
BOOT_CHECK_OFFSET(struct bootinfo_time, tsc_hz, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_time, tsc_error_ppm, 0x18);
BOOT_CHECK_OFFSET(struct bootinfo_time, tsc_at_start, 0x20);
BOOT_CHECK_OFFSET(struct bootinfo_time, tsc_at_kernel, 0x28);
BOOT_CHECK_SIZE(struct bootinfo_time, BOOTINFO_TIME_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_entropy, bytes, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_entropy, seed, 0x08);
BOOT_CHECK_SIZE(struct bootinfo_entropy, BOOTINFO_ENTROPY_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_console, port, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_console, data_bits, 0x06);
BOOT_CHECK_OFFSET(struct bootinfo_console, parity, 0x07);
BOOT_CHECK_OFFSET(struct bootinfo_console, stop_bits, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_console, baud, 0x0C);
BOOT_CHECK_SIZE(struct bootinfo_console, BOOTINFO_CONSOLE_SIZE);

BOOT_CHECK_OFFSET(struct bootinfo_paging, direct_map_size, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_paging, direct_map_page, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_paging, levels, 0x14);
BOOT_CHECK_OFFSET(struct bootinfo_paging, flags, 0x18);
BOOT_CHECK_OFFSET(struct bootinfo_paging, stack_size, 0x1C);
BOOT_CHECK_OFFSET(struct bootinfo_paging, pat, 0x20);
BOOT_CHECK_OFFSET(struct bootinfo_paging, cr3, 0x28);
BOOT_CHECK_OFFSET(struct bootinfo_paging, direct_map_end, 0x30);
BOOT_CHECK_SIZE(struct bootinfo_paging, BOOTINFO_PAGING_SIZE);

#endif /* __ASSEMBLER__ */

/* ---- BOOTINFO_PROCESSORS: every processor, the others parked ------------- */

/* Written by the long-mode entry for a 64-bit kernel that asks for it
   (mkboot_decl.h's MKBOOT_BOOT_START_PROCESSORS): every processor the
   ACPI MADT lists, and for each one started a park record on which it
   waits in long mode until the kernel writes goto_address (docs/kernel.md
   says the state it arrives in). */
#define BOOTINFO_PROCESSORS    (BOOTINFO_TYPE_BASE + 9) /* struct bootinfo_processors + entries */

/* bootinfo_processors.flags */
#define BOOTINFO_CPUS_X2APIC     1 /* started through the x2APIC's MSRs (else the xAPIC's registers) */
#define BOOTINFO_CPUS_NO_MADT    2 /* no ACPI root or no MADT: the boot processor alone is listed */
#define BOOTINFO_CPUS_MADT_FAULT 4 /* the MADT is broken (madt_status, madt_offset): the list holds
				      the processors before the fault */
#define BOOTINFO_CPUS_OFF        8 /* the command line's rmsetup.nosmp: none was started */

/* bootinfo_processors.madt_status: why the MADT was not read to its end */
#define BOOTINFO_MADT_OK          0
#define BOOTINFO_MADT_MISSING     1 /* no table */
#define BOOTINFO_MADT_NOT_MADT    2 /* the signature is not "APIC" */
#define BOOTINFO_MADT_TRUNCATED   3 /* its length is below its header, or past the memory it lies in */
#define BOOTINFO_MADT_CHECKSUM    4 /* its bytes do not sum to 0 */
#define BOOTINFO_MADT_EMPTY_ENTRY 5 /* an entry of length 0 or 1 (at madt_offset) */
#define BOOTINFO_MADT_PAST_END    6 /* an entry runs past the table's length */
#define BOOTINFO_MADT_SHORT_ENTRY 7 /* a processor entry shorter than its type's layout */
#define BOOTINFO_MADT_DUPLICATE   8 /* a second entry for an APIC ID already listed */
#define BOOTINFO_MADT_TOO_MANY    9 /* more processors than BOOTINFO_CPUS_MAX */

/* bootinfo_cpu.state */
#define BOOTINFO_CPU_BOOT        1 /* the boot processor: it runs the kernel */
#define BOOTINFO_CPU_PARKED      2 /* started: it waits on its park record */
#define BOOTINFO_CPU_NOT_STARTED 3 /* listed, but not started: it did not answer in time (and was
				      sent INIT again, so it waits for a STARTUP of the kernel's), or
				      the start-up was turned off; park is 0 */

/* bootinfo_cpu.flags */
#define BOOTINFO_CPU_X2APIC_ENTRY    1 /* listed by an x2APIC entry of the MADT */
#define BOOTINFO_CPU_ONLINE_CAPABLE  2 /* listed as not enabled, but online-capable */

#define BOOTINFO_CPUS_MAX        1024 /* processors the record lists at most */
#define BOOTINFO_PROCESSORS_SIZE 48
#define BOOTINFO_CPU_ENTRY_SIZE  24
#define BOOTINFO_PARK_SIZE       32
#define BOOTINFO_PARK_ALIGN      64 /* each park record has a cache line of its own */
#define BOOTINFO_PARK_OFF_GOTO   0x08 /* for assembly: the address the kernel writes */
#define BOOTINFO_PARK_OFF_STACK  0x18 /* and the stack's top */

#ifndef __ASSEMBLER__
struct bootinfo_processors {
	uint32_t entry_size;   /* 0x00 BOOTINFO_CPU_ENTRY_SIZE: step by it */
	uint32_t count;        /* 0x04 entries behind this head, the boot processor's among them */
	uint32_t boot_apic_id; /* 0x08 the boot processor's APIC ID */
	uint32_t flags;        /* 0x0C BOOTINFO_CPUS_* */
	uint32_t started;      /* 0x10 entries in state BOOTINFO_CPU_PARKED */
	uint32_t madt_status;  /* 0x14 BOOTINFO_MADT_* */
	uint32_t madt_offset;  /* 0x18 the faulty entry's offset in the MADT, else 0 */
	uint32_t stack_size;   /* 0x1C bytes of each parked processor's stack */
	uint64_t start_ticks;  /* 0x20 time-stamp counter ticks from the first STARTUP to the last
				  processor parked (BOOTINFO_TIME gives the frequency) */
	uint64_t madt;         /* 0x28 the MADT's physical address, 0: none */
	/* struct bootinfo_cpu entries[count]; in the MADT's order */
} __attribute__((packed));

struct bootinfo_cpu {
	uint32_t apic_id;  /* 0x00 the local APIC's ID (the x2APIC ID from an x2APIC entry) */
	uint32_t acpi_uid; /* 0x04 the ACPI processor UID the MADT gives it */
	uint32_t state;    /* 0x08 BOOTINFO_CPU_* */
	uint32_t flags;    /* 0x0C BOOTINFO_CPU_X2APIC_ENTRY, _ONLINE_CAPABLE */
	uint64_t park;     /* 0x10 its park record (struct bootinfo_park) when parked, else 0 */
} __attribute__((packed));

/* One parked processor's record, BOOTINFO_PARK_ALIGN aligned. The
   processor reads goto_address until it is not 0; the kernel writes
   argument first, then goto_address with one 8-byte store. The processor
   then jumps to goto_address with this record's address in RDI. */
struct bootinfo_park {
	uint32_t apic_id;      /* 0x00 */
	uint32_t acpi_uid;     /* 0x04 */
	uint64_t goto_address; /* 0x08 written by the kernel: where the processor goes */
	uint64_t argument;     /* 0x10 written by the kernel: a word for its routine */
	uint64_t stack_top;    /* 0x18 the top of the processor's stack (RSP at the jump) */
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct bootinfo_processors, count, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_processors, boot_apic_id, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_processors, flags, 0x0C);
BOOT_CHECK_OFFSET(struct bootinfo_processors, started, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_processors, madt_status, 0x14);
BOOT_CHECK_OFFSET(struct bootinfo_processors, madt_offset, 0x18);
BOOT_CHECK_OFFSET(struct bootinfo_processors, stack_size, 0x1C);
BOOT_CHECK_OFFSET(struct bootinfo_processors, start_ticks, 0x20);
BOOT_CHECK_OFFSET(struct bootinfo_processors, madt, 0x28);
BOOT_CHECK_SIZE(struct bootinfo_processors, BOOTINFO_PROCESSORS_SIZE);
BOOT_CHECK_OFFSET(struct bootinfo_cpu, acpi_uid, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_cpu, state, 0x08);
BOOT_CHECK_OFFSET(struct bootinfo_cpu, flags, 0x0C);
BOOT_CHECK_OFFSET(struct bootinfo_cpu, park, 0x10);
BOOT_CHECK_SIZE(struct bootinfo_cpu, BOOTINFO_CPU_ENTRY_SIZE);
BOOT_CHECK_OFFSET(struct bootinfo_park, acpi_uid, 0x04);
BOOT_CHECK_OFFSET(struct bootinfo_park, goto_address, BOOTINFO_PARK_OFF_GOTO);
BOOT_CHECK_OFFSET(struct bootinfo_park, argument, 0x10);
BOOT_CHECK_OFFSET(struct bootinfo_park, stack_top, BOOTINFO_PARK_OFF_STACK);
BOOT_CHECK_SIZE(struct bootinfo_park, BOOTINFO_PARK_SIZE);
#endif /* __ASSEMBLER__ */
#endif

/* One entry of the firmware memory map, as the zero page stores it. */
#ifndef BOOT_SETUP_DATA_H
#define BOOT_SETUP_DATA_H

#include <stdint.h>
#include "layout_check.h"

/* Memory-map region types as the firmware reports them (stored unchanged). */
#define E820_TYPE_RAM      1
#define E820_TYPE_RESERVED 2
#define E820_TYPE_ACPI     3
#define E820_TYPE_NVS      4
#define E820_TYPE_UNUSABLE 5
#define E820_TYPE_PMEM     7 /* persistent memory */

struct boot_e820_entry {
	uint64_t addr; /* start address */
	uint64_t size; /* length in bytes */
	uint32_t type; /* region type, as returned by the firmware */
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct boot_e820_entry, addr, 0x0);
BOOT_CHECK_OFFSET(struct boot_e820_entry, size, 0x8);
BOOT_CHECK_OFFSET(struct boot_e820_entry, type, 0x10);
BOOT_CHECK_SIZE(struct boot_e820_entry, 20);

#endif

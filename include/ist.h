/* Result of the firmware's speed-step query (interrupt 0x15, AX 0xE980). */
#ifndef BOOT_IST_H
#define BOOT_IST_H

#include <stdint.h>
#include "layout_check.h"

struct ist_info {
	uint32_t signature;
	uint32_t command;
	uint32_t event;
	uint32_t perf_level;
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct ist_info, signature, 0x0);
BOOT_CHECK_OFFSET(struct ist_info, command, 0x4);
BOOT_CHECK_OFFSET(struct ist_info, event, 0x8);
BOOT_CHECK_OFFSET(struct ist_info, perf_level, 0xC);
BOOT_CHECK_SIZE(struct ist_info, 16);

#endif

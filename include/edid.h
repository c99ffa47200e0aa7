/* Room for the display's identification block; the setup stage leaves it zero. */
#ifndef BOOT_EDID_H
#define BOOT_EDID_H

#include <stdint.h>
#include "layout_check.h"

struct edid_info {
	uint8_t dummy[128];
} __attribute__((packed));

BOOT_CHECK_SIZE(struct edid_info, 128);

#endif

/* Power-management firmware description; passed to the kernel untouched. */
#ifndef BOOT_APM_BIOS_H
#define BOOT_APM_BIOS_H

#include <stdint.h>
#include "layout_check.h"

/* Fixes the byte layout of a 20-byte record that boot_params embeds at 0x040; the checks below
   stop the build if a field moves. */
struct apm_bios_info {
	uint16_t version;
	uint16_t cseg;
	uint32_t offset;
	uint16_t cseg_16;
	uint16_t dseg;
	uint16_t flags;
	uint16_t cseg_len;
	uint16_t cseg_16_len;
	uint16_t dseg_len;
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct apm_bios_info, version, 0x0);
BOOT_CHECK_OFFSET(struct apm_bios_info, cseg, 0x2);
BOOT_CHECK_OFFSET(struct apm_bios_info, offset, 0x4);
BOOT_CHECK_OFFSET(struct apm_bios_info, cseg_16, 0x8);
BOOT_CHECK_OFFSET(struct apm_bios_info, dseg, 0xA);
BOOT_CHECK_OFFSET(struct apm_bios_info, flags, 0xC);
BOOT_CHECK_OFFSET(struct apm_bios_info, cseg_len, 0xE);
BOOT_CHECK_OFFSET(struct apm_bios_info, cseg_16_len, 0x10);
BOOT_CHECK_OFFSET(struct apm_bios_info, dseg_len, 0x12);
/* Catches bytes added after dseg_len, which the offset checks miss: 0x40 + 20 = 0x54, where _pad2
   must start. */
BOOT_CHECK_SIZE(struct apm_bios_info, 20);

#endif

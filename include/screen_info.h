/* The screen as the setup stage leaves it for the kernel (offset 0 of the zero page). */
#ifndef BOOT_SCREEN_INFO_H
#define BOOT_SCREEN_INFO_H

#include <stdint.h>
#include "layout_check.h"

/* screen_info.flags */
#define VIDEO_FLAGS_NOCURSOR (1 << 0) /* the mode set has no hardware cursor */

/* screen_info.orig_video_isVGA */
#define VIDEO_TYPE_VGA 0x01  /* a text mode on VGA firmware */
#define VIDEO_TYPE_VLFB 0x23 /* a VESA graphics mode with a linear frame buffer */
#define VIDEO_TYPE_EFI 0x70  /* the frame buffer UEFI firmware set up */

/* screen_info.capabilities */
#define VIDEO_CAPABILITY_64BIT_BASE (1 << 1) /* ext_lfb_base holds the base's high 32 bits */

struct screen_info {
	uint8_t orig_x;             /* 0x00 cursor column */
	uint8_t orig_y;             /* 0x01 cursor row */
	uint16_t ext_mem_k;         /* 0x02 extended memory in KiB (int 0x15 AH 0x88) */
	uint16_t orig_video_page;   /* 0x04 */
	uint8_t orig_video_mode;    /* 0x06 */
	uint8_t orig_video_cols;    /* 0x07 */
	uint8_t flags;              /* 0x08 */
	uint8_t unused2;            /* 0x09 */
	uint16_t orig_video_ega_bx; /* 0x0a */
	uint16_t unused3;           /* 0x0c */
	uint8_t orig_video_lines;   /* 0x0e */
	uint8_t orig_video_isVGA;   /* 0x0f */
	uint16_t orig_video_points; /* 0x10 character height */
	uint16_t lfb_width;         /* 0x12 */
	uint16_t lfb_height;        /* 0x14 */
	uint16_t lfb_depth;         /* 0x16 */
	uint32_t lfb_base;          /* 0x18 */
	uint32_t lfb_size;          /* 0x1c */
	uint16_t cl_magic;          /* 0x20 */
	uint16_t cl_offset;         /* 0x22 */
	uint16_t lfb_linelength;    /* 0x24 */
	uint8_t red_size;           /* 0x26 */
	uint8_t red_pos;            /* 0x27 */
	uint8_t green_size;         /* 0x28 */
	uint8_t green_pos;          /* 0x29 */
	uint8_t blue_size;          /* 0x2a */
	uint8_t blue_pos;           /* 0x2b */
	uint8_t rsvd_size;          /* 0x2c */
	uint8_t rsvd_pos;           /* 0x2d */
	uint16_t vesapm_seg;        /* 0x2e */
	uint16_t vesapm_off;        /* 0x30 */
	uint16_t pages;             /* 0x32 */
	uint16_t vesa_attributes;   /* 0x34 */
	uint32_t capabilities;      /* 0x36 */
	uint32_t ext_lfb_base;      /* 0x3a */
	uint8_t _reserved[2];       /* 0x3e */
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct screen_info, orig_x, 0x00);
BOOT_CHECK_OFFSET(struct screen_info, orig_y, 0x01);
BOOT_CHECK_OFFSET(struct screen_info, ext_mem_k, 0x02);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_page, 0x04);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_mode, 0x06);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_cols, 0x07);
BOOT_CHECK_OFFSET(struct screen_info, flags, 0x08);
BOOT_CHECK_OFFSET(struct screen_info, unused2, 0x09);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_ega_bx, 0x0A);
BOOT_CHECK_OFFSET(struct screen_info, unused3, 0x0C);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_lines, 0x0E);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_isVGA, 0x0F);
BOOT_CHECK_OFFSET(struct screen_info, orig_video_points, 0x10);
BOOT_CHECK_OFFSET(struct screen_info, lfb_width, 0x12);
BOOT_CHECK_OFFSET(struct screen_info, lfb_height, 0x14);
BOOT_CHECK_OFFSET(struct screen_info, lfb_depth, 0x16);
BOOT_CHECK_OFFSET(struct screen_info, lfb_base, 0x18);
BOOT_CHECK_OFFSET(struct screen_info, lfb_size, 0x1C);
BOOT_CHECK_OFFSET(struct screen_info, cl_magic, 0x20);
BOOT_CHECK_OFFSET(struct screen_info, cl_offset, 0x22);
BOOT_CHECK_OFFSET(struct screen_info, lfb_linelength, 0x24);
BOOT_CHECK_OFFSET(struct screen_info, red_size, 0x26);
BOOT_CHECK_OFFSET(struct screen_info, red_pos, 0x27);
BOOT_CHECK_OFFSET(struct screen_info, green_size, 0x28);
BOOT_CHECK_OFFSET(struct screen_info, green_pos, 0x29);
BOOT_CHECK_OFFSET(struct screen_info, blue_size, 0x2A);
BOOT_CHECK_OFFSET(struct screen_info, blue_pos, 0x2B);
BOOT_CHECK_OFFSET(struct screen_info, rsvd_size, 0x2C);
BOOT_CHECK_OFFSET(struct screen_info, rsvd_pos, 0x2D);
BOOT_CHECK_OFFSET(struct screen_info, vesapm_seg, 0x2E);
BOOT_CHECK_OFFSET(struct screen_info, vesapm_off, 0x30);
BOOT_CHECK_OFFSET(struct screen_info, pages, 0x32);
BOOT_CHECK_OFFSET(struct screen_info, vesa_attributes, 0x34);
BOOT_CHECK_OFFSET(struct screen_info, capabilities, 0x36);
BOOT_CHECK_OFFSET(struct screen_info, ext_lfb_base, 0x3A);
BOOT_CHECK_OFFSET(struct screen_info, _reserved, 0x3E);
BOOT_CHECK_SIZE(struct screen_info, 64);

#endif

/*
 * The video code's shared header: the mode and driver records, the driver
 * registry, the mode-number space, the globals the drivers share, and the
 * indexed VGA register routines.
 *
 * A mode number is 16 bits. It comes from hdr.vid_mode or from the menu:
 *
 *   0, 1, 2, ...       a menu index over the listed modes of all drivers
 *   0x0100..0x017F     a firmware mode (number - 0x100); the BIOS driver
 *   0x0200..0x03FF     a VBE mode (number - 0x200); the VESA driver
 *   0x0F00..0x0F07     the VGA driver's built-in text modes; 0x0F04 keeps
 *   rows * 256 + cols  a resolution code, e.g. 0x3250 for 80x50
 *   bit 15             fix the vertical display end up after a text mode
 *   0xFFFF, 0xFFFE     0x0F00 and 0x0F01; 0xFFFD asks through the menu
 */
#ifndef SETUP_VIDEO_H
#define SETUP_VIDEO_H

#include "boot.h"

#define MODE_BIOS_BASE 0x0100 /* + firmware mode 0x00..0x7F */
#define MODE_VESA_BASE 0x0200 /* + VBE mode 0x000..0x1FF */

/* The VGA driver's built-in text modes. */
#define VIDEO_80x25 0x0F00
#define VIDEO_8POINT 0x0F01 /* 80x50 on VGA, 80x43 on EGA */
#define VIDEO_80x43 0x0F02
#define VIDEO_80x28 0x0F03
#define MODE_KEEP 0x0F04 /* leave the mode as it is */
#define VIDEO_80x30 0x0F05
#define VIDEO_80x34 0x0F06
#define VIDEO_80x60 0x0F07

#define MODE_FLAG_FIXUP 0x8000 /* fit the vertical display end to the rows of a text mode set */

/* MODE_REQ_STANDARD, MODE_REQ_DENSE and MODE_REQ_MENU: bootparam.h. */

/* One video mode. Mode lists are arrays of these, their length kept beside. */
struct mode_info {
	u16 mode;  /* mode number */
	u16 x, y;  /* columns and rows of a text mode, pixels of a graphics mode */
	u16 depth; /* bits per pixel; 0 for a text mode */
};
static_assert(sizeof(struct mode_info) == 8);

/* One driver of the registry. */
struct card_info {
	const char *card_name;                 /* shown in the menu's Type column */
	int (*set_mode)(struct mode_info *mode); /* 0 when set, non-zero on failure */
	int (*probe)(void);                    /* builds modes, returns their number; may be null */
	struct mode_info *modes;               /* null until probed */
	int nmodes;                            /* written by probe_cards only */
	int unsafe;                            /* 1: probing sets modes, only on a scan request */
	u16 xmode_first;                       /* extra numbers taken without being listed: */
	u16 xmode_n;                           /*   xmode_first .. xmode_first + xmode_n - 1 */
};

/*
 * The registry, in its fixed order: VGA, VESA, firmware modes. The order
 * decides the order of probing, of the menu and its numbering, and which
 * driver wins when a number fits several.
 */
extern struct card_info video_vga, video_vesa, video_bios;
#define VIDEO_CARD_COUNT 3
extern struct card_info *const video_cards[VIDEO_CARD_COUNT];

/* Shared by the drivers and the video setup; 0 at start, never reset. */
extern int adapter;      /* 0 CGA/MDA/Hercules class, 1 EGA, 2 VGA */
extern int force_x;      /* non-zero: the columns to record instead of the firmware's */
extern int force_y;      /* non-zero: the rows to record, and to fit the display end to */
extern int do_restore;   /* a driver set a mode (the screen was cleared) */
extern int graphic_mode; /* the mode set last is a graphics mode */

/* ---- Indexed VGA registers -------------------------------------------- */

/* Write index to port, read the value at port + 1. */
static inline u8 in_idx(u16 port, u8 index)
{
	outb(index, port);
	return inb(port + 1);
}

/* Index and value in one 16-bit write: the index to port, the value to port + 1. */
static inline void out_idx(u8 v, u16 port, u8 index)
{
	outw(index + (v << 8), port);
}

/* The CRTC's index port: colour (0x3D4) or monochrome (0x3B4) addressing. */
static inline u16 vga_crtc(void)
{
	return (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4;
}

/* ---- The registry operations (video-mode.cpp) -------------------------- */

/* Probe driver i of the registry, or every driver of a class (0 safe, 1
 * unsafe), each at most once per boot. A lookup probes the safe drivers it
 * reaches; the menu probes them all before it is drawn. */
void probe_card(int i);
void probe_cards(int unsafe);
int mode_defined(u16 mode);
int set_mode(u16 mode);
void vga_recalc_vertical(void);

/* Per driver, in registry order: probed already this boot (set as its
 * probe starts). */
extern u8 video_probed[VIDEO_CARD_COUNT];

/* ---- Video setup (video.cpp) ------------------------------------------- */

extern u16 video_segment; /* the text buffer: 0xB000 in mode 7, else 0xB800 */

/* The text screen as found: x * y cells, row after row, in room taken on
 * the heap at the start. The text is copied there unless the request
 * keeps the mode (0x0F04), the one request that neither sets a mode nor
 * prints. */
struct saved_screen {
	int x, y;       /* columns and rows */
	int curx, cury; /* the cursor */
	u16 *data;      /* on the setup heap; null when there was no room */
};
extern struct saved_screen saved;

/* ---- The drivers ------------------------------------------------------ */

/* video-vesa.cpp: the zero page's EDID block is left as it is. */
void vesa_store_edid(void);

#endif /* SETUP_VIDEO_H */

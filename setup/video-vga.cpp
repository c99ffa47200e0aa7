// The VGA, EGA and CGA driver: the adapter class, and the text modes the
// adapter's firmware and standard registers can make: 80x25 everywhere,
// and on EGA and VGA more rows from a smaller font, more scan lines, or both.

#include "video.h"

static struct mode_info cga_modes[] = {
	{VIDEO_80x25, 80, 25, 0},
};

static struct mode_info ega_modes[] = {
	{VIDEO_80x25, 80, 25, 0},
	{VIDEO_8POINT, 80, 43, 0},
};

static struct mode_info vga_modes[] = {
	{VIDEO_80x25, 80, 25, 0},
	{VIDEO_8POINT, 80, 50, 0},
	{VIDEO_80x43, 80, 43, 0},
	{VIDEO_80x28, 80, 28, 0},
	{VIDEO_80x30, 80, 30, 0},
	{VIDEO_80x34, 80, 34, 0},
	{VIDEO_80x60, 80, 60, 0},
};

// Indexed by adapter: 0 CGA/MDA/Hercules class, 1 EGA, 2 VGA.
static const char *const card_name[] = {"CGA/MDA/HGC", "EGA", "VGA"};
static struct mode_info *const mode_lists[] = {cga_modes, ega_modes, vga_modes};
static const u8 mode_count[] = {ARRAY_SIZE(cga_modes), ARRAY_SIZE(ega_modes), ARRAY_SIZE(vga_modes)};

// A sequence of firmware calls on one register image, each giving AX, BX
// and CX; the image is kept, so a call repeating a value leaves it as the
// call before left it.
struct video_call {
	u16 ax, bx, cx;
};

static void video_calls(const struct video_call *c, int n)
{
	struct biosregs ireg;

	initregs(&ireg);
	for (; n > 0; n--, c++) {
		ireg.ax = c->ax;
		ireg.bx = c->bx;
		ireg.cx = c->cx;
		intcall(0x10, &ireg, NULL);
	}
}

// The firmware's 8-by-8 font in block 0, with its cursor.
static const struct video_call font8_calls[] = {
	{0x1112, 0x00, 0},      // load the font, recompute the rows
	{0x1200, 0x20, 0},      // alternate print-screen routine
	{0x1201, 0x34, 0},      // cursor emulation off
	{0x0100, 0x34, 0x0607}, // cursor lines 6 to 7
};

// The firmware's 8-by-14 font in block 0, with its cursor.
static const struct video_call font14_calls[] = {
	{0x1111, 0x00, 0},
	{0x1201, 0x34, 0},
	{0x0100, 0x34, 0x0b0c}, // cursor lines 11 to 12
};

// 80x43: 350 scan lines at the next mode set, mode 3, then the 8-point font.
static const struct video_call lines350_calls[] = {
	{0x1201, 0x30, 0},
	{0x0003, 0x30, 0},
};

static void vga_set_8font(void)
{
	video_calls(font8_calls, ARRAY_SIZE(font8_calls));
}

static void vga_set_14font(void)
{
	video_calls(font14_calls, ARRAY_SIZE(font14_calls));
}

// 480 scan lines: vertical total 0x20B, retrace at 0x1EA, display end
// 0x1DF, blanking from 0x1E7; both sync pulses negative.
static void vga_set_480_scanlines(void)
{
	static const u8 crtc_480[][2] = {
		{0x11, 0x0c}, // vertical retrace end, write protection off
		{0x06, 0x0b}, // vertical total
		{0x07, 0x3e}, // overflow
		{0x10, 0xea}, // vertical retrace start
		{0x12, 0xdf}, // vertical display end
		{0x15, 0xe7}, // vertical blanking start
		{0x16, 0x04}, // vertical blanking end
	};
	u16 crtc = vga_crtc();
	u8 csel;

	for (const u8 *r : crtc_480)
		out_idx(r[1], crtc, r[0]);

	csel = inb(0x3cc);
	csel &= 0x0d; // keep the I/O address and clock selects
	csel |= 0xe2;
	outb(csel, 0x3c2);
}

// The displayed area ends after lines scan lines (476 or 480: both have
// bit 8 of the end value set and bit 9 clear, as the overflow value says).
static void vga_set_vertical_end(int lines)
{
	u16 crtc = vga_crtc();

	out_idx(0x3e, crtc, 0x07);
	out_idx((u8)(lines - 1), crtc, 0x12);
}

static void vga_set_80x43(void)
{
	video_calls(lines350_calls, ARRAY_SIZE(lines350_calls));
	vga_set_8font();
}

// The basic text mode, set anew: mode 7 when the current mode is 7, else 3.
static void vga_set_basic_mode(void)
{
	struct biosregs ireg, oreg;
	u8 mode;

	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);

	mode = oreg.al == 7 ? 7 : 3;
	ireg.ax = mode; // AH 0: set mode
	intcall(0x10, &ireg, NULL);
	do_restore = 1;
}

static int vga_set_mode(struct mode_info *mode)
{
	vga_set_basic_mode();

	// The table's geometry is recorded, not the firmware data area's.
	force_x = mode->x;
	force_y = mode->y;

	switch (mode->mode) {
	case VIDEO_8POINT:
		vga_set_8font();
		break;
	case VIDEO_80x43:
		vga_set_80x43();
		break;
	case VIDEO_80x28:
		vga_set_14font();
		break;
	case VIDEO_80x30:
		vga_set_480_scanlines();
		vga_set_vertical_end(480);
		break;
	case VIDEO_80x34:
		vga_set_480_scanlines();
		vga_set_14font();
		vga_set_vertical_end(476);
		break;
	case VIDEO_80x60:
		vga_set_480_scanlines();
		vga_set_8font();
		vga_set_vertical_end(480);
		break;
	}

	return 0;
}

static int vga_probe(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0x1200; // EGA information
	ireg.bl = 0x10;
	intcall(0x10, &ireg, &oreg);

	boot_params.screen_info.orig_video_ega_bx = oreg.bx;

	// Without EGA or VGA firmware BL comes back as it went.
	if (oreg.bl == 0x10) {
		adapter = 0;
	} else {
		ireg.ax = 0x1a00; // display combination: VGA firmware only
		intcall(0x10, &ireg, &oreg);

		if (oreg.al == 0x1a) {
			adapter = 2;
			boot_params.screen_info.orig_video_isVGA = VIDEO_TYPE_VGA;
		} else {
			adapter = 1;
		}
	}

	video_vga.modes = mode_lists[adapter];
	video_vga.card_name = card_name[adapter];
	return mode_count[adapter];
}

struct card_info video_vga = {
	.card_name = "VGA",
	.set_mode = vga_set_mode,
	.probe = vga_probe,
	.modes = nullptr,
	.nmodes = 0,
	.unsafe = 0,
	.xmode_first = 0,
	.xmode_n = 0,
};

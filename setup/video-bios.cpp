// The firmware-mode driver: any display firmware mode 0x00 to 0x7F by the
// number 0x100 plus the mode, and, on the user's request, a scan that
// sets each firmware mode from 0x14 up in turn and keeps the text modes.

#include "video.h"

// Set firmware mode mode; 0 when the firmware then reports that mode. On
// a refusal that left some third mode, the mode found at entry comes back.
static int set_bios_mode(u8 mode)
{
	struct biosregs ireg, oreg;
	u8 new_mode;

	initregs(&ireg);
	ireg.al = mode; // AH 0: set mode
	intcall(0x10, &ireg, NULL);

	// Read the mode back from a fresh image: where no display firmware
	// answers, AL comes back as it went, and so must not still hold the
	// mode asked for. It holds 0, which passes for an answer only to a
	// request for mode 0.
	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);

	do_restore = 1; // the screen was cleared, whatever came of it

	new_mode = oreg.al & 0x7f;
	if (new_mode == mode)
		return 0;

	if (new_mode != boot_params.screen_info.orig_video_mode) {
		ireg.ax = boot_params.screen_info.orig_video_mode; // AH 0
		intcall(0x10, &ireg, NULL);
	}
	return -1;
}

static int bios_set_mode(struct mode_info *mi)
{
	return set_bios_mode(mi->mode - MODE_BIOS_BASE);
}

// Try the firmware modes 0x14 to 0x7F; keep those the registers show as
// text modes, with the columns and rows the firmware reports for them.
static int bios_probe(void)
{
	u8 saved_mode;
	u16 crtc;
	struct mode_info *mi;
	int nmodes = 0;

	if (adapter != 1 && adapter != 2)
		return 0; // only EGA and VGA have the registers to tell

	saved_mode = boot_params.screen_info.orig_video_mode;

	set_fs(0);
	crtc = vga_crtc();

	video_bios.modes = GET_HEAP(struct mode_info, 0);

	for (u16 mode = MODE_BIOS_BASE + 0x14; mode < MODE_BIOS_BASE + 0x80; mode++) {
		if (!heap_free(sizeof(*mi)))
			break;

		if (mode_defined(mode))
			continue;

		if (set_bios_mode(mode - MODE_BIOS_BASE))
			continue;

		// A graphics mode by the attribute or the graphics controller,
		// or a cursor not at the start: not a text mode we can list.
		if (in_idx(0x3c0, 0x10) & 1)
			continue;
		if (in_idx(0x3ce, 0x06) & 1)
			continue;
		if (in_idx(crtc, 0x0f))
			continue;

		mi = GET_HEAP(struct mode_info, 1);
		mi->mode = mode;
		mi->depth = 0;
		mi->x = rdfs16(0x44a);
		mi->y = rdfs8(0x484) + 1;
		nmodes++;
	}

	set_bios_mode(saved_mode);

	return nmodes;
}

struct card_info video_bios = {
	.card_name = "BIOS",
	.set_mode = bios_set_mode,
	.probe = bios_probe,
	.modes = nullptr,
	.nmodes = 0,
	.unsafe = 1,
	.xmode_first = MODE_BIOS_BASE,
	.xmode_n = 0x80,
};

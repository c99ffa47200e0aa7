// The driver registry and the mode-number space: probing the drivers,
// finding the driver for a mode number, and fitting the display end to
// the rows after a set.
//
// A driver's list is built only when something needs it: a lookup probes
// the safe drivers one by one, in registry order, as far as it has to go
// to find the mode asked for, and the menu probes them all before it is
// drawn. Since a lookup takes the first entry that fits in registry order,
// the drivers after it cannot change its outcome, and their probes only
// ask the firmware and fill their own lists: the result is the one of
// probing every safe driver first, at the cost of the probes alone (the
// VESA one asks the firmware about every mode it has).

#include "video.h"

// The registry, in its fixed order. It decides the order of probing, the
// menu's order and numbering, and which driver wins a number several fit.
struct card_info *const video_cards[VIDEO_CARD_COUNT] = {&video_vga, &video_vesa, &video_bios};

int adapter;
int force_x, force_y;
int do_restore;
int graphic_mode;

u8 video_probed[VIDEO_CARD_COUNT];

void probe_card(int i)
{
	struct card_info *card = video_cards[i];

	if (video_probed[i])
		return;
	video_probed[i] = 1;

	card->nmodes = card->probe ? card->probe() : 0;
}

void probe_cards(int unsafe)
{
	for (int i = 0; i < VIDEO_CARD_COUNT; i++) {
		if (video_cards[i]->unsafe == unsafe)
			probe_card(i);
	}
}

int mode_defined(u16 mode)
{
	for (struct card_info *card : video_cards) {
		for (int i = 0; i < card->nmodes; i++) {
			if (card->modes[i].mode == mode)
				return 1;
		}
	}
	return 0;
}

// Set the mode that number m names: first a listed mode, by its menu
// index, its number or its resolution code, whichever fits first; then
// the drivers' extra ranges. The number set goes to *real_mode.
static int raw_set_mode(u16 m, u16 *real_mode)
{
	int nmode = 0;

	for (int c = 0; c < VIDEO_CARD_COUNT; c++) {
		struct card_info *card = video_cards[c];
		struct mode_info *mi;

		// Reached by the lookup: a safe driver's list is needed now.
		if (!card->unsafe)
			probe_card(c);

		mi = card->modes;

		for (int i = 0; i < card->nmodes; i++, mi++) {
			int visible = mi->x || mi->y;

			if ((m == nmode && visible) || m == mi->mode || m == (mi->y << 8) + mi->x) {
				*real_mode = mi->mode;
				return card->set_mode(mi);
			}
			if (visible)
				nmode++;
		}
	}

	// Every safe driver's list is known by now: no extra range can take a
	// number that a later list holds.
	for (struct card_info *card : video_cards) {
		if (m >= card->xmode_first && m < card->xmode_first + card->xmode_n) {
			struct mode_info mix = {m, 0, 0, 0};

			*real_mode = m;
			return card->set_mode(&mix);
		}
	}

	return -1;
}

// Make the vertical display end match rows times the character height.
void vga_recalc_vertical(void)
{
	unsigned int font_size, rows;
	u16 crtc;
	u8 pt, ov;

	set_fs(0);
	font_size = rdfs8(0x485); // scan lines per character
	rows = force_y ? force_y : rdfs8(0x484) + 1;

	rows *= font_size; // the display's scan lines
	rows--;

	crtc = vga_crtc();

	// Lift the write protection of registers 0 to 7 (it stays off).
	pt = in_idx(crtc, 0x11);
	pt &= ~0x80;
	out_idx(pt, crtc, 0x11);

	out_idx((u8)rows, crtc, 0x12); // vertical display end, low 8 bits

	ov = in_idx(crtc, 0x07); // overflow: bits 8 and 9 of the end in bits 1 and 6
	ov &= 0xbd;
	ov |= (rows >> (8 - 1)) & 0x02;
	ov |= (rows >> (9 - 6)) & 0x40;
	out_idx(ov, crtc, 0x07);
}

int set_mode(u16 mode)
{
	int rv;
	u16 real_mode;

	if (mode == MODE_KEEP)
		return 0;

	if (mode == MODE_REQ_STANDARD)
		mode = VIDEO_80x25;
	else if (mode == MODE_REQ_DENSE)
		mode = VIDEO_8POINT;

	rv = raw_set_mode(mode & ~MODE_FLAG_FIXUP, &real_mode);
	if (rv)
		return rv;

	// Only a text mode's display end follows its rows: the data area's
	// rows of a graphics mode are its character grid (37 for 800x600),
	// and its picture keeps the firmware's timing.
	if ((mode & MODE_FLAG_FIXUP) && !graphic_mode)
		vga_recalc_vertical();

	boot_params.hdr.vid_mode = real_mode;
	return 0;
}

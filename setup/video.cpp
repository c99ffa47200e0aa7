// Video setup: record the screen as the loader left it, keep its text
// (unless the mode is kept: then nothing changes it), set the requested
// mode (or let the user pick one from the menu), record the new screen
// for the kernel and put the text back.

#include "video.h"

u16 video_segment; // the text buffer: 0xB000 in mode 7, else 0xB800

#define BLANK_CELL 0x0720      // a space, grey on black
#define SCAN_ENTRY 0x1ccb7     // what get_entry makes of "scan"
#define SAVE_HEAP_SLACK 512    // heap left over after the saved screen
#define TEXT_WINDOW_CELLS 0x4000 // a text buffer's 32 KiB (0xB8000 or 0xB0000)

static void store_cursor_position(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x03; // cursor position and shape, page 0
	intcall(0x10, &ireg, &oreg);

	boot_params.screen_info.orig_x = oreg.dl;
	boot_params.screen_info.orig_y = oreg.dh;

	// A start line with bit 5 set, or below the end line, hides the cursor.
	if (oreg.ch & 0x20)
		boot_params.screen_info.flags |= VIDEO_FLAGS_NOCURSOR;
	if ((oreg.ch & 0x1f) > (oreg.cl & 0x1f))
		boot_params.screen_info.flags |= VIDEO_FLAGS_NOCURSOR;
}

static void store_video_mode(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);

	boot_params.screen_info.orig_video_mode = oreg.al & 0x7f;
	boot_params.screen_info.orig_video_page = oreg.bh;
}

// The text screen as it is now: firmware mode, cursor, columns, rows and
// character height (the drivers' own geometry where they set one).
static void store_mode_params(void)
{
	u16 x, y;

	if (graphic_mode)
		return;

	store_cursor_position();
	store_video_mode();

	video_segment = boot_params.screen_info.orig_video_mode == 0x07 ? 0xb000 : 0xb800;

	set_fs(0);
	boot_params.screen_info.orig_video_points = rdfs16(0x485);
	x = rdfs16(0x44a);
	y = adapter ? rdfs8(0x484) + 1 : 25; // the older adapters keep no row count

	if (force_x)
		x = force_x;
	if (force_y)
		y = force_y;

	boot_params.screen_info.orig_video_cols = x;
	boot_params.screen_info.orig_video_lines = y;
}

struct saved_screen saved;

// The screen as found, in room taken at the start of the heap before any
// driver puts a list there. Its text is copied unless the request keeps
// the mode: every other one sets a mode, prints the menu or prints that
// the number is undefined, and this comes first. A boot that keeps its
// mode leaves the text memory unread (under a hypervisor each read of it
// is an exit), with the heap laid out as when it is read.
static void save_screen(void)
{
	saved.x = boot_params.screen_info.orig_video_cols;
	saved.y = boot_params.screen_info.orig_video_lines;
	saved.curx = boot_params.screen_info.orig_x;
	saved.cury = boot_params.screen_info.orig_y;

	if (!heap_free(saved.x * saved.y * sizeof(u16) + SAVE_HEAP_SLACK))
		return; // no room: the mode set goes on, nothing comes back

	saved.data = GET_HEAP(u16, saved.x * saved.y);

	// The request (not yet changed by the menu) keeps the mode: nothing
	// will change the screen, nothing is put back.
	set_fs(video_segment);
	copy_from_fs(saved.data, 0, boot_params.hdr.vid_mode == MODE_KEEP ? 0 : saved.x * saved.y * sizeof(u16));
}

// A row of blank cells, the source of every blank written to the screen:
// a block copy of them costs far less than writing cell by cell.
#define BLANK_RUN 80
static constexpr struct blank_run {
	u16 cell[BLANK_RUN];
	constexpr blank_run() : cell()
	{
		for (u16 &c : cell)
			c = BLANK_CELL;
	}
} blanks;

// n blank cells from FS:dst on; returns the offset behind them.
static addr_t put_blanks(addr_t dst, int n)
{
	for (; n > 0; n -= BLANK_RUN) {
		int run = n < BLANK_RUN ? n : BLANK_RUN;

		copy_to_fs(dst, (void *)blanks.cell, run * sizeof(u16));
		dst += run * sizeof(u16);
	}
	return dst;
}

// Put the saved text on the new screen: each row cut or blank-filled to
// the new width, rows beyond the saved ones blank, the cursor kept inside.
static void restore_screen(void)
{
	struct biosregs ireg;
	int xs = boot_params.screen_info.orig_video_cols;
	int ys = boot_params.screen_info.orig_video_lines;
	int rows, cols;
	addr_t dst = 0;
	u16 *src = saved.data;

	if (graphic_mode || !src)
		return;

	// Only the rows that fit in the text buffer: a firmware that reports
	// more (255 by 255) would have them written past it, and past the
	// segment's end.
	while (xs * ys > TEXT_WINDOW_CELLS)
		ys--;

	rows = ys < saved.y ? ys : saved.y; // those with saved text
	cols = xs < saved.x ? xs : saved.x; // of each, those kept

	set_fs(video_segment);
	if (cols == xs && cols == saved.x) {
		// The same width: the rows lie on the screen as they were saved.
		copy_to_fs(dst, src, rows * xs * sizeof(u16));
		dst += rows * xs * sizeof(u16);
	} else if (cols) {
		for (int y = 0; y < rows; y++, src += saved.x) {
			copy_to_fs(dst, src, cols * sizeof(u16));
			dst = put_blanks(dst + cols * sizeof(u16), xs - cols);
		}
	} else {
		// Nothing kept of any row (a screen found with no columns: no
		// firmware keeps the count): the whole screen blank in one go.
		rows = 0;
	}
	put_blanks(dst, (ys - rows) * xs); // the rows below the saved ones

	if (saved.curx >= xs)
		saved.curx = xs - 1;
	if (saved.cury >= ys)
		saved.cury = ys - 1;

	initregs(&ireg);
	ireg.ah = 0x02; // cursor position, page 0
	ireg.dh = saved.cury;
	ireg.dl = saved.curx;
	intcall(0x10, &ireg, NULL);

	store_cursor_position();
}

static void display_menu(void)
{
	int nmodes = 0, modes_per_line, col = 0;
	char ch = '0';

	for (struct card_info *card : video_cards)
		nmodes += card->nmodes;
	modes_per_line = nmodes >= 20 ? 3 : 1;

	for (int i = 0; i < modes_per_line; i++)
		puts("Mode: Resolution:  Type: ");
	putchar('\n');

	for (struct card_info *card : video_cards) {
		struct mode_info *mi = card->modes;

		for (int i = 0; i < card->nmodes; i++, mi++) {
			char resbuf[32];
			int mode_id = mi->mode ? mi->mode : (mi->y << 8) + mi->x;

			if (!mi->x || !mi->y)
				continue; // takes a menu index, but has no line and no key

			if (mi->depth)
				sprintf(resbuf, "%dx%d", mi->y, mi->depth);
			else
				sprintf(resbuf, "%d", mi->y);

			printf("%c %03X %4dx%-7s %-6s", ch, mode_id, mi->x, resbuf, card->card_name);
			if (++col >= modes_per_line) {
				putchar('\n');
				col = 0;
			}

			// 0 to 9, then a to z; the rest get a space.
			if (ch == '9')
				ch = 'a';
			else if (ch == 'z' || ch == ' ')
				ch = ' ';
			else
				ch++;
		}
	}
	if (col)
		putchar('\n');
}

// Up to four digits and letters, with backspace, ended by ENTER. Each is
// a hexadecimal digit; letters past f count on (g is 16), carrying over.
static unsigned int get_entry(void)
{
	char entry_buf[4];
	int len = 0;
	unsigned int v = 0;
	int key;

	for (;;) {
		key = getchar();

		if (key == '\b') {
			if (len > 0) {
				puts("\b \b");
				len--;
			}
		} else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
			   (key >= 'a' && key <= 'z')) {
			if (len < 4) {
				entry_buf[len++] = key;
				putchar(key);
			}
		} else if (key == '\r') {
			break;
		}
	}
	putchar('\n');

	if (len == 0)
		return MODE_KEEP;

	for (int i = 0; i < len; i++) {
		int c = entry_buf[i] | 0x20; // lower case; digits are unchanged

		v = (v << 4) + (c <= '9' ? c - '0' : c - 'a' + 10);
	}
	return v;
}

static unsigned int mode_menu(void)
{
	unsigned int sel;
	int key;

	puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
	kbd_flush();

	for (;;) {
		key = getchar_timeout();
		if (key == ' ' || key == 0)
			return MODE_KEEP; // also on time-out, or a key without a character
		if (key == '\r')
			break;
		putchar('\a');
	}

	probe_cards(0); // every safe driver's list, for the menu and its numbering
	for (;;) {
		display_menu();
		puts("Enter a video mode or \"scan\" to scan for additional modes: ");
		sel = get_entry();
		if (sel != SCAN_ENTRY)
			return sel;
		probe_cards(1); // once per boot; a second scan shows the same list
	}
}

void set_video(void)
{
	u16 mode = boot_params.hdr.vid_mode;

	HEAP = _end; // the video code starts the heap afresh

	store_mode_params(); // the screen as found, before any driver is probed
	save_screen();
	// The VGA driver, first in the registry, whatever mode is asked for:
	// its probe finds the adapter class, which the screen recorded at the
	// end depends on. The other drivers wait until a lookup or the menu
	// needs their lists.
	probe_card(0);

	for (;;) {
		if (mode == MODE_REQ_MENU)
			mode = mode_menu();
		if (!set_mode(mode))
			break;
		printf("Undefined video mode number: %x\n", mode);
		mode = MODE_REQ_MENU;
	}
	// The number as requested or entered, not the one the driver resolved.
	boot_params.hdr.vid_mode = mode;

	vesa_store_edid();
	store_mode_params();

	if (do_restore)
		restore_screen();
}

/*
 * The test picture for a linear frame buffer (see fb.h). Paging is off, or
 * the first 4 GiB are identity-mapped (64-bit), so the frame buffer's
 * physical address is used as it stands, wherever in the 4 GiB it lies.
 */
#include "fb.h"

#include "rt.h"
#include "textbuf.h"

namespace {

/* screen_info.orig_video_isVGA for a graphics mode with a linear frame
   buffer: one the setup stage set through VESA firmware, or the one the UEFI
   firmware's graphics output left. lfb_size is in 64 KiB units for the
   first and in bytes for the second; either may have the base's high half
   in ext_lfb_base. */
constexpr uint8_t VIDEO_IS_VESA_LFB = VIDEO_TYPE_VLFB;
constexpr uint8_t VIDEO_IS_EFI_FB = VIDEO_TYPE_EFI;

/* The VGA palette DAC: the entry number goes to the write index port, then
   three writes to the data port give its red, green and blue, each of the
   DAC's width (6 bits, or 8 after the VBE switch). */
constexpr uint16_t VGA_DAC_WRITE_INDEX_PORT = 0x3C8;
constexpr uint16_t VGA_DAC_DATA_PORT = 0x3C9;

struct rgb {
	uint8_t r, g, b; /* 0 to 255 each */
};

constexpr rgb BLACK = {0, 0, 0};
constexpr rgb WHITE = {255, 255, 255};
constexpr rgb RED = {255, 0, 0};
constexpr rgb GREEN = {0, 255, 0};
constexpr rgb BLUE = {0, 0, 255};

/* The ramps, top to bottom: each goes from black to this colour. */
constexpr rgb RAMP_COLOURS[] = {RED, GREEN, BLUE, WHITE};
constexpr unsigned RAMPS = sizeof RAMP_COLOURS / sizeof RAMP_COLOURS[0];

/* Palette entries the picture uses in an 8-bit mode: the five plain colours,
   then RAMP_STEPS entries per ramp. */
enum palette_index : uint8_t {
	PAL_BLACK = 0,
	PAL_WHITE = 1,
	PAL_RED = 2,
	PAL_GREEN = 3,
	PAL_BLUE = 4,
	PAL_RAMPS = 16,
};
constexpr unsigned RAMP_STEPS = 32;
static_assert(PAL_RAMPS + RAMPS * RAMP_STEPS <= 256, "the ramps must fit the palette");

/* A colour as the picture names it: its value, and its palette entry for an
   8-bit mode. */
struct pen {
	rgb colour;
	uint8_t index;
};

struct colour_field {
	unsigned size, pos;
};

/* The frame buffer as screen_info describes it. */
struct frame_buffer {
	uint32_t base;
	unsigned width, height, line_length;
	unsigned bytes_per_pixel;
	bool palette;       /* 8 bits per pixel: pixels are palette entries */
	unsigned dac_width; /* palette modes: bits per DAC colour */
	colour_field red, green, blue;
};

unsigned bytes_per_pixel(unsigned depth)
{
	switch (depth) {
	case 8:
		return 1;
	case 15:
	case 16:
		return 2;
	case 24:
		return 3;
	case 32:
		return 4;
	default:
		return 0;
	}
}

frame_buffer describe(const screen_info &si)
{
	frame_buffer fb{};
	fb.base = si.lfb_base;
	fb.width = si.lfb_width;
	fb.height = si.lfb_height;
	fb.line_length = si.lfb_linelength;
	fb.bytes_per_pixel = bytes_per_pixel(si.lfb_depth);
	fb.palette = si.lfb_depth == 8;
	fb.dac_width = si.red_size;
	fb.red = {si.red_size, si.red_pos};
	fb.green = {si.green_size, si.green_pos};
	fb.blue = {si.blue_size, si.blue_pos};
	return fb;
}

/* level (0 to 255) scaled to a field of bits bits: 255 gives all ones. */
uint32_t scale_level(unsigned level, unsigned bits)
{
	const uint32_t max = (1u << bits) - 1;
	return (level * max + 127) / 255;
}

uint32_t field_value(colour_field f, unsigned level)
{
	return scale_level(level, f.size) << f.pos;
}

uint32_t pixel_value(const frame_buffer &fb, const pen &p)
{
	if (fb.palette)
		return p.index;
	return field_value(fb.red, p.colour.r) | field_value(fb.green, p.colour.g) |
	       field_value(fb.blue, p.colour.b);
}

void set_palette_entry(const frame_buffer &fb, uint8_t index, rgb c)
{
	outb(VGA_DAC_WRITE_INDEX_PORT, index);
	outb(VGA_DAC_DATA_PORT, static_cast<uint8_t>(scale_level(c.r, fb.dac_width)));
	outb(VGA_DAC_DATA_PORT, static_cast<uint8_t>(scale_level(c.g, fb.dac_width)));
	outb(VGA_DAC_DATA_PORT, static_cast<uint8_t>(scale_level(c.b, fb.dac_width)));
}

/* Colour of step (0 to steps - 1) of the ramp towards c. */
rgb ramp_colour(rgb c, unsigned step, unsigned steps)
{
	const unsigned level = step * 255 / (steps - 1);
	return {static_cast<uint8_t>(c.r * level / 255), static_cast<uint8_t>(c.g * level / 255),
		static_cast<uint8_t>(c.b * level / 255)};
}

void load_palette(const frame_buffer &fb)
{
	set_palette_entry(fb, PAL_BLACK, BLACK);
	set_palette_entry(fb, PAL_WHITE, WHITE);
	set_palette_entry(fb, PAL_RED, RED);
	set_palette_entry(fb, PAL_GREEN, GREEN);
	set_palette_entry(fb, PAL_BLUE, BLUE);
	for (unsigned r = 0; r < RAMPS; r++)
		for (unsigned s = 0; s < RAMP_STEPS; s++)
			set_palette_entry(fb, static_cast<uint8_t>(PAL_RAMPS + r * RAMP_STEPS + s),
					  ramp_colour(RAMP_COLOURS[r], s, RAMP_STEPS));
}

void put_pixel(const frame_buffer &fb, unsigned x, unsigned y, uint32_t v)
{
	if (x >= fb.width || y >= fb.height)
		return;
	const uint32_t addr = fb.base + y * fb.line_length + x * fb.bytes_per_pixel;
	switch (fb.bytes_per_pixel) {
	case 1:
		*reinterpret_cast<volatile uint8_t *>(addr) = static_cast<uint8_t>(v);
		break;
	case 2:
		*reinterpret_cast<volatile uint16_t *>(addr) = static_cast<uint16_t>(v);
		break;
	case 3: /* little-endian: the low byte first */
		*reinterpret_cast<volatile uint8_t *>(addr) = static_cast<uint8_t>(v);
		*reinterpret_cast<volatile uint8_t *>(addr + 1) = static_cast<uint8_t>(v >> 8);
		*reinterpret_cast<volatile uint8_t *>(addr + 2) = static_cast<uint8_t>(v >> 16);
		break;
	default:
		*reinterpret_cast<volatile uint32_t *>(addr) = v;
		break;
	}
}

void fill_rect(const frame_buffer &fb, unsigned x, unsigned y, unsigned w, unsigned h, uint32_t v)
{
	for (unsigned j = 0; j < h; j++)
		for (unsigned i = 0; i < w; i++)
			put_pixel(fb, x + i, y + j, v);
}

/* ---- A 5x7 font: digits, capitals, a small x and a few signs ---- */

constexpr unsigned GLYPH_W = 5, GLYPH_H = 7;
constexpr unsigned CELL_W = GLYPH_W + 1; /* one column of space after each */

struct glyph {
	char c;
	uint8_t rows[GLYPH_H]; /* bit 4 is the leftmost column */
};

constexpr glyph FONT[] = {
	{'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
	{'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
	{'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
	{'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
	{'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
	{'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
	{'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
	{'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
	{'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
	{'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
	{'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
	{'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
	{'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
	{'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
	{'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
	{'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
	{'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
	{'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
	{'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
	{'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
	{'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
	{'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
	{'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
	{'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
	{'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
	{'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
	{'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
	{'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
	{'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
	{'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
	{'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
	{'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
	{'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
	{'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
	{'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
	{'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
	{'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
	{'@', {0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0E}},
	{':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
	{'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
	{'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
	{',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
	{'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
};

/* The glyph for c (small letters other than x as capitals), or nullptr
   (drawn as a blank). */
const glyph *find_glyph(char c)
{
	if (c >= 'a' && c <= 'z' && c != 'x')
		c = static_cast<char>(c - 'a' + 'A');
	for (const glyph &g : FONT)
		if (g.c == c)
			return &g;
	return nullptr;
}

size_t text_length(const char *s)
{
	return str_nlen(s, 256);
}

/* text at (x, y), each font pixel a scale x scale square. */
void draw_text(const frame_buffer &fb, unsigned x, unsigned y, unsigned scale, uint32_t v,
	       const char *text)
{
	for (; *text; text++, x += CELL_W * scale) {
		const glyph *g = find_glyph(*text);
		if (!g)
			continue;
		for (unsigned row = 0; row < GLYPH_H; row++)
			for (unsigned col = 0; col < GLYPH_W; col++)
				if (g->rows[row] & (0x10 >> col))
					fill_rect(fb, x + col * scale, y + row * scale, scale, scale, v);
	}
}

/* The largest scale (at most max) at which text fits in width pixels. */
unsigned fit_scale(const char *text, unsigned width, unsigned max)
{
	const unsigned cells = static_cast<unsigned>(text_length(text)) * CELL_W;
	unsigned s = max;
	while (s > 1 && cells * s > width)
		s--;
	return s;
}

void append_field(text_buf &t, const char *name, unsigned size, unsigned pos)
{
	append(t, name);
	append_uint(t, size);
	append(t, "@");
	append_uint(t, pos);
}

bool field_fits(unsigned size, unsigned pos, unsigned depth)
{
	return size >= 1 && size <= 16 && pos < 32 && pos + size <= depth;
}

/* Smaller modes get the background and the border only. */
constexpr unsigned MIN_LAYOUT_WIDTH = 64, MIN_LAYOUT_HEIGHT = 48;

/* Captions, bars and ramps inside the border. */
void draw_contents(const frame_buffer &fb, const screen_info &si, uint32_t white)
{
	const unsigned w = fb.width, h = fb.height;
	const unsigned margin = w / 40 > 2 ? w / 40 : 2;

	/* Captions: the resolution and depth, then the line length and pixel layout. */
	text_buf title{}, layout{};
	append_uint(title, w);
	append(title, "x");
	append_uint(title, h);
	append(title, " ");
	append_uint(title, si.lfb_depth);
	append(title, "BPP");
	append(layout, "LINE ");
	append_uint(layout, fb.line_length);
	if (fb.palette) {
		append(layout, "  PALETTE, DAC ");
		append_uint(layout, fb.dac_width);
		append(layout, " BITS");
	} else {
		append_field(layout, "  R", si.red_size, si.red_pos);
		append_field(layout, " G", si.green_size, si.green_pos);
		append_field(layout, " B", si.blue_size, si.blue_pos);
		if (si.rsvd_size)
			append_field(layout, " X", si.rsvd_size, si.rsvd_pos);
	}
	const unsigned text_width = w - 2 * margin;
	const unsigned max_scale = h / (8 * GLYPH_H) > 1 ? h / (8 * GLYPH_H) : 1;
	const unsigned s1 = fit_scale(title.data, text_width, max_scale < 6 ? max_scale : 6);
	const unsigned s2 = fit_scale(layout.data, text_width, s1 / 2 > 1 ? s1 / 2 : 1);
	unsigned y = margin;
	draw_text(fb, margin, y, s1, white, title.data);
	y += (GLYPH_H + 2) * s1;
	draw_text(fb, margin, y, s2, white, layout.data);
	y += GLYPH_H * s2 + margin;

	/* Three bars of pure red, green and blue, side by side. */
	const unsigned bars_bottom = h * 60 / 100 > y + 1 ? h * 60 / 100 : y + 1;
	const unsigned bar_w = (w - 4 * margin) / 3;
	const pen bars[3] = {{RED, PAL_RED}, {GREEN, PAL_GREEN}, {BLUE, PAL_BLUE}};
	for (unsigned i = 0; i < 3; i++)
		fill_rect(fb, margin + i * (bar_w + margin), y, bar_w, bars_bottom - y,
			  pixel_value(fb, bars[i]));

	/* Below them the ramps from black, across the width: the steps show
	   the reported field sizes (or the palette's RAMP_STEPS). */
	y = bars_bottom + margin;
	const unsigned ramp_gap = margin / 2 > 1 ? margin / 2 : 1;
	const unsigned area = h > y + margin ? h - y - margin : 0;
	const unsigned ramp_h = area > RAMPS * ramp_gap ? (area - (RAMPS - 1) * ramp_gap) / RAMPS : 0;
	const unsigned ramp_w = w - 2 * margin;
	for (unsigned r = 0; r < RAMPS && ramp_h; r++) {
		for (unsigned i = 0; i < ramp_w; i++) {
			const unsigned step = i * RAMP_STEPS / ramp_w;
			const rgb c = fb.palette ? ramp_colour(RAMP_COLOURS[r], step, RAMP_STEPS)
						 : ramp_colour(RAMP_COLOURS[r], i, ramp_w);
			const pen p = {c, static_cast<uint8_t>(PAL_RAMPS + r * RAMP_STEPS + step)};
			fill_rect(fb, margin + i, y, 1, ramp_h, pixel_value(fb, p));
		}
		y += ramp_h + ramp_gap;
	}
}

} // namespace

bool fb_mode(const screen_info &si)
{
	return si.orig_video_isVGA == VIDEO_IS_VESA_LFB || si.orig_video_isVGA == VIDEO_IS_EFI_FB;
}

uint64_t fb_base(const screen_info &si)
{
	return si.lfb_base | uint64_t{si.ext_lfb_base} << 32;
}

const char *fb_unusable(const screen_info &si)
{
	if (!fb_mode(si))
		return "not a linear frame buffer mode";
	const bool efi = si.orig_video_isVGA == VIDEO_IS_EFI_FB;
	if (fb_base(si) >> 32)
		return "frame buffer above 4 GiB, out of reach";
	if (!si.lfb_base)
		return "no frame buffer address";
	if (!si.lfb_width || !si.lfb_height)
		return "no width or height";
	const unsigned bytes = bytes_per_pixel(si.lfb_depth);
	if (!bytes || (efi && bytes == 1))
		return efi ? "unsupported depth (15, 16, 24 or 32 bits per pixel are drawn)"
			   : "unsupported depth (8, 15, 16, 24 or 32 bits per pixel are drawn)";
	if (si.lfb_linelength < uint32_t{si.lfb_width} * bytes)
		return "line length shorter than a row of pixels";
	const uint64_t span = uint64_t{si.lfb_linelength} * si.lfb_height;
	if (uint64_t{si.lfb_base} + span > (uint64_t{1} << 32))
		return "frame buffer passes the end of the 4 GiB address space";
	if (si.lfb_size && span > (efi ? uint64_t{si.lfb_size} : uint64_t{si.lfb_size} << 16))
		return "frame buffer larger than the video memory (lfb_size)";
	if (si.lfb_depth == 8) {
		if (si.red_size < 1 || si.red_size > 8)
			return "palette DAC width not 1 to 8 bits";
		return nullptr;
	}
	if (!field_fits(si.red_size, si.red_pos, si.lfb_depth) ||
	    !field_fits(si.green_size, si.green_pos, si.lfb_depth) ||
	    !field_fits(si.blue_size, si.blue_pos, si.lfb_depth))
		return "a colour field lies outside the pixel";
	return nullptr;
}

void fb_draw_test_picture(const screen_info &si)
{
	const frame_buffer fb = describe(si);
	if (fb.palette)
		load_palette(fb);
	const unsigned w = fb.width, h = fb.height;
	fill_rect(fb, 0, 0, w, h, pixel_value(fb, {BLACK, PAL_BLACK}));
	const uint32_t white = pixel_value(fb, {WHITE, PAL_WHITE});
	if (w >= MIN_LAYOUT_WIDTH && h >= MIN_LAYOUT_HEIGHT)
		draw_contents(fb, si, white);

	/* The border last, on the outermost pixels of the reported size. */
	fill_rect(fb, 0, 0, w, 1, white);
	fill_rect(fb, 0, h - 1, w, 1, white);
	fill_rect(fb, 0, 0, 1, h, white);
	fill_rect(fb, w - 1, 0, 1, h, white);
}

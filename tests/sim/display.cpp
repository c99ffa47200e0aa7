// The simulated PC's display: an adapter of the CGA, EGA or VGA class, the
// firmware's video services (interrupt 0x10: modes, cursor, character sets,
// the EGA and VGA information functions, teletype), the VBE functions
// (AH 0x4F), the VGA registers behind the ports, and the text buffers.
//
// Written from what the stage expects of a PC display, and kept small: the
// firmware keeps its state in the data area of segment 0, as a real one
// does, so the stage's own reads of that area see what the services did.

#include <algorithm>
#include <cstring>

#include "sim_internal.h"

namespace sim {

/* ---- Constants ---------------------------------------------------------- */

// The firmware data area, as offsets in segment 0.
constexpr u16 BDA_MODE = 0x449;        // current mode
constexpr u16 BDA_COLS = 0x44a;        // 16 bits: text columns
constexpr u16 BDA_PAGE_SIZE = 0x44c;   // 16 bits: bytes of one page
constexpr u16 BDA_PAGE_START = 0x44e;  // 16 bits: offset of the active page in the buffer
constexpr u16 BDA_CURSORS = 0x450;     // 8 pages: column, then row
constexpr u16 BDA_SHAPE_END = 0x460;   // cursor end line (CL)
constexpr u16 BDA_SHAPE_START = 0x461; // cursor start line (CH)
constexpr u16 BDA_ACTIVE_PAGE = 0x462;
constexpr u16 BDA_CRTC_BASE = 0x463;   // 16 bits: 0x3D4 or 0x3B4
constexpr u16 BDA_ROWS = 0x484;        // rows - 1
constexpr u16 BDA_CHAR_HEIGHT = 0x485; // 16 bits: scan lines of a character
constexpr u16 BDA_VIDEO_CTL = 0x487;   // bit 7: the last mode set kept the screen

constexpr u32 COLOUR_TEXT = 0xb8000, MONO_TEXT = 0xb0000;
constexpr u32 TEXT_BUFFER_CELLS = 0x4000; // 32 KiB, cleared by a text mode set
constexpr u16 BLANK = 0x0720;             // a space, light grey on black

// VGA ports.
constexpr u16 CRTC_MONO = 0x3b4, CRTC_COLOUR = 0x3d4;
constexpr u16 STATUS_MONO = 0x3ba, STATUS_COLOUR = 0x3da; // reads reset the attribute flip-flop
constexpr u16 ATTR_INDEX = 0x3c0, ATTR_READ = 0x3c1;
constexpr u16 MISC_WRITE = 0x3c2, MISC_READ = 0x3cc;
constexpr u16 SEQ_INDEX = 0x3c4, SEQ_DATA = 0x3c5;
constexpr u16 GC_INDEX = 0x3ce, GC_DATA = 0x3cf;

constexpr u8 CRTC_OVERFLOW = 0x07, CRTC_MAX_SCAN = 0x09, CRTC_CURSOR_START = 0x0a,
	     CRTC_CURSOR_END = 0x0b, CRTC_CURSOR_HIGH = 0x0e, CRTC_CURSOR_LOW = 0x0f,
	     CRTC_RETRACE_END = 0x11, CRTC_DISPLAY_END = 0x12;
constexpr u8 CRTC_PROTECT = 0x80;  // 0x11 bit 7: registers 0 to 7 read-only
constexpr u8 OVERFLOW_LC8 = 0x10;  // the one bit of 0x07 the protection leaves writable
constexpr u8 ATTR_MODE = 0x10, GC_MISC = 0x06;

// VBE (the VESA BIOS Extension standard's function numbers and results).
constexpr u16 VBE_OK = 0x004f;
constexpr u16 VBE_NOCLEAR = 0x8000, VBE_LFB = 0x4000, VBE_CRTC = 0x0800;
constexpr u16 VBE_ATTR_GRAPHICS = 0x0010, VBE_ATTR_LFB = 0x0080;
constexpr u32 VBE_OEM_STRING = 0xc0007800; // far pointer
constexpr u8 FIRMWARE_MODE_OF_VBE = 0xff;  // what 0x449 holds after a VBE mode set

/* ---- The data area and the buffers -------------------------------------- */

namespace {

u8 &b8(machine &m, u16 ofs)
{
	return m.memory[ofs];
}
u16 r16(machine &m, u32 linear)
{
	u16 v;
	memcpy(&v, &m.memory[linear], 2);
	return v;
}
void w16(machine &m, u32 linear, u16 v)
{
	memcpy(&m.memory[linear], &v, 2);
}
u32 linear_of(u32 far)
{
	return ((far >> 16) << 4) + (far & 0xffff);
}

u32 text_base(machine &m)
{
	return (m.display.mono ? MONO_TEXT : COLOUR_TEXT) + r16(m, BDA_PAGE_START);
}
u16 cols_of(machine &m)
{
	return r16(m, BDA_COLS);
}
u16 rows_of(machine &m)
{
	return b8(m, BDA_ROWS) + 1;
}

void clear_text(machine &m, u32 base)
{
	for (u32 i = 0; i < TEXT_BUFFER_CELLS; i++)
		w16(m, base + 2 * i, BLANK);
}

// The hardware cursor of the active page follows its data-area position.
void cursor_to_crtc(machine &m)
{
	u8 page = b8(m, BDA_ACTIVE_PAGE) & 7;
	u16 pos = r16(m, BDA_PAGE_START) / 2 + b8(m, BDA_CURSORS + 2 * page + 1) * cols_of(m) +
		  b8(m, BDA_CURSORS + 2 * page);
	m.display.crtc[CRTC_CURSOR_HIGH] = (u8)(pos >> 8);
	m.display.crtc[CRTC_CURSOR_LOW] = (u8)pos;
}

/* ---- Mode sets ------------------------------------------------------------ */

struct geometry {
	u16 cols, rows;
	u8 char_height;
	u16 scan_lines;
};

// The standard text modes take 200, 350 or 400 scan lines as the adapter
// and the last scan-line choice give them; the character height follows.
geometry geometry_of(const display_model &d, const bios_video_mode &md)
{
	if (!md.standard)
		return {md.cols, md.rows, md.char_height,
			md.scan_lines ? md.scan_lines : (u16)(md.rows * md.char_height)};
	u16 lines = d.next_scan_lines;
	if (md.mono && lines == 200)
		lines = 350; // no 200-line monochrome mode
	return {(u16)(md.number <= 1 ? 40 : 80), 25, (u8)(lines / 25), lines};
}

void program_registers(machine &m, bool text, bool mono, const geometry &g, u8 attr_mode,
		       u8 gc_misc, u8 cursor_low)
{
	display_model &d = m.display;

	if (text)
		d.misc = mono ? 0x66 : 0x67;
	else
		d.misc = mono ? 0xa2 : 0xe3;

	// 200-line modes are scanned twice on a VGA: 400 lines leave the CRTC.
	u16 lines = g.scan_lines == 200 ? 400 : g.scan_lines;
	u16 end = lines - 1;
	memset(d.crtc, 0, sizeof(d.crtc));
	d.crtc[0x06] = 0xbf;
	d.crtc[CRTC_OVERFLOW] = (u8)(0x1d | ((end >> 8) & 1) << 1 | ((end >> 9) & 1) << 6);
	u8 double_scan = g.scan_lines == 200 ? 0x80 : 0;
	d.crtc[CRTC_MAX_SCAN] = (u8)(double_scan | 0x40 | ((g.char_height - 1) & 0x1f));
	d.crtc[CRTC_CURSOR_START] = (u8)(g.char_height - 2);
	d.crtc[CRTC_CURSOR_END] = (u8)(g.char_height - 1);
	d.crtc[0x10] = 0x9c;
	d.crtc[CRTC_RETRACE_END] = CRTC_PROTECT | 0x0e;
	d.crtc[CRTC_DISPLAY_END] = (u8)end;
	d.crtc[0x13] = (u8)(g.cols / 2);
	d.crtc[0x14] = 0x1f;
	d.crtc[0x15] = 0x96;
	d.crtc[0x16] = 0xb9;
	d.crtc[0x17] = 0xa3;
	d.crtc[0x18] = 0xff;
	d.crtc[CRTC_CURSOR_LOW] = cursor_low;

	memset(d.attr, 0, sizeof(d.attr));
	for (u8 i = 0; i < 16; i++)
		d.attr[i] = i;
	d.attr[ATTR_MODE] = attr_mode;
	d.attr[0x12] = 0x0f;
	d.attr[0x13] = text ? 0x08 : 0x00;
	d.attr_index = 0x20;
	d.attr_data = false; // the firmware read the input status register

	memset(d.gc, 0, sizeof(d.gc));
	d.gc[0x05] = text ? 0x10 : 0x40;
	d.gc[GC_MISC] = gc_misc;
	d.gc[0x07] = 0x0f;
	d.gc[0x08] = 0xff;

	d.seq[0] = 0x03;
	d.seq[1] = text ? 0x00 : 0x01;
	d.seq[2] = 0x03;
	d.seq[3] = 0x00;
	d.seq[4] = text ? 0x02 : 0x06;
}

// The data area of a freshly set mode: geometry, cursors at the top left,
// the cursor shape of its character height, page 0.
void fill_data_area(machine &m, u8 number, bool mono, const geometry &g, bool keep)
{
	b8(m, BDA_MODE) = number;
	w16(m, BDA_COLS, g.cols);
	w16(m, BDA_PAGE_SIZE, (u16)((g.cols * g.rows * 2 + 0xfff) & ~0xfff));
	w16(m, BDA_PAGE_START, 0);
	memset(&m.memory[BDA_CURSORS], 0, 16);
	bool tall = g.char_height == 14 && mono;
	b8(m, BDA_SHAPE_START) = tall ? 0x0b : 0x06;
	b8(m, BDA_SHAPE_END) = tall ? 0x0c : 0x07;
	b8(m, BDA_ACTIVE_PAGE) = 0;
	w16(m, BDA_CRTC_BASE, mono ? CRTC_MONO : CRTC_COLOUR);
	b8(m, BDA_ROWS) = (u8)(g.rows - 1);
	w16(m, BDA_CHAR_HEIGHT, g.char_height);
	b8(m, BDA_VIDEO_CTL) = (u8)((b8(m, BDA_VIDEO_CTL) & 0x7f) | (keep ? 0x80 : 0));
}

void apply_mode(machine &m, const bios_video_mode &md, bool keep)
{
	display_model &d = m.display;
	geometry g = geometry_of(d, md);

	fill_data_area(m, md.number, md.mono, g, keep);
	d.text = md.text;
	d.mono = md.mono;
	d.scan_lines = g.scan_lines;
	d.vbe.current = -1;
	d.vbe.lfb_on = false;
	if (md.text && !keep)
		clear_text(m, md.mono ? MONO_TEXT : COLOUR_TEXT);
	program_registers(m, md.text, md.mono, g, md.attr_mode, md.gc_misc, md.cursor_low);
}

// AH 0x00. A mode the firmware does not have leaves everything as it was,
// unless the test lets it fall into another mode.
void set_firmware_mode(machine &m, u8 al)
{
	display_model &d = m.display;
	d.sets.push_back(al);

	u8 number = al & 0x7f;
	bool keep = al & 0x80;
	const bios_video_mode *md = d.find(number);
	if (!md) {
		auto into = d.refused_into.find(number);
		if (into == d.refused_into.end() || !(md = d.find(into->second)))
			return;
	}
	apply_mode(m, *md, keep);
}

// AX 0x1111, 0x1112, 0x1114 (and 0x1101, 0x1102, 0x1104): a character set
// of 14, 8 or 16 lines; the rows are what the mode's scan lines then hold.
void load_font(machine &m, u8 al)
{
	display_model &d = m.display;
	u8 height;
	switch (al) {
	case 0x01: case 0x11: height = 14; break;
	case 0x02: case 0x12: height = 8; break;
	case 0x04: case 0x14: height = 16; break;
	default: return;
	}
	if (!d.text)
		return;
	u16 rows = std::max<u16>(1, d.scan_lines / height);
	b8(m, BDA_ROWS) = (u8)(rows - 1);
	w16(m, BDA_CHAR_HEIGHT, height);
	w16(m, BDA_PAGE_SIZE, (u16)((cols_of(m) * rows * 2 + 0xfff) & ~0xfff));
	d.crtc[CRTC_MAX_SCAN] = (u8)((d.crtc[CRTC_MAX_SCAN] & 0xe0) | (height - 1));
}

/* ---- Teletype into the text buffer ---------------------------------------- */

void scroll_up(machine &m, u16 cols, u16 rows)
{
	u32 base = text_base(m);
	memmove(&m.memory[base], &m.memory[base + 2 * cols], 2u * cols * (rows - 1));
	for (u16 c = 0; c < cols; c++)
		w16(m, base + 2u * ((rows - 1) * cols + c), BLANK);
}

void teletype(machine &m, u8 ch)
{
	if (!m.display.text)
		return;
	u8 page = b8(m, BDA_ACTIVE_PAGE) & 7;
	u8 &col = b8(m, BDA_CURSORS + 2 * page);
	u8 &row = b8(m, BDA_CURSORS + 2 * page + 1);
	u16 cols = cols_of(m), rows = rows_of(m);

	switch (ch) {
	case '\a':
		return;
	case '\b':
		if (col > 0)
			col--;
		break;
	case '\n':
		row++;
		break;
	case '\r':
		col = 0;
		break;
	default:
		m.memory[text_base(m) + 2u * (row * cols + col)] = ch; // the attribute stays
		if (++col >= cols) {
			col = 0;
			row++;
		}
	}
	if (row >= rows) {
		scroll_up(m, cols, rows);
		row = (u8)(rows - 1);
	}
	cursor_to_crtc(m);
}

/* ---- AH 0x12, AH 0x1A: EGA and VGA information ---------------------------- */

void alternate_select(machine &m, biosregs &r)
{
	display_model &d = m.display;
	if (d.adapter == adapter_class::cga)
		return; // no such function: the registers come back as sent
	bool vga = d.adapter == adapter_class::vga;

	switch (r.bl) {
	case 0x10: // EGA information
		r.bh = r16(m, BDA_CRTC_BASE) == CRTC_MONO ? 1 : 0;
		r.bl = d.ega_memory;
		r.cx = d.ega_switches;
		break;
	case 0x20: // alternate print-screen routine
		if (vga)
			r.al = 0x12;
		break;
	case 0x30: // scan lines of the next standard text mode
		if (vga && r.al <= 2) {
			static constexpr u16 lines[] = {200, 350, 400};
			d.next_scan_lines = lines[r.al];
			r.al = 0x12;
		}
		break;
	case 0x34: // cursor emulation on (0) or off (1)
		if (vga && r.al <= 1) {
			d.cursor_emulation = r.al == 0;
			r.al = 0x12;
		}
		break;
	}
}

void display_combination(machine &m, biosregs &r)
{
	if (m.display.adapter != adapter_class::vga || r.al != 0x00)
		return;
	r.al = 0x1a;
	r.bl = m.display.mono ? 0x07 : 0x08; // VGA with a monochrome or colour analog display
	r.bh = 0x00;
}

/* ---- AH 0x4F: VBE ---------------------------------------------------------- */

void vbe_controller_info(machine &m, biosregs &r)
{
	vbe_model &v = m.display.vbe;
	if (!v.info_ok) {
		r.ax = vbe_refused;
		return;
	}

	// A caller that asks with "VBE2" in the signature gets the 512-byte block.
	char asked[4];
	detail::far_read(m, r.es, r.di, asked, 4);
	size_t len = memcmp(asked, "VBE2", 4) == 0 ? 512 : 256;

	u8 block[512] = {};
	memcpy(block, v.signature, 4);
	memcpy(block + 4, &v.version, 2);
	memcpy(block + 6, &VBE_OEM_STRING, 4);
	memcpy(block + 10, &v.capabilities, 4);
	u32 list = v.mode_list ? v.mode_list : vbe_default_list;
	memcpy(block + 14, &list, 4);
	memcpy(block + 18, &v.total_memory, 2);
	detail::far_write(m, r.es, r.di, block, len);

	if (!v.mode_list) {
		u32 at = linear_of(vbe_default_list);
		for (const vbe_mode &mode : v.modes)
			if (mode.listed) {
				w16(m, at, mode.number);
				at += 2;
			}
		w16(m, at, 0xffff);
	}
	const char oem[] = "Simulated VBE";
	memcpy(&m.memory[linear_of(VBE_OEM_STRING)], oem, sizeof(oem));
	r.ax = VBE_OK;
}

void vbe_mode_info(machine &m, biosregs &r)
{
	vbe_model &v = m.display.vbe;
	vbe_mode *mode = v.find(r.cx & ~(VBE_NOCLEAR | VBE_LFB | VBE_CRTC));
	if (!mode || !mode->query_ok) {
		r.ax = vbe_refused;
		return;
	}
	const vbe_mode_block &b = mode->block;
	u8 block[256] = {};
	memcpy(block + 0, &b.mode_attr, 2);
	memcpy(block + 16, &b.logical_scan, 2);
	memcpy(block + 18, &b.h_res, 2);
	memcpy(block + 20, &b.v_res, 2);
	block[22] = b.char_width;
	block[23] = b.char_height;
	block[24] = b.memory_planes;
	block[25] = b.bpp;
	block[26] = b.banks;
	block[27] = b.memory_layout;
	block[28] = b.bank_size;
	block[29] = b.image_planes;
	block[30] = 1;
	const u8 colour[8] = {b.rmask, b.rpos, b.gmask,     b.gpos,
			      b.bmask, b.bpos, b.resv_mask, b.resv_pos};
	memcpy(block + 31, colour, 8);
	memcpy(block + 40, &b.lfb_ptr, 4);
	detail::far_write(m, r.es, r.di, block, std::min<size_t>(v.block_bytes, sizeof(block)));
	r.ax = VBE_OK;
}

void vbe_set_mode(machine &m, biosregs &r)
{
	display_model &d = m.display;
	vbe_model &v = d.vbe;
	u16 bx = r.bx;
	v.sets.push_back(bx);

	vbe_mode *mode = v.find(bx & ~(VBE_NOCLEAR | VBE_LFB | VBE_CRTC));
	bool lfb = bx & VBE_LFB;
	if (!mode || !mode->set_ok || (lfb && !(mode->block.mode_attr & VBE_ATTR_LFB))) {
		r.ax = vbe_refused;
		return;
	}

	const vbe_mode_block &b = mode->block;
	bool text = !(b.mode_attr & VBE_ATTR_GRAPHICS);
	geometry g;
	if (text)
		g = {b.h_res, b.v_res, b.char_height, (u16)(b.v_res * b.char_height)};
	else
		g = {(u16)(b.h_res / 8), (u16)(b.v_res / 16), 16, b.v_res};
	fill_data_area(m, FIRMWARE_MODE_OF_VBE, false, g, bx & VBE_NOCLEAR);
	d.text = text;
	d.mono = false;
	d.scan_lines = g.scan_lines;
	if (text && !(bx & VBE_NOCLEAR))
		clear_text(m, COLOUR_TEXT);
	program_registers(m, text, false, g, text ? 0x0c : 0x01, text ? 0x0e : 0x05, 0);
	v.current = mode->number;
	v.lfb_on = lfb;
	r.ax = VBE_OK;
}

void vbe(machine &m, biosregs &r)
{
	vbe_model &v = m.display.vbe;
	if (!v.present)
		return;

	switch (r.al) {
	case 0x00:
		vbe_controller_info(m, r);
		break;
	case 0x01:
		vbe_mode_info(m, r);
		break;
	case 0x02:
		vbe_set_mode(m, r);
		break;
	case 0x03:
		if (v.current < 0)
			r.bx = b8(m, BDA_MODE);
		else
			r.bx = (u16)(v.current | (v.lfb_on ? VBE_LFB : 0));
		r.ax = VBE_OK;
		break;
	case 0x08: // palette DAC width: BL 0 sets BH bits, BL 1 reads
		if (r.bl == 0x00 && v.dac_ok) {
			v.dac_width = std::clamp<u8>(r.bh, 6, v.dac_max);
			r.bh = v.dac_width;
			r.ax = VBE_OK;
		} else if (r.bl == 0x01) {
			r.bh = v.dac_width;
			r.ax = VBE_OK;
		} else {
			r.ax = vbe_refused;
		}
		break;
	case 0x0a: // protected-mode interface
		if (r.bl == 0x00 && v.pm_ok) {
			r.es = v.pm_seg;
			r.di = v.pm_off;
			r.cx = v.pm_len;
			r.ax = VBE_OK;
		} else {
			r.ax = vbe_refused;
		}
		break;
	default:
		r.ax = vbe_refused;
		break;
	}
}

} // namespace

/* ---- Records of the model ------------------------------------------------- */

const bios_video_mode *display_model::find(u8 number) const
{
	for (const bios_video_mode &md : modes)
		if (md.number == number)
			return &md;
	return nullptr;
}

vbe_mode *vbe_model::find(u16 number)
{
	for (vbe_mode &md : modes)
		if (md.number == number)
			return &md;
	return nullptr;
}

bios_video_mode text_mode(u8 number, u16 cols, u16 rows, u8 char_height)
{
	bios_video_mode md;
	md.number = number;
	md.cols = cols;
	md.rows = rows;
	md.char_height = char_height;
	return md;
}

bios_video_mode graphics_mode(u8 number, u16 cols, u16 rows, u8 char_height)
{
	bios_video_mode md = text_mode(number, cols, rows, char_height);
	md.text = false;
	md.attr_mode = 0x01;
	md.gc_misc = 0x05;
	return md;
}

static bios_video_mode standard_text(u8 number)
{
	bios_video_mode md = text_mode(number, number <= 1 ? 40 : 80, 25);
	md.standard = true;
	if (number == 7) {
		md.mono = true;
		md.attr_mode = 0x0e; // monochrome attributes, line graphics
		md.gc_misc = 0x0a;   // buffer at 0xB0000, odd/even
	}
	return md;
}

vbe_mode vbe_graphics_mode(u16 number, u16 width, u16 height, u8 bpp, u32 lfb)
{
	vbe_mode md;
	md.number = number;
	vbe_mode_block &b = md.block;
	b.mode_attr = 0x009b; // supported, optional information, colour, graphics, LFB
	b.h_res = width;
	b.v_res = height;
	b.bpp = bpp;
	b.logical_scan = (u16)(width * ((bpp + 7) / 8));
	b.memory_planes = 1;
	b.memory_layout = bpp <= 8 ? 4 : 6;
	u32 page = (u32)b.logical_scan * height;
	b.image_planes = page ? (u8)std::min<u32>(255, (256u << 16) / page - 1) : 0;
	switch (bpp) {
	case 15: b.rmask = 5, b.rpos = 10, b.gmask = 5, b.gpos = 5, b.bmask = 5, b.bpos = 0,
		 b.resv_mask = 1, b.resv_pos = 15; break;
	case 16: b.rmask = 5, b.rpos = 11, b.gmask = 6, b.gpos = 5, b.bmask = 5, b.bpos = 0; break;
	case 24: b.rmask = 8, b.rpos = 16, b.gmask = 8, b.gpos = 8, b.bmask = 8, b.bpos = 0; break;
	case 32: b.rmask = 8, b.rpos = 16, b.gmask = 8, b.gpos = 8, b.bmask = 8, b.bpos = 0,
		 b.resv_mask = 8, b.resv_pos = 24; break;
	default: break; // a palette mode: no colour fields
	}
	b.lfb_ptr = lfb;
	return md;
}

vbe_mode vbe_text_mode(u16 number, u16 cols, u16 rows, u8 char_height)
{
	vbe_mode md;
	md.number = number;
	vbe_mode_block &b = md.block;
	b.mode_attr = 0x000f; // supported, optional information, text output, colour
	b.h_res = cols;
	b.v_res = rows;
	b.char_height = char_height;
	b.logical_scan = (u16)(cols * 2);
	b.memory_planes = 4;
	b.bpp = 4;
	b.memory_layout = 0;
	return md;
}

/* ---- The entry points of the rest of the simulation ---------------------- */

namespace detail {

void display_defaults(machine &m)
{
	display_model &d = m.display;
	d = display_model{};
	d.modes = {
		standard_text(0x00), standard_text(0x01), standard_text(0x02), standard_text(0x03),
		graphics_mode(0x04, 40, 25, 8), graphics_mode(0x05, 40, 25, 8),
		graphics_mode(0x06, 80, 25, 8), standard_text(0x07),
		graphics_mode(0x0d, 40, 25, 8), graphics_mode(0x0e, 80, 25, 8),
		graphics_mode(0x10, 80, 25, 14), graphics_mode(0x11, 80, 30, 16),
		graphics_mode(0x12, 80, 30, 16), graphics_mode(0x13, 40, 25, 8),
		graphics_mode(0x6a, 100, 37, 16), // 800 by 600, 16 colours
	};
	d.vbe.modes = {
		vbe_graphics_mode(0x101, 640, 480, 8),
		vbe_graphics_mode(0x111, 640, 480, 16),
		vbe_graphics_mode(0x112, 640, 480, 24),
		vbe_graphics_mode(0x118, 1024, 768, 32),
	};
	set_display(adapter_class::vga, 3);
}

void display_interrupt(machine &m, biosregs &r)
{
	switch (r.ah) {
	case 0x00:
		set_firmware_mode(m, r.al);
		break;
	case 0x01: // cursor shape
		b8(m, BDA_SHAPE_START) = r.ch;
		b8(m, BDA_SHAPE_END) = r.cl;
		m.display.crtc[CRTC_CURSOR_START] = r.ch & 0x3f;
		m.display.crtc[CRTC_CURSOR_END] = r.cl & 0x1f;
		break;
	case 0x02: // set the cursor of page BH
		b8(m, BDA_CURSORS + 2 * (r.bh & 7)) = r.dl;
		b8(m, BDA_CURSORS + 2 * (r.bh & 7) + 1) = r.dh;
		if ((r.bh & 7) == b8(m, BDA_ACTIVE_PAGE))
			cursor_to_crtc(m);
		break;
	case 0x03: // read the cursor of page BH, and the shape
		r.dl = b8(m, BDA_CURSORS + 2 * (r.bh & 7));
		r.dh = b8(m, BDA_CURSORS + 2 * (r.bh & 7) + 1);
		r.ch = b8(m, BDA_SHAPE_START);
		r.cl = b8(m, BDA_SHAPE_END);
		break;
	case 0x05: // active page
		b8(m, BDA_ACTIVE_PAGE) = r.al & 7;
		w16(m, BDA_PAGE_START, (u16)((r.al & 7) * r16(m, BDA_PAGE_SIZE)));
		cursor_to_crtc(m);
		break;
	case 0x0e:
		m.fw.screen += (char)r.al;
		teletype(m, r.al);
		break;
	case 0x0f: // current mode
		r.al = (u8)(b8(m, BDA_MODE) | (b8(m, BDA_VIDEO_CTL) & 0x80));
		r.ah = (u8)cols_of(m);
		r.bh = b8(m, BDA_ACTIVE_PAGE);
		break;
	case 0x11:
		if (m.display.adapter != adapter_class::cga)
			load_font(m, r.al);
		break;
	case 0x12:
		alternate_select(m, r);
		break;
	case 0x1a:
		display_combination(m, r);
		break;
	case 0x4f:
		vbe(m, r);
		break;
	}
}

bool display_port(u16 port)
{
	return port == CRTC_MONO || port == CRTC_MONO + 1 || port == STATUS_MONO ||
	       port == CRTC_COLOUR || port == CRTC_COLOUR + 1 || port == STATUS_COLOUR ||
	       (port >= 0x3c0 && port <= 0x3cf);
}

u8 display_in(machine &m, u16 port)
{
	display_model &d = m.display;
	u16 crtc = (d.misc & 1) ? CRTC_COLOUR : CRTC_MONO;

	if (port == crtc)
		return d.crtc_index;
	if (port == crtc + 1)
		return d.crtc[d.crtc_index];
	if (port == crtc + 6) { // input status 1
		d.attr_data = false;
		return 0x00;
	}
	if (port < 0x3c0 || d.adapter == adapter_class::cga)
		return 0xff; // the other CRTC address, or no VGA registers at all

	switch (port) {
	case ATTR_INDEX: return d.attr_index;
	case ATTR_READ: return d.attr[d.attr_index & 0x1f];
	case MISC_WRITE: return 0x00; // input status 0
	case SEQ_INDEX: return d.seq_index;
	case SEQ_DATA: return d.seq[d.seq_index & 7];
	case MISC_READ: return d.misc;
	case GC_INDEX: return d.gc_index;
	case GC_DATA: return d.gc[d.gc_index & 0x0f];
	default: return 0xff;
	}
}

void display_out(machine &m, u16 port, u8 v)
{
	display_model &d = m.display;
	u16 crtc = (d.misc & 1) ? CRTC_COLOUR : CRTC_MONO;

	if (port == crtc) {
		d.crtc_index = v;
		return;
	}
	if (port == crtc + 1) {
		u8 i = d.crtc_index;
		if (i <= CRTC_OVERFLOW && (d.crtc[CRTC_RETRACE_END] & CRTC_PROTECT)) {
			if (i == CRTC_OVERFLOW)
				d.crtc[i] = (u8)((d.crtc[i] & ~OVERFLOW_LC8) | (v & OVERFLOW_LC8));
			return;
		}
		d.crtc[i] = v;
		return;
	}
	if (port < 0x3c0 || d.adapter == adapter_class::cga)
		return;

	switch (port) {
	case ATTR_INDEX:
		if (!d.attr_data)
			d.attr_index = v & 0x3f;
		else
			d.attr[d.attr_index & 0x1f] = v;
		d.attr_data = !d.attr_data;
		break;
	case MISC_WRITE: d.misc = v; break;
	case SEQ_INDEX: d.seq_index = v; break;
	case SEQ_DATA: d.seq[d.seq_index & 7] = v; break;
	case GC_INDEX: d.gc_index = v; break;
	case GC_DATA: d.gc[d.gc_index & 0x0f] = v; break;
	default: break;
	}
}

} // namespace detail

/* ---- Test API --------------------------------------------------------------- */

void set_display(adapter_class a, u8 mode)
{
	machine &m = pc();
	display_model &d = m.display;
	d.adapter = a;
	d.next_scan_lines = a == adapter_class::vga ? 400 : a == adapter_class::ega ? 350 : 200;
	d.cursor_emulation = true;
	const bios_video_mode *md = d.find(mode);
	if (!md)
		throw fault("set_display: the display has no such firmware mode");
	apply_mode(m, *md, false);
	d.sets.clear();
}

u8 bda8(u16 ofs)
{
	return pc().memory[ofs];
}

u16 bda16(u16 ofs)
{
	return r16(pc(), ofs);
}

u16 text_cell(unsigned row, unsigned col)
{
	machine &m = pc();
	return r16(m, text_base(m) + 2 * (row * cols_of(m) + col));
}

std::string text_row(unsigned row)
{
	machine &m = pc();
	std::string s;
	for (unsigned c = 0; c < cols_of(m); c++)
		s += (char)(text_cell(row, c) & 0xff);
	s.erase(s.find_last_not_of(' ') + 1);
	return s;
}

std::string text_screen()
{
	machine &m = pc();
	std::string s;
	size_t keep = 0;
	for (unsigned r = 0; r < rows_of(m); r++) {
		if (r)
			s += '\n';
		s += text_row(r);
		if (!text_row(r).empty())
			keep = s.size();
	}
	return s.substr(0, keep);
}

void put_text(unsigned row, unsigned col, const std::string &s, u8 attr)
{
	machine &m = pc();
	u32 at = text_base(m) + 2 * (row * cols_of(m) + col);
	for (char ch : s) {
		w16(m, at, (u16)(attr << 8 | (u8)ch));
		at += 2;
	}
}

void set_cursor(u8 row, u8 col)
{
	machine &m = pc();
	b8(m, BDA_CURSORS) = col;
	b8(m, BDA_CURSORS + 1) = row;
	cursor_to_crtc(m);
}

} // namespace sim

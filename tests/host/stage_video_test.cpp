// Video setup: the registry's lookups (menu index, number, resolution
// code, the special numbers, the fix-up bit), the VGA driver's text modes
// on each adapter class, the screen saved and put back, and the menu
// driven by keys.

#include <algorithm>

#include "video_fixture.h"

namespace {

using lines = std::vector<std::string>;

/* ---- Lookups over the registry ----------------------------------------- */

struct lookup_case {
	const char *name;
	u16 number;
	int result;
	u16 recorded; // hdr.vid_mode afterwards; 0xaaaa: not written
};

std::ostream &operator<<(std::ostream &os, const lookup_case &c)
{
	return os << c.name;
}

class Lookup : public Video, public ::testing::WithParamInterface<lookup_case> {};

// The registry as listed: VGA's seven text modes (indices 0 to 6), then the
// VESA modes 0x101 (7), one of 640 columns and no rows, which takes index 8
// without a line in the menu, one with neither dimension (no index), 0x111
// (9), 0x118 (10) and a text mode of 80 columns and 1 row (11), whose
// resolution code 0x0150 also lies in the firmware-mode range.
TEST_P(Lookup, FindsTheDriverAndRecordsTheModeItSet)
{
	const lookup_case &c = GetParam();
	sim::vbe_mode flat = sim::vbe_graphics_mode(0x103, 640, 0, 8);
	sim::vbe_mode empty = sim::vbe_graphics_mode(0x104, 0, 0, 8);
	pc.display.vbe.modes = {sim::vbe_graphics_mode(0x101, 640, 480, 8), flat, empty,
				sim::vbe_graphics_mode(0x111, 640, 480, 16),
				sim::vbe_graphics_mode(0x118, 1024, 768, 32),
				sim::vbe_text_mode(0x10d, 80, 1)};
	probe_safe();
	ASSERT_EQ(video_vesa.nmodes, 6);
	boot_params.hdr.vid_mode = 0xaaaa;

	EXPECT_EQ(set_mode(c.number), c.result);
	EXPECT_EQ(boot_params.hdr.vid_mode, c.recorded);
}

INSTANTIATE_TEST_SUITE_P(Stage, Lookup, ::testing::Values(
	lookup_case{"IndexZero", 0, 0, 0x0f00},
	lookup_case{"IndexThreeIs80x28", 3, 0, 0x0f03},
	lookup_case{"IndexSevenIsTheFirstVesaMode", 7, 0, 0x0301},
	lookup_case{"IndexEightIsTheModeWithoutRows", 8, 0, 0x0303},
	lookup_case{"IndexNineSkipsTheModeWithoutSize", 9, 0, 0x0311},
	lookup_case{"IndexPastTheListFallsToNothing", 12, -1, 0xaaaa},
	lookup_case{"NumberOfAVgaMode", 0x0f06, 0, 0x0f06},
	lookup_case{"NumberOfAVesaMode", 0x0318, 0, 0x0318},
	lookup_case{"ResolutionCode80x25", 0x1950, 0, 0x0f00},
	lookup_case{"ResolutionCode80x50", 0x3250, 0, 0x0f01},
	lookup_case{"ResolutionCodeBeatsTheExtraRange", 0x0150, 0, 0x030d},
	lookup_case{"KeepSetsNothing", 0x0f04, 0, 0xaaaa},
	lookup_case{"KeepWithTheFixUpBitIsNoNumber", 0x8f04, -1, 0xaaaa},
	lookup_case{"StandardIs80x25", 0xffff, 0, 0x0f00},
	lookup_case{"DenseIsTheEightPointFont", 0xfffe, 0, 0x0f01},
	lookup_case{"MenuRequestIsNoNumber", 0xfffd, -1, 0xaaaa},
	lookup_case{"FixUpBitIsNotRecorded", 0x8f03, 0, 0x0f03},
	lookup_case{"UnlistedVesaNumberReachesTheDriver", 0x0333, -1, 0xaaaa},
	lookup_case{"FirmwareModeThroughTheExtraRange", 0x0103, 0, 0x0103},
	lookup_case{"RefusedFirmwareMode", 0x0120, -1, 0xaaaa},
	lookup_case{"NoDriverTakesIt", 0x0500, -1, 0xaaaa}),
	[](const ::testing::TestParamInfo<lookup_case> &info) { return std::string(info.param.name); });

TEST_F(Video, AnUnlistedVesaNumberIsAskedAboutWithItsVbeNumber)
{
	probe_safe();

	EXPECT_EQ(set_mode(0x0333), -1);
	ASSERT_EQ(pc.calls.size(), 1u);
	EXPECT_EQ(pc.calls[0].in.ax, 0x4f01);
	EXPECT_EQ(pc.calls[0].in.cx, 0x0133);
}

TEST_F(Video, SafeDriversAreProbedOnceAndTheFirmwareModesNot)
{
	probe_cards(0);
	size_t calls = pc.calls.size();
	probe_cards(0);

	EXPECT_EQ(pc.calls.size(), calls);
	EXPECT_EQ(video_vga.nmodes, 7);
	EXPECT_EQ(video_vesa.nmodes, 4);
	EXPECT_EQ(video_bios.modes, nullptr);
	EXPECT_TRUE(pc.display.sets.empty());
}

/* ---- The vertical display end after the fix-up bit ---------------------- */

struct fixup_case {
	const char *name;
	sim::bios_video_mode mode; // set through the firmware-mode driver
	lines writes;              // at the CRTC, after the set
};

std::ostream &operator<<(std::ostream &os, const fixup_case &c)
{
	return os << c.name;
}

class FixUp : public Video, public ::testing::WithParamInterface<fixup_case> {};

sim::bios_video_mode tall_display(sim::bios_video_mode m, u16 lines)
{
	m.scan_lines = lines;
	return m;
}

// Rows times the character height, less one: its low 8 bits to register
// 0x12, bits 8 and 9 into bits 1 and 6 of the overflow register, once the
// write protection of registers 0 to 7 is lifted.
TEST_P(FixUp, FitsTheDisplayEndToTheRows)
{
	const fixup_case &c = GetParam();
	pc.display.modes.push_back(c.mode);
	probe_safe();

	ASSERT_EQ(set_mode(0x8100 | c.mode.number), 0);

	lines trace = video_trace();
	ASSERT_GE(trace.size(), c.writes.size());
	EXPECT_EQ(lines(trace.end() - c.writes.size(), trace.end()), c.writes);
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0100 | c.mode.number);
}

INSTANTIATE_TEST_SUITE_P(Stage, FixUp, ::testing::Values(
	// 200 lines: the model's overflow register has bit 8 of its 400-line
	// end set; the fix-up clears it.
	fixup_case{"BelowLine256", sim::text_mode(0x50, 40, 25, 8),
		   {"in8 0x3cc 0x67", "out8 0x3d4 0x11", "in8 0x3d5 0x8e", "out16 0x3d4 0x0e11",
		    "out16 0x3d4 0xc712", "out8 0x3d4 0x07", "in8 0x3d5 0x1f", "out16 0x3d4 0x1d07"}},
	fixup_case{"Line343", sim::text_mode(0x51, 132, 43, 8),
		   {"in8 0x3cc 0x67", "out8 0x3d4 0x11", "in8 0x3d5 0x8e", "out16 0x3d4 0x0e11",
		    "out16 0x3d4 0x5712", "out8 0x3d4 0x07", "in8 0x3d5 0x1f", "out16 0x3d4 0x1f07"}},
	fixup_case{"Line959", sim::text_mode(0x52, 132, 60, 16),
		   {"in8 0x3cc 0x67", "out8 0x3d4 0x11", "in8 0x3d5 0x8e", "out16 0x3d4 0x0e11",
		    "out16 0x3d4 0xbf12", "out8 0x3d4 0x07", "in8 0x3d5 0x5f", "out16 0x3d4 0x5f07"}},
	// A firmware that shows 600 lines (bit 9 of the end set) for 25 rows of 16.
	fixup_case{"Line399AfterLine599", tall_display(sim::text_mode(0x53, 80, 25, 16), 600),
		   {"in8 0x3cc 0x67", "out8 0x3d4 0x11", "in8 0x3d5 0x8e", "out16 0x3d4 0x0e11",
		    "out16 0x3d4 0x8f12", "out8 0x3d4 0x07", "in8 0x3d5 0x5d", "out16 0x3d4 0x1f07"}}),
	[](const ::testing::TestParamInfo<fixup_case> &info) { return std::string(info.param.name); });

TEST_F(Video, FixUpUsesTheDriversRowsOverTheFirmwares)
{
	probe_safe();

	ASSERT_EQ(set_mode(0x8f05), 0); // 80x30: the firmware still says 25 rows of 16 lines

	lines trace = video_trace();
	ASSERT_GE(trace.size(), 4u);
	EXPECT_EQ(trace[trace.size() - 4], "out16 0x3d4 0xdf12"); // 30 x 16 - 1 = 0x1DF
	EXPECT_EQ(pc.display.crtc[0x12], 0xdf);
	EXPECT_EQ(pc.display.crtc[0x11] & 0x80, 0) << "the write protection stays off";
}

struct vesa_fixup_case {
	const char *name;
	u16 number;
	bool recalculated;
	u8 display_end; // CRTC 0x12 afterwards
};

std::ostream &operator<<(std::ostream &os, const vesa_fixup_case &c)
{
	return os << c.name;
}

class VesaFixUp : public Video, public ::testing::WithParamInterface<vesa_fixup_case> {};

// The data area's rows after a graphics mode count its character grid,
// not its picture's lines: 800x600 would be cut to 37 x 16 = 592 lines.
// A graphics mode keeps the firmware's timing; a VESA text mode is fitted.
TEST_P(VesaFixUp, OnlyATextModesDisplayEndIsRewritten)
{
	const vesa_fixup_case &c = GetParam();
	sim::vbe_mode unlisted = sim::vbe_graphics_mode(0x170, 800, 600, 32);
	unlisted.listed = false;
	pc.display.vbe.modes = {sim::vbe_graphics_mode(0x114, 800, 600, 16), unlisted,
				sim::vbe_text_mode(0x108, 80, 60, 8)};
	probe_safe();

	ASSERT_EQ(set_mode(c.number), 0);

	EXPECT_EQ(pc.count_port(true, 0x3d4) != 0, c.recalculated);
	EXPECT_EQ(pc.display.crtc[0x12], c.display_end);
	EXPECT_EQ(boot_params.hdr.vid_mode, c.number & ~MODE_FLAG_FIXUP);
}

INSTANTIATE_TEST_SUITE_P(Stage, VesaFixUp, ::testing::Values(
	vesa_fixup_case{"Graphics", 0x8314, false, 0x57},         // the firmware's 599
	vesa_fixup_case{"GraphicsUnlisted", 0x8370, false, 0x57},
	vesa_fixup_case{"Text", 0x8308, true, 0xdf}),             // 60 x 8 - 1 = 0x1DF
	[](const ::testing::TestParamInfo<vesa_fixup_case> &info) {
		return std::string(info.param.name);
	});

/* ---- The VGA driver's text modes ---------------------------------------- */

const lines basic3 = {"ax=0f00 bx=0000 cx=0000", "ax=0003 bx=0000 cx=0000"};
const lines basic7 = {"ax=0f00 bx=0000 cx=0000", "ax=0007 bx=0000 cx=0000"};
const lines font8 = {"ax=1112 bx=0000 cx=0000", "ax=1200 bx=0020 cx=0000",
		     "ax=1201 bx=0034 cx=0000", "ax=0100 bx=0034 cx=0607"};
const lines font14 = {"ax=1111 bx=0000 cx=0000", "ax=1201 bx=0034 cx=0000",
		      "ax=0100 bx=0034 cx=0b0c"};
const lines lines350 = {"ax=1201 bx=0030 cx=0000", "ax=0003 bx=0030 cx=0000"};
const lines lines480 = {"in8 0x3cc 0x67",     "out16 0x3d4 0x0c11", "out16 0x3d4 0x0b06",
			"out16 0x3d4 0x3e07", "out16 0x3d4 0xea10", "out16 0x3d4 0xdf12",
			"out16 0x3d4 0xe715", "out16 0x3d4 0x0416", "in8 0x3cc 0x67",
			"out8 0x3c2 0xe7"};
lines end_at(u8 low)
{
	char s[24];
	snprintf(s, sizeof(s), "out16 0x3d4 0x%02x12", low);
	return {"in8 0x3cc 0xe7", "out16 0x3d4 0x3e07", s};
}
lines operator+(lines a, const lines &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct vga_case {
	const char *name;
	u8 entry_mode;
	u16 number;
	lines trace;
	int x, y; // force_x, force_y
};

std::ostream &operator<<(std::ostream &os, const vga_case &c)
{
	return os << c.name;
}

class VgaMode : public Video, public ::testing::WithParamInterface<vga_case> {};

TEST_P(VgaMode, MakesItsFirmwareCallsAndRegisterWritesInOrder)
{
	const vga_case &c = GetParam();
	sim::set_display(sim::adapter_class::vga, c.entry_mode);
	probe_safe();

	ASSERT_EQ(set_mode(c.number), 0);

	EXPECT_EQ(video_trace(), c.trace);
	EXPECT_EQ(force_x, c.x);
	EXPECT_EQ(force_y, c.y);
	EXPECT_EQ(do_restore, 1);
	EXPECT_EQ(boot_params.hdr.vid_mode, c.number);
}

INSTANTIATE_TEST_SUITE_P(Stage, VgaMode, ::testing::Values(
	vga_case{"Text80x25", 3, 0x0f00, basic3, 80, 25},
	vga_case{"EightPoint", 3, 0x0f01, basic3 + font8, 80, 50},
	vga_case{"Text80x43", 3, 0x0f02, basic3 + lines350 + font8, 80, 43},
	vga_case{"Text80x28", 3, 0x0f03, basic3 + font14, 80, 28},
	vga_case{"Text80x30", 3, 0x0f05, basic3 + lines480 + end_at(0xdf), 80, 30},
	vga_case{"Text80x34", 3, 0x0f06, basic3 + lines480 + font14 + end_at(0xdb), 80, 34},
	vga_case{"Text80x60", 3, 0x0f07, basic3 + lines480 + font8 + end_at(0xdf), 80, 60},
	// Mode 7 stays the basic mode; any other mode gives mode 3, set anew.
	vga_case{"MonochromeStays", 7, 0x0f00, basic7, 80, 25},
	vga_case{"FromForty", 1, 0x0f00, basic3, 80, 25},
	// The 350-line step sets mode 3 even over mode 7.
	vga_case{"Text80x43FromMonochrome", 7, 0x0f02, basic7 + lines350 + font8, 80, 43}),
	[](const ::testing::TestParamInfo<vga_case> &info) { return std::string(info.param.name); });

/* ---- Adapter classes ---------------------------------------------------- */

struct adapter_case {
	const char *name;
	sim::adapter_class cls;
	u8 entry_mode;
	int adapter;
	const char *card_name;
	lines modes;
	u16 ega_bx;
	u8 is_vga; // 0x55: left as it was
};

std::ostream &operator<<(std::ostream &os, const adapter_case &c)
{
	return os << c.name;
}

class Adapter : public Video, public ::testing::WithParamInterface<adapter_case> {};

TEST_P(Adapter, NamesTheClassAndOffersItsModes)
{
	const adapter_case &c = GetParam();
	sim::set_display(c.cls, c.entry_mode);
	boot_params.screen_info.orig_video_isVGA = 0x55;

	probe_cards(0);

	EXPECT_EQ(adapter, c.adapter);
	EXPECT_STREQ(video_vga.card_name, c.card_name);
	EXPECT_EQ(listed(video_vga), c.modes);
	EXPECT_EQ(boot_params.screen_info.orig_video_ega_bx, c.ega_bx);
	EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, c.is_vga);
}

INSTANTIATE_TEST_SUITE_P(Stage, Adapter, ::testing::Values(
	// BL comes back 0x10 from a firmware without the function; BH stays 0.
	adapter_case{"Cga", sim::adapter_class::cga, 3, 0, "CGA/MDA/HGC", {"f00:80x25x0"}, 0x0010, 0x55},
	adapter_case{"Ega", sim::adapter_class::ega, 3, 1, "EGA", {"f00:80x25x0", "f01:80x43x0"},
		     0x0003, 0x55},
	adapter_case{"EgaMonochrome", sim::adapter_class::ega, 7, 1, "EGA",
		     {"f00:80x25x0", "f01:80x43x0"}, 0x0103, 0x55},
	adapter_case{"Vga", sim::adapter_class::vga, 3, 2, "VGA",
		     {"f00:80x25x0", "f01:80x50x0", "f02:80x43x0", "f03:80x28x0", "f05:80x30x0",
		      "f06:80x34x0", "f07:80x60x0"},
		     0x0003, 0x01}),
	[](const ::testing::TestParamInfo<adapter_case> &info) { return std::string(info.param.name); });

TEST_F(Video, OnACgaTheTallerModesAreUndefined)
{
	sim::set_display(sim::adapter_class::cga);
	probe_safe();

	EXPECT_EQ(set_mode(0x0f05), -1);
	EXPECT_EQ(set_mode(0x0f01), -1);
	EXPECT_TRUE(pc.display.sets.empty());
}

TEST_F(Video, OnAnEgaTheEightPointModeHas43Rows)
{
	sim::set_display(sim::adapter_class::ega);
	boot_params.hdr.vid_mode = MODE_REQ_DENSE;

	run_set_video();

	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 43);
	EXPECT_EQ(sim::bda8(0x484) + 1, 43) << "350 lines of 8";
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_REQ_DENSE);
}

/* ---- The screen state in the zero page ---------------------------------- */

struct rows_case {
	const char *name;
	sim::adapter_class cls;
	u8 lines;
};

std::ostream &operator<<(std::ostream &os, const rows_case &c)
{
	return os << c.name;
}

class KeptScreen : public Video, public ::testing::WithParamInterface<rows_case> {};

// With the mode kept, the zero page shows the firmware's screen: its rows
// only where the adapter keeps a row count (EGA and VGA).
TEST_P(KeptScreen, RecordsTheFirmwaresGeometry)
{
	const rows_case &c = GetParam();
	pc.display.modes.push_back(sim::text_mode(0x50, 132, 43, 8));
	sim::set_display(c.cls, 0x50);
	sim::set_cursor(12, 100);
	boot_params.hdr.vid_mode = MODE_KEEP;

	run_set_video();

	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ(si.orig_video_mode, 0x50);
	EXPECT_EQ(si.orig_video_cols, 132);
	EXPECT_EQ(si.orig_video_lines, c.lines);
	EXPECT_EQ(si.orig_video_points, 8);
	EXPECT_EQ(si.orig_x, 100);
	EXPECT_EQ(si.orig_y, 12);
	EXPECT_EQ(si.flags, 0);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	EXPECT_EQ(do_restore, 0);
	EXPECT_EQ(pc.count_calls(0x10, 0x0200), 0u) << "nothing to put back";
}

INSTANTIATE_TEST_SUITE_P(Stage, KeptScreen, ::testing::Values(
	rows_case{"Cga", sim::adapter_class::cga, 25},
	rows_case{"Ega", sim::adapter_class::ega, 43},
	rows_case{"Vga", sim::adapter_class::vga, 43}),
	[](const ::testing::TestParamInfo<rows_case> &info) { return std::string(info.param.name); });

TEST_F(Video, TheModeFoundIsRecordedWithoutItsKeepScreenBitAndWithItsPage)
{
	pc.fw.script = [](u8 int_no, biosregs &r) {
		if (int_no != 0x10 || r.ah != 0x0f)
			return false;
		r.ax = 0x5087; // mode 7, the screen kept; 80 columns
		r.bh = 2;
		return true;
	};
	boot_params.hdr.vid_mode = MODE_KEEP;

	run_set_video();

	EXPECT_EQ(boot_params.screen_info.orig_video_mode, 7);
	EXPECT_EQ(boot_params.screen_info.orig_video_page, 2);
	EXPECT_EQ(video_segment, 0xb000);
}

struct cursor_case {
	const char *name;
	u16 shape; // CH, CL
	bool hidden;
};

std::ostream &operator<<(std::ostream &os, const cursor_case &c)
{
	return os << c.name;
}

class CursorShape : public Video, public ::testing::WithParamInterface<cursor_case> {};

TEST_P(CursorShape, HiddenWhenBit5OfTheStartIsSetOrTheStartIsBelowTheEnd)
{
	const cursor_case &c = GetParam();
	sim::place(0x460, &c.shape, 2); // CL at 0x460, CH at 0x461
	boot_params.hdr.vid_mode = MODE_KEEP;

	run_set_video();

	EXPECT_EQ(boot_params.screen_info.flags & VIDEO_FLAGS_NOCURSOR, c.hidden ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stage, CursorShape, ::testing::Values(
	cursor_case{"Underline", 0x0607, false},
	cursor_case{"Block", 0x000f, false},
	cursor_case{"OneLine", 0x0707, false},
	cursor_case{"Bit5", 0x2607, true},
	cursor_case{"StartBelowEnd", 0x0706, true},
	// Only the low five bits are compared: 0x46 is start line 6.
	cursor_case{"HighBitsOfTheStartIgnored", 0x4607, false},
	cursor_case{"HighBitsOfTheEndIgnored", 0x06e7, false}),
	[](const ::testing::TestParamInfo<cursor_case> &info) { return std::string(info.param.name); });

/* ---- The screen saved and put back -------------------------------------- */

// A screen of text with a different character in every row and column.
void fill_screen(unsigned cols, unsigned rows)
{
	for (unsigned r = 0; r < rows; r++) {
		std::string s;
		for (unsigned c = 0; c < cols; c++)
			s += (char)('A' + (r + c) % 26);
		sim::put_text(r, 0, s, (u8)(0x10 + r));
	}
}

u16 filled_cell(unsigned row, unsigned col)
{
	return (u16)((0x10 + row) << 8 | ('A' + (row + col) % 26));
}

struct restore_case {
	const char *name;
	sim::bios_video_mode entry; // the screen found
	u8 cur_row, cur_col;
	u16 number;                 // the mode set
	unsigned cols, rows;        // the new screen's
	unsigned saved_cols, saved_rows;
	u8 new_row, new_col;        // the cursor put back
};

std::ostream &operator<<(std::ostream &os, const restore_case &c)
{
	return os << c.name;
}

class Restore : public Video, public ::testing::WithParamInterface<restore_case> {};

TEST_P(Restore, PutsTheTextBackCutOrBlankFilledToTheNewScreen)
{
	const restore_case &c = GetParam();
	pc.display.modes.push_back(c.entry);
	sim::set_display(sim::adapter_class::vga, c.entry.number);
	fill_screen(c.entry.cols, c.entry.rows);
	sim::set_cursor(c.cur_row, c.cur_col);
	boot_params.hdr.vid_mode = c.number;

	run_set_video();

	ASSERT_EQ(boot_params.screen_info.orig_video_cols, c.cols);
	ASSERT_EQ(boot_params.screen_info.orig_video_lines, c.rows);
	ASSERT_EQ(sim::bda16(0x44a), c.cols);
	for (unsigned r = 0; r < c.rows; r++)
		for (unsigned col = 0; col < c.cols; col++) {
			u16 want = r < c.saved_rows && col < c.saved_cols ? filled_cell(r, col) : 0x0720;
			ASSERT_EQ(sim::text_cell(r, col), want) << "row " << r << " column " << col;
		}
	EXPECT_EQ(sim::bda8(0x451), c.new_row);
	EXPECT_EQ(sim::bda8(0x450), c.new_col);
	EXPECT_EQ(boot_params.screen_info.orig_y, c.new_row);
	EXPECT_EQ(boot_params.screen_info.orig_x, c.new_col);
}

INSTANTIATE_TEST_SUITE_P(Stage, Restore, ::testing::Values(
	restore_case{"MoreRows", sim::text_mode(0x50, 80, 25), 24, 79, 0x0f01, 80, 50, 80, 25, 24, 79},
	restore_case{"FewerColumns", sim::text_mode(0x50, 80, 25), 10, 40, 0x0101, 40, 25, 40, 25, 10, 39},
	restore_case{"MoreColumns", sim::text_mode(0x50, 40, 25), 3, 39, 0x0f00, 80, 25, 40, 25, 3, 39},
	// The screen found is saved with 25 rows, whatever it has: the
	// adapter is not known yet. The cursor beyond them lands on the last.
	restore_case{"CursorBelowTheNewScreen", sim::text_mode(0x50, 80, 50, 8), 25, 5, 0x0f00, 80, 25,
		     80, 25, 24, 5},
	restore_case{"BothShrink", sim::text_mode(0x50, 132, 43, 8), 42, 131, 0x0f00, 80, 25, 80, 25,
		     24, 79},
	// No column count in the data area (no firmware keeps one): no text is
	// kept, the whole new screen is blank.
	restore_case{"NoColumnsFound", sim::text_mode(0x50, 0, 25), 3, 0, 0x0f00, 80, 25, 0, 25, 3, 0}),
	[](const ::testing::TestParamInfo<restore_case> &info) { return std::string(info.param.name); });

TEST_F(Video, TheLinesPrintedBeforeTheModeSetAreStillOnTheScreen)
{
	sim::set_cursor(0, 0);
	puts("line one\nline two\n");
	boot_params.hdr.vid_mode = VIDEO_80x28;

	run_set_video();

	EXPECT_EQ(sim::text_screen(), "line one\nline two");
	EXPECT_EQ(boot_params.screen_info.orig_y, 2);
	EXPECT_EQ(boot_params.screen_info.orig_x, 0);
}

struct heap_case {
	const char *name;
	u32 room;
	bool saved;
};

std::ostream &operator<<(std::ostream &os, const heap_case &c)
{
	return os << c.name;
}

class SaveHeap : public Video, public ::testing::WithParamInterface<heap_case> {};

// The copy of 80 by 25 cells needs 4000 bytes and 512 to spare.
TEST_P(SaveHeap, TheScreenIsSavedOnlyWithRoomToSpare)
{
	const heap_case &c = GetParam();
	give_heap(c.room);
	sim::put_text(0, 0, "kept?");
	sim::set_cursor(0, 5);
	boot_params.hdr.vid_mode = VIDEO_80x25;

	run_set_video();

	EXPECT_EQ(sim::text_screen(), c.saved ? "kept?" : "");
	EXPECT_EQ(saved.data != nullptr, c.saved);
	EXPECT_EQ(pc.count_calls(0x10, 0x0200), c.saved ? 1u : 0u);
	// Without the copy the cursor stays where the mode set put it.
	EXPECT_EQ(boot_params.screen_info.orig_x, c.saved ? 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stage, SaveHeap, ::testing::Values(
	heap_case{"OneByteShort", 4511, false},
	heap_case{"JustEnough", 4512, true},
	heap_case{"NoHeapAtAll", 0, false}),
	[](const ::testing::TestParamInfo<heap_case> &info) { return std::string(info.param.name); });

/* ---- The menu ----------------------------------------------------------- */

const std::string prompt =
	"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const std::string entry_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
// The default machine: QEMU's standard VGA with its four VBE modes.
const std::string default_menu =
	"Mode: Resolution:  Type: \r\n"
	"0 F00   80x25      VGA   \r\n"
	"1 F01   80x50      VGA   \r\n"
	"2 F02   80x43      VGA   \r\n"
	"3 F03   80x28      VGA   \r\n"
	"4 F05   80x30      VGA   \r\n"
	"5 F06   80x34      VGA   \r\n"
	"6 F07   80x60      VGA   \r\n"
	"7 301  640x480x8   VESA  \r\n"
	"8 311  640x480x16  VESA  \r\n"
	"9 312  640x480x24  VESA  \r\n"
	"a 318 1024x768x32  VESA  \r\n";

class Menu : public Video {
protected:
	void SetUp() override
	{
		Video::SetUp();
		boot_params.hdr.vid_mode = MODE_REQ_MENU;
	}
};

TEST_F(Menu, WaitsThirtySecondsThenKeepsTheMode)
{
	pc.fw.reads_per_second = 4;

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, prompt);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	EXPECT_EQ(pc.count_calls(0x1a, 0x0200), 1 + 30 * 4u);
	EXPECT_TRUE(pc.display.sets.empty());
}

struct first_key_case {
	const char *name;
	std::vector<u16> keys;
	std::string screen;
};

std::ostream &operator<<(std::ostream &os, const first_key_case &c)
{
	return os << c.name;
}

class FirstKey : public Menu, public ::testing::WithParamInterface<first_key_case> {};

TEST_P(FirstKey, KeepsTheModeOrRingsTheBell)
{
	const first_key_case &c = GetParam();
	type({'x'}, 0); // waiting before the prompt: flushed
	for (u16 k : c.keys)
		type({k});

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, c.screen);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	EXPECT_TRUE(pc.fw.keys.empty());
}

INSTANTIATE_TEST_SUITE_P(Stage, FirstKey, ::testing::Values(
	first_key_case{"Space", {KEY_SPACE}, prompt},
	first_key_case{"KeyWithoutACharacter", {KEY_F1}, prompt},
	first_key_case{"WrongKeysThenSpace", {'x', KEY_ESC, KEY_SPACE}, prompt + "\a\a"}),
	[](const ::testing::TestParamInfo<first_key_case> &info) { return std::string(info.param.name); });

struct entry_case {
	const char *name;
	std::vector<u16> keys; // after ENTER at the first prompt
	std::string echo;      // what the entry line shows
	u16 recorded;
	int rows;              // orig_video_lines
};

std::ostream &operator<<(std::ostream &os, const entry_case &c)
{
	return os << c.name;
}

class Entry : public Menu, public ::testing::WithParamInterface<entry_case> {};

TEST_P(Entry, ReadsUpToFourDigitsOrLetters)
{
	const entry_case &c = GetParam();
	type({KEY_ENTER});
	for (u16 k : c.keys)
		type({k});

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, prompt + default_menu + entry_prompt + c.echo + "\r\n");
	EXPECT_EQ(boot_params.hdr.vid_mode, c.recorded);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Stage, Entry, ::testing::Values(
	entry_case{"MenuKey", {'3', KEY_ENTER}, "3", 3, 28},
	entry_case{"EnterAloneKeeps", {KEY_ENTER}, "", MODE_KEEP, 25},
	entry_case{"ModeNumber", {'f', '0', '6', KEY_ENTER}, "f06", 0x0f06, 34},
	entry_case{"UpperCaseEchoedAsTyped", {'F', '0', '7', KEY_ENTER}, "F07", 0x0f07, 60},
	entry_case{"ResolutionCode", {'3', '2', '5', '0', KEY_ENTER}, "3250", 0x3250, 50},
	entry_case{"FifthCharacterIgnored", {'0', 'f', '0', '1', '7', KEY_ENTER}, "0f01", 0x0f01, 50},
	entry_case{"BackspaceTakesOneBack", {'5', KEY_BACKSPACE, '2', KEY_ENTER}, "5\b \b2", 2, 43},
	entry_case{"BackspaceOnNothingPrintsNothing", {KEY_BACKSPACE, '1', KEY_ENTER}, "1", 1, 50},
	// g counts 16: "g000" is 0x10000, of which the low 16 bits are index 0.
	entry_case{"CarryPastSixteenBitsDropped", {'g', '0', '0', '0', KEY_ENTER}, "g000", 0, 25},
	entry_case{"OtherKeysIgnoredSilently", {'-', ' ', '4', 0x011b, KEY_ENTER}, "4", 4, 30}),
	[](const ::testing::TestParamInfo<entry_case> &info) { return std::string(info.param.name); });

TEST_F(Menu, AnUndefinedNumberIsReportedAndTheMenuStartsAgain)
{
	type({KEY_ENTER});
	type("ABC");
	type({KEY_ENTER});
	type({KEY_SPACE}, 2); // after the second flush

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, prompt + default_menu + entry_prompt + "ABC\r\n" +
				    "Undefined video mode number: abc\r\n" + prompt);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
}

TEST_F(Video, ARequestedNumberIsTriedBeforeTheMenuIsShown)
{
	boot_params.hdr.vid_mode = 0x0777;
	type({KEY_SPACE});

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, "Undefined video mode number: 777\r\n" + prompt);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
}

TEST_F(Menu, ScanProbesTheFirmwareModesOnceAndShowsTheMenuAgain)
{
	pc.display.modes.push_back(sim::text_mode(0x54, 132, 43, 8));
	sim::put_text(0, 0, "before the menu");
	type({KEY_ENTER});
	type("ScAn");
	type({KEY_ENTER});
	type("sCAN");
	type({KEY_ENTER, KEY_ENTER});

	sim::outcome o = run_set_video();

	const std::string with_bios = default_menu + "b 154  132x43      BIOS  \r\n";
	EXPECT_EQ(o.screen, prompt + default_menu + entry_prompt + "ScAn\r\n" + with_bios +
				    entry_prompt + "sCAN\r\n" + with_bios + entry_prompt + "\r\n");
	// Modes 0x14 to 0x7F tried once, and mode 3 set again after them.
	const std::vector<u8> &sets = pc.display.sets;
	EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x14), 1);
	EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x7f), 1);
	ASSERT_FALSE(sets.empty());
	EXPECT_EQ(sets.back(), 3);
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	// The scan cleared the screen; the saved text is put back.
	EXPECT_EQ(do_restore, 1);
	EXPECT_EQ(sim::text_row(0), "before the menu");
}

TEST_F(Menu, TheScannedModeIsSetByItsKey)
{
	pc.display.modes.push_back(sim::text_mode(0x54, 132, 43, 8));
	type({KEY_ENTER});
	type("scan");
	type({KEY_ENTER, 'b', KEY_ENTER});

	run_set_video();

	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0b);
	EXPECT_EQ(sim::bda8(0x449), 0x54);
	EXPECT_EQ(boot_params.screen_info.orig_video_cols, 132);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 43);
}

// 7 VGA modes and 40 VESA modes: three a line, keys 0 to 9 and a to z for
// the first 36 listed, a space for the rest.
class LongMenu : public Menu {
protected:
	void SetUp() override
	{
		Menu::SetUp();
		pc.display.vbe.modes.clear();
		for (u16 i = 0; i < 40; i++)
			pc.display.vbe.modes.push_back(
				sim::vbe_graphics_mode(0x120 + i, 640 + 8 * i, 480, 16));
	}
};

TEST_F(LongMenu, ListsThreeModesALineAndKeysOnlyTheFirst36)
{
	type({KEY_ENTER, KEY_ENTER});

	sim::outcome o = run_set_video();

	const std::string heading = "Mode: Resolution:  Type: ";
	std::string menu = o.screen.substr(prompt.size());
	std::vector<std::string> rows;
	for (size_t at = 0, nl; (nl = menu.find("\r\n", at)) != std::string::npos; at = nl + 2)
		rows.push_back(menu.substr(at, nl - at));
	ASSERT_EQ(rows.size(), 1 + 16u + 1); // heading, 47 modes, the entry line
	EXPECT_EQ(rows[0], heading + heading + heading);
	EXPECT_EQ(rows[1], "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   ");
	EXPECT_EQ(rows[3], "6 F07   80x60      VGA   7 320  640x480x16  VESA  8 321  648x480x16  VESA  ");
	EXPECT_EQ(rows[12], "x 33A  848x480x16  VESA  y 33B  856x480x16  VESA  z 33C  864x480x16  VESA  ");
	EXPECT_EQ(rows[13], "  33D  872x480x16  VESA    33E  880x480x16  VESA    33F  888x480x16  VESA  ");
	EXPECT_EQ(rows[16], "  346  944x480x16  VESA    347  952x480x16  VESA  ");
}

// A VESA mode with a width but no height takes menu index 8 without a
// line or a key of its own: the key 8 shown for the next mode is index 8.
TEST_F(Menu, AnEntryWithOneDimensionTakesAnIndexButNoLine)
{
	pc.display.vbe.modes = {sim::vbe_graphics_mode(0x101, 640, 480, 8),
				sim::vbe_graphics_mode(0x103, 640, 0, 8),
				sim::vbe_graphics_mode(0x111, 640, 480, 16)};
	type({KEY_ENTER, '8', KEY_ENTER});

	sim::outcome o = run_set_video();

	std::string menu = default_menu.substr(0, default_menu.find("8 311"));
	EXPECT_EQ(o.screen, prompt + menu + "8 311  640x480x16  VESA  \r\n" + entry_prompt + "8\r\n");
	EXPECT_EQ(pc.display.vbe.sets, std::vector<u16>{0x4103});
}

struct per_line_case {
	const char *name;
	unsigned shown, unshown; // VESA modes with and without both dimensions
	size_t lines;            // of the menu, the heading included
};

std::ostream &operator<<(std::ostream &os, const per_line_case &c)
{
	return os << c.name;
}

class ModesPerLine : public Menu, public ::testing::WithParamInterface<per_line_case> {};

// The count runs over every entry of every list, shown or not.
TEST_P(ModesPerLine, ThreeALineFromTwentyEntries)
{
	const per_line_case &c = GetParam();
	pc.display.vbe.modes.clear();
	for (u16 i = 0; i < c.shown + c.unshown; i++)
		pc.display.vbe.modes.push_back(
			sim::vbe_graphics_mode(0x120 + i, 640, i < c.shown ? 480 : 0, 16));
	type({KEY_ENTER, KEY_ENTER});

	sim::outcome o = run_set_video();

	std::string menu = o.screen.substr(prompt.size());
	menu = menu.substr(0, menu.find(entry_prompt));
	size_t n = 0;
	for (size_t at = 0; (at = menu.find("\r\n", at)) != std::string::npos; at += 2)
		n++;
	EXPECT_EQ(n, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Stage, ModesPerLine, ::testing::Values(
	per_line_case{"Nineteen", 12, 0, 1 + 19},
	per_line_case{"Twenty", 13, 0, 1 + 7},
	per_line_case{"NineteenShownAndOneNot", 12, 1, 1 + 7}),
	[](const ::testing::TestParamInfo<per_line_case> &info) { return std::string(info.param.name); });

struct key_case {
	const char *name;
	std::string entry;
	u16 vbe_mode; // the VBE mode set, 0 for a VGA mode
};

std::ostream &operator<<(std::ostream &os, const key_case &c)
{
	return os << c.name;
}

class MenuKey : public LongMenu, public ::testing::WithParamInterface<key_case> {};

TEST_P(MenuKey, SelectsByIndexOrNumber)
{
	const key_case &c = GetParam();
	type({KEY_ENTER});
	type(c.entry);
	type({KEY_ENTER});

	run_set_video();

	ASSERT_FALSE(pc.display.vbe.sets.empty());
	EXPECT_EQ(pc.display.vbe.sets.back(), 0x4000 | c.vbe_mode);
}

INSTANTIATE_TEST_SUITE_P(Stage, MenuKey, ::testing::Values(
	key_case{"Nine", "9", 0x122},
	key_case{"A", "a", 0x123},
	key_case{"Z", "z", 0x13c},
	// g is 16: the 17th listed mode, not a key the menu shows.
	key_case{"G", "g", 0x129},
	// The 37th and later only by number: "10" is index 16.
	key_case{"IndexSixteenNotTheThirtySeventh", "10", 0x129},
	key_case{"ThirtySeventhByNumber", "33d", 0x13d}),
	[](const ::testing::TestParamInfo<key_case> &info) { return std::string(info.param.name); });

} // namespace

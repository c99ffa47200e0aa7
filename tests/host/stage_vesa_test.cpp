// The VESA driver: which firmware modes it lists, how far it reads the
// firmware's list, how it sets text and graphics modes, and what a
// graphics mode leaves in the zero page (palette width, protected-mode
// interface), and that a failed set leaves everything as it was.

#include <functional>

#include "video_fixture.h"

namespace {

using lines = std::vector<std::string>;

/* ---- The list ----------------------------------------------------------- */

struct listing_case {
	const char *name;
	sim::vbe_mode mode;
	// Applied to a copy of the mode before the probe. It may be null, in which case the mode is
	// offered as it was built.
	std::function<void(sim::vbe_mode &)> change;
	// Lines as listed() prints them, with the mode number in hexadecimal and the size and depth in
	// decimal, such as "311:640x480x16". Empty when the mode must be dropped.
	lines listed;
	unsigned queries; // 0x4F01 calls
};

std::ostream &operator<<(std::ostream &os, const listing_case &c)
{
	return os << c.name;
}

class Listing : public Video, public ::testing::WithParamInterface<listing_case> {};

TEST_P(Listing, KeepsTextModesAndSinglePlaneFrameBufferModes)
{
	const listing_case &c = GetParam();
	sim::vbe_mode mode = c.mode;
	if (c.change)
		c.change(mode);
	// The firmware offers this one mode and nothing else, so both the list and the number of
	// queries depend on it alone.
	pc.display.vbe.modes = {mode};

	probe_cards(0);

	EXPECT_EQ(listed(video_vesa), c.listed);
	// A count of 0 shows that the mode was rejected by its number, before the firmware was asked
	// about it.
	EXPECT_EQ(pc.count_calls(0x10, 0x4f01), c.queries);
}

using vm = sim::vbe_mode &;
// The stage's number is the firmware's plus 0x200, so 0x111 is listed as 311 and 0x108 as 308.
const sim::vbe_mode g16 = sim::vbe_graphics_mode(0x111, 640, 480, 16);
const sim::vbe_mode g8 = sim::vbe_graphics_mode(0x101, 640, 480, 8);
// The last argument is the character height. A text mode is listed with depth 0.
const sim::vbe_mode t80x60 = sim::vbe_text_mode(0x108, 80, 60, 8);
const lines g16_listed = {"311:640x480x16"}, g8_listed = {"301:640x480x8"};
const lines t80x60_listed = {"308:80x60x0"};

// The attribute values differ by single bits. Graphics needs bits 0, 3, 4 and 7, which make 0x99:
// 0x98 lacks bit 0 (supported), 0x91 bit 3 (colour) and 0x19 bit 7 (frame buffer). Text needs bits
// 0 and 2, which make 0x05, with the graphics bit 4 clear: 0x0b lacks bit 2 (firmware output) and
// 0x0e lacks bit 0. 0x1f has bit 4 set, so it counts as graphics, and fails there for want of bit
// 7.
INSTANTIATE_TEST_SUITE_P(Stage, Listing, ::testing::Values(
	listing_case{"DirectColour", g16, nullptr, g16_listed, 1},
	listing_case{"PackedPixel", g8, nullptr, g8_listed, 1},
	listing_case{"OnlyTheFourGraphicsBits", g16, [](vm m) { m.block.mode_attr = 0x99; }, g16_listed, 1},
	listing_case{"NoFrameBuffer", g16, [](vm m) { m.block.mode_attr = 0x19; }, {}, 1},
	listing_case{"NoColour", g16, [](vm m) { m.block.mode_attr = 0x91; }, {}, 1},
	listing_case{"NotSupported", g16, [](vm m) { m.block.mode_attr = 0x98; }, {}, 1},
	listing_case{"Planar", g8, [](vm m) { m.block.memory_layout = 3; }, {}, 1},
	listing_case{"NonChain4", g8, [](vm m) { m.block.memory_layout = 5; }, {}, 1},
	listing_case{"Yuv", g16, [](vm m) { m.block.memory_layout = 7; }, {}, 1},
	listing_case{"TextModel", g8, [](vm m) { m.block.memory_layout = 0; }, {}, 1},
	listing_case{"TwoPlanes", g8, [](vm m) { m.block.memory_planes = 2; }, {}, 1},
	listing_case{"Text", t80x60, nullptr, t80x60_listed, 1},
	listing_case{"TextWithOnlyItsTwoBits", t80x60, [](vm m) { m.block.mode_attr = 0x05; },
		     t80x60_listed, 1},
	listing_case{"TextWhateverBits3And7Say", t80x60, [](vm m) { m.block.mode_attr = 0x8d; },
		     t80x60_listed, 1},
	listing_case{"TextWithoutFirmwareOutput", t80x60, [](vm m) { m.block.mode_attr = 0x0b; }, {}, 1},
	listing_case{"TextNotSupported", t80x60, [](vm m) { m.block.mode_attr = 0x0e; }, {}, 1},
	listing_case{"GraphicsBitWithoutTheRest", t80x60, [](vm m) { m.block.mode_attr = 0x1f; }, {}, 1},
	listing_case{"QueryRefused", g16, [](vm m) { m.query_ok = false; }, {}, 1},
	listing_case{"NumberAbove0x1ff", g16, [](vm m) { m.number = 0x200; }, {}, 0},
	listing_case{"NumberWithTheFrameBufferBit", g16, [](vm m) { m.number = 0x4111; }, {}, 0}),
	[](const ::testing::TestParamInfo<listing_case> &info) { return std::string(info.param.name); });

struct controller_case {
	const char *name;
	std::function<void(sim::vbe_model &)> change;
	// Serves as the expected number of mode queries too, since the fixture's four modes are either
	// all queried and kept or, with an unfit controller, never reached.
	int listed;
};

std::ostream &operator<<(std::ostream &os, const controller_case &c)
{
	return os << c.name;
}

class Controller : public Video, public ::testing::WithParamInterface<controller_case> {};

// VBE 1.2 and older had no linear frame buffer: only a later one is asked.
TEST_P(Controller, IsUsedOnlyWithItsSignatureAndAVersionAbove0101)
{
	const controller_case &c = GetParam();
	c.change(pc.display.vbe);

	probe_cards(0);

	EXPECT_EQ(video_vesa.nmodes, c.listed);
	EXPECT_EQ(pc.count_calls(0x10, 0x4f01), (unsigned)c.listed);
	EXPECT_NE(video_vesa.modes, nullptr) << "the list starts on the heap even when empty";
}

INSTANTIATE_TEST_SUITE_P(Stage, Controller, ::testing::Values(
	controller_case{"QemuLike", [](sim::vbe_model &) {}, 4},
	controller_case{"NoVbe", [](sim::vbe_model &v) { v.present = false; }, 0},
	controller_case{"Refused", [](sim::vbe_model &v) { v.info_ok = false; }, 0},
	controller_case{"OtherSignature", [](sim::vbe_model &v) { memcpy(v.signature, "VBE2", 4); }, 0},
	controller_case{"Version0101", [](sim::vbe_model &v) { v.version = 0x0101; }, 0},
	controller_case{"Version0102", [](sim::vbe_model &v) { v.version = 0x0102; }, 4}),
	[](const ::testing::TestParamInfo<controller_case> &info) { return std::string(info.param.name); });

struct heap_case {
	const char *name;
	// Bytes of heap given to the probe. One listed mode takes 8, so 23 bytes hold two modes and
	// leave 7 that are too few for a third.
	u32 room;
	int listed;
};

std::ostream &operator<<(std::ostream &os, const heap_case &c)
{
	return os << c.name;
}

class FullHeap : public Video, public ::testing::WithParamInterface<heap_case> {};

TEST_P(FullHeap, EndsTheListWithTheModesFoundSoFar)
{
	const heap_case &c = GetParam();
	give_heap(c.room);

	probe_cards(0);

	EXPECT_EQ(video_vesa.nmodes, c.listed);
	EXPECT_EQ(pc.count_calls(0x10, 0x4f01), (unsigned)c.listed) << "no query without room";
	// The heap moves by the listed modes alone; a remainder too small for an entry stays
	// unclaimed.
	EXPECT_EQ(HEAP, _end + 8 * c.listed);
}

INSTANTIATE_TEST_SUITE_P(Stage, FullHeap, ::testing::Values(
	heap_case{"None", 0, 0},
	heap_case{"LessThanOne", 7, 0},
	heap_case{"Two", 16, 2},
	heap_case{"TwoAndABit", 23, 2}),
	[](const ::testing::TestParamInfo<heap_case> &info) { return std::string(info.param.name); });

struct list_end_case {
	const char *name;
	std::vector<u16> words; // placed so that they end with the segment
	lines listed;
};

std::ostream &operator<<(std::ostream &os, const list_end_case &c)
{
	return os << c.name;
}

class ListEnd : public Video, public ::testing::WithParamInterface<list_end_case> {};

// A list at 0x7000:xxxx whose last word is the segment's: the walk stops
// there, neither wrapping to offset 0 (where another list waits) nor
// reading past the segment (which the simulation refuses).
TEST_P(ListEnd, StopsAtTheTerminatorOrTheEndOfTheSegment)
{
	const list_end_case &c = GetParam();
	// Three words take 6 bytes, so the offset is 0x10000 - 6 = 0xfffa and the last word sits at
	// 0xfffe.
	u16 offset = (u16)(0x10000 - 2 * c.words.size());
	sim::place(0x70000 + offset, c.words.data(), 2 * c.words.size());
	// Lies at offset 0 of the same segment, where a 16-bit offset would land after 0xfffe + 2. A
	// walk that wrapped would go on to 0x0112 here.
	const u16 decoy[] = {0x0112, 0xffff};
	sim::place(0x70000, decoy, sizeof(decoy));
	// A far pointer as the firmware gives it: segment 0x7000 in the high half, offset in the low
	// half.
	pc.display.vbe.mode_list = 0x70000000u | offset;

	// Run under the simulation so that the way the probe ended can be checked, not just the list
	// it left.
	sim::outcome o = sim::run([] { probe_cards(0); });

	EXPECT_EQ(o.end, sim::outcome::returned);
	EXPECT_EQ(listed(video_vesa), c.listed);
}

INSTANTIATE_TEST_SUITE_P(Stage, ListEnd, ::testing::Values(
	list_end_case{"WithoutTerminator", {0x0101, 0x0111, 0x0118},
		      {"301:640x480x8", "311:640x480x16", "318:1024x768x32"}},
	list_end_case{"TerminatorInTheLastWord", {0x0101, 0x0111, 0xffff},
		      {"301:640x480x8", "311:640x480x16"}}),
	[](const ::testing::TestParamInfo<list_end_case> &info) { return std::string(info.param.name); });

/* ---- Setting a mode ----------------------------------------------------- */

struct set_case {
	const char *name;
	sim::vbe_mode mode; // added to the firmware's modes
	u16 number;
	// The stage's number less 0x200, with bit 14 added for graphics to ask for the linear frame
	// buffer: 0x031b becomes 0x011b, then 0x411b, while the text mode 0x0308 becomes plain 0x0108.
	u16 bx;             // what the firmware is asked to set
	int graphic;
	// Non-zero only for a text mode that the probe listed.
	int x, y;           // force_x, force_y
	// 1 after a text mode, so that the saved text is put back; 0 after a graphics mode, which has
	// no text cells to fill.
	int restore;        // do_restore
};

std::ostream &operator<<(std::ostream &os, const set_case &c)
{
	return os << c.name;
}

class SetVesa : public Video, public ::testing::WithParamInterface<set_case> {};

TEST_P(SetVesa, AsksForTheFrameBufferOnlyForGraphics)
{
	const set_case &c = GetParam();
	// Must come before the probe, which builds the list that set_mode looks in first for the
	// geometry.
	pc.display.vbe.modes.push_back(c.mode);
	probe_safe();

	ASSERT_EQ(set_mode(c.number), 0);

	// Comparing the whole vector also proves that the firmware was asked to set a mode just once.
	EXPECT_EQ(pc.display.vbe.sets, std::vector<u16>{c.bx});
	EXPECT_EQ(graphic_mode, c.graphic);
	EXPECT_EQ(force_x, c.x);
	EXPECT_EQ(force_y, c.y);
	EXPECT_EQ(do_restore, c.restore);
	EXPECT_EQ(boot_params.hdr.vid_mode, c.number);
}

// The mode is missing from the firmware's list but still answers a query or a set by its number.
// The parameter is a copy, so the caller's mode is untouched; the two helpers below work the same
// way.
sim::vbe_mode unlisted(sim::vbe_mode m)
{
	m.listed = false;
	return m;
}
sim::vbe_mode with_planes(sim::vbe_mode m, u8 planes)
{
	m.block.memory_planes = planes;
	return m;
}
sim::vbe_mode with_model(sim::vbe_mode m, u8 model)
{
	m.block.memory_layout = model;
	return m;
}

INSTANTIATE_TEST_SUITE_P(Stage, SetVesa, ::testing::Values(
	set_case{"Graphics", sim::vbe_graphics_mode(0x11b, 1280, 1024, 32), 0x031b, 0x411b, 1, 0, 0, 0},
	set_case{"Text", sim::vbe_text_mode(0x108, 80, 60, 8), 0x0308, 0x0108, 0, 80, 60, 1},
	// By number from the extra range: no geometry of its own.
	set_case{"UnlistedText", unlisted(sim::vbe_text_mode(0x10a, 132, 43, 8)), 0x030a, 0x010a, 0,
		 0, 0, 1},
	set_case{"UnlistedGraphics", unlisted(sim::vbe_graphics_mode(0x170, 800, 600, 16)), 0x0370,
		 0x4170, 1, 0, 0, 0},
	// Not listed, but the set does not look at planes or memory model.
	set_case{"FourPlanes", with_planes(sim::vbe_graphics_mode(0x102, 800, 600, 4), 4), 0x0302,
		 0x4102, 1, 0, 0, 0},
	set_case{"MemoryModel5", with_model(sim::vbe_graphics_mode(0x100, 640, 400, 8), 5), 0x0300,
		 0x4100, 1, 0, 0, 0}),
	[](const ::testing::TestParamInfo<set_case> &info) { return std::string(info.param.name); });

TEST_F(Video, AGraphicsModeDescribesItsFrameBufferInTheZeroPage)
{
	boot_params.hdr.vid_mode = 0x0318; // 1024x768x32

	run_set_video();

	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_VLFB);
	EXPECT_EQ(si.vesa_attributes, 0x009b);
	// 1024 pixels of 4 bytes.
	EXPECT_EQ(si.lfb_linelength, 4096);
	EXPECT_EQ(si.lfb_width, 1024);
	EXPECT_EQ(si.lfb_height, 768);
	EXPECT_EQ(si.lfb_depth, 32);
	// One image takes 1024 * 768 * 4 bytes, or 3 MiB. Five whole images fit in 16 MiB, and the
	// field holds one less.
	EXPECT_EQ(si.pages, 4); // image pages - 1 in 16 MiB
	EXPECT_EQ(si.lfb_base, 0xfd000000u);
	// 256 * 64 KiB is the same 16 MiB.
	EXPECT_EQ(si.lfb_size, 256u) << "64 KiB units, as the firmware counts";
	// Pairs of size and position: 8 bits each, with blue at bit 0, green at 8, red at 16 and the
	// reserved byte at 24.
	EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size,
				    si.blue_pos, si.rsvd_size, si.rsvd_pos}),
		  (std::vector<int>{8, 16, 8, 8, 8, 0, 8, 24}));
	EXPECT_EQ(si.vesapm_seg, 0xc000);
	EXPECT_EQ(si.vesapm_off, 0x5000);
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0318);

	// The text fields keep what was found before the set; nothing is put back.
	EXPECT_EQ(si.orig_video_mode, 3);
	EXPECT_EQ(si.orig_video_cols, 80);
	EXPECT_EQ(si.orig_video_lines, 25);
	std::vector<u16> after_set;
	bool seen = false;
	for (u16 ax : video_functions()) {
		// The test comes before the flag is updated, so the 0x4f02 call itself is left out and
		// what is collected begins with the call after it.
		if (seen)
			after_set.push_back(ax);
		seen |= ax == 0x4f02;
	}
	// Just the protected-mode interface query may follow. A palette call or a text restore through
	// the firmware would appear here as a further entry.
	EXPECT_EQ(after_set, std::vector<u16>{0x4f0a});
}

TEST_F(Video, AVesaTextModeRecordsItsGeometryAndPutsTheTextBack)
{
	pc.display.vbe.modes.push_back(sim::vbe_text_mode(0x10c, 132, 60, 8));
	// Written while the screen is still 80 columns wide, so it has to survive the change to 132.
	sim::put_text(0, 0, "kept");
	boot_params.hdr.vid_mode = 0x030c;

	run_set_video();

	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ(si.orig_video_cols, 132);
	EXPECT_EQ(si.orig_video_lines, 60);
	EXPECT_EQ(si.orig_video_points, 8);
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_VGA);
	EXPECT_EQ(sim::text_row(0), "kept");
	// Column 80 is the first one beyond the old row. It must be a blank, character 0x20 with
	// attribute 7, and not the start of the next saved row.
	EXPECT_EQ(sim::text_cell(0, 80), 0x0720) << "the saved rows had 80 cells";
}

TEST_F(Video, EveryModeQueryStartsFromACleanBlock)
{
	probe_safe();                          // the last query left 0x118's frame buffer address
	// In the VBE mode block the width is at byte 18 and the frame buffer address starts at byte
	// 40. Writing 40 bytes therefore delivers the width but not the address, and a buffer that was
	// not cleared would still show 0xfd000000.
	pc.display.vbe.block_bytes = 40;       // a firmware that writes the block short of it

	ASSERT_EQ(set_mode(0x0301), 0);

	EXPECT_EQ(boot_params.screen_info.lfb_base, 0u);
	EXPECT_EQ(boot_params.screen_info.lfb_width, 640);
}

struct dac_case {
	const char *name;
	u8 bpp;
	// Bit 0 says that the palette can be switched to 8 bits per colour. With it clear the switch
	// must not be tried.
	u32 capabilities;
	bool dac_ok;
	// The widest palette entry the firmware grants. When it answers 6 to a request for 8, the
	// fields must follow the answer and not the request.
	u8 dac_max;
	bool asked;  // a 0x4F08 call
	std::vector<int> fields; // sizes and positions, red to reserved
};

std::ostream &operator<<(std::ostream &os, const dac_case &c)
{
	return os << c.name;
}

class Palette : public Video, public ::testing::WithParamInterface<dac_case> {};

TEST_P(Palette, PaletteModesTakeTheDacWidthForEveryColour)
{
	const dac_case &c = GetParam();
	sim::vbe_mode mode = sim::vbe_graphics_mode(0x105, 1024, 768, c.bpp);
	if (c.bpp <= 8) { // colour fields the firmware fills even for a palette mode
		sim::vbe_mode_block &b = mode.block;
		// Sizes of 2 at positions 6, 4, 2 and 0 match none of the expected results, so a field
		// copied from the block and not overwritten would show up.
		b.rmask = b.gmask = b.bmask = b.resv_mask = 2;
		b.rpos = 6, b.gpos = 4, b.bpos = 2, b.resv_pos = 0;
	}
	pc.display.vbe.modes = {mode};
	pc.display.vbe.capabilities = c.capabilities;
	pc.display.vbe.dac_ok = c.dac_ok;
	pc.display.vbe.dac_max = c.dac_max;
	probe_safe();

	ASSERT_EQ(set_mode(0x0305), 0);

	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size,
				    si.blue_pos, si.rsvd_size, si.rsvd_pos}),
		  c.fields);
	// Asserted first because the loop below checks nothing when no such call was made.
	ASSERT_EQ(pc.count_calls(0x10, 0x4f08), c.asked ? 1u : 0u);
	for (const sim::bios_call &call : pc.calls) {
		if (call.in.ax == 0x4f08) {
			EXPECT_EQ(call.in.bx, 0x0800) << "8 bits, BL 0: set";
		}
	}
}

// Palette modes end with the same width four times, all at position 0, and 6 is the width when the
// switch is refused or not offered. The 16-bit mode keeps its 5-6-5 layout, red at bit 11 and
// green at bit 5, and makes no call although the capability bit is set.
INSTANTIATE_TEST_SUITE_P(Stage, Palette, ::testing::Values(
	dac_case{"SwitchedTo8", 8, 1, true, 8, true, {8, 0, 8, 0, 8, 0, 8, 0}},
	dac_case{"FirmwareStopsAt6", 8, 1, true, 6, true, {6, 0, 6, 0, 6, 0, 6, 0}},
	dac_case{"SwitchRefused", 8, 1, false, 8, true, {6, 0, 6, 0, 6, 0, 6, 0}},
	dac_case{"NotOffered", 8, 0, true, 8, false, {6, 0, 6, 0, 6, 0, 6, 0}},
	dac_case{"FourBitsPerPixel", 4, 1, true, 8, true, {8, 0, 8, 0, 8, 0, 8, 0}},
	dac_case{"DirectColourKeepsItsFields", 16, 1, true, 8, false, {5, 11, 6, 5, 5, 0, 0, 0}}),
	[](const ::testing::TestParamInfo<dac_case> &info) { return std::string(info.param.name); });

TEST_F(Video, ARefusedProtectedModeQueryLeavesItsFields)
{
	pc.display.vbe.pm_ok = false;
	// Marker values, so that fields left alone can be told from fields cleared to zero.
	boot_params.screen_info.vesapm_seg = 0x1234;
	boot_params.screen_info.vesapm_off = 0x5678;
	probe_safe();

	ASSERT_EQ(set_mode(0x0311), 0);

	// Shows that the query was made and refused, not skipped.
	EXPECT_EQ(pc.count_calls(0x10, 0x4f0a), 1u);
	EXPECT_EQ(boot_params.screen_info.vesapm_seg, 0x1234);
	EXPECT_EQ(boot_params.screen_info.vesapm_off, 0x5678);
}

/* ---- Failures ----------------------------------------------------------- */

struct failure_case {
	const char *name;
	std::function<void(sim::vbe_mode &)> change; // to 0x111
	bool set_asked;
};

std::ostream &operator<<(std::ostream &os, const failure_case &c)
{
	return os << c.name;
}

class VesaFailure : public Video, public ::testing::WithParamInterface<failure_case> {};

TEST_P(VesaFailure, LeavesTheZeroPageAndTheGlobalsAsTheyWere)
{
	const failure_case &c = GetParam();
	probe_safe();
	// Done after the probe, so the mode is already in the list and the failure meets set_mode
	// itself. The change goes through a pointer into the firmware model, not to a copy.
	c.change(*pc.display.vbe.find(0x111));
	// Four different values that a set would not produce, so any write to one of these globals is
	// noticed.
	force_x = 11, force_y = 22, do_restore = 33, graphic_mode = 44;
	// The word struct is needed because the global object has the same name as its type. The copy
	// is a separate assignment because a static initializer would run for the first case only.
	static struct boot_params before;
	before = boot_params;

	EXPECT_EQ(set_mode(0x0311), -1);

	EXPECT_TRUE(same_bytes(&boot_params, &before, sizeof(before)));
	EXPECT_EQ((std::vector<int>{force_x, force_y, do_restore, graphic_mode}),
		  (std::vector<int>{11, 22, 33, 44}));
	EXPECT_EQ(pc.count_calls(0x10, 0x4f02), c.set_asked ? 1u : 0u);
	EXPECT_EQ(pc.display.vbe.current, -1);
}

// The first three fail on the answer to the mode query, before 0x4f02 is called. 0x19 is graphics
// without bit 7; 0x09 has bit 4 clear, so it is judged as text, and lacks bit 2. Only the last
// case gets as far as asking for the set.
INSTANTIATE_TEST_SUITE_P(Stage, VesaFailure, ::testing::Values(
	failure_case{"QueryRefused", [](vm m) { m.query_ok = false; }, false},
	failure_case{"GraphicsWithoutFrameBuffer", [](vm m) { m.block.mode_attr = 0x19; }, false},
	failure_case{"TextWithoutFirmwareOutput", [](vm m) { m.block.mode_attr = 0x09; }, false},
	failure_case{"SetRefused", [](vm m) { m.set_ok = false; }, true}),
	[](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

TEST_F(Video, AFailedVesaRequestEndsInTheMenu)
{
	pc.display.vbe.modes[1].set_ok = false; // 0x111
	boot_params.hdr.vid_mode = 0x0311;
	// Queued before the run, since the menu that follows the failure waits for a key. Space keeps
	// the current mode, which is why the request ends as MODE_KEEP.
	type({KEY_SPACE});

	sim::outcome o = run_set_video();

	// The message is 34 characters long with its line end; the menu's own output follows it and is
	// not compared.
	EXPECT_EQ(o.screen.substr(0, 34), "Undefined video mode number: 311\r\n");
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	EXPECT_EQ(graphic_mode, 0);
	EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, VIDEO_TYPE_VGA);
}

} // namespace

// The firmware-mode driver: the scan that tries the firmware modes 0x14
// to 0x7F on each adapter class and keeps the text modes, and setting a
// firmware mode by number, with the ways a firmware refuses one.

#include <algorithm>

#include "video_fixture.h"

namespace {

using lines = std::vector<std::string>;
using sets = std::vector<u8>;

sets range(u8 first, u8 last) // both included
{
	sets v;
	for (unsigned m = first; m <= last; m++)
		v.push_back((u8)m);
	return v;
}
sets operator+(sets a, const sets &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* ---- The scan ----------------------------------------------------------- */

// Besides the standard modes and 0x6A (800 by 600 graphics), the firmware
// has two text modes, and three that the registers do not show as plain
// text modes: by the attribute controller, by the graphics controller, or
// with the cursor left off the first cell.
std::vector<sim::bios_video_mode> extra_modes()
{
	sim::bios_video_mode by_attr = sim::text_mode(0x56, 80, 25);
	by_attr.attr_mode |= 1;
	sim::bios_video_mode by_gc = sim::text_mode(0x57, 80, 25);
	by_gc.gc_misc |= 1;
	sim::bios_video_mode cursor = sim::text_mode(0x58, 80, 25);
	cursor.cursor_low = 0x50;
	return {sim::text_mode(0x54, 132, 43, 8), sim::text_mode(0x55, 132, 25), by_attr, by_gc, cursor};
}

struct scan_case {
	const char *name;
	sim::adapter_class cls;
	u8 entry_mode;
	u32 heap; // room after the safe drivers' lists
	lines listed;
	sets tried; // AL of every mode set, in order
};

std::ostream &operator<<(std::ostream &os, const scan_case &c)
{
	return os << c.name;
}

class Scan : public Video, public ::testing::WithParamInterface<scan_case> {};

TEST_P(Scan, KeepsTheModesThatComeUpAsTextAndSetsTheEntryModeAgain)
{
	const scan_case &c = GetParam();
	for (const sim::bios_video_mode &m : extra_modes())
		pc.display.modes.push_back(m);
	sim::set_display(c.cls, c.entry_mode);
	boot_params.screen_info.orig_video_mode = c.entry_mode; // as the video setup records it
	probe_cards(0);
	give_heap((u32)(HEAP - _end) + c.heap);
	pc.display.sets.clear();

	probe_cards(1);

	EXPECT_EQ(listed(video_bios), c.listed);
	EXPECT_EQ(pc.display.sets, c.tried);
	EXPECT_EQ(sim::bda8(0x449), c.entry_mode);
	EXPECT_EQ(do_restore, c.tried.empty() ? 0 : 1);
	if (c.cls == sim::adapter_class::cga) {
		EXPECT_EQ(video_bios.modes, nullptr);
	}
}

// A refused trial leaves the firmware in the mode set last: after a mode
// it took, the entry mode is set again.
const sets vga_tries = range(0x14, 0x59) + sets{3} + range(0x5a, 0x6b) + sets{3} +
		       range(0x6c, 0x7f) + sets{3};
const sets mono_tries = range(0x14, 0x59) + sets{7} + range(0x5a, 0x6b) + sets{7} +
			range(0x6c, 0x7f) + sets{7};

INSTANTIATE_TEST_SUITE_P(Stage, Scan, ::testing::Values(
	scan_case{"Vga", sim::adapter_class::vga, 3, 0x1000, {"154:132x43x0", "155:132x25x0"}, vga_tries},
	scan_case{"Ega", sim::adapter_class::ega, 3, 0x1000, {"154:132x43x0", "155:132x25x0"}, vga_tries},
	scan_case{"CgaSetsNothing", sim::adapter_class::cga, 3, 0x1000, {}, {}},
	// The CRTC is found before the first trial: from monochrome mode 7 the
	// colour trial modes leave it idle, reading 0xFF.
	scan_case{"FromMonochrome", sim::adapter_class::vga, 7, 0x1000, {}, mono_tries},
	scan_case{"HeapForOne", sim::adapter_class::vga, 3, 8, {"154:132x43x0"},
		  range(0x14, 0x54) + sets{3}},
	scan_case{"HeapForNone", sim::adapter_class::vga, 3, 7, {}, {3}}),
	[](const ::testing::TestParamInfo<scan_case> &info) { return std::string(info.param.name); });

TEST_F(Video, TheScanReadsTheRegistersAfterEachModeItTook)
{
	pc.display.modes.push_back(sim::text_mode(0x54, 132, 43, 8));
	boot_params.screen_info.orig_video_mode = 3;
	probe_safe();

	probe_cards(1);

	// Mode 0x54: the two graphics bits and the cursor's low byte, then the
	// list entry; every other number in the range is refused.
	std::vector<std::string> trace = video_trace();
	auto at = std::find(trace.begin(), trace.end(), "ax=0054 bx=0000 cx=0000");
	ASSERT_NE(at, trace.end());
	EXPECT_EQ(lines(at, at + 8), (lines{"ax=0054 bx=0000 cx=0000", "ax=0f00 bx=0000 cx=0000",
					    "out8 0x3c0 0x10", "in8 0x3c1 0x0c", "out8 0x3ce 0x06",
					    "in8 0x3cf 0x0e", "out8 0x3d4 0x0f", "in8 0x3d5 0x00"}));
	EXPECT_EQ(trace.front(), "in8 0x3cc 0x67") << "the CRTC, before the first trial";
}

TEST_F(Video, ModesBelow0x14AreNotTriedButCanBeSetByNumber)
{
	std::erase_if(pc.display.modes, [](const sim::bios_video_mode &m) { return m.number == 0x6a; });
	boot_params.screen_info.orig_video_mode = 3;
	probe_cards(0);
	probe_cards(1);
	EXPECT_EQ(pc.display.sets, range(0x14, 0x7f) + sets{3});
	pc.display.sets.clear();

	EXPECT_EQ(set_mode(0x0101), 0);

	EXPECT_EQ(pc.display.sets, sets{1});
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0101);
}

/* ---- Setting a firmware mode by number --------------------------------- */

struct bios_set_case {
	const char *name;
	u16 number;
	int falls_into; // -1: a refused set stays in the mode it found
	int result;
	sets tried;
};

std::ostream &operator<<(std::ostream &os, const bios_set_case &c)
{
	return os << c.name;
}

class BiosSet : public Video, public ::testing::WithParamInterface<bios_set_case> {};

TEST_P(BiosSet, SucceedsOnlyWhenTheFirmwareReportsTheMode)
{
	const bios_set_case &c = GetParam();
	if (c.falls_into >= 0)
		pc.display.refused_into[(u8)c.number] = (u8)c.falls_into;
	boot_params.screen_info.orig_video_mode = 3;
	probe_safe();
	boot_params.hdr.vid_mode = 0xaaaa;

	EXPECT_EQ(set_mode(c.number), c.result);

	EXPECT_EQ(pc.display.sets, c.tried);
	EXPECT_EQ(do_restore, 1) << "set whatever came of it";
	EXPECT_EQ(boot_params.hdr.vid_mode, c.result ? 0xaaaa : c.number);
	// The mode is read back from a fresh image, not with AL still the mode asked for.
	ASSERT_GE(pc.calls.size(), 2u);
	EXPECT_EQ(pc.calls[1].in.ax, 0x0f00);
}

INSTANTIATE_TEST_SUITE_P(Stage, BiosSet, ::testing::Values(
	bios_set_case{"Taken", 0x0101, -1, 0, {0x01}},
	bios_set_case{"GraphicsModesToo", 0x0113, -1, 0, {0x13}},
	bios_set_case{"RefusedInTheEntryMode", 0x0120, -1, -1, {0x20}},
	bios_set_case{"RefusedIntoTheEntryMode", 0x0120, 3, -1, {0x20}},
	bios_set_case{"RefusedIntoAThirdMode", 0x0120, 1, -1, {0x20, 3}},
	bios_set_case{"HighestNumber", 0x017f, -1, -1, {0x7f}}),
	[](const ::testing::TestParamInfo<bios_set_case> &info) { return std::string(info.param.name); });

TEST_F(Video, TheModeReadBackIsComparedWithoutItsKeepScreenBit)
{
	pc.fw.script = [](u8 int_no, biosregs &r) {
		if (int_no != 0x10 || r.ah != 0x0f || sim::bda8(0x449) != 0x01)
			return false;
		r.al = 0x81; // mode 1, the screen kept
		r.ah = 40;
		return true;
	};
	boot_params.screen_info.orig_video_mode = 3;
	probe_safe();

	EXPECT_EQ(set_mode(0x0101), 0);
}

// No display firmware (QEMU's -vga none): interrupt 0x10 returns with the
// registers as they went. A read-back that still held the mode asked for
// would take that for the firmware's answer.
TEST_F(Video, WithoutDisplayFirmwareAFirmwareModeIsUndefined)
{
	pc.fw.script = [](u8 int_no, biosregs &r) {
		return int_no == 0x10 && r.ah != 0x0e; // the teletype still shows what is said
	};
	boot_params.hdr.vid_mode = 0x0113;
	type({KEY_SPACE});

	sim::outcome o = run_set_video();

	EXPECT_EQ(o.screen, "Undefined video mode number: 113\r\n"
			    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
	EXPECT_EQ(boot_params.hdr.vid_mode, MODE_KEEP);
	EXPECT_EQ(boot_params.screen_info.orig_video_mode, 0);
}

} // namespace

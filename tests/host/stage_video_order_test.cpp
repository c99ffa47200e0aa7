// The video drivers are probed on demand: a lookup probes the safe drivers
// only as far as it has to go, the menu probes them all before it is drawn;
// and the screen's text is copied only when something will change the
// screen (every request but the one that keeps the mode). Here every form
// of request runs both ways on the same machines: as the stage does it, and
// with the text copied and every safe driver probed at once before the
// first set. The two must
// leave the same zero page, screen, firmware data area, display, output and
// heap, the text kept (where it was copied) the same. Then the probes each
// request makes, and whether it reads the text memory at all.

#include <algorithm>

#include "video_fixture.h"

namespace {

using lines = std::vector<std::string>;

/* ---- The machines ------------------------------------------------------- */

struct machine_case {
	const char *name;
	void (*build)();
};

std::ostream &operator<<(std::ostream &os, const machine_case &c)
{
	return os << c.name;
}

// QEMU's standard VGA, and more: a firmware text mode for the scan to
// find, a VESA text mode, a VESA mode with no height (a menu index, no
// line), and one the firmware does not list.
void standard_vga()
{
	sim::machine &pc = sim::pc();
	pc.display.modes.push_back(sim::text_mode(0x54, 132, 43, 8));
	sim::vbe_mode unlisted = sim::vbe_graphics_mode(0x170, 800, 600, 32);
	unlisted.listed = false;
	pc.display.vbe.modes.push_back(sim::vbe_text_mode(0x108, 80, 60, 8));
	pc.display.vbe.modes.push_back(sim::vbe_graphics_mode(0x103, 640, 0, 8));
	pc.display.vbe.modes.push_back(sim::vbe_graphics_mode(0x114, 800, 600, 16));
	pc.display.vbe.modes.push_back(unlisted);
	pc.display.vbe.capabilities = 1;
}

// 40 VESA modes: three a line in the menu, and listed modes without a key.
void long_vesa_list()
{
	sim::machine &pc = sim::pc();
	pc.display.vbe.modes.clear();
	for (u16 i = 0; i < 40; i++)
		pc.display.vbe.modes.push_back(sim::vbe_graphics_mode(0x120 + i, 640 + 8 * i, 480, 16));
}

void vga_without_vbe()
{
	sim::pc().display.vbe.present = false;
}

void ega()
{
	sim::machine &pc = sim::pc();
	pc.display.modes.push_back(sim::text_mode(0x54, 132, 43, 8));
	sim::set_display(sim::adapter_class::ega);
	pc.display.vbe.present = false;
}

void cga()
{
	sim::set_display(sim::adapter_class::cga);
	sim::pc().display.vbe.present = false;
}

// No display firmware at all (QEMU's -vga none): interrupt 0x10 comes back
// as it went, but for the teletype, which the simulation keeps as output.
void no_display_firmware()
{
	sim::pc().fw.script = [](u8 int_no, biosregs &r) { return int_no == 0x10 && r.ah != 0x0e; };
}

const machine_case machines[] = {
	{"StandardVga", standard_vga}, {"LongVesaList", long_vesa_list},
	{"VgaWithoutVbe", vga_without_vbe}, {"Ega", ega}, {"Cga", cga},
	{"NoDisplayFirmware", no_display_firmware},
};

/* ---- One boot of the video step, either way ------------------------------ */

// The other way: the VGA driver's probe, as the registry calls it, comes
// after the screen's text is copied and is followed at once by every other
// safe driver's. The firmware calls made before it show that it runs where
// the text used to be copied and the whole safe class probed: once the
// screen found is recorded, before any mode is looked up (the copy asks the
// firmware nothing).
int (*vga_probe_of_the_registry)(void);
lines calls_before_the_probes;

int vga_probe_then_every_safe_driver(void)
{
	calls_before_the_probes.clear();
	for (const sim::bios_call &c : sim::pc().calls) {
		char s[16];
		snprintf(s, sizeof(s), "%02x:%04x", c.int_no, c.in.ax);
		calls_before_the_probes.push_back(s);
	}
	if (saved.data)
		sim::read(video_segment << 4, saved.data, saved.x * saved.y * sizeof(u16));
	int n = vga_probe_of_the_registry();
	probe_cards(0); // the VGA driver counts as probed already
	return n;
}

struct all_at_once {
	all_at_once()
	{
		vga_probe_of_the_registry = video_vga.probe;
		video_vga.probe = vga_probe_then_every_safe_driver;
	}
	~all_at_once() { video_vga.probe = vga_probe_of_the_registry; }
};

struct request {
	u16 vid_mode;
	std::vector<u16> keys; // shown from the first clock read on
};

// What one boot leaves.
struct snapshot {
	sim::outcome::end_t end;
	std::vector<u8> zero_page, data_area, video_memory;
	std::vector<u8> heap; // from the end of data to HEAP, the saved text's room left out
	std::vector<u8> saved_text; // that room
	std::string output;
	std::vector<u8> bios_sets;
	std::vector<u16> vbe_sets;
	std::vector<u8> registers; // misc, CRTC, GC, sequencer, attribute
	std::vector<int> state;    // the display model's and the video globals
	lines lists[VIDEO_CARD_COUNT];
	std::vector<u8> probed;
	char *vesa_list; // where the VESA list starts on the heap
	bool copied;     // the text memory was read into the room
	size_t keys_left;
};

std::vector<u8> memory(u32 linear, u32 len)
{
	std::vector<u8> v(len);
	sim::read(linear, v.data(), len);
	return v;
}

lines listed(const card_info &card)
{
	lines v;
	for (int i = 0; i < card.nmodes; i++) {
		const mode_info &m = card.modes[i];
		v.push_back(std::to_string(m.mode) + ":" + std::to_string(m.x) + "x" +
			    std::to_string(m.y) + "x" + std::to_string(m.depth));
	}
	return v;
}

snapshot boot(const machine_case &mc, const request &rq, bool at_once)
{
	sim::reset();
	sim::load_header(SETUP_BIN_PATH);
	init_default_io_ops();
	memcpy(&boot_params.hdr, &hdr, sizeof(hdr));
	heap_end = _end + 0x8000;
	memset(_end, 0xa5, 0x8000); // heap bytes nothing wrote
	mc.build();
	sim::put_text(0, 0, "what the loader left");
	sim::put_text(1, 0, "on the screen");
	sim::set_cursor(2, 0);
	boot_params.hdr.vid_mode = rq.vid_mode;
	sim::machine &pc = sim::pc();
	for (u16 k : rq.keys)
		pc.fw.keys.push_back({k, 1});

	sim::outcome o;
	if (at_once) {
		all_at_once way;
		calls_before_the_probes = {"none: the probes never ran"};
		o = sim::run([] { set_video(); });
		EXPECT_EQ(calls_before_the_probes, (lines{"10:0300", "10:0f00"}))
			<< "every safe driver probed as soon as the screen is recorded";
	} else {
		o = sim::run([] { set_video(); });
	}

	snapshot s;
	s.end = o.end;
	s.zero_page.assign((u8 *)&boot_params, (u8 *)&boot_params + sizeof(boot_params));
	s.data_area = memory(0x400, 0x100);
	s.video_memory = memory(0xa0000, 0x20000);
	s.heap.assign((u8 *)_end, (u8 *)HEAP);
	if (saved.data) {
		size_t at = (u8 *)saved.data - (u8 *)_end, n = saved.x * saved.y * sizeof(u16);
		s.saved_text.assign(s.heap.begin() + at, s.heap.begin() + at + n);
		std::fill(s.heap.begin() + at, s.heap.begin() + at + n, 0);
	}
	s.output = o.screen;
	s.bios_sets = pc.display.sets;
	s.vbe_sets = pc.display.vbe.sets;
	const sim::display_model &d = pc.display;
	s.registers.push_back(d.misc);
	s.registers.insert(s.registers.end(), d.crtc, d.crtc + sizeof(d.crtc));
	s.registers.insert(s.registers.end(), d.gc, d.gc + sizeof(d.gc));
	s.registers.insert(s.registers.end(), d.seq, d.seq + sizeof(d.seq));
	s.registers.insert(s.registers.end(), d.attr, d.attr + sizeof(d.attr));
	s.state = {d.text, d.mono, d.scan_lines, d.next_scan_lines, d.cursor_emulation,
		   d.vbe.current, d.vbe.lfb_on, d.vbe.dac_width, adapter, force_x, force_y,
		   do_restore, graphic_mode, saved.x, saved.y, saved.curx, saved.cury,
		   (int)((char *)saved.data - _end)};
	s.copied = std::any_of(s.saved_text.begin(), s.saved_text.end(), [](u8 b) { return b != 0xa5; });
	for (int i = 0; i < VIDEO_CARD_COUNT; i++)
		s.lists[i] = listed(*video_cards[i]);
	s.probed.assign(video_probed, video_probed + VIDEO_CARD_COUNT);
	s.vesa_list = (char *)video_vesa.modes;
	s.keys_left = pc.fw.keys.size();
	return s;
}

constexpr int VESA = 1; // video_vesa's place in the registry

// Everything the kernel, the user and the machine can see must agree; the
// heap too, but for the lists the on-demand boot never built: the VESA
// list, the last thing either way puts on the heap before a scan.
void expect_same(const snapshot &demand, const snapshot &at_once)
{
	EXPECT_EQ(demand.end, at_once.end);
	EXPECT_TRUE(demand.zero_page == at_once.zero_page) << "zero page";
	EXPECT_TRUE(demand.data_area == at_once.data_area) << "firmware data area";
	EXPECT_TRUE(demand.video_memory == at_once.video_memory) << "screen (0xA0000 to 0xBFFFF)";
	EXPECT_EQ(demand.output, at_once.output);
	EXPECT_EQ(demand.bios_sets, at_once.bios_sets) << "firmware modes set";
	EXPECT_EQ(demand.vbe_sets, at_once.vbe_sets) << "VBE modes set";
	EXPECT_TRUE(demand.registers == at_once.registers) << "VGA registers";
	EXPECT_EQ(demand.state, at_once.state);
	EXPECT_EQ(demand.keys_left, at_once.keys_left);
	EXPECT_EQ(demand.lists[0], at_once.lists[0]);
	EXPECT_EQ(demand.lists[2], at_once.lists[2]);
	EXPECT_EQ(demand.probed[2], at_once.probed[2]);

	// The text kept is the screen as found, wherever the copy was made;
	// it is taken only when something changed the screen after it.
	EXPECT_EQ(at_once.copied, !at_once.saved_text.empty());
	if (demand.copied)
		EXPECT_TRUE(demand.saved_text == at_once.saved_text) << "the text kept";
	else
		EXPECT_TRUE(demand.bios_sets.empty() && demand.vbe_sets.empty() && demand.output.empty())
			<< "the screen changed, and its text was never copied";

	ASSERT_LE(demand.heap.size(), at_once.heap.size());
	EXPECT_TRUE(std::equal(demand.heap.begin(), demand.heap.end(), at_once.heap.begin()))
		<< "the heap's bytes";
	if (demand.probed[VESA]) {
		EXPECT_EQ(demand.lists[VESA], at_once.lists[VESA]);
		EXPECT_EQ(demand.heap.size(), at_once.heap.size());
	} else {
		// Left off the end: the list, and at most the byte that aligned it.
		size_t vesa_at = at_once.vesa_list - _end;
		EXPECT_EQ(at_once.heap.size(), vesa_at + 8 * at_once.lists[VESA].size());
		EXPECT_LE(vesa_at - demand.heap.size(), 1u);
	}
}

std::string hex(u16 v)
{
	char s[8];
	snprintf(s, sizeof(s), "%#06x", v);
	return s;
}

/* ---- Every form of request ---------------------------------------------- */

// For each machine, the numbers its lists give (every menu index and one
// past them, every listed number with and without bit 15, every listed
// size as a resolution code) and the fixed ones: the loader's words, the
// keep number, both extra ranges, numbers no driver takes. A number that
// fails goes on to the menu, where SPACE keeps the mode.
std::vector<u16> numbers_of(const snapshot &lists)
{
	std::vector<u16> v = {0xffff, 0xfffe, 0x0f04, 0x8f04, 0x8f01, 0x8f07,
			      0x0100, 0x0101, 0x0103, 0x0107, 0x0113, 0x0120, 0x0154, 0x8154,
			      0x017f, 0x0180, 0x01ff, 0x0200, 0x0203, 0x0303, 0x0314, 0x8314,
			      0x0370, 0x8370, 0x03ff, 0x0400, 0x0500, 0x0f08, 0x7fff, 0x8000};
	unsigned index = 0;
	for (const lines &list : lists.lists)
		for (const std::string &e : list) {
			unsigned mode, x, y, depth;
			sscanf(e.c_str(), "%u:%ux%ux%u", &mode, &x, &y, &depth);
			v.push_back((u16)mode);
			v.push_back((u16)(mode | MODE_FLAG_FIXUP));
			if (y < 128)
				v.push_back((u16)(y << 8 | x));
			if (x || y)
				v.push_back((u16)index++);
		}
	v.push_back((u16)index);
	v.push_back((u16)(index + 1));
	return v;
}

class BothWays : public ::testing::TestWithParam<machine_case> {
protected:
	void TearDown() override { sim::reset(); }
};

TEST_P(BothWays, EveryNumberGivesWhatProbingEveryDriverFirstGave)
{
	const machine_case &mc = GetParam();
	snapshot lists = boot(mc, {MODE_KEEP, {}}, true); // the safe drivers' lists

	for (u16 number : numbers_of(lists)) {
		SCOPED_TRACE("vid_mode " + hex(number));
		request rq{number, {KEY_SPACE}};
		expect_same(boot(mc, rq, false), boot(mc, rq, true));
		if (HasFailure())
			return;
	}
}

// The menu, with keys: kept at the first prompt, chosen by key, number and
// resolution code, an undefined entry, a scan (once, twice, then a mode
// it found by its key, or a mode by number).
const std::vector<std::vector<u16>> menu_scripts = {
	{},
	{KEY_SPACE},
	{'x', KEY_SPACE},
	{KEY_ENTER, KEY_ENTER},
	{KEY_ENTER, '3', KEY_ENTER},
	{KEY_ENTER, 'a', KEY_ENTER},
	{KEY_ENTER, 'z', KEY_ENTER},
	{KEY_ENTER, '3', '1', '8', KEY_ENTER},
	{KEY_ENTER, '3', '0', '8', KEY_ENTER},
	{KEY_ENTER, '3', '2', '5', '0', KEY_ENTER},
	{KEY_ENTER, 'a', 'b', 'c', KEY_ENTER, KEY_SPACE},
	{KEY_ENTER, 's', 'c', 'a', 'n', KEY_ENTER, KEY_ENTER},
	{KEY_ENTER, 'S', 'C', 'A', 'N', KEY_ENTER, 's', 'c', 'a', 'n', KEY_ENTER, '0', KEY_ENTER},
	{KEY_ENTER, 's', 'c', 'a', 'n', KEY_ENTER, 'b', KEY_ENTER},
	{KEY_ENTER, 's', 'c', 'a', 'n', KEY_ENTER, '1', '5', '4', KEY_ENTER},
};

TEST_P(BothWays, TheMenuGivesWhatProbingEveryDriverFirstGave)
{
	const machine_case &mc = GetParam();

	for (const std::vector<u16> &keys : menu_scripts) {
		std::string typed;
		for (u16 k : keys)
			typed += k == KEY_ENTER   ? std::string("<ENTER>")
				 : k == KEY_SPACE ? std::string("<SPACE>")
						  : std::string(1, (char)k);
		SCOPED_TRACE("vga=ask, keys " + typed);
		request rq{MODE_REQ_MENU, keys};
		expect_same(boot(mc, rq, false), boot(mc, rq, true));
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Stage, BothWays, ::testing::ValuesIn(machines),
	[](const ::testing::TestParamInfo<machine_case> &info) { return std::string(info.param.name); });

/* ---- How far each request probes ----------------------------------------- */

struct demand_case {
	const char *name;
	u16 vid_mode;
	std::vector<u16> keys;
	std::vector<u8> probed; // VGA, VESA, firmware modes
	unsigned vbe_info_calls; // 0x4F00
	bool text_read;          // the screen's text copied out of the text memory
};

std::ostream &operator<<(std::ostream &os, const demand_case &c)
{
	return os << c.name;
}

class OnDemand : public Video, public ::testing::WithParamInterface<demand_case> {};

TEST_P(OnDemand, ProbesTheDriversOnlyAsFarAsTheRequestNeeds)
{
	const demand_case &c = GetParam();
	boot_params.hdr.vid_mode = c.vid_mode;
	for (u16 k : c.keys)
		type({k});
	memset(_end, 0xa5, 0x8000); // heap bytes nothing wrote

	run_set_video();

	EXPECT_EQ(std::vector<u8>(video_probed, video_probed + VIDEO_CARD_COUNT), c.probed);
	EXPECT_EQ(pc.count_calls(0x10, 0x4f00), c.vbe_info_calls);
	ASSERT_NE(saved.data, nullptr);
	const u8 *room = (const u8 *)saved.data;
	EXPECT_EQ(!std::all_of(room, room + saved.x * saved.y * 2, [](u8 b) { return b == 0xa5; }),
		  c.text_read) << "the text memory read";
}

INSTANTIATE_TEST_SUITE_P(Stage, OnDemand, ::testing::Values(
	// In the VGA driver's list, or no lookup at all: the VESA probe never runs.
	demand_case{"Standard", MODE_REQ_STANDARD, {}, {1, 0, 0}, 0, true},
	demand_case{"Dense", MODE_REQ_DENSE, {}, {1, 0, 0}, 0, true},
	demand_case{"Keep", MODE_KEEP, {}, {1, 0, 0}, 0, false},
	demand_case{"VgaIndex", 6, {}, {1, 0, 0}, 0, true},
	demand_case{"VgaResolutionCode", 0x2250, {}, {1, 0, 0}, 0, true},
	demand_case{"KeptAtThePrompt", MODE_REQ_MENU, {KEY_SPACE}, {1, 0, 0}, 0, true},
	// Past the VGA list: the VESA driver's is built, once.
	demand_case{"VesaNumber", 0x0318, {}, {1, 1, 0}, 1, true},
	demand_case{"VesaIndex", 7, {}, {1, 1, 0}, 1, true},
	demand_case{"FirmwareModeByNumber", 0x0103, {}, {1, 1, 0}, 1, true},
	demand_case{"Undefined", 0x0500, {KEY_SPACE}, {1, 1, 0}, 1, true},
	demand_case{"Menu", MODE_REQ_MENU, {KEY_ENTER, '0', KEY_ENTER}, {1, 1, 0}, 1, true},
	demand_case{"Scan", MODE_REQ_MENU, {KEY_ENTER, 's', 'c', 'a', 'n', KEY_ENTER, KEY_ENTER},
		    {1, 1, 1}, 1, true}),
	[](const ::testing::TestParamInfo<demand_case> &info) { return std::string(info.param.name); });

} // namespace

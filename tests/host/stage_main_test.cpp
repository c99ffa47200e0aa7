// The main sequence: its order from the header copy to the hand-over, and
// its own branches (old command-line protocol, heap limit, IST gate, the
// keyboard's reused input record).

#include "stage_fixture.h"

namespace {

using lines = std::vector<std::string>;

constexpr u32 GSIC = 0x47534943; // the IST query's signature, sent in EDX

class MainSequence : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		loader_like_qemu();
	}
};

TEST_F(MainSequence, RunsItsStepsInOrderAndHandsOverTheZeroPage)
{
	hdr.kernel_info_offset = 0xa5a5a5a5; // the header's last bytes are copied too
	pc.fw.shift_state = 0x20;            // num lock
	pc.fw.ist = {true, GSIC, 0x82, 1, 2};

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	EXPECT_EQ(o.screen, "");
	EXPECT_EQ(o.entry, 0x100000u);
	EXPECT_EQ(o.esi, pc.setup_base() + ds_ofs(&boot_params));
	EXPECT_EQ(calls_as_text(), (lines{
		"15:ec00",                                                         // mode hint
		"15:e820", "15:e820", "15:e820", "15:e820", "15:e820", "15:e820", "15:e820",
		"15:e801", "15:8800",                                              // memory
		"16:0200", "16:0305",                                              // keyboard
		"15:e980",                                                         // IST
		"10:0300", "10:0f00",                                              // screen as found
		"10:1200", "10:1a00",                                              // adapter class
		"10:0f00", "10:0003",                                              // 0xFFFF: 80x25
		"10:0300", "10:0f00",                                              // screen as set
		"10:0200", "10:0300",                                              // text put back
		"1a:0400", "1a:0200",                                              // date, time
	}));
	std::vector<sim::cpu_event::kind_t> steps;
	for (const sim::cpu_event &e : pc.events)
		steps.push_back(e.kind);
	EXPECT_EQ(steps, (std::vector<sim::cpu_event::kind_t>{sim::cpu_event::cli,
		sim::cpu_event::lidt, sim::cpu_event::lgdt, sim::cpu_event::jump}));

	// Every call starts from a clean image: carry set, interrupts off,
	// DS = ES = the setup segment.
	for (const sim::bios_call &c : pc.calls) {
		EXPECT_EQ(c.in.eflags, (u32)X86_EFLAGS_CF) << c;
		EXPECT_EQ(c.in.ds, pc.setup_seg) << c;
		EXPECT_EQ(c.in.es, pc.setup_seg) << c;
	}
	EXPECT_EQ(pc.calls[0].in.bx, 2) << "long mode";

	// The header as the loader gave it, but for the list the records head.
	setup_header copy = boot_params.hdr;
	EXPECT_EQ(uint64_t{copy.setup_data}, records.w.phys);
	copy.setup_data = hdr.setup_data;
	EXPECT_TRUE(same_bytes(&copy, &hdr, sizeof(hdr)));
	EXPECT_EQ(boot_params.e820_entries, 7);
	EXPECT_EQ(boot_params.alt_mem_k, 0x0efe * 64u + 0x3c00);
	EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
	EXPECT_EQ(boot_params.kbd_status, 0x20);
	EXPECT_EQ(boot_params.ist_info.signature, GSIC);
	EXPECT_EQ(boot_params.ist_info.command, 0x82u);
	EXPECT_EQ(boot_params.ist_info.event, 1u);
	EXPECT_EQ(boot_params.ist_info.perf_level, 2u);
}

TEST_F(MainSequence, TheTypematicCallReusesTheInputRecord)
{
	// A shift-state answer that leaves junk in every register.
	pc.fw.script = [](u8 int_no, biosregs &r) {
		if (int_no != 0x16 || r.ah != 0x02)
			return false;
		r.eax = 0xdead0020;
		r.ebx = r.ecx = r.edx = 0xbeefbeef;
		return true;
	};

	ASSERT_EQ(sim::run().end, sim::outcome::handed_over);

	const biosregs *shift = nullptr, *typematic = nullptr;
	for (const sim::bios_call &c : pc.calls) {
		if (c.int_no == 0x16 && c.in.ax == 0x0200)
			shift = &c.in;
		if (c.int_no == 0x16 && c.in.ax == 0x0305)
			typematic = &c.in;
	}
	ASSERT_TRUE(shift && typematic);
	EXPECT_EQ(boot_params.kbd_status, 0x20);
	biosregs expected = *shift;
	expected.ax = 0x0305;
	EXPECT_TRUE(same_bytes(typematic, &expected, sizeof(expected)))
		<< "typematic: " << *typematic << "\nexpected:  " << expected;
}

struct debug_case {
	const char *name;
	const char *line;
	u32 where; // linear address of the line
	bool announced;
};

std::ostream &operator<<(std::ostream &os, const debug_case &c)
{
	return os << c.name;
}

class DebugWord : public MainSequence, public ::testing::WithParamInterface<debug_case> {};

// Only the bare word "debug" on a line below 1 MiB announces the console.
TEST_P(DebugWord, AnnouncesTheEarlyConsole)
{
	const debug_case &c = GetParam();
	sim::place_string(c.where, c.line);
	hdr.cmd_line_ptr = c.where;

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	EXPECT_EQ(o.screen, c.announced ? "early console in setup code\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Stage, DebugWord, ::testing::Values(
	debug_case{"AmongOtherWords", "quiet debug", 0x20000, true},
	debug_case{"WithAValue", "debug=1", 0x20000, false},
	debug_case{"InsideAWord", "xdebug", 0x20000, false},
	debug_case{"AboveOneMegabyte", "debug", 0x100000, false}),
	[](const ::testing::TestParamInfo<debug_case> &info) { return std::string(info.param.name); });

struct ist_case {
	const char *name;
	u32 signature;  // CPUID leaf 1 EAX
	bool long_mode;
	bool supported;
	bool asked;
	alignas(4) ist_info stored; // a packed record: aligned, so that its fields bind to references
};

std::ostream &operator<<(std::ostream &os, const ist_case &c)
{
	return os << c.name;
}

class IstQuery : public MainSequence, public ::testing::WithParamInterface<ist_case> {};

// Asked only above class 5; the answer is kept as it comes, even from a
// firmware that does not know the function (its registers come back as sent).
// The class comes from the processor check, which lets only long mode (class
// 64) through: an older processor stops the boot before the query.
TEST_P(IstQuery, IsGatedOnTheProcessorClass)
{
	const ist_case &c = GetParam();
	pc.processor.leaf(1).eax = c.signature;
	if (!c.long_mode)
		pc.processor.leaf(0x80000001).edx &= ~(1u << 29);
	pc.fw.ist = {c.supported, GSIC, 0x82, 1, 2};

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, c.long_mode ? sim::outcome::handed_over : sim::outcome::halted) << o;

	EXPECT_EQ(pc.count_calls(0x15, 0xe980), c.asked ? 1u : 0u);
	EXPECT_EQ(boot_params.ist_info.signature, c.stored.signature);
	EXPECT_EQ(boot_params.ist_info.command, c.stored.command);
	EXPECT_EQ(boot_params.ist_info.event, c.stored.event);
	EXPECT_EQ(boot_params.ist_info.perf_level, c.stored.perf_level);
}

INSTANTIATE_TEST_SUITE_P(Stage, IstQuery, ::testing::Values(
	ist_case{"Class5", 0x00000543, false, true, false, {0, 0, 0, 0}},
	ist_case{"Family6LongMode", 0x000006f6, true, true, true, {GSIC, 0x82, 1, 2}},
	ist_case{"LongModeUnsupported", 0x000306a9, true, false, true, {0xe980, 0, 0, GSIC}}),
	[](const ::testing::TestParamInfo<ist_case> &info) { return std::string(info.param.name); });

struct heap_case {
	const char *name;
	bool can_use_heap;
	u16 heap_end_ptr;
	u32 stack_pointer;
	u32 heap_end;      // offset; the end of data when the heap is empty
	bool warning;
	u32 video_heap;    // what the video setup keeps on the heap
};

std::ostream &operator<<(std::ostream &os, const heap_case &c)
{
	return os << c.name;
}

class HeapLimit : public MainSequence, public ::testing::WithParamInterface<heap_case> {};

TEST_P(HeapLimit, StopsShortOfTheStackOrAtTheLoadersEnd)
{
	const heap_case &c = GetParam();
	if (!c.can_use_heap)
		hdr.loadflags &= ~CAN_USE_HEAP;
	hdr.heap_end_ptr = c.heap_end_ptr;
	pc.stack_pointer = c.stack_pointer;

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	// The records take the heap's top where there is room: the heap ends
	// where they start, and they end within the heap's alignment of its end.
	if (records.w.count) {
		EXPECT_EQ(ds_ofs(heap_end), ds_ofs(records.w.buf));
		u32 records_end = ds_ofs(records.w.buf) + records.w.used;
		EXPECT_LE(records_end, c.heap_end);
		EXPECT_GT(records_end + 8, c.heap_end);
	} else {
		EXPECT_EQ(ds_ofs(heap_end), c.heap_end);
	}
	// The video setup starts the heap afresh at the end of data, and keeps
	// the copy of the 80x25 screen there when it fits (80x25 is the VGA
	// driver's: no VESA list is built).
	EXPECT_EQ(HEAP, _end + c.video_heap);
	EXPECT_EQ(o.screen,
		  c.warning ? "WARNING: Ancient bootloader, some functionality may be limited!\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Stage, HeapLimit, ::testing::Values(
	heap_case{"StackBelowTheLoadersEnd", true, 0x5ba0, 0x5fa0, 0x5ba0, false, 80 * 25 * 2},
	heap_case{"LoadersEndBelowTheStack", true, 0x2000, 0x9000, 0x2200, false, 0},
	// The comparison is unsigned: a stack end that wraps below 0 loses.
	heap_case{"WrappedStackEndLoses", true, 0x2000, 0x300, 0x2200, false, 0},
	heap_case{"AncientLoaderGivesNoHeap", false, 0x2000, 0x9000, sim::end_of_data, true, 0}),
	[](const ::testing::TestParamInfo<heap_case> &info) { return std::string(info.param.name); });

struct cmdline_case {
	const char *name;
	u32 cmd_line_ptr;
	u16 cl_magic;
	u16 cl_offset;
	u32 expected; // setup segment x 16 is added when in_own_segment
	bool in_own_segment;
};

std::ostream &operator<<(std::ostream &os, const cmdline_case &c)
{
	return os << c.name;
}

class OldCommandLine : public MainSequence, public ::testing::WithParamInterface<cmdline_case> {};

// Without a pointer from the loader, the oldest protocol's record names the
// line: in our own segment below setup_move_size, else at 0x90000.
TEST_P(OldCommandLine, IsTakenOnlyWithoutAPointerAndWithItsMagic)
{
	const cmdline_case &c = GetParam();
	sim::reset(0x2000);
	sim::load_header(SETUP_BIN_PATH);
	ASSERT_EQ(+hdr.setup_move_size, 0x8000); // + copies the packed field: no reference to it
	hdr.cmd_line_ptr = c.cmd_line_ptr;
	sim::set_old_cmdline(c.cl_magic, c.cl_offset);

	ASSERT_EQ(sim::run().end, sim::outcome::handed_over);

	EXPECT_EQ(boot_params.hdr.cmd_line_ptr, c.expected + (c.in_own_segment ? 0x20000u : 0u));
}

INSTANTIATE_TEST_SUITE_P(Stage, OldCommandLine, ::testing::Values(
	cmdline_case{"LoadersPointerWins", 0x20000, OLD_CL_MAGIC, 0x4000, 0x20000, false},
	cmdline_case{"InOurOwnSegment", 0, OLD_CL_MAGIC, 0x4000, 0x4000, true},
	cmdline_case{"AtTheOldFixedPlace", 0, OLD_CL_MAGIC, 0x8000, 0x98000, false},
	cmdline_case{"NoMagicNoLine", 0, 0xa33e, 0x4000, 0, false}),
	[](const ::testing::TestParamInfo<cmdline_case> &info) { return std::string(info.param.name); });

} // namespace

// Memory detection: the firmware's map (maps that end, fail midway, lose the
// signature, never end), the two-figure size and its rules, function 0x88.

#include "stage_fixture.h"

// Found by argument-dependent lookup: the entry type is in the global namespace.
static bool operator==(const boot_e820_entry &a, const boot_e820_entry &b)
{
	return a.addr == b.addr && a.size == b.size && a.type == b.type;
}

static std::ostream &operator<<(std::ostream &os, const boot_e820_entry &e)
{
	return os << std::hex << "{0x" << e.addr << ", 0x" << e.size << ", " << std::dec << e.type
		  << "}";
}

namespace {

constexpr u32 SMAP = 0x534d4150;

using entries = std::vector<boot_e820_entry>;

const entries five = {
	{0x0, 0x9fc00, 1},       {0x9fc00, 0x400, 2},        {0xf0000, 0x10000, 2},
	{0x100000, 0x7ee0000, 1}, {0xfffc0000, 0x40000, 2},
};

// Read from a boot sector that asks interrupt 0x15 for the map and prints
// every entry to port 0xe9, under QEMU 7.2 with SeaBIOS 1.16.2 and -m 256.
const entries qemu_256m = {
	{0x0000000000, 0x0009fc00, 1},  {0x000009fc00, 0x00000400, 2},
	{0x00000f0000, 0x00010000, 2},  {0x0000100000, 0x0fee0000, 1},
	{0x000ffe0000, 0x00020000, 2},  {0x00fffc0000, 0x00040000, 2},
	{0xfd00000000, 0x300000000, 2},
};

// The shape of qboot's map under -m 128 (its RAM first, the reserved areas
// after, an all-zero record last).
const entries qboot_128m = {
	{0x0, 0x9fc00, 1}, {0x100000, 0x7f00000, 1}, {0x9fc00, 0x400, 2},
	{0xfffc0000, 0x40000, 2}, {0x0, 0x0, 0},
};

struct map_case {
	const char *name;
	entries map;
	unsigned carry_at = 0;    // this call reports carry
	unsigned bad_sig_at = 0;  // this call answers without the signature
	bool end_by_carry = false;
	bool endless = false;
	u32 length = 20;          // ECX as the firmware reports it
	unsigned kept;            // e820_entries
	unsigned calls;
};

std::ostream &operator<<(std::ostream &os, const map_case &c)
{
	return os << c.name;
}

class MemoryMap : public Stage, public ::testing::WithParamInterface<map_case> {};

TEST_P(MemoryMap, KeepsTheEntriesTheFirmwareVouchesFor)
{
	const map_case &c = GetParam();
	pc.fw.e820 = c.map;
	pc.fw.e820_carry_at = c.carry_at;
	pc.fw.e820_bad_sig_at = c.bad_sig_at;
	pc.fw.e820_end_by_carry = c.end_by_carry;
	pc.fw.e820_endless = c.endless;
	pc.fw.e820_length = c.length;

	detect_memory();

	EXPECT_EQ(boot_params.e820_entries, c.kept);
	EXPECT_EQ(pc.count_calls(0x15, 0xe820), c.calls);
	// What is kept is the map without its empty records, in order (a map
	// that never ends repeats).
	entries nonempty;
	for (const boot_e820_entry &e : c.map)
		if (e.size)
			nonempty.push_back(e);
	for (unsigned i = 0; i < c.kept; i++)
		EXPECT_EQ(boot_params.e820_table[i], nonempty[i % nonempty.size()]) << "entry " << i;
	if (c.carry_at) {
		EXPECT_EQ(boot_params.e820_table[c.kept], boot_e820_entry{}) << "the failed call's buffer";
	}

	// One input record for the whole map: only the continuation changes,
	// and it is what the previous call gave back.
	u32 continuation = 0;
	const biosregs *first = nullptr;
	for (const sim::bios_call &call : pc.calls) {
		if (call.int_no != 0x15 || call.in.ax != 0xe820)
			continue;
		if (!first)
			first = &call.in;
		EXPECT_EQ(call.in.ebx, continuation) << call;
		EXPECT_EQ(call.in.eax, 0xe820u) << call;
		EXPECT_EQ(call.in.ecx, 24u) << call; // the ACPI 3 form: the entry and its attributes
		EXPECT_EQ(call.in.edx, SMAP) << call;
		EXPECT_EQ(call.in.es, pc.setup_seg) << call;
		EXPECT_EQ(call.in.di, first->di) << call;
		continuation = call.out.ebx;
	}
}

INSTANTIATE_TEST_SUITE_P(Stage, MemoryMap, ::testing::Values(
	map_case{.name = "EndsWithZeroContinuation", .map = five, .kept = 5, .calls = 5},
	map_case{.name = "EndsWithCarryAfterTheLast", .map = five, .end_by_carry = true,
		 .kept = 5, .calls = 6},
	map_case{.name = "CarryOnTheThirdCall", .map = five, .carry_at = 3, .kept = 2, .calls = 3},
	map_case{.name = "SignatureLostOnTheThirdCall", .map = five, .bad_sig_at = 3,
		 .kept = 0, .calls = 3},
	map_case{.name = "NeverEnds", .map = five, .endless = true, .kept = 128, .calls = 128},
	map_case{.name = "NoMapAtAll", .map = {}, .kept = 0, .calls = 1},
	// All 20 bytes are kept, whatever length the firmware reports.
	map_case{.name = "ShortLengthReported", .map = five, .length = 12, .kept = 5, .calls = 5},
	map_case{.name = "CapturedFromQemu", .map = qemu_256m, .kept = 7, .calls = 7},
	// qboot answers its last call with an all-zero record; its map is
	// not sorted. A record of no bytes is dropped wherever it comes.
	map_case{.name = "EmptyLastRecordLikeQboot", .map = qboot_128m, .kept = 4, .calls = 5},
	map_case{.name = "EmptyRecordsBetween",
		 .map = {{0x0, 0x9fc00, 1}, {0x9fc00, 0, 2}, {0x100000, 0x7f00000, 1}, {}},
		 .kept = 2, .calls = 4},
	// Only empty records, without end: the calls are bounded all the same.
	map_case{.name = "EndlessEmptyRecords", .map = {{0x100000, 0, 1}}, .endless = true,
		 .kept = 0, .calls = 256}),
	[](const ::testing::TestParamInfo<map_case> &info) { return std::string(info.param.name); });

struct e801_case {
	const char *name;
	u16 ax, bx, cx, dx;
	bool carry;
	u32 alt_mem_k;
};

std::ostream &operator<<(std::ostream &os, const e801_case &c)
{
	return os << c.name;
}

class TwoFigureSize : public Stage, public ::testing::WithParamInterface<e801_case> {};

TEST_P(TwoFigureSize, FollowsTheFirmwaresRules)
{
	const e801_case &c = GetParam();
	pc.fw.e801 = {c.ax, c.bx, c.cx, c.dx, c.carry};

	detect_memory();

	EXPECT_EQ(boot_params.alt_mem_k, c.alt_mem_k);
}

INSTANTIATE_TEST_SUITE_P(Stage, TwoFigureSize, ::testing::Values(
	// Memory without a hole to 16 MiB: the blocks above count.
	e801_case{"NoHoleBelow16M", 0x3c00, 0x100, 0, 0, false, 0x100 * 64 + 0x3c00},
	e801_case{"HoleBelow16M", 0x2000, 0x100, 0, 0, false, 0x2000},
	e801_case{"MoreThan15MBelow16MIsImpossible", 0x4000, 0, 0, 0, false, 0},
	e801_case{"CxDxTakePrecedence", 0, 0, 0x3c00, 0x10, false, 0x10 * 64 + 0x3c00},
	// DX alone is enough for CX/DX to win: AX becomes 0.
	e801_case{"DxAloneTakesPrecedence", 0x3c00, 0x100, 0, 5, false, 0},
	e801_case{"CarryLeavesItZero", 0x3c00, 0x100, 0, 0, true, 0},
	e801_case{"CapturedFromQemu", 0x3c00, 0x0efe, 0x3c00, 0x0efe, false, 0x0efe * 64 + 0x3c00}),
	[](const ::testing::TestParamInfo<e801_case> &info) { return std::string(info.param.name); });

using MemorySizes = Stage;

// A failed call says nothing: qboot leaves AX at 0x8800 with carry set.
TEST_F(MemorySizes, ExtendedMemoryIsZeroWhenTheCallFails)
{
	struct {
		u16 ax;
		bool carry;
		u16 ext_mem_k;
	} cases[] = {{0x1234, false, 0x1234}, {0x1234, true, 0}, {0x8800, true, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "AX 0x" << std::hex << c.ax << (c.carry ? " carry" : ""));
		sim::reset();
		pc.fw.ext88 = {c.ax, c.carry};
		detect_memory();
		EXPECT_EQ(boot_params.screen_info.ext_mem_k, c.ext_mem_k);
	}
}

// The three questions are independent: each is asked, in order, even when
// the ones before failed.
TEST_F(MemorySizes, AllThreeAreAskedInOrderEvenWhenTheFirstTwoFail)
{
	pc.fw.e820.clear();
	pc.fw.e801.carry = true;

	detect_memory();

	std::vector<u16> functions;
	for (const sim::bios_call &call : pc.calls)
		functions.push_back(call.in.ax);
	EXPECT_EQ(functions, (std::vector<u16>{0xe820, 0xe801, 0x8800}));
	EXPECT_EQ(boot_params.e820_entries, 0);
	EXPECT_EQ(boot_params.alt_mem_k, 0u);
	EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
}

} // namespace

namespace {

// The kernel's memory against the map, checked before the jump: a kernel
// (init_size from where the loader put it) that the map does not show as
// usable RAM stops the boot with one line instead of the hand-over.
struct kernel_case {
	const char *name;
	entries map;
	u32 init_size;
	u32 code32_start = 0x100000;
	const char *stop = nullptr; // the line, or none: handed over
};

std::ostream &operator<<(std::ostream &os, const kernel_case &c)
{
	return os << c.name;
}

// QEMU with -m 16: 14 MiB and 896 KiB above 1 MiB.
const entries qemu_16m = {
	{0x000000, 0x9fc00, 1},  {0x09fc00, 0x400, 2},   {0x0f0000, 0x10000, 2},
	{0x100000, 0xee0000, 1}, {0xfe0000, 0x20000, 2}, {0xfffc0000, 0x40000, 2},
};

class KernelMemory : public Stage, public ::testing::WithParamInterface<kernel_case> {};

TEST_P(KernelMemory, IsUsableRamOrTheBootStops)
{
	const kernel_case &c = GetParam();
	loader_like_qemu();
	pc.fw.e820 = c.map;
	hdr.init_size = c.init_size;
	hdr.code32_start = c.code32_start;

	sim::outcome o = sim::run();

	if (!c.stop) {
		ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
		EXPECT_EQ(o.screen, "");
		return;
	}
	ASSERT_EQ(o.end, sim::outcome::halted) << o;
	EXPECT_EQ(o.screen, std::string("rmsetup: ") + c.stop + "\r\n");
	// Stopped where the map is known, before the screen is touched or the
	// machine quiesced for the jump.
	EXPECT_EQ(pc.count_calls(0x10, 0x0003), 0u);
	for (const sim::cpu_event &e : pc.events)
		EXPECT_NE(e.kind, sim::cpu_event::lgdt) << e;
}

INSTANTIATE_TEST_SUITE_P(Stage, KernelMemory, ::testing::Values(
	kernel_case{.name = "FitsTheMachine", .map = qemu_256m, .init_size = 0x1000000},
	kernel_case{.name = "UpToTheLastByte", .map = qemu_16m, .init_size = 0xee0000},
	kernel_case{.name = "OneByteTooMany", .map = qemu_16m, .init_size = 0xee0001,
		    .stop = "the kernel's memory 0x00100000 to 0x00fe0000 is not usable RAM in the memory map "
			    "(not at 0x00fe0000)"},
	kernel_case{.name = "SixteenMegabytesUnderSixteen", .map = qemu_16m, .init_size = 0x1000000,
		    .stop = "the kernel's memory 0x00100000 to 0x010fffff is not usable RAM in the memory map "
			    "(not at 0x00fe0000)"},
	// Touching and overlapping RAM entries join, in any order.
	kernel_case{.name = "JoinedRunsOutOfOrder",
		    .map = {{0x1000000, 0x1000000, 1}, {0x0, 0x9fc00, 1}, {0x100000, 0x800000, 1},
			    {0x800000, 0x900000, 1}},
		    .init_size = 0x1f00000},
	kernel_case{.name = "AGapBetweenRuns",
		    .map = {{0x100000, 0x700000, 1}, {0x900000, 0x1000000, 1}},
		    .init_size = 0x1000000,
		    .stop = "the kernel's memory 0x00100000 to 0x010fffff is not usable RAM in the memory map "
			    "(not at 0x00800000)"},
	// Another type inside a RAM entry wins where the map contradicts itself.
	kernel_case{.name = "ReservedInsideRam",
		    .map = {{0x100000, 0x7f00000, 1}, {0x400000, 0x1000, 2}},
		    .init_size = 0x800000,
		    .stop = "the kernel's memory 0x00100000 to 0x008fffff is not usable RAM in the memory map "
			    "(not at 0x00400000)"},
	kernel_case{.name = "NoRamAbove1M", .map = {{0x0, 0x9fc00, 1}}, .init_size = 0x10000,
		    .stop = "the kernel's memory 0x00100000 to 0x0010ffff is not usable RAM in the memory map "
			    "(not at 0x00100000)"},
	// Entries above 4 GiB are out of a 32-bit kernel's reach, one that
	// reaches past 4 GiB covers the rest below.
	kernel_case{.name = "RamAbove4GDoesNotCount",
		    .map = {{0x100000, 0x100000, 1}, {0x100200000, 0x1000000, 1}},
		    .init_size = 0x1000000,
		    .stop = "the kernel's memory 0x00100000 to 0x010fffff is not usable RAM in the memory map "
			    "(not at 0x00200000)"},
	kernel_case{.name = "RamPast4G", .map = {{0x100000, 0x1ffffffff, 1}}, .init_size = 0x1000000},
	// The entry point inside the kernel: the kernel still starts at 1 MiB.
	kernel_case{.name = "EntryInsideTheKernel", .map = qemu_16m, .init_size = 0x1000000,
		    .code32_start = 0x100400,
		    .stop = "the kernel's memory 0x00100000 to 0x010fffff is not usable RAM in the memory map "
			    "(not at 0x00fe0000)"},
	// A relocatable kernel a loader moved: code32_start moved with it.
	kernel_case{.name = "MovedByTheLoader", .map = qemu_16m, .init_size = 0x400000,
		    .code32_start = 0xc00000,
		    .stop = "the kernel's memory 0x00c00000 to 0x00ffffff is not usable RAM in the memory map "
			    "(not at 0x00fe0000)"},
	kernel_case{.name = "MovedAndFits", .map = qemu_16m, .init_size = 0x200000, .code32_start = 0xc00000},
	// Nothing to judge by: no init_size (no image made by mkboot), no map.
	kernel_case{.name = "NoInitSize", .map = qemu_16m, .init_size = 0},
	kernel_case{.name = "NoMap", .map = {}, .init_size = 0x1000000}),
	[](const ::testing::TestParamInfo<kernel_case> &info) { return std::string(info.param.name); });

} // namespace

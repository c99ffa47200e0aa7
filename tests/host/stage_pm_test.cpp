// The switch to protected mode: the order of its port writes and processor
// steps with and without the loader's hook, and what the kernel is handed.

#include <cstdio>

#include "stage_fixture.h"

namespace {

using lines = std::vector<std::string>;

// The hand-over table: null, unused, flat code, flat data, task state.
const u64 flat_gdt[5] = {0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull,
			 0x0000890010000067ull};

class ProtectedMode : public Stage {
protected:
	// The state main leaves before its last step.
	void enter(u16 setup_seg = sim::default_setup_seg)
	{
		if (setup_seg != pc.setup_seg) {
			sim::reset(setup_seg);
			sim::load_header(SETUP_BIN_PATH);
		}
		loader_like_qemu();
		start_runtime();
		boot_params.hdr = hdr;
	}

	// The descriptor-table loads the switch made.
	const sim::cpu_event *table_load(sim::cpu_event::kind_t kind) const
	{
		for (const sim::cpu_event &e : pc.events)
			if (e.kind == kind)
				return &e;
		return nullptr;
	}

	static std::string hexline(const char *format, u32 a, u32 b)
	{
		char s[64];
		snprintf(s, sizeof(s), format, a, b);
		return s;
	}
};

TEST_F(ProtectedMode, WithoutAHookItQuiescesTheMachineInOrder)
{
	enter();

	sim::outcome o = sim::run(go_to_protected_mode);

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	const sim::cpu_event *gdt = table_load(sim::cpu_event::lgdt);
	ASSERT_NE(gdt, nullptr);
	// A20 is already on here: its test costs one delay, folded with the
	// delay after the NMI mask.
	EXPECT_EQ(pc.trace(), (lines{
		"cli",
		"out8 0x70 0x80",
		"out8 0x80 0x00 x2",
		"out8 0xf0 0x00", "out8 0x80 0x00",
		"out8 0xf1 0x00", "out8 0x80 0x00",
		"out8 0xa1 0xff", "out8 0x80 0x00",
		"out8 0x21 0xfb", "out8 0x80 0x00",
		"lidt base=0x00000000 limit=0x0000",
		hexline("lgdt base=0x%08x limit=0x%04x", gdt->a, 0x27),
		hexline("jump 0x%08x esi=0x%08x", 0x100000, o.esi),
	}));
	EXPECT_FALSE(pc.interrupts_on);
	EXPECT_EQ(pc.pic_slave_mask, 0xff);
	EXPECT_EQ(pc.pic_master_mask, 0xfb);
}

TEST_F(ProtectedMode, TheLoadersHookTakesOverInterruptsAndTheNmiMask)
{
	enter();
	boot_params.hdr.realmode_swtch = 0x9000'1234; // segment 0x9000, offset 0x1234

	sim::outcome o = sim::run(go_to_protected_mode);

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	lines t = pc.trace();
	ASSERT_GE(t.size(), 3u);
	EXPECT_EQ(t[0], "hook 0x90001234");
	EXPECT_EQ(t[1], "out8 0x80 0x00"); // the A20 test
	EXPECT_EQ(t[2], "out8 0xf0 0x00");
	EXPECT_EQ(pc.count_port(true, 0x70), 0u);
	for (const sim::cpu_event &e : pc.events)
		EXPECT_NE(e.kind, sim::cpu_event::cli);
	EXPECT_TRUE(pc.interrupts_on);
}

struct handover_case {
	const char *name;
	u16 setup_seg;
	u32 code32_start; // 0: the image's own
};

std::ostream &operator<<(std::ostream &os, const handover_case &c)
{
	return os << c.name;
}

class HandOver : public ProtectedMode, public ::testing::WithParamInterface<handover_case> {};

// Every address handed over carries the setup segment; the table and the
// zero page are really there at those linear addresses.
TEST_P(HandOver, AddressesCarryTheSetupSegment)
{
	const handover_case &c = GetParam();
	enter(c.setup_seg);
	if (c.code32_start)
		boot_params.hdr.code32_start = c.code32_start;
	const u32 base = (u32)c.setup_seg << 4;

	sim::outcome o = sim::run(go_to_protected_mode);

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	EXPECT_EQ(o.entry, c.code32_start ? c.code32_start : 0x100000u);
	EXPECT_EQ(o.esi, base + ds_ofs(&boot_params));
	EXPECT_EQ(sim::read32(o.esi + 0x202), SETUP_HDR_MAGIC) << "the zero page at ESI";

	const sim::cpu_event *gdt = table_load(sim::cpu_event::lgdt);
	ASSERT_NE(gdt, nullptr);
	EXPECT_EQ(gdt->b, 0x27u);
	EXPECT_GE(gdt->a, base);
	EXPECT_LT(gdt->a, base + 0x10000);
	u64 table[5];
	sim::read(gdt->a, table, sizeof(table));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(table[i], flat_gdt[i]) << "descriptor " << i;
}

INSTANTIATE_TEST_SUITE_P(Stage, HandOver, ::testing::Values(
	handover_case{"QemuSegment", 0x1000, 0},
	handover_case{"GrubSegment", 0x9000, 0},
	handover_case{"LowSegment", 0x0800, 0},
	handover_case{"LoaderMovedTheEntry", 0x1000, 0x200000}),
	[](const ::testing::TestParamInfo<handover_case> &info) { return std::string(info.param.name); });

} // namespace

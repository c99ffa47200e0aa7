// The runtime under every area: the clean register image, the call contract
// the stage relies on, the heap arithmetic and the block copies through FS.

#include "stage_fixture.h"

namespace {

using Runtime = Stage;

TEST_F(Runtime, InitregsGivesACleanImageWithTheCurrentSegments)
{
	biosregs r;
	memset(&r, 0xaa, sizeof(r));
	set_fs(0x1234);
	set_gs(0x5678);

	initregs(&r);

	biosregs expected;
	memset(&expected, 0, sizeof(expected));
	expected.eflags = X86_EFLAGS_CF;
	expected.ds = expected.es = pc.setup_seg;
	expected.fs = 0x1234;
	expected.gs = 0x5678;
	EXPECT_TRUE(same_bytes(&r, &expected, sizeof(r))) << r;
}

// The firmware reads the whole input before it writes the output, so one
// record may serve as both; without an output record nothing is written.
TEST_F(Runtime, OneRecordCanBeBothInputAndOutput)
{
	biosregs r;
	initregs(&r);
	r.ax = 0xe801;

	intcall(0x15, &r, &r);

	ASSERT_EQ(pc.calls.size(), 1u);
	EXPECT_EQ(pc.calls[0].in.ax, 0xe801);
	EXPECT_EQ(pc.calls[0].in.eflags, (u32)X86_EFLAGS_CF);
	EXPECT_EQ(r.ax, 0x3c00);
	EXPECT_EQ(r.dx, 0x0efe);
	EXPECT_FALSE(r.eflags & X86_EFLAGS_CF);

	biosregs in = r;
	in.ax = 0xe801;
	intcall(0x15, &in, nullptr);
	EXPECT_EQ(in.ax, 0xe801);
}

TEST_F(Runtime, GetHeapAlignsThenAdvances)
{
	HEAP = _end + 1; // odd

	char *p = __get_heap(2, 2, 3);

	EXPECT_EQ(p, _end + 2);
	EXPECT_EQ(HEAP, p + 6);
	EXPECT_EQ(__get_heap(2, 2, 0), HEAP) << "n = 0 only aligns";
	EXPECT_EQ((char *)GET_HEAP(u16, 1), p + 6);
	EXPECT_EQ(HEAP, p + 8);
}

struct free_case {
	int end_minus_heap;
	size_t n;
	bool room;
};

// Both sides signed: a limit below the heap leaves no room for anything.
TEST_F(Runtime, HeapFreeComparesSigned)
{
	const free_case cases[] = {
		{-1, 0, false}, {-1, 1, false}, {-1, 0x7fffffff, false},
		{0, 0, true},   {0, 1, false},  {0, 0x7fffffff, false},
		{0x100, 0x100, true}, {0x100, 0x101, false},
	};
	for (const free_case &c : cases) {
		HEAP = _end + 0x200;
		heap_end = HEAP + c.end_minus_heap;
		EXPECT_EQ(heap_free(c.n), c.room) << "heap_end - HEAP = " << c.end_minus_heap
						  << ", n = " << c.n;
	}
}

// Offsets and lengths count with their low 16 bits; FS 0xffff reaches the
// first 64 KiB above 1 MiB only while A20 is on.
TEST_F(Runtime, CopiesThroughFsWrapWithTheA20Line)
{
	const char text[] = "A20!";
	set_fs(0xffff);

	copy_to_fs(0x10010, (void *)text, 0x10004); // offset 0x10, 4 bytes
	EXPECT_TRUE(same_bytes(&pc.memory[0x100000], "A20!", 4));

	pc.a20.on = false;
	copy_to_fs(0x20, (void *)text, 4);
	EXPECT_TRUE(same_bytes(&pc.memory[0x10], "A20!", 4)) << "wrapped to linear 0x10";

	char back[5] = {};
	pc.a20.on = true;
	copy_from_fs(back, 0x10, 4);
	EXPECT_STREQ(back, "A20!");
}

TEST_F(Runtime, TheSimulationRefusesToOverwriteTheStagesObjects)
{
	const u8 byte = 0;
	EXPECT_THROW(sim::place(pc.setup_base() + 0x1f1, &byte, 1), sim::fault) << "hdr";
	EXPECT_THROW(sim::place(pc.setup_base() + sim::window_base + 0x800, &byte, 1), sim::fault);
	EXPECT_NO_THROW(sim::place(pc.setup_base() + sim::end_of_data, &byte, 1)) << "the heap";
}

} // namespace

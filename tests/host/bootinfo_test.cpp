// The record writer: records laid out aligned, chained in front of the
// loader's list, and a buffer that is full refusing a record whole.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "writer.h"

namespace {

// Walks a list in `mem`, whose byte 0 lies at physical `base`, as a kernel
// would: the types in order, stopping at a link outside the buffer.
std::vector<uint32_t> walk(const std::vector<uint8_t> &mem, uint64_t base, uint64_t head)
{
	std::vector<uint32_t> types;
	while (head >= base && head + BOOTINFO_HEAD_SIZE <= base + mem.size() && types.size() < 64) {
		bootinfo_head h;
		std::memcpy(&h, mem.data() + (head - base), sizeof h);
		types.push_back(h.type);
		head = h.next;
	}
	return types;
}

TEST(Writer, ChainsRecordsInFrontOfTheLoadersOwn)
{
	std::vector<uint8_t> mem(256, 0xAA);
	const uint64_t base = 0x90000;
	bootinfo::writer w;
	bootinfo::begin(w, mem.data(), base, 200);
	auto *fw = static_cast<bootinfo_firmware *>(bootinfo::add(w, BOOTINFO_FIRMWARE, sizeof(bootinfo_firmware)));
	ASSERT_NE(fw, nullptr);
	EXPECT_EQ(fw->kind, 0u) << "the data come zero-filled";
	fw->kind = BOOTINFO_FW_BIOS;
	void *odd = bootinfo::add(w, BOOTINFO_MODULE, 27); // leaves the next record unaligned unless padded
	ASSERT_NE(odd, nullptr);
	void *third = bootinfo::add(w, BOOTINFO_CONSOLE, sizeof(bootinfo_console));
	ASSERT_NE(third, nullptr);
	EXPECT_EQ(bootinfo::phys_of(w, third) % BOOTINFO_ALIGN, 0u);
	EXPECT_EQ(bootinfo::phys_of(w, fw), base + BOOTINFO_HEAD_SIZE);

	// A loader's record of its own already on the list (at 0x90000 + 200).
	bootinfo_head loaders{0, 0x9, 0};
	std::memcpy(mem.data() + 200, &loaders, sizeof loaders);
	uint64_t head = base + 200;
	bootinfo::link(w, head);
	EXPECT_EQ(head, base);
	EXPECT_EQ(walk(mem, base, head),
		  (std::vector<uint32_t>{BOOTINFO_FIRMWARE, BOOTINFO_MODULE, BOOTINFO_CONSOLE, 0x9}));
	for (uint32_t i = 152; i < 200; i++) // past the records: untouched
		EXPECT_EQ(mem[i], 0xAA) << i;
}

TEST(Writer, ARecordThatDoesNotFitIsNotWrittenAndTheOthersStay)
{
	std::vector<uint8_t> mem(64, 0);
	bootinfo::writer w;
	bootinfo::begin(w, mem.data(), 0x1000, 64);
	ASSERT_NE(bootinfo::add(w, BOOTINFO_TIME, 20), nullptr); // 16 + 20, padded to 40
	EXPECT_EQ(bootinfo::room(w), 8u);
	EXPECT_EQ(bootinfo::add(w, BOOTINFO_ENTROPY, 9), nullptr);
	EXPECT_TRUE(w.full);
	ASSERT_NE(bootinfo::add(w, BOOTINFO_CONSOLE, 8), nullptr) << "a smaller one still fits";
	uint64_t head = 0;
	bootinfo::link(w, head);
	EXPECT_EQ(walk(mem, 0x1000, head), (std::vector<uint32_t>{BOOTINFO_TIME, BOOTINFO_CONSOLE}));
}

TEST(Writer, ShrinkingTheLastRecordFreesItsTailAndNoRecordsLeaveTheListAlone)
{
	std::vector<uint8_t> mem(128, 0);
	bootinfo::writer w;
	bootinfo::begin(w, mem.data(), 0x2000, 128);
	uint64_t head = 0x5000;
	bootinfo::link(w, head);
	EXPECT_EQ(head, 0x5000u);

	ASSERT_NE(bootinfo::add(w, BOOTINFO_MEMORY_MAP, 96), nullptr);
	EXPECT_EQ(bootinfo::add(w, BOOTINFO_CONSOLE, 16), nullptr);
	bootinfo::shrink_last(w, 16);
	ASSERT_NE(bootinfo::add(w, BOOTINFO_CONSOLE, 16), nullptr);
	bootinfo::link(w, head);
	bootinfo_head first;
	std::memcpy(&first, mem.data(), sizeof first);
	EXPECT_EQ(first.len, 16u);
	EXPECT_EQ(first.next, 0x2000u + 32);
	EXPECT_EQ(walk(mem, 0x2000, head).back(), BOOTINFO_CONSOLE);
}

} // namespace

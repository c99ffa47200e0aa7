// The boot-regions record: ranges carved out of the entries already there,
// the entries always disjoint, and a record that cannot take a range left
// as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "regions.h"

namespace {

struct Region {
	uint64_t addr, size;
	uint32_t kind, flags;
	bool operator==(const Region &) const = default;
	bool operator<(const Region &o) const { return addr < o.addr; }
};

void PrintTo(const Region &r, std::ostream *os)
{
	*os << std::hex << "{0x" << r.addr << "+0x" << r.size << " kind " << std::dec << r.kind
	    << " flags " << r.flags << "}";
}

// A record with room for `capacity` entries, as a byte buffer (the record
// lies packed in memory, so its entries are reached through the helpers).
struct Record {
	explicit Record(uint32_t capacity) : capacity(capacity), bytes(bootinfo::regions_len(capacity), 0) {}
	bootinfo_regions *r() { return reinterpret_cast<bootinfo_regions *>(bytes.data()); }
	bool add(const Region &g) { return bootinfo::add_region(r(), capacity, g.addr, g.size, g.kind, g.flags); }
	// The entries, sorted by address: the record keeps no order.
	std::vector<Region> entries()
	{
		std::vector<Region> v;
		const bootinfo_region *e = bootinfo::region_entries(r());
		for (uint32_t i = 0; i < r()->count; i++)
			v.push_back({e[i].addr, e[i].size, e[i].kind, e[i].flags});
		std::sort(v.begin(), v.end());
		return v;
	}
	uint32_t capacity;
	std::vector<uint8_t> bytes;
};

struct Case {
	const char *name;
	std::vector<Region> before; // added in this order first
	Region add;
	std::vector<Region> after;  // sorted by address
};

TEST(Regions, CarveTheNewRangeOutOfTheEntriesThere)
{
	const uint32_t K = BOOTINFO_REGION_KERNEL, Z = BOOTINFO_REGION_ZERO_PAGE,
		       T = BOOTINFO_REGION_PAGE_TABLES, S = BOOTINFO_REGION_STACK;
	const uint32_t R = BOOTINFO_REGION_RECLAIMABLE;
	const Case cases[] = {
		{"into an empty record", {}, {0x1000, 0x1000, Z, 0}, {{0x1000, 0x1000, Z, 0}}},
		{"inside an entry: split in two",
		 {{0x100000, 0x400000, K, 0}},
		 {0x200000, 0x3000, T, R},
		 {{0x100000, 0x100000, K, 0}, {0x200000, 0x3000, T, R}, {0x203000, 0x2FD000, K, 0}}},
		{"over the head of one and the tail of another, covering a third",
		 {{0x1000, 0x1000, K, 0}, {0x2000, 0x1000, Z, 0}, {0x3000, 0x1000, S, R}},
		 {0x1800, 0x2000, T, R},
		 {{0x1000, 0x800, K, 0}, {0x1800, 0x2000, T, R}, {0x3800, 0x800, S, R}}},
		{"exactly over an entry: replaced",
		 {{0x1000, 0x1000, K, 0}},
		 {0x1000, 0x1000, S, R},
		 {{0x1000, 0x1000, S, R}}},
		{"at an entry's start: its head cut",
		 {{0x1000, 0x3000, K, 0}},
		 {0x1000, 0x1000, S, R},
		 {{0x1000, 0x1000, S, R}, {0x2000, 0x2000, K, 0}}},
		{"at an entry's end: its tail cut",
		 {{0x1000, 0x3000, K, 0}},
		 {0x3000, 0x1000, S, R},
		 {{0x1000, 0x2000, K, 0}, {0x3000, 0x1000, S, R}}},
		{"touching edges on both sides: nothing cut",
		 {{0x1000, 0x1000, K, 0}, {0x3000, 0x1000, Z, 0}},
		 {0x2000, 0x1000, S, R},
		 {{0x1000, 0x1000, K, 0}, {0x2000, 0x1000, S, R}, {0x3000, 0x1000, Z, 0}}},
		{"size 0 inside an entry: nothing added, nothing cut",
		 {{0x1000, 0x3000, K, 0}},
		 {0x2000, 0, S, R},
		 {{0x1000, 0x3000, K, 0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Record rec(8);
		for (const Region &g : c.before)
			ASSERT_TRUE(rec.add(g));
		EXPECT_TRUE(rec.add(c.add));
		EXPECT_EQ(rec.entries(), c.after);
		if (!c.after.empty()) {
			EXPECT_EQ(rec.r()->entry_size, uint32_t(BOOTINFO_REGION_ENTRY_SIZE));
		}
	}
}

TEST(Regions, ARangeThatCannotBeTakenLeavesTheRecordAsItWas)
{
	Record rec(2);
	ASSERT_TRUE(rec.add({0x1000, 0x4000, BOOTINFO_REGION_KERNEL, 0}));
	ASSERT_TRUE(rec.add({0x8000, 0x1000, BOOTINFO_REGION_CMDLINE, 0}));
	const std::vector<uint8_t> before = rec.bytes;
	// Full: a split (needs two more slots) and a plain append both refused.
	EXPECT_FALSE(rec.add({0x2000, 0x1000, BOOTINFO_REGION_STACK, 1}));
	EXPECT_FALSE(rec.add({0x10000, 0x1000, BOOTINFO_REGION_STACK, 1}));
	// A range whose end does not fit 64 bits.
	EXPECT_FALSE(rec.add({0xFFFFFFFFFFFFF000, 0x2000, BOOTINFO_REGION_STACK, 1}));
	EXPECT_FALSE(rec.add({0xFFFFFFFFFFFFF000, 0x1000, BOOTINFO_REGION_STACK, 1}));
	EXPECT_EQ(rec.bytes, before);
	// A range that covers an entry frees its slot: it fits.
	EXPECT_TRUE(rec.add({0x8000, 0x1000, BOOTINFO_REGION_STACK, 1}));

	// A record not built here, whose entries overlap: two are split by
	// the range before two more are found covered, so it would take more
	// slots on the way than it has, though the end result would fit.
	Record odd(5);
	bootinfo_region *e = bootinfo::region_entries(odd.r());
	e[0] = {0x1000, 0x4000, BOOTINFO_REGION_KERNEL, 0};
	e[1] = {0x1000, 0x5000, BOOTINFO_REGION_MODULE, 0};
	e[2] = {0x2000, 0x1000, BOOTINFO_REGION_CMDLINE, 0};
	e[3] = {0x2000, 0x800, BOOTINFO_REGION_ZERO_PAGE, 0};
	odd.r()->count = 4;
	const std::vector<uint8_t> odd_before = odd.bytes;
	EXPECT_FALSE(odd.add({0x2000, 0x1000, BOOTINFO_REGION_STACK, 1}));
	EXPECT_EQ(odd.bytes, odd_before);

	// A record that claims more entries than its capacity is not trusted.
	Record bad(2);
	bad.r()->count = 3;
	EXPECT_FALSE(bad.add({0x1000, 0x1000, BOOTINFO_REGION_STACK, 1}));
	EXPECT_EQ(bad.r()->count, 3u);
}

// Random ranges over a small address space against a byte map of owners:
// after every add the entries are disjoint, none empty, and they cover
// exactly the bytes the model says, each with the owner that last took it.
TEST(Regions, RandomAddsMatchAByteMapModel)
{
	constexpr uint32_t space = 256, capacity = 12;
	std::mt19937 rng(30);
	for (int round = 0; round < 200; round++) {
		Record rec(capacity);
		std::vector<int> owner(space, -1);
		for (int step = 0; step < 40; step++) {
			const uint32_t a = rng() % space;
			const uint32_t s = rng() % 5 == 0 ? 0 : 1 + rng() % (space - a);
			const std::vector<uint8_t> before = rec.bytes;
			const bool ok = rec.add({a, s, uint32_t(step + 1), uint32_t(rng() & 1)});
			if (!ok) {
				ASSERT_EQ(rec.bytes, before) << "a refused add changes nothing";
				continue;
			}
			for (uint32_t i = a; i < a + s; i++)
				owner[i] = step + 1;
			std::vector<int> seen(space, -1);
			for (const Region &g : rec.entries()) {
				ASSERT_NE(g.size, 0u);
				ASSERT_LE(g.addr + g.size, space);
				for (uint64_t i = g.addr; i < g.addr + g.size; i++) {
					ASSERT_EQ(seen[i], -1) << "entries overlap at " << i;
					seen[i] = int(g.kind);
				}
			}
			ASSERT_EQ(seen, owner) << "round " << round << " step " << step;
		}
	}
}

} // namespace

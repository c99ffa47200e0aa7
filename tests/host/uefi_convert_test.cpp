// The UEFI start's conversions, run on firmware records built here: memory
// maps (checked against a byte-by-byte model of the firmware's map), the
// memory sizes against what the BIOS path records under QEMU's PC firmware,
// load options, graphics modes, the kernel's placement, the image's
// built-in command line and the boot records' own conversions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/bootinfo.h"
#include "convert/builtin.h"
#include "convert/cmdline.h"
#include "convert/e820.h"
#include "convert/excluded.h"
#include "convert/memory_sizes.h"
#include "convert/placement.h"
#include "convert/screen.h"
#include "convert/secure_boot.h"
#include "efi.h"
#include "uefi_tables.h"

using namespace uefi;

namespace {

constexpr uint64_t KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
constexpr uint64_t PAGE = EFI_PAGE_SIZE;

// One descriptor of a firmware map: type, start and length in bytes, and
// its attributes (cacheable in every way unless a case says otherwise).
struct fw {
	uint32_t type;
	uint64_t start;
	uint64_t bytes;
	uint64_t attribute = 0xF;
};

// The firmware's map as it lies in memory: each descriptor desc_size bytes
// apart, the bytes behind the record filled, as a newer firmware's larger
// records would be.
std::vector<uint8_t> firmware_map(const std::vector<fw> &descs, uint64_t desc_size = 48)
{
	std::vector<uint8_t> map(descs.size() * desc_size, 0xA5);
	for (size_t i = 0; i < descs.size(); i++) {
		efi_memory_descriptor d = {};
		d.type = descs[i].type;
		d.physical_start = descs[i].start;
		d.virtual_start = 0xDEAD0000;
		d.number_of_pages = descs[i].bytes / PAGE;
		d.attribute = descs[i].attribute;
		std::memcpy(map.data() + i * desc_size, &d, sizeof d);
	}
	return map;
}

struct e820 {
	uint64_t addr, size;
	uint32_t type;
	bool operator==(const e820 &) const = default;
};

std::ostream &operator<<(std::ostream &os, const e820 &e)
{
	char b[80];
	snprintf(b, sizeof b, "{0x%llx, 0x%llx, %u}", (unsigned long long)e.addr, (unsigned long long)e.size,
	         e.type);
	return os << b;
}

struct converted {
	e820_result res;
	std::vector<e820> table;
};

converted convert(const std::vector<fw> &descs, uint64_t desc_size = 48)
{
	const auto map = firmware_map(descs, desc_size);
	boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE + 1];
	std::memset(out, 0xCC, sizeof out);
	converted c;
	c.res = convert_memory_map(map.data(), map.size(), desc_size, out);
	EXPECT_LE(c.res.entries, uint32_t{E820_MAX_ENTRIES_ZEROPAGE});
	EXPECT_EQ(out[E820_MAX_ENTRIES_ZEROPAGE].type, 0xCCCCCCCCu) << "written past the table";
	for (uint32_t i = 0; i < c.res.entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++)
		c.table.push_back({out[i].addr, out[i].size, out[i].type});
	return c;
}

// The model: the classic type of the byte at p in the firmware's map (the
// most restrictive of the descriptors covering it), 0 for none.
uint32_t model_type(const std::vector<fw> &descs, uint64_t p)
{
	static const uint32_t order[] = {E820_TYPE_RAM, E820_TYPE_ACPI, E820_TYPE_PMEM,
	                                 E820_TYPE_NVS, E820_TYPE_UNUSABLE, E820_TYPE_RESERVED};
	int best = -1;
	for (const fw &d : descs) {
		if (d.bytes / PAGE == 0 || p < d.start || p - d.start >= d.bytes / PAGE * PAGE)
			continue;
		const uint32_t t = e820_type_of(d.type, d.attribute);
		const int rank = int(std::find(std::begin(order), std::end(order), t) - std::begin(order));
		best = std::max(best, rank);
	}
	return best < 0 ? 0 : order[best];
}

uint32_t table_type(const std::vector<e820> &t, uint64_t p)
{
	for (const e820 &e : t) {
		if (p >= e.addr && p - e.addr < e.size)
			return e.type;
	}
	return 0;
}

// What every converted map must keep: sorted, no overlap, no empty entry,
// no two touching entries of one type; no usable byte the firmware did not
// report usable, and no byte the firmware reserved handed out as usable.
// With nothing left out (exact) every byte has the model's type, holes
// included, except where non-usable runs were joined.
void check_against_model(const std::vector<fw> &descs, const converted &c, bool exact)
{
	const auto &t = c.table;
	for (size_t i = 0; i < t.size(); i++) {
		EXPECT_NE(t[i].size, 0u) << "entry " << i;
		if (i > 0) {
			EXPECT_LE(t[i - 1].addr + t[i - 1].size, t[i].addr) << "entries " << i - 1 << ", " << i;
			EXPECT_FALSE(t[i - 1].addr + t[i - 1].size == t[i].addr && t[i - 1].type == t[i].type)
			    << "touching entries of one type: " << t[i - 1] << t[i];
		}
	}
	std::vector<uint64_t> points;
	auto around = [&points](uint64_t a) {
		points.push_back(a);
		if (a)
			points.push_back(a - 1);
	};
	for (const fw &d : descs) {
		around(d.start);
		around(d.start + d.bytes / PAGE * PAGE);
	}
	for (const e820 &e : t) {
		around(e.addr);
		around(e.addr + e.size);
	}
	for (uint64_t p : points) {
		const uint32_t want = model_type(descs, p), got = table_type(t, p);
		if (exact) {
			EXPECT_EQ(got, want) << "at 0x" << std::hex << p;
		} else {
			EXPECT_TRUE(got != E820_TYPE_RAM || want == E820_TYPE_RAM) << "usable at 0x" << std::hex << p;
			EXPECT_TRUE(want == 0 || want == E820_TYPE_RAM || got != E820_TYPE_RAM)
			    << "firmware's non-usable byte handed out at 0x" << std::hex << p;
		}
	}
}

uint64_t usable_bytes(const std::vector<e820> &t)
{
	uint64_t n = 0;
	for (const e820 &e : t)
		n += e.type == E820_TYPE_RAM ? e.size : 0;
	return n;
}

// ---- The memory map: types, order, overlaps, merging -----------------------

struct map_case {
	const char *name;
	std::vector<fw> descs;
	std::vector<e820> want;
};

const map_case MAP_CASES[] = {
	// Every firmware type at its own address, with holes between them.
	{"EveryType",
	 {{EFI_RESERVED_MEMORY_TYPE, 0 * MIB, PAGE}, {EFI_LOADER_CODE, 1 * MIB, PAGE},
	  {EFI_LOADER_DATA, 2 * MIB, PAGE}, {EFI_BOOT_SERVICES_CODE, 3 * MIB, PAGE},
	  {EFI_BOOT_SERVICES_DATA, 4 * MIB, PAGE}, {EFI_RUNTIME_SERVICES_CODE, 5 * MIB, PAGE},
	  {EFI_RUNTIME_SERVICES_DATA, 6 * MIB, PAGE}, {EFI_CONVENTIONAL_MEMORY, 7 * MIB, PAGE},
	  {EFI_UNUSABLE_MEMORY, 8 * MIB, PAGE}, {EFI_ACPI_RECLAIM_MEMORY, 9 * MIB, PAGE},
	  {EFI_ACPI_MEMORY_NVS, 10 * MIB, PAGE}, {EFI_MEMORY_MAPPED_IO, 11 * MIB, PAGE},
	  {EFI_MEMORY_MAPPED_IO_PORT_SPACE, 12 * MIB, PAGE}, {EFI_PAL_CODE, 13 * MIB, PAGE},
	  {EFI_PERSISTENT_MEMORY, 14 * MIB, PAGE}, {EFI_UNACCEPTED_MEMORY, 15 * MIB, PAGE},
	  {0x70000000, 16 * MIB, PAGE}, {0x80000001, 17 * MIB, PAGE}},
	 {{0 * MIB, PAGE, 2}, {1 * MIB, PAGE, 1}, {2 * MIB, PAGE, 1}, {3 * MIB, PAGE, 1},
	  {4 * MIB, PAGE, 1}, {5 * MIB, PAGE, 2}, {6 * MIB, PAGE, 2}, {7 * MIB, PAGE, 1},
	  {8 * MIB, PAGE, 5}, {9 * MIB, PAGE, 3}, {10 * MIB, PAGE, 4}, {11 * MIB, PAGE, 2},
	  {12 * MIB, PAGE, 2}, {13 * MIB, PAGE, 2}, {14 * MIB, PAGE, 7}, {15 * MIB, PAGE, 2},
	  {16 * MIB, PAGE, 2}, {17 * MIB, PAGE, 2}}},

	// A map as firmware leaves it after loading a program: the usable kinds
	// touch and become one run; runtime services and MMIO touch and become
	// one reserved run; ACPI tables beside reserved memory stay apart.
	{"TouchingRunsMerge",
	 {{EFI_CONVENTIONAL_MEMORY, 0, 0xA0000}, {EFI_BOOT_SERVICES_DATA, 1 * MIB, 2 * MIB},
	  {EFI_LOADER_CODE, 3 * MIB, 64 * KIB}, {EFI_LOADER_DATA, 3 * MIB + 64 * KIB, 64 * KIB},
	  {EFI_CONVENTIONAL_MEMORY, 3 * MIB + 128 * KIB, 100 * MIB - 128 * KIB},
	  {EFI_ACPI_RECLAIM_MEMORY, 103 * MIB, 64 * KIB}, {EFI_ACPI_MEMORY_NVS, 103 * MIB + 64 * KIB, 64 * KIB},
	  {EFI_RUNTIME_SERVICES_DATA, 103 * MIB + 128 * KIB, 1 * MIB},
	  {EFI_RUNTIME_SERVICES_CODE, 104 * MIB + 128 * KIB, 1 * MIB},
	  {EFI_BOOT_SERVICES_CODE, 105 * MIB + 128 * KIB, 1 * MIB},
	  {EFI_MEMORY_MAPPED_IO, 0xFFC00000, 4 * MIB}, {EFI_RESERVED_MEMORY_TYPE, 4 * GIB, 0},
	  {EFI_CONVENTIONAL_MEMORY, 4 * GIB, 2 * GIB}},
	 {{0, 0xA0000, 1}, {1 * MIB, 102 * MIB, 1}, {103 * MIB, 64 * KIB, 3},
	  {103 * MIB + 64 * KIB, 64 * KIB, 4}, {103 * MIB + 128 * KIB, 2 * MIB, 2},
	  {105 * MIB + 128 * KIB, 1 * MIB, 1}, {0xFFC00000, 4 * MIB, 2}, {4 * GIB, 2 * GIB, 1}}},

	// Descriptors in no order, one of no length inside a run: sorted, the
	// empty one leaves no trace.
	{"UnsortedAndEmpty",
	 {{EFI_CONVENTIONAL_MEMORY, 4 * GIB, 1 * GIB}, {EFI_ACPI_RECLAIM_MEMORY, 0x7F00000, 1 * MIB},
	  {EFI_CONVENTIONAL_MEMORY, 1 * MIB, 16 * MIB}, {EFI_RUNTIME_SERVICES_DATA, 5 * MIB, 0},
	  {EFI_BOOT_SERVICES_DATA, 17 * MIB, 0x7F00000 - 17 * MIB}, {EFI_CONVENTIONAL_MEMORY, 0, 0x9F000}},
	 {{0, 0x9F000, 1}, {1 * MIB, 0x7F00000 - 1 * MIB, 1}, {0x7F00000, 1 * MIB, 3}, {4 * GIB, 1 * GIB, 1}}},

	// Overlaps: the more restrictive type takes the shared bytes, whatever
	// the order; usable descriptors over each other become one run.
	{"Overlaps",
	 {{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 31 * MIB}, {EFI_RUNTIME_SERVICES_CODE, 4 * MIB, 1 * MIB},
	  {EFI_LOADER_DATA, 2 * MIB, 4 * MIB}, {EFI_ACPI_RECLAIM_MEMORY, 33 * MIB, 2 * MIB},
	  {EFI_ACPI_MEMORY_NVS, 32 * MIB, 2 * MIB}, {EFI_UNUSABLE_MEMORY, 42 * MIB, 4 * MIB},
	  {EFI_PERSISTENT_MEMORY, 40 * MIB, 4 * MIB}, {EFI_CONVENTIONAL_MEMORY, 30 * MIB, 3 * MIB}},
	 {{1 * MIB, 3 * MIB, 1}, {4 * MIB, 1 * MIB, 2}, {5 * MIB, 27 * MIB, 1}, {32 * MIB, 2 * MIB, 4},
	  {34 * MIB, 1 * MIB, 3}, {40 * MIB, 2 * MIB, 7}, {42 * MIB, 4 * MIB, 5}}},

	// Specific-purpose memory is reserved, whatever usable type it has;
	// the attribute on a type that is not usable changes nothing.
	{"SpecificPurposeReserved",
	 {{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 15 * MIB},
	  {EFI_CONVENTIONAL_MEMORY, 16 * MIB, 16 * MIB, 0xF | EFI_MEMORY_SP},
	  {EFI_BOOT_SERVICES_DATA, 32 * MIB, 1 * MIB, EFI_MEMORY_SP}, {EFI_CONVENTIONAL_MEMORY, 33 * MIB, 1 * MIB},
	  {EFI_ACPI_RECLAIM_MEMORY, 34 * MIB, 1 * MIB, EFI_MEMORY_SP}},
	 {{1 * MIB, 15 * MIB, 1}, {16 * MIB, 17 * MIB, 2}, {33 * MIB, 1 * MIB, 1}, {34 * MIB, 1 * MIB, 3}}},

	// Starts in ascending order, yet runs overlap: the overlap still goes
	// to the more restrictive type.
	{"AscendingButOverlapping",
	 {{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 4 * MIB}, {EFI_RUNTIME_SERVICES_CODE, 3 * MIB, 1 * MIB},
	  {EFI_CONVENTIONAL_MEMORY, 4 * MIB, 4 * MIB}},
	 {{1 * MIB, 2 * MIB, 1}, {3 * MIB, 1 * MIB, 2}, {4 * MIB, 4 * MIB, 1}}},

	{"Empty", {}, {}},
};

void PrintTo(const map_case &c, std::ostream *os) { *os << c.name; }

class MemoryMap : public testing::TestWithParam<map_case> {};

TEST_P(MemoryMap, ConvertsAtEveryDescriptorSize)
{
	const map_case &mc = GetParam();
	for (uint64_t desc_size : {uint64_t{40}, uint64_t{48}, uint64_t{80}}) {
		SCOPED_TRACE("desc_size " + std::to_string(desc_size));
		const converted c = convert(mc.descs, desc_size);
		EXPECT_EQ(c.table, mc.want);
		EXPECT_EQ(c.res.usable_lost_below_4g, 0u);
		EXPECT_EQ(c.res.usable_dropped_above_4g, 0u);
		check_against_model(mc.descs, c, true);
	}
}

INSTANTIATE_TEST_SUITE_P(Uefi, MemoryMap, testing::ValuesIn(MAP_CASES),
                         [](const testing::TestParamInfo<map_case> &i) { return i.param.name; });

TEST(MemoryMapOrder, AMapInAnyOrderConvertsAlike)
{
	// Firmware usually gives its map ascending and without overlaps, which
	// the converter reads in one pass; any other order takes the general
	// sweep. Random maps of touching and separate runs, runs of no length
	// and every kind of type, short and longer than the working table, must
	// convert alike from their own order, reversed and shuffled.
	static const uint32_t types[] = {EFI_CONVENTIONAL_MEMORY, EFI_BOOT_SERVICES_DATA, EFI_LOADER_CODE,
	                                 EFI_RUNTIME_SERVICES_DATA, EFI_ACPI_RECLAIM_MEMORY,
	                                 EFI_ACPI_MEMORY_NVS, EFI_MEMORY_MAPPED_IO, EFI_PERSISTENT_MEMORY};
	std::mt19937_64 rng(20261221);
	for (int round = 0; round < 40; round++) {
		const int n = round < 30 ? 1 + int(rng() % 60) : 600 + int(rng() % 400);
		std::vector<fw> d;
		uint64_t at = rng() % 4 * PAGE;
		for (int i = 0; i < n; i++) {
			const uint64_t pages = rng() % 8 == 0 ? 0 : 1 + rng() % 64;
			const uint64_t attribute = rng() % 16 == 0 ? 0xF | EFI_MEMORY_SP : 0xF;
			d.push_back({types[rng() % std::size(types)], at, pages * PAGE, attribute});
			at += pages * PAGE + (rng() % 3 == 0 ? (1 + rng() % 4) * PAGE : 0);
			if (rng() % 50 == 0)
				at += 4 * GIB;
		}
		SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " descriptors");
		const converted ascending = convert(d);
		check_against_model(d, ascending, ascending.res.usable_lost_below_4g == 0 &&
		                                      ascending.res.usable_dropped_above_4g == 0 &&
		                                      ascending.table.size() < E820_MAX_ENTRIES_ZEROPAGE);
		std::vector<fw> other(d.rbegin(), d.rend());
		for (int k = 0; k < 2; k++) {
			const converted c = convert(other);
			EXPECT_EQ(c.table, ascending.table) << (k ? "shuffled" : "reversed");
			EXPECT_EQ(c.res.usable_lost_below_4g, ascending.res.usable_lost_below_4g);
			EXPECT_EQ(c.res.usable_dropped_above_4g, ascending.res.usable_dropped_above_4g);
			std::shuffle(other.begin(), other.end(), rng);
		}
	}
}

TEST(MemoryMapInput, DescriptorSizeTooSmallOrNoMapGivesNothing)
{
	const auto map = firmware_map({{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 1 * MIB}}, 40);
	boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE];
	EXPECT_EQ(convert_memory_map(map.data(), map.size(), 32, out).entries, 0u);
	EXPECT_EQ(convert_memory_map(map.data(), map.size(), 0, out).entries, 0u);
	EXPECT_EQ(convert_memory_map(nullptr, 40, 40, out).entries, 0u);
	// A trailing part of a descriptor is not read.
	EXPECT_EQ(convert_memory_map(map.data(), 39, 40, out).entries, 0u);
}

TEST(MemoryMapInput, PageCountsPastTheTopAreCutAtTheLastPage)
{
	// A page count too large for a byte count, and one that runs past 2^64:
	// both end at the last page below 2^64.
	auto map = firmware_map({{EFI_MEMORY_MAPPED_IO, 0xFFFFFFF000000000ull, PAGE},
	                         {EFI_RESERVED_MEMORY_TYPE, 0xFFFFFFFF00000000ull, 0x200000000ull}});
	reinterpret_cast<efi_memory_descriptor *>(map.data())->number_of_pages = ~uint64_t{0} >> 4;
	boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE];
	const e820_result r = convert_memory_map(map.data(), map.size(), 48, out);
	ASSERT_EQ(r.entries, 1u);
	EXPECT_EQ((e820{out[0].addr, out[0].size, out[0].type}), (e820{0xFFFFFFF000000000ull, 0xFFFFFF000ull, 2}));
}

// ---- The memory map: more runs than the zero page holds -------------------

// count runs of `type`, each `bytes` long and `step` apart, from `start`.
void runs(std::vector<fw> &d, uint32_t type, uint64_t start, uint64_t step, uint64_t bytes, int count)
{
	for (int i = 0; i < count; i++)
		d.push_back({type, start + i * step, bytes});
}

std::vector<fw> low_memory()
{
	return {{EFI_CONVENTIONAL_MEMORY, 0, 0x9F000}, {EFI_CONVENTIONAL_MEMORY, 1 * MIB, 1 * GIB}};
}

TEST(MemoryMapTooLong, NeighbouringReservedRunsMergeFromTheTopFirst)
{
	// 200 separate MMIO windows below 4 GiB: 202 runs, 74 too many. The
	// highest windows join (with the holes between them); nothing usable
	// changes and the low windows keep their own entries.
	std::vector<fw> d = low_memory();
	runs(d, EFI_MEMORY_MAPPED_IO, 0xE0000000, 0x100000, 0x10000, 200);
	const converted c = convert(d);
	ASSERT_EQ(c.table.size(), 128u);
	EXPECT_EQ(c.res.usable_lost_below_4g, 0u);
	EXPECT_EQ(c.res.usable_dropped_above_4g, 0u);
	EXPECT_EQ(c.table[2], (e820{0xE0000000, 0x10000, 2}));
	EXPECT_EQ(c.table[126], (e820{0xE0000000 + 124 * 0x100000, 0x10000, 2}));
	EXPECT_EQ(c.table[127], (e820{0xE0000000 + 125 * 0x100000, 74 * 0x100000 + 0x10000, 2}));
	EXPECT_EQ(usable_bytes(c.table), 0x9F000 + 1 * GIB);
	check_against_model(d, c, false);
}

TEST(MemoryMapTooLong, RunsAbove4GiBGoFromTheTopAndAreCounted)
{
	// Usable and NVS runs alternating above 4 GiB with holes: no two
	// non-usable runs are neighbours, so the highest runs go; the usable
	// ones among them are counted, nothing below 4 GiB is touched.
	std::vector<fw> d = low_memory();
	for (int i = 0; i < 100; i++) {
		d.push_back({EFI_CONVENTIONAL_MEMORY, 4 * GIB + i * 4 * MIB, 1 * MIB});
		d.push_back({EFI_ACPI_MEMORY_NVS, 4 * GIB + i * 4 * MIB + 2 * MIB, 1 * MIB});
	}
	// The first 126 of the 200 runs above 4 GiB stay: 63 usable, 63 NVS.
	const converted c = convert(d);
	ASSERT_EQ(c.table.size(), 128u);
	EXPECT_EQ(c.res.usable_lost_below_4g, 0u);
	EXPECT_EQ(c.res.usable_dropped_above_4g, 37 * MIB);
	EXPECT_EQ(c.table.back(), (e820{4 * GIB + 62 * 4 * MIB + 2 * MIB, 1 * MIB, 4}));
	EXPECT_EQ(usable_bytes(c.table) + c.res.usable_dropped_above_4g, 0x9F000 + 1 * GIB + 100 * MIB);
	check_against_model(d, c, false);
}

TEST(MemoryMapTooLong, LastResortLosesTheSmallestUsableRunsBelow4GiB)
{
	// 140 usable runs below 4 GiB between reserved runs, of growing size,
	// and usable memory above 4 GiB: first everything above 4 GiB goes,
	// then the smallest usable runs below it, and the reserved runs around
	// each lost run join. Both figures count exactly what went.
	std::vector<fw> d;
	uint64_t at = 1 * MIB, total_low = 0;
	for (int i = 0; i < 140; i++) {
		d.push_back({EFI_CONVENTIONAL_MEMORY, at, (i + 1) * PAGE});
		total_low += (i + 1) * PAGE;
		at += (i + 1) * PAGE;
		d.push_back({EFI_RUNTIME_SERVICES_DATA, at, PAGE});
		at += PAGE;
	}
	d.push_back({EFI_CONVENTIONAL_MEMORY, 4 * GIB, 3 * GIB});
	// 281 runs: the one above 4 GiB goes (280); losing the first usable run
	// saves one entry, each one after it two (its reserved neighbours
	// join): the 77 smallest go.
	const converted c = convert(d);
	ASSERT_EQ(c.table.size(), 128u);
	EXPECT_EQ(c.res.usable_dropped_above_4g, 3 * GIB);
	uint64_t lost = 0;
	for (int i = 0; i < 77; i++)
		lost += (i + 1) * PAGE;
	EXPECT_EQ(c.res.usable_lost_below_4g, lost);
	EXPECT_EQ(usable_bytes(c.table) + lost, total_low);
	EXPECT_EQ(c.table[0], (e820{d[1].start, d[2 * 75 + 1].start + PAGE - d[1].start, 2}))
	    << "the lost runs' reserved neighbours, joined";
	EXPECT_EQ(c.table[1], (e820{d[2 * 76 + 1].start, PAGE, 2}));
	EXPECT_EQ(c.table[2], (e820{d[2 * 77].start, 78 * PAGE, 1})) << "the smallest run kept";
	check_against_model(d, c, false);
}

TEST(MemoryMapTooLong, MapsLongerThanTheWorkingTableKeepTheRules)
{
	// 1500 usable pages between reserved pages, and usable memory above
	// 4 GiB: far more runs than the converter holds while reading. The
	// result keeps the rules and accounts for every usable byte.
	std::vector<fw> d;
	for (int i = 0; i < 1500; i++) {
		d.push_back({EFI_BOOT_SERVICES_DATA, 1 * MIB + i * 2 * PAGE, PAGE});
		d.push_back({EFI_RUNTIME_SERVICES_CODE, 1 * MIB + i * 2 * PAGE + PAGE, PAGE});
	}
	runs(d, EFI_CONVENTIONAL_MEMORY, 4 * GIB, 2 * MIB, 1 * MIB, 10);
	const converted c = convert(d);
	ASSERT_EQ(c.table.size(), 128u);
	EXPECT_EQ(c.res.usable_dropped_above_4g, 10 * MIB);
	EXPECT_EQ(usable_bytes(c.table) + c.res.usable_lost_below_4g, 1500 * PAGE);
	EXPECT_GT(c.res.usable_lost_below_4g, 0u);
	check_against_model(d, c, false);
}

// ---- alt_mem_k and ext_mem_k ---------------------------------------------

struct mem_k_case {
	const char *name;
	std::vector<e820> map;
	uint32_t alt_mem_k;
	uint16_t ext_mem_k;
};

// QEMU's PC map under SeaBIOS for -m MiB of memory: RAM to `top` less the
// firmware's 128 KiB, the RAM above 4 GiB when there is any.
std::vector<e820> seabios_map(uint64_t low_top, uint64_t high_end = 0)
{
	std::vector<e820> m = {{0, 0x9FC00, 1},           {0x9FC00, 0x400, 2},
	                       {0xF0000, 0x10000, 2},     {0x100000, low_top - 0x20000 - 0x100000, 1},
	                       {low_top - 0x20000, 0x20000, 2}, {0xFFFC0000, 0x40000, 2}};
	if (high_end)
		m.push_back({4 * GIB, high_end - 4 * GIB, 1});
	m.push_back({0xFD00000000, 0x300000000, 2});
	return m;
}

// The figures the BIOS path recorded from SeaBIOS for the same maps
// (qemu-system-x86_64 -nic none -m M for M = 8, 16, 17, 64, 65, 128, 3000
// and 5000).
const mem_k_case MEM_K_CASES[] = {
	{"Seabios8M", seabios_map(8 * MIB), 7040, 7040},
	{"Seabios16M", seabios_map(16 * MIB), 15232, 15232},
	{"Seabios17M", seabios_map(17 * MIB), 16256, 16256},
	{"Seabios64M", seabios_map(64 * MIB), 64384, 64384},
	{"Seabios65M", seabios_map(65 * MIB), 65408, 0xFC00},
	{"Seabios128M", seabios_map(128 * MIB), 129920, 0xFC00},
	{"Seabios3000M", seabios_map(3000 * MIB), 3070848, 0xFC00},
	{"Seabios5000M", seabios_map(3 * GIB, 0x178800000), 3144576, 0xFC00},
	// Usable entries that touch count as one run, in whatever order; the
	// run ends at the first hole or other type (a firmware's own data at
	// 8 MiB, as UEFI maps often have).
	{"TouchingUnsorted",
	 {{40 * MIB, 24 * MIB, 1}, {1 * MIB, 7 * MIB, 1}, {8 * MIB, 32 * MIB, 1}, {0, 0x9F000, 1}},
	 0x3C00 + 768 * 64, 63 * 1024},
	{"StopsAtTheFirstGap", {{0, 0x9F000, 1}, {1 * MIB, 7 * MIB, 1}, {8 * MIB, 1 * MIB, 4}, {9 * MIB, 1 * GIB, 1}},
	 7 * 1024, 7 * 1024},
	// A run reaching past 4 GiB is counted up to 4 GiB only.
	{"ThroughFourGiB", {{1 * MIB, 8 * GIB, 1}}, 0x3C00 + 0xFF00 * 64, 0xFC00},
	// Only whole blocks of 64 KiB count above 16 MiB.
	{"PartialBlock", {{1 * MIB, 16 * MIB + 100 * KIB, 1}}, 0x3C00 + 17 * 64, 16484},
	{"NothingAt1MiB", {{0, 0x9F000, 1}, {2 * MIB, 1 * GIB, 1}}, 0, 0},
	{"ReservedAt1MiB", {{1 * MIB, 1 * GIB, 2}}, 0, 0},
};

void PrintTo(const mem_k_case &c, std::ostream *os) { *os << c.name; }

class MemK : public testing::TestWithParam<mem_k_case> {};

TEST_P(MemK, AsThePcFirmwareAnswers)
{
	const mem_k_case &mc = GetParam();
	std::vector<boot_e820_entry> t;
	for (const e820 &e : mc.map)
		t.push_back({e.addr, e.size, e.type});
	uint32_t alt = 0xDEAD;
	uint16_t ext = 0xDEAD;
	derive_mem_k(t.data(), uint32_t(t.size()), &alt, &ext);
	EXPECT_EQ(alt, mc.alt_mem_k);
	EXPECT_EQ(ext, mc.ext_mem_k);
}

INSTANTIATE_TEST_SUITE_P(Uefi, MemK, testing::ValuesIn(MEM_K_CASES),
                         [](const testing::TestParamInfo<mem_k_case> &i) { return i.param.name; });

// ---- The command line ----------------------------------------------------

struct cmdline_case {
	const char *name;
	std::u16string options;
	int64_t bytes;     // bytes passed as options_size; -1: the text without its NUL
	uint32_t out_size; // the caller's cmdline_size + 1
	bool ok;
	std::string line;  // when ok
	uint32_t bad_at;   // when not
	const char *why;   // when not: a part of the text
	const char16_t *program_word = nullptr; // the shell's argv[0], when it has one
	std::vector<uint8_t> image_path = {};   // the loaded image's file path (a device path), when given
};

// 8-bit text as a boot entry may hold it, seen as the UTF-16 units the
// firmware hands over (little-endian pairs; an odd last byte alone).
std::u16string eight_bit(const std::string &text)
{
	std::u16string u;
	for (size_t i = 0; i < text.size(); i += 2)
		u += char16_t(uint8_t(text[i]) | (i + 1 < text.size() ? uint8_t(text[i + 1]) << 8 : 0));
	return u;
}

// A device path's node: its type, subtype and length (little-endian), then
// the body (zeros behind it up to a length given larger).
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, std::vector<uint8_t> body, size_t length = 0)
{
	length = length ? length : 4 + body.size();
	if (length > 4 + body.size())
		body.resize(length - 4);
	std::vector<uint8_t> n = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
	n.insert(n.end(), body.begin(), body.end());
	return n;
}

// A file-path media node: the text in UTF-16 with its NUL.
std::vector<uint8_t> file_node(const std::u16string &path)
{
	std::vector<uint8_t> body;
	for (char16_t u : path + u'\0') {
		body.push_back(uint8_t(u));
		body.push_back(uint8_t(u >> 8));
	}
	return node(4, 4, body);
}

// A device path: the nodes, then the end node unless `ended` is false.
std::vector<uint8_t> device_path(std::initializer_list<std::vector<uint8_t>> nodes, bool ended = true)
{
	std::vector<uint8_t> p;
	for (const auto &n : nodes)
		p.insert(p.end(), n.begin(), n.end());
	if (ended)
		p.insert(p.end(), {0x7F, 0xFF, 4, 0});
	return p;
}

// A network device's node (a MAC address node): no file name in it.
const std::vector<uint8_t> MAC_NODE = node(3, 11, std::vector<uint8_t>(33));

const cmdline_case CMDLINE_CASES[] = {
	{"Empty", u"", 0, 256, true, "", 0, nullptr},
	{"OnlyATerminator", std::u16string(1, u'\0'), 2, 256, true, "", 0, nullptr},
	// The firmware's shell: the program's path first, in any case.
	{"ShellDropsTheProgram", u"FS0:\\EFI\\BOOT\\BOOTX64.EFI console=ttyS0 initrd=\\initrd.img", -1, 256,
	 true, "console=ttyS0 initrd=\\initrd.img", 0, nullptr},
	{"ShellMixedCaseAndBlanks", u"  demo.eFi \t quiet", -1, 256, true, "quiet", 0, nullptr},
	{"ShellQuotedPath", u"\"fs0:\\my kernels\\demo.efi\" quiet", -1, 256, true, "quiet", 0, nullptr},
	{"ShellProgramAlone", u"\\demo.efi", -1, 256, true, "", 0, nullptr},
	// Boot entries pass their data alone: the first word stays.
	{"BootEntryKeptWhole", u"root=/dev/sda1 vga=0x318", -1, 256, true, "root=/dev/sda1 vga=0x318", 0, nullptr},
	{"FirstWordNotAProgram", u"x.efi2 quiet", -1, 256, true, "x.efi2 quiet", 0, nullptr},
	{"ProgramNameNotFirst", u"quiet demo.efi", -1, 256, true, "quiet demo.efi", 0, nullptr},
	// Text: UTF-8 beyond ASCII (two, three and four bytes), tab as space.
	{"NonAscii", u"name=\u00e9\u20ac\U0001F600 x", -1, 256, true, "name=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 x", 0,
	 nullptr},
	{"TabIsASpace", u"a\tb", -1, 256, true, "a b", 0, nullptr},
	// The shell's parameters name the path it resolved for the program:
	// the first word goes when it names that file, however it was typed.
	{"ShellWordWithoutEfi", u"demo console=ttyS0", -1, 256, true, "console=ttyS0", 0, nullptr, u"FS0:\\demo.EFI"},
	{"ShellWordAsAPath", u" \\demo.efi  x.efi quiet", -1, 256, true, "x.efi quiet", 0, nullptr,
	 u"FS0:\\demo.efi"},
	{"ShellWordWithItsVolume", u"fs0:DEMO.efi quiet", -1, 256, true, "quiet", 0, nullptr, u"FS0:\\demo.EFI"},
	{"ShellWordQuoted", u"\"\\my demo.efi\" quiet", -1, 256, true, "quiet", 0, nullptr, u"FS0:\\my demo.efi"},
	{"ShellWordAPrefixOnly", u"demox quiet", -1, 256, true, "demox quiet", 0, nullptr, u"FS0:\\demo.efi"},
	{"ShellWordAnotherFile", u"boot.efi quiet", -1, 256, true, "boot.efi quiet", 0, nullptr, u"FS0:\\demo.efi"},
	// Without the shell, the loaded image's file path names the program's
	// file: a network boot of the image itself passes that name first
	// whatever it ends in; a loader's other first words stay, .efi or not.
	{"ImageNameNetworkBoot", std::u16string(u"demo.img\0", 9), -1, 256, true, "", 0, nullptr, nullptr,
	 device_path({file_node(u"demo.img")})},
	{"ImageNameThenWords", u"DEMO.IMG quiet", -1, 256, true, "quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"demo.img")})},
	{"ImageNameAsAPath", u"\\EFI\\BOOT\\BOOTX64.EFI quiet", -1, 256, true, "quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
	{"ImageNameOverNodes", u"KERNEL.efi quiet", -1, 256, true, "quiet", 0, nullptr, nullptr,
	 device_path({file_node(u""), file_node(u"\\EFI"), file_node(u"kernel.efi")})},
	{"ImageNameWithoutItsEfi", u"kernel quiet", -1, 256, true, "kernel quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"\\kernel.efi")})},
	{"ImageNameAnotherEfiWord", u"tool.efi quiet", -1, 256, true, "tool.efi quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
	{"ImageNameInAnOption", u"initrd=\\BOOTX64.EFI quiet", -1, 256, true, "initrd=\\BOOTX64.EFI quiet", 0,
	 nullptr, nullptr, device_path({file_node(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
	{"ImageNameEightBit", eight_bit("tool.efi quiet"), -1, 256, true, "tool.efi quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
	// A path that names no file, or that cannot be read (a node shorter
	// than its header, no end within 64 KiB): the .efi rule.
	{"ImagePathWithoutAFile", u"demo.img quiet", -1, 256, true, "demo.img quiet", 0, nullptr, nullptr,
	 device_path({MAC_NODE})},
	{"ImagePathWithoutAFileEfiWord", u"kernel.efi quiet", -1, 256, true, "quiet", 0, nullptr, nullptr,
	 device_path({MAC_NODE})},
	{"ImagePathNameEmpty", u"boot.efi quiet", -1, 256, true, "quiet", 0, nullptr, nullptr,
	 device_path({file_node(u"\\EFI\\")})},
	{"ImagePathShortNode", u"demo.img x.efi", -1, 256, true, "demo.img x.efi", 0, nullptr, nullptr,
	 device_path({file_node(u"demo.img"), node(1, 1, {}, 2)})},
	{"ImagePathNoEnd", u"demo.img x", -1, 256, true, "demo.img x", 0, nullptr, nullptr,
	 device_path({node(4, 4, {'d', 0, 'e', 0, 'm', 0, 'o', 0, '.', 0, 'i', 0, 'm', 0, 'g', 0}, 0x8000),
	              node(1, 1, {}, 0x8000)}, false)},
	// Where the text ends: the first NUL (zero padding behind it), the
	// given size.
	{"ZeroPaddingBehindTheNul", std::u16string(u"abc\0\0\0", 6), 12, 256, true, "abc", 0, nullptr},
	{"NoTerminator", u"abcdef", 8, 256, true, "abcd", 0, nullptr},
	// 8-bit text, as a boot entry written so holds it (with its NUL or
	// without, even or odd in size): taken as it is, UTF-8 included, the
	// program's word and the byte order mark dropped as from UTF-16.
	{"EightBitText", eight_bit(std::string("console=ttyS0 quiet\0", 20)), -1, 256, true, "console=ttyS0 quiet", 0,
	 nullptr},
	{"EightBitTextOddSize", eight_bit("console=ttyS0"), 13, 256, true, "console=ttyS0", 0, nullptr},
	{"EightBitTextEvenSize", eight_bit(" root=/dev/sda1 ro"), -1, 256, true, " root=/dev/sda1 ro", 0, nullptr},
	{"EightBitUtf8", eight_bit("name=\xc3\xa9t\xc3\xa9 xyz"), -1, 256, true, "name=\xc3\xa9t\xc3\xa9 xyz", 0,
	 nullptr},
	{"EightBitProgramWord", eight_bit("\\EFI\\demo.efi quiet"), 19, 256, true, "quiet", 0, nullptr},
	{"EightBitByteOrderMark", eight_bit("\xef\xbb\xbf" "demo.efi quiet splash"), 24, 256, true, "quiet splash", 0,
	 nullptr},
	{"EightBitLatin1", eight_bit("name=caf\xe9 quiet"), 15, 256, false, "", 8, "not UTF-8"},
	{"EightBitControl", eight_bit("quiet\x01x"), 7, 256, false, "", 5, "control"},
	{"EightBitTooLong", eight_bit("0123456789a"), 11, 11, false, "", 10, "cmdline_size"},
	// Options that are not UTF-16 text, nor 8-bit: an odd size with bytes
	// behind a NUL, data behind the terminator.
	{"OddSize", u"abcd", 7, 256, false, "", 3, "odd"},
	{"DataBehindANul", std::u16string(u"abc\0def", 7), 14, 256, false, "", 3, "NUL"},
	// Real UTF-16 with units that look like packed ASCII stays, a few or
	// most of them (CJK units whose two bytes are printable, U+4E2D "-N").
	{"CjkAndPunctuationKept", u"initrd=\\\u4e2d\u6587.img t=\u2026", -1, 256, true,
	 "initrd=\\\xe4\xb8\xad\xe6\x96\x87.img t=\xe2\x80\xa6", 0, nullptr},
	{"CjkOfPrintableBytesKept", u"\u4e2d\u4e4b\u4e2d\u4e4b x", -1, 256, true,
	 "\xe4\xb8\xad\xe4\xb9\x8b\xe4\xb8\xad\xe4\xb9\x8b x", 0, nullptr},
	{"ByteOrderMark", u"\ufeffquiet", -1, 256, true, "quiet", 0, nullptr},
	// A first word with '=' is an option, whatever its ending.
	{"EfiWordWithEquals", u"initrd=\\rd.efi quiet", -1, 256, true, "initrd=\\rd.efi quiet", 0, nullptr},
	// What cannot be converted, with the index of the unit at fault.
	{"LoneHighSurrogateAtEnd", u"ab\xD83D", -1, 256, false, "", 2, "surrogate"},
	{"HighSurrogateThenLetter", u"ab\xD83D" u"c", -1, 256, false, "", 2, "surrogate"},
	{"LoneLowSurrogate", u"demo.efi a\xDE00", -1, 256, false, "", 10, "surrogate"},
	{"LineFeed", u"a\nb", -1, 256, false, "", 1, "control"},
	{"Delete", u"a\x7F", -1, 256, false, "", 1, "control"},
	// The kernel's cmdline_size (10 here): exactly it fits, one more does not.
	{"ExactlyCmdlineSize", u"0123456789", -1, 11, true, "0123456789", 0, nullptr},
	{"OnePastCmdlineSize", u"0123456789a", -1, 11, false, "", 10, "cmdline_size"},
	{"MultiByteOverTheEdge", u"012345678\u00e9", -1, 11, false, "", 9, "cmdline_size"},
	{"CountedAfterTheProgram", u"BOOTX64.EFI 0123456789", -1, 11, true, "0123456789", 0, nullptr},
	{"NoRoomAtAll", u"", 0, 0, false, "", 0, "cmdline_size"},
};

void PrintTo(const cmdline_case &c, std::ostream *os) { *os << c.name; }

class Cmdline : public testing::TestWithParam<cmdline_case> {};

TEST_P(Cmdline, Converts)
{
	const cmdline_case &cc = GetParam();
	const uint32_t bytes = cc.bytes < 0 ? uint32_t(cc.options.size() * 2) : uint32_t(cc.bytes);
	// The options as the firmware hands them: little-endian units, and
	// beyond the given size a text that must not be read.
	std::vector<uint8_t> buf(bytes + 8, 'Z');
	for (size_t i = 0; i < cc.options.size() && 2 * i + 1 < buf.size(); i++) {
		buf[2 * i] = uint8_t(cc.options[i]);
		buf[2 * i + 1] = uint8_t(cc.options[i] >> 8);
	}
	for (size_t i = bytes; i < buf.size(); i++)
		buf[i] = i % 2 ? 0 : 'Z';
	// The image's path at an odd address (the firmware need not align its
	// nodes), nothing readable behind it.
	std::vector<uint8_t> path(1 + cc.image_path.size());
	std::copy(cc.image_path.begin(), cc.image_path.end(), path.begin() + 1);
	std::vector<char> out(cc.out_size + 4, '#');
	const cmdline_result r = convert_cmdline(bytes ? buf.data() : nullptr, bytes,
	                                         reinterpret_cast<const uint16_t *>(cc.program_word),
	                                         cc.image_path.empty() ? nullptr : path.data() + 1, out.data(),
	                                         cc.out_size);
	EXPECT_EQ(r.ok, cc.ok) << (r.why ? r.why : "");
	EXPECT_EQ(out[cc.out_size], '#') << "written past out_size";
	if (cc.ok) {
		EXPECT_EQ(std::string(out.data()), cc.line);
		EXPECT_EQ(r.length, cc.line.size());
	} else {
		EXPECT_EQ(r.bad_at, cc.bad_at);
		ASSERT_NE(r.why, nullptr);
		EXPECT_NE(std::string(r.why).find(cc.why), std::string::npos) << r.why;
		if (cc.out_size) {
			EXPECT_EQ(out[0], 0) << "a failed line is left empty, not cut";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Uefi, Cmdline, testing::ValuesIn(CMDLINE_CASES),
                         [](const testing::TestParamInfo<cmdline_case> &i) { return i.param.name; });

// ---- The screen ----------------------------------------------------------

struct screen_case {
	const char *name;
	uint32_t format;
	efi_pixel_bitmask masks;
	uint32_t width, height, per_line;
	uint64_t base, size;
	bool ok;
	// When ok: depth, line length, the eight field bytes (red size, pos,
	// green size, pos, blue size, pos, rsvd size, pos), lfb_size (bytes).
	uint16_t depth, linelength;
	uint8_t fields[8];
	uint32_t lfb_size;
};

const screen_case SCREEN_CASES[] = {
	{"Rgb", EFI_PIXEL_RGB_RESERVED_8BIT, {}, 1024, 768, 1024, 0x80000000, 3 * MIB, true, 32, 4096,
	 {8, 0, 8, 8, 8, 16, 8, 24}, 3 * MIB},
	// A size beyond the field's 32 bits stays as large as it can be.
	{"SizePast4GiB", EFI_PIXEL_RGB_RESERVED_8BIT, {}, 1024, 768, 1024, 0x80000000, 0x140000000ull, true, 32, 4096,
	 {8, 0, 8, 8, 8, 16, 8, 24}, 0xFFFFFFFF},
	{"BgrWithPaddedLines", EFI_PIXEL_BGR_RESERVED_8BIT, {}, 800, 600, 832, 0xC0000000, 0x1D4C00, true, 32,
	 3328, {8, 16, 8, 8, 8, 0, 8, 24}, 0x1D4C00},
	{"BitMask565", EFI_PIXEL_BIT_MASK, {0xF800, 0x07E0, 0x001F, 0}, 640, 480, 640, 0xFD000000, 640 * 480 * 2,
	 true, 16, 1280, {5, 11, 6, 5, 5, 0, 0, 0}, 640 * 480 * 2},
	// 15 bits of colour take two bytes a pixel.
	{"BitMask555", EFI_PIXEL_BIT_MASK, {0x7C00, 0x03E0, 0x001F, 0}, 800, 600, 800, 0xFD000000, 800 * 600 * 2,
	 true, 16, 1600, {5, 10, 5, 5, 5, 0, 0, 0}, 800 * 600 * 2},
	{"BitMask24", EFI_PIXEL_BIT_MASK, {0xFF0000, 0xFF00, 0xFF, 0}, 1280, 1024, 1280, 0xFD000000, 0x3C0000, true,
	 24, 3840, {8, 16, 8, 8, 8, 0, 0, 0}, 0x3C0000},
	{"BitMask10Bit", EFI_PIXEL_BIT_MASK, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 1920, 1080, 1920,
	 0x4000000000ull, 1920 * 1080 * 4, true, 32, 7680, {10, 20, 10, 10, 10, 0, 2, 30}, 1920 * 1080 * 4},
	// Frame buffers without a usable description.
	{"BltOnly", EFI_PIXEL_BLT_ONLY, {}, 1024, 768, 1024, 0x80000000, 3 * MIB, false, 0, 0, {}, 0},
	{"UnknownFormat", EFI_PIXEL_FORMAT_MAX, {}, 1024, 768, 1024, 0x80000000, 3 * MIB, false, 0, 0, {}, 0},
	{"MaskWithAGap", EFI_PIXEL_BIT_MASK, {0xF0F00, 0xF0, 0xF, 0}, 640, 480, 640, 0xFD000000, 1 * MIB, false, 0,
	 0, {}, 0},
	{"MasksOverlap", EFI_PIXEL_BIT_MASK, {0xFF00, 0x0FF0, 0xF, 0}, 640, 480, 640, 0xFD000000, 1 * MIB, false, 0,
	 0, {}, 0},
	{"NoGreen", EFI_PIXEL_BIT_MASK, {0xFF0000, 0, 0xFF, 0}, 640, 480, 640, 0xFD000000, 1 * MIB, false, 0, 0, {},
	 0},
	{"ReservedOverColour", EFI_PIXEL_BIT_MASK, {0xFF0000, 0xFF00, 0xFF, 0xFF000080}, 640, 480, 640, 0xFD000000,
	 1 * MIB, false, 0, 0, {}, 0},
	{"NoBase", EFI_PIXEL_RGB_RESERVED_8BIT, {}, 1024, 768, 1024, 0, 3 * MIB, false, 0, 0, {}, 0},
	{"LineTooLongForTheField", EFI_PIXEL_BGR_RESERVED_8BIT, {}, 16384, 100, 16384, 0x80000000, 8 * MIB, false,
	 0, 0, {}, 0},
	{"LineShorterThanWidth", EFI_PIXEL_BGR_RESERVED_8BIT, {}, 1024, 768, 1000, 0x80000000, 3 * MIB, false, 0,
	 0, {}, 0},
};

void PrintTo(const screen_case &c, std::ostream *os) { *os << c.name; }

class Screen : public testing::TestWithParam<screen_case> {};

TEST_P(Screen, Converts)
{
	const screen_case &sc = GetParam();
	efi_gop_mode_info mode = {};
	mode.version = 0;
	mode.horizontal_resolution = sc.width;
	mode.vertical_resolution = sc.height;
	mode.pixel_format = sc.format;
	mode.pixel_information = sc.masks;
	mode.pixels_per_scan_line = sc.per_line;

	screen_info si;
	std::memset(&si, 0xFF, sizeof si);
	si.ext_mem_k = 0xFC00;
	const bool ok = convert_screen(mode, sc.base, sc.size, &si);
	ASSERT_EQ(ok, sc.ok);

	screen_info want;
	std::memset(&want, 0, sizeof want);
	want.ext_mem_k = 0xFC00;
	if (sc.ok) {
		want.orig_video_isVGA = VIDEO_TYPE_EFI;
		want.lfb_width = uint16_t(sc.width);
		want.lfb_height = uint16_t(sc.height);
		want.lfb_depth = sc.depth;
		want.lfb_linelength = sc.linelength;
		want.lfb_base = uint32_t(sc.base);
		want.ext_lfb_base = uint32_t(sc.base >> 32);
		want.capabilities = sc.base >> 32 ? VIDEO_CAPABILITY_64BIT_BASE : 0;
		want.lfb_size = sc.lfb_size;
		want.pages = 1;
		std::memcpy(&want.red_size, sc.fields, 8);
	}
	// Field by field for a readable failure, then the whole record (the
	// text-mode fields zero, nothing else written).
	// (Copies: the record is packed.)
	EXPECT_EQ(+si.orig_video_isVGA, +want.orig_video_isVGA);
	EXPECT_EQ(+si.lfb_depth, +want.lfb_depth);
	EXPECT_EQ(+si.lfb_linelength, +want.lfb_linelength);
	EXPECT_EQ(+si.lfb_size, +want.lfb_size);
	EXPECT_EQ(+si.ext_lfb_base, +want.ext_lfb_base);
	EXPECT_EQ(+si.capabilities, +want.capabilities);
	EXPECT_EQ(0, std::memcmp(&si.red_size, &want.red_size, 8));
	EXPECT_EQ(0, std::memcmp(&si, &want, sizeof si));
}

INSTANTIATE_TEST_SUITE_P(Uefi, Screen, testing::ValuesIn(SCREEN_CASES),
                         [](const testing::TestParamInfo<screen_case> &i) { return i.param.name; });

// ---- Secure Boot ---------------------------------------------------------

TEST(SecureBoot, FromTheTwoVariables)
{
	constexpr firmware_flag NONE = {false, 0}, ZERO = {true, 0}, ONE = {true, 1}, TWO = {true, 2};
	struct {
		firmware_flag secure_boot, setup_mode;
		uint8_t want;
	} const cases[] = {
		{ONE, ZERO, SECURE_BOOT_ENABLED},
		{ZERO, ZERO, SECURE_BOOT_DISABLED},
		{ONE, ONE, SECURE_BOOT_DISABLED}, // setup mode: no key enrolled
		{ZERO, NONE, SECURE_BOOT_DISABLED},
		{NONE, ONE, SECURE_BOOT_DISABLED},
		{ONE, NONE, SECURE_BOOT_UNKNOWN},
		{NONE, ZERO, SECURE_BOOT_UNKNOWN},
		{NONE, NONE, SECURE_BOOT_UNKNOWN},
		{TWO, ZERO, SECURE_BOOT_UNKNOWN},
		{ONE, TWO, SECURE_BOOT_UNKNOWN},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(secure_boot_state(c.secure_boot, c.setup_mode), c.want)
		    << "SecureBoot " << (c.secure_boot.read ? int(c.secure_boot.value) : -1) << ", SetupMode "
		    << (c.setup_mode.read ? int(c.setup_mode.value) : -1);
	}
}

// ---- Where the kernel goes -----------------------------------------------

// Free memory from 1 MiB with the firmware's own data at 16 MiB, a free
// stretch split in two descriptors at 32 MiB, a reserved page the firmware
// lists inside free memory at 100 MiB, and 256 MiB of free memory up to
// exactly 4 GiB that runs on beyond it; between them 1 GiB of
// specific-purpose memory at 1 GiB, which is not free.
const std::vector<fw> PLACEMENT_MAP = {
	{EFI_CONVENTIONAL_MEMORY, 0, 0x9F000},
	{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 15 * MIB},
	{EFI_BOOT_SERVICES_DATA, 16 * MIB, 1 * MIB},
	{EFI_CONVENTIONAL_MEMORY, 32 * MIB, 96 * MIB},
	{EFI_CONVENTIONAL_MEMORY, 17 * MIB, 15 * MIB},
	{EFI_RUNTIME_SERVICES_DATA, 100 * MIB, PAGE},
	{EFI_LOADER_DATA, 128 * MIB, 1 * MIB},
	{EFI_CONVENTIONAL_MEMORY, 1 * GIB, 1 * GIB, 0xF | EFI_MEMORY_SP},
	{EFI_CONVENTIONAL_MEMORY, 4 * GIB - 256 * MIB, 256 * MIB},
	{EFI_CONVENTIONAL_MEMORY, 4 * GIB, 4 * GIB},
};

struct place_case {
	const char *name;
	placement p;
	bool ok;
	uint64_t at;
};

const place_case PLACE_CASES[] = {
	{"PrefFree", {1 * MIB, 8 * MIB, 2 * MIB, 21, false}, true, 1 * MIB},
	{"PrefAcrossTwoDescriptors", {20 * MIB, 40 * MIB, 2 * MIB, 21, false}, true, 20 * MIB},
	{"PrefTakenNotRelocatable", {16 * MIB, 8 * MIB, 2 * MIB, 21, false}, false, 0},
	{"PrefTakenRelocatable", {16 * MIB, 20 * MIB, 2 * MIB, 21, true}, true, 18 * MIB},
	{"PrefOverAReservedPage", {96 * MIB, 8 * MIB, 1 * MIB, 20, true}, true, 1 * MIB},
	{"PrefBelow1MiBNotTaken", {0, 64 * KIB, 4 * KIB, 12, false}, false, 0},
	{"PrefAbove4GiBNotTaken", {5 * GIB, 8 * MIB, 2 * MIB, 21, false}, false, 0},
	{"KernelAlignment", {16 * MIB, 20 * MIB, 16 * MIB, 21, true}, true, 32 * MIB},
	// No room at the kernel's alignment: its minimum alignment is tried.
	{"FallsBackToMinAlignment", {16 * MIB, 80 * MIB, 1 * GIB, 20, true}, true, 17 * MIB},
	{"NoAlignmentGiven", {16 * MIB, 20 * MIB, 0, 22, true}, true, 20 * MIB},
	// The stretch below 4 GiB holds 256 MiB, not a page more: the memory
	// that runs on above 4 GiB is out of a 32-bit entry's reach.
	{"UpTo4GiB", {16 * MIB, 256 * MIB, 2 * MIB, 21, true}, true, 4 * GIB - 256 * MIB},
	{"Past4GiB", {16 * MIB, 256 * MIB + PAGE, 2 * MIB, 12, true}, false, 0},
	{"NothingFits", {16 * MIB, 1 * GIB, 2 * MIB, 21, true}, false, 0},
	{"SpecificPurposeNotTaken", {1 * GIB, 8 * MIB, 2 * MIB, 21, false}, false, 0},
};

void PrintTo(const place_case &c, std::ostream *os) { *os << c.name; }

class Placement : public testing::TestWithParam<place_case> {};

TEST_P(Placement, AsABiosLoaderWould)
{
	const place_case &pc = GetParam();
	for (uint64_t desc_size : {uint64_t{40}, uint64_t{48}}) {
		SCOPED_TRACE("desc_size " + std::to_string(desc_size));
		const auto map = firmware_map(PLACEMENT_MAP, desc_size);
		uint64_t at = 0xABCD;
		ASSERT_EQ(place_kernel(pc.p, map.data(), map.size(), desc_size, &at), pc.ok);
		EXPECT_EQ(at, pc.ok ? pc.at : 0xABCD);
	}
}

INSTANTIATE_TEST_SUITE_P(Uefi, Placement, testing::ValuesIn(PLACE_CASES),
                         [](const testing::TestParamInfo<place_case> &i) { return i.param.name; });

// What a kernel that cannot move finds free at its address, for the line
// that says it does not fit.
TEST(Placement, FreeFromAnAddress)
{
	struct {
		uint64_t at, free;
	} const cases[] = {
		{1 * MIB, 15 * MIB},                 // up to the firmware's data
		{1 * MIB + PAGE, 15 * MIB - PAGE},
		{17 * MIB, 83 * MIB},                // across two descriptors, up to the reserved page
		{16 * MIB, 0},                       // the firmware's data
		{0x9F000, 0},                        // no descriptor
		{4 * GIB - 256 * MIB, 256 * MIB},    // counted up to 4 GiB
		{1 * GIB, 0},                        // specific-purpose memory
		{5 * GIB, 0},
	};
	for (uint64_t desc_size : {uint64_t{40}, uint64_t{48}}) {
		const auto map = firmware_map(PLACEMENT_MAP, desc_size);
		for (const auto &c : cases)
			EXPECT_EQ(free_from(map.data(), map.size(), desc_size, c.at), c.free)
			    << std::hex << "at 0x" << c.at << ", desc_size " << std::dec << desc_size;
	}
}


// ---- The built-in command line and ramdisk ------------------------------

// A kernel's bytes with a built-in section behind init_size, as mkboot
// writes it: a record, a line and its NUL.
struct builtin_kernel {
	static constexpr uint32_t INIT_SIZE = 0x2345; // the record at 0x3000
	std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000, 0);
	setup_header hdr{};
	builtin_kernel()
	{
		hdr.init_size = INIT_SIZE;
		builtin_record r{};
		r.magic = BUILTIN_MAGIC;
		r.version = BUILTIN_VERSION;
		r.record_size = sizeof r;
		r.section_size = 0x200;
		r.cmdline_offset = sizeof r;
		r.cmdline_length = 5;
		r.files_offset = 0x30;
		std::memcpy(bytes.data() + 0x3000, &r, sizeof r);
		std::memcpy(bytes.data() + 0x3000 + sizeof r, "quiet", 6);
	}
	builtin_record& record() { return *reinterpret_cast<builtin_record*>(bytes.data() + 0x3000); }
	const builtin_record* find(uint64_t avail) const { return find_builtin(bytes.data(), avail, hdr); }
};

TEST(Builtin, FoundOnlyWholeAndAsMkbootWroteIt)
{
	builtin_kernel k;
	const builtin_record* r = k.find(k.bytes.size());
	ASSERT_EQ(reinterpret_cast<const uint8_t*>(r), k.bytes.data() + 0x3000);
	EXPECT_STREQ(builtin_cmdline(r), "quiet");
	// The loaded bytes end inside the section, or before the record.
	EXPECT_EQ(k.find(0x3000 + 0x1ff), nullptr);
	EXPECT_EQ(k.find(0x3000 + sizeof(builtin_record) - 1), nullptr);
	EXPECT_EQ(k.find(0x2fff), nullptr);
	EXPECT_EQ(find_builtin(nullptr, 0x4000, k.hdr), nullptr);
	// Parts outside the section, or no record at all (a kernel's bss).
	for (auto spoil : std::vector<void (*)(builtin_record&)>{
		     [](builtin_record& b) { b.magic ^= 1; },
		     [](builtin_record& b) { b.version = 2; },
		     [](builtin_record& b) { b.cmdline_length = 0x200; },
		     [](builtin_record& b) { b.ramdisk_offset = 0x100; b.ramdisk_size = 1; },   // not on a page
		     [](builtin_record& b) { b.ramdisk_offset = 0x1000; b.ramdisk_size = 1; }}) { // past its end
		builtin_kernel bad;
		spoil(bad.record());
		EXPECT_EQ(bad.find(bad.bytes.size()), nullptr);
	}
}

// The loader's line replaces the built-in one, except under Secure Boot,
// where only the built-in one is signed; an image without one leaves the
// loader's (or none) whatever the state.
TEST(Builtin, CommandLineChoice)
{
	builtin_kernel k;
	const builtin_record* with = k.find(k.bytes.size());
	builtin_kernel ramdisk_only;
	ramdisk_only.record().cmdline_offset = 0;
	const builtin_record* without = ramdisk_only.find(ramdisk_only.bytes.size());
	ASSERT_NE(without, nullptr);
	const struct {
		bool loader_gave_one;
		const builtin_record* builtin;
		uint8_t secure_boot;
		cmdline_source want;
	} cases[] = {
		{false, with, SECURE_BOOT_DISABLED, cmdline_source::builtin},
		{false, with, SECURE_BOOT_ENABLED, cmdline_source::builtin},
		{false, with, 0, cmdline_source::builtin},
		{true, with, SECURE_BOOT_DISABLED, cmdline_source::loader},
		{true, with, SECURE_BOOT_UNKNOWN, cmdline_source::loader},
		{true, with, SECURE_BOOT_ENABLED, cmdline_source::builtin_signed},
		{true, without, SECURE_BOOT_ENABLED, cmdline_source::loader},
		{false, without, SECURE_BOOT_ENABLED, cmdline_source::loader},
		{true, nullptr, SECURE_BOOT_ENABLED, cmdline_source::loader},
	};
	for (const auto& c : cases)
		EXPECT_EQ(choose_cmdline(c.loader_gave_one, c.builtin, c.secure_boot), c.want)
			<< "loader " << c.loader_gave_one << ", record " << (c.builtin == with) << (c.builtin == without)
			<< ", secure_boot " << +c.secure_boot;
}

// A line of the loader's own BOOT_IMAGE= word alone is no line given.
TEST(Builtin, LoaderLineWithWordsOfTheUsers)
{
	const struct {
		const char* line;
		uint64_t bytes;
		bool gives;
	} cases[] = {
		{"", 1, false},
		{"  ", 3, false},
		{"BOOT_IMAGE=/kernel.efi", 23, false},
		{"BOOT_IMAGE=/kernel ", 20, false},
		{"BOOT_IMAGE=/kernel quiet", 25, true},
		{"quiet BOOT_IMAGE=/kernel", 25, true},
		{"BOOT_IMAGEX=1", 14, true},
		{"BOOT_IMAGE", 11, true},
		{"BOOT_IMAGE=/k quiet", 14, false}, // the words past `bytes` are not read
		{nullptr, 0, false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(gives_words(c.line, c.bytes), c.gives) << (c.line ? c.line : "(null)");
}

// OVMF's map under 256 MiB as its shell's memmap lists it when an image
// starts, from its first page to the end of the first large free run; the
// firmware's code and data behind that in one run here, and its flash at
// the top. From 0x806000 the firmware keeps memory of its own, so that a
// kernel that cannot move has 0x706000 bytes at 0x100000.
const std::vector<fw> OVMF_256M = {
	{EFI_BOOT_SERVICES_CODE, 0, PAGE},
	{EFI_CONVENTIONAL_MEMORY, PAGE, 0x9F000},
	{EFI_CONVENTIONAL_MEMORY, 0x100000, 0x706000},
	{EFI_ACPI_MEMORY_NVS, 0x806000, 0x2000},
	{EFI_CONVENTIONAL_MEMORY, 0x808000, 0x8000},
	{EFI_ACPI_MEMORY_NVS, 0x810000, 0xF0000},
	{EFI_BOOT_SERVICES_DATA, 0x900000, 0xC00000},
	{EFI_CONVENTIONAL_MEMORY, 0x1500000, 0xA676000},
	{EFI_BOOT_SERVICES_DATA, 0xBB76000, 0x448A000},
	{EFI_RESERVED_MEMORY_TYPE, 0xFFC00000, 0x400000},
};

// A movable 64-bit kernel (relocatable, 2 MiB alignment, min_alignment 20,
// preferring 0x100000, as mkboot describes it) under OVMF: one with a
// 64 MiB bss goes to the first multiple of 2 MiB in the first free run
// large enough, below 4 GiB; a small one stays at 0x100000; without the
// declaration (not relocatable) the large one fits nowhere.
TEST(Placement, MovableKernelUnderOvmf)
{
	struct {
		const char *name;
		placement p;
		bool ok;
		uint64_t at;
	} const cases[] = {
		{"64 MiB bss, movable", {1 * MIB, 0x4600000, 2 * MIB, 20, true}, true, 0x1600000},
		{"small, movable", {1 * MIB, 0x400000, 2 * MIB, 20, true}, true, 1 * MIB},
		{"64 MiB bss, fixed", {1 * MIB, 0x4600000, 0x1000, 12, false}, false, 0},
		// Larger than the first free run: none below 4 GiB holds it.
		{"too large for any run", {1 * MIB, 0xA800000, 2 * MIB, 20, true}, false, 0},
	};
	const auto map = firmware_map(OVMF_256M);
	for (const auto &c : cases) {
		uint64_t at = 0xABCD;
		EXPECT_EQ(place_kernel(c.p, map.data(), map.size(), 48, &at), c.ok) << c.name;
		EXPECT_EQ(at, c.ok ? c.at : 0xABCD) << c.name;
	}
}

// ---- What the kernel must not cover -------------------------------------

// The ranges as the start program forms them from what it reads of the
// processor, at the edges of the address space.
TEST(Excluded, RangesFromTheProcessorsValues)
{
	excluded_ranges ex;
	ex.add_stack(0x10E6F0, "stack");          // as one firmware was seen to run
	ex.add_stack(0x8, "low stack");           // cut at 0
	ex.add_stack(~uint64_t{0} - 8, "top stack"); // cut at the last page
	ex.add_table(0x120000, 0x7FF, "idt");
	ex.add_table(0xFFFFFFFFFFFFFFF0, 0xFFFF, "table past 2^64");
	ex.add(0x1000, 0, "empty");               // left out
	ASSERT_EQ(ex.count, 5u);
	const struct {
		uint64_t start, end;
	} want[] = {
		{0x10C000, 0x11F000},
		{0, 0x11000},
		{0xFFFFFFFFFFFFD000, 0xFFFFFFFFFFFFF000},
		{0x120000, 0x120800},
		{0xFFFFFFFFFFFFFFF0, ~uint64_t{0}},
	};
	for (unsigned i = 0; i < ex.count; i++) {
		EXPECT_EQ(ex.r[i].start, want[i].start) << ex.r[i].what;
		EXPECT_EQ(ex.r[i].end, want[i].end) << ex.r[i].what;
	}
	// The list holds EXCLUDED_MAX; more are left out.
	ex.add(1, 1, "6th");
	ex.add(2, 1, "7th");
	EXPECT_EQ(ex.count, EXCLUDED_MAX);

	// Half-open: touching is not overlapping; the first that overlaps is named.
	EXPECT_EQ(overlapping(&ex, 0x11F000, 0x120000), nullptr);
	ASSERT_NE(overlapping(&ex, 0x11F000, 0x120001), nullptr);
	EXPECT_STREQ(overlapping(&ex, 0x11F000, 0x120001)->what, "idt");
	EXPECT_STREQ(overlapping(&ex, 0x10000, 0x200000)->what, "stack");
	EXPECT_EQ(overlapping(nullptr, 0, ~uint64_t{0}), nullptr);
}

// Whatever the map says, the placement keeps clear of the excluded ranges:
// free memory from 1 MiB, a range at the kernel's preferred address.
TEST(Excluded, ThePlacementGoesAroundThem)
{
	const auto map = firmware_map({{EFI_CONVENTIONAL_MEMORY, 1 * MIB, 63 * MIB}}, 40);
	struct {
		const char* name;
		placement p;
		std::vector<excluded_range> ex;
		bool ok;
		uint64_t at;
	} const cases[] = {
		{"NotInTheWay", {1 * MIB, 4 * MIB, 2 * MIB, 12, false}, {{5 * MIB, 6 * MIB, "x"}}, true, 1 * MIB},
		{"InTheWayNotRelocatable", {1 * MIB, 4 * MIB, 2 * MIB, 12, false}, {{2 * MIB, 2 * MIB + 1, "x"}},
		 false, 0},
		// Moved to the end of the range, aligned; past a second range
		// that the first place would cover.
		{"InTheWayMoved", {1 * MIB, 4 * MIB, 4 * KIB, 12, true}, {{0x10E000, 0x11F000, "stack"}}, true,
		 0x11F000},
		{"MovedPastTwo", {1 * MIB, 4 * MIB, 2 * MIB, 12, true},
		 {{0x10E000, 0x11F000, "stack"}, {0x200000, 0x200800, "idt"}}, true, 4 * MIB},
		// No room at the kernel's alignment: the minimum alignment is tried.
		{"MinAlignment", {1 * MIB, 61 * MIB, 4 * MIB, 12, true}, {{1 * MIB, 0x120800, "idt"}}, true,
		 0x121000},
		{"NowhereClear", {1 * MIB, 62 * MIB, 4 * KIB, 12, true}, {{32 * MIB, 32 * MIB + PAGE, "x"}}, false, 0},
	};
	for (const auto& c : cases) {
		excluded_ranges ex;
		for (const excluded_range& r : c.ex)
			ex.add(r.start, r.end - r.start, r.what);
		uint64_t at = 0xABCD;
		EXPECT_EQ(place_kernel(c.p, map.data(), map.size(), 40, &at, &ex), c.ok) << c.name;
		EXPECT_EQ(at, c.ok ? c.at : 0xABCD) << c.name;
	}
}

// A kernel that GRUB's EFI hand-over has put on no multiple of its
// alignment, in the loader's memory (loader data at 0x435b000, as measured
// under OVMF with 256 MiB): shifted just below or above, where the pages
// outside the loader's memory are free.
TEST(Placement, ShiftWithinTheLoadersMemory)
{
	constexpr uint64_t AT = 0x435B000, SIZE = 0x4600000;
	const placement movable{1 * MIB, SIZE, 2 * MIB, 20, true};
	struct {
		const char *name;
		std::vector<fw> around; // beside the loader's memory, which the map always holds
		placement p;
		uint64_t at;
		bool ok;
		uint64_t to;
	} const cases[] = {
		{"free below", {{EFI_CONVENTIONAL_MEMORY, 0x1500000, AT - 0x1500000}}, movable, AT, true, 0x4200000},
		{"taken below, free above",
		 {{EFI_BOOT_SERVICES_DATA, 0x4300000, AT - 0x4300000}, {EFI_CONVENTIONAL_MEMORY, AT + SIZE, 0x200000}},
		 movable, AT, true, 0x4400000},
		// A page short above, the page below taken: no shift (the kernel
		// is then placed afresh, min_alignment's fall-back with it).
		{"a page short",
		 {{EFI_BOOT_SERVICES_DATA, 0x4200000, 0x1000}, {EFI_CONVENTIONAL_MEMORY, 0x4201000, AT - 0x4201000},
		  {EFI_CONVENTIONAL_MEMORY, AT + SIZE, 0xA4000}},
		 movable, AT, false, 0},
		{"no room beside", {{EFI_BOOT_SERVICES_DATA, 0x4000000, AT - 0x4000000}}, movable, AT, false, 0},
		{"on its alignment already", {}, movable, 0x4400000, false, 0},
		{"not relocatable", {{EFI_CONVENTIONAL_MEMORY, 0x1500000, AT - 0x1500000}},
		 {1 * MIB, SIZE, 2 * MIB, 20, false}, AT, false, 0},
		// The place above would end past 4 GiB, the one below starts under 1 MiB.
		{"above 4 GiB", {{EFI_CONVENTIONAL_MEMORY, 4 * GIB - PAGE, 4 * MIB}}, {1 * MIB, 0x1000, 2 * MIB, 21, true},
		 4 * GIB - 0x1000, false, 0},
		{"below 1 MiB", {{EFI_CONVENTIONAL_MEMORY, 0, 0x90000}}, {1 * MIB, 0x100000, 2 * MIB, 21, true}, 0x90000,
		 false, 0},
	};
	for (const auto &c : cases) {
		std::vector<fw> descs = c.around;
		descs.push_back({EFI_LOADER_DATA, c.at, (c.p.memory + PAGE - 1) / PAGE * PAGE});
		const auto map = firmware_map(descs);
		uint64_t to = 0xABCD;
		EXPECT_EQ(shift_kernel(c.p, map.data(), map.size(), 48, c.at, &to), c.ok) << c.name;
		EXPECT_EQ(to, c.ok ? c.to : 0xABCD) << c.name << std::hex << ": 0x" << to;
	}
}

} // namespace

// ---------------------------------------------------------------- the boot records

namespace {

// The memory map record over every descriptor, in the firmware's order,
// with its own type and attributes; the ones of no length dropped; the
// record's room the only cut, said by TRUNCATED and firmware_count.
TEST(Records, MemoryMapRecordKeepsEveryRunUpToItsRoom)
{
	const std::vector<fw> descs = {
		{EFI_RUNTIME_SERVICES_DATA, 0x80000000, 0x2000, 0x800000000000000Full},
		{EFI_CONVENTIONAL_MEMORY, 0x100000, 0x300000},
		{EFI_CONVENTIONAL_MEMORY, 0x500000, 0}, // no length
		{EFI_CONVENTIONAL_MEMORY, 0x600000, 0x1000, 0xF | EFI_MEMORY_SP},
		{EFI_ACPI_RECLAIM_MEMORY, 0x700000, 0x1000},
		{EFI_BOOT_SERVICES_DATA, 0x800000, 0x1000},
	};
	const std::vector<uint8_t> map = firmware_map(descs);
	struct want {
		uint32_t type, firmware_type;
		uint64_t addr, size, attributes;
	};
	const want all[] = {{2, EFI_RUNTIME_SERVICES_DATA, 0x80000000, 0x2000, 0x800000000000000Full},
			    {1, EFI_CONVENTIONAL_MEMORY, 0x100000, 0x300000, 0xF},
			    {2, EFI_CONVENTIONAL_MEMORY, 0x600000, 0x1000, 0xF | EFI_MEMORY_SP},
			    {3, EFI_ACPI_RECLAIM_MEMORY, 0x700000, 0x1000, 0xF},
			    {1, EFI_BOOT_SERVICES_DATA, 0x800000, 0x1000, 0xF}};
	for (uint32_t room : {5u, 3u, 0u}) {
		std::vector<uint8_t> rec(16 + 32 * 8, 0xEE);
		auto *r = reinterpret_cast<bootinfo_memory_map *>(rec.data());
		const uint32_t len = fill_memory_map_record(r, room, map.data(), map.size(), 48);
		const uint32_t n = std::min(room, 5u);
		EXPECT_EQ(len, 16 + 32 * n) << room;
		EXPECT_EQ(r->entry_size, 32u);
		EXPECT_EQ(r->count, n) << room;
		EXPECT_EQ(r->firmware_count, 5u) << room;
		EXPECT_EQ(r->flags, room < 5 ? uint32_t{BOOTINFO_MAP_UEFI | BOOTINFO_MAP_TRUNCATED}
					     : uint32_t{BOOTINFO_MAP_UEFI})
			<< room;
		for (uint32_t i = 0; i < n; i++) {
			bootinfo_memory_entry e;
			std::memcpy(&e, rec.data() + 16 + 32 * i, sizeof e);
			EXPECT_EQ(e.type, all[i].type) << i;
			EXPECT_EQ(e.firmware_type, all[i].firmware_type) << i;
			EXPECT_EQ(e.addr, all[i].addr) << i;
			EXPECT_EQ(e.size, all[i].size) << i;
			EXPECT_EQ(e.attributes, all[i].attributes) << i;
		}
		EXPECT_EQ(rec[len], 0xEE) << "written past the entries it holds";
	}
	// A run whose end would pass 2^64: cut at the last page below it.
	const std::vector<uint8_t> top = firmware_map({{EFI_RESERVED_MEMORY_TYPE, 0xFFFFFFFFFFFF0000ull, 0x100000}});
	std::vector<uint8_t> rec(16 + 32);
	auto *r = reinterpret_cast<bootinfo_memory_map *>(rec.data());
	ASSERT_EQ(fill_memory_map_record(r, 1, top.data(), top.size(), 48), 48u);
	bootinfo_memory_entry e;
	std::memcpy(&e, rec.data() + 16, sizeof e);
	EXPECT_EQ(e.size, 0xF000u);
}

// Which of the configuration tables are given: the 2.0 root before the
// 1.0 one wherever each is listed, each kind's first that passes its
// check, and none whose checksum fails.
TEST(Records, FirmwareTablesVerifiedAndPreferred)
{
	struct {
		const char *name;
		// Spoil one of: 1 the 2.0 root's first checksum, 2 its extended
		// one, 3 the 1.0 root, 4 the SMBIOS entry, 5 its _DMI_ part, 6 the
		// SMBIOS 3 entry; 0 nothing.
		int spoil;
		bool twice; // each table listed a second time, valid
		int acpi;   // expected: 2 the 2.0 root, 1 the 1.0 root, 0 none
		uint32_t revision;
		bool smbios, smbios3;
	} const cases[] = {
		{"all valid", 0, false, 2, 2, true, true},
		{"the 2.0 root's checksum", 1, false, 1, 0, true, true},
		{"the 2.0 root's extended checksum: its 1.0 part stands", 2, false, 2, 0, true, true},
		{"the 1.0 root's checksum", 3, false, 2, 2, true, true},
		{"the SMBIOS checksum", 4, false, 2, 2, false, true},
		{"the SMBIOS intermediate checksum", 5, false, 2, 2, false, true},
		{"the SMBIOS 3 checksum", 6, false, 2, 2, true, false},
		{"a spoiled SMBIOS before a valid one", 4, true, 2, 2, true, true},
	};
	for (const auto &c : cases) {
		fw_tables t;
		const size_t fadt = t.fadt(0x408, true);
		const size_t r1 = t.rsdp(0, fadt), r2 = t.rsdp(2, fadt), s2 = t.smbios2(), s3 = t.smbios3();
		const int offsets[] = {0, 8, 32, 8, 4, 21, 5};
		const size_t at[] = {0, r2, r2, r1, s2, s2, s3};
		if (c.spoil)
			t.mem[at[c.spoil] + offsets[c.spoil]] ^= 0x40;
		std::vector<efi_configuration_table> list = {
			t.entry(ACPI_10_TABLE_GUID, r1), t.entry(SMBIOS_TABLE_GUID, s2),
			t.entry(SMBIOS3_TABLE_GUID, s3), t.entry(ACPI_20_TABLE_GUID, r2)};
		size_t s2b = 0;
		if (c.twice) {
			s2b = t.smbios2();
			list.push_back(t.entry(SMBIOS_TABLE_GUID, s2b));
		}
		const firmware_tables f = find_firmware_tables(list.data(), list.size());
		EXPECT_EQ(f.acpi_rsdp, c.acpi == 2 ? t.addr(r2) : c.acpi == 1 ? t.addr(r1) : 0) << c.name;
		EXPECT_EQ(f.acpi_revision, c.revision) << c.name;
		EXPECT_EQ(f.smbios, !c.smbios ? 0 : c.twice ? t.addr(s2b) : t.addr(s2)) << c.name;
		EXPECT_EQ(f.smbios3, c.smbios3 ? t.addr(s3) : 0) << c.name;
		const pm_timer pm = find_pm_timer(f.acpi_rsdp);
		EXPECT_EQ(pm.port, 0x408) << c.name;
		EXPECT_TRUE(pm.wide) << c.name;
	}
	EXPECT_EQ(find_firmware_tables(nullptr, 3).acpi_rsdp, 0u);
	EXPECT_EQ(find_pm_timer(0).port, 0);
}

// GetTime's answer: the date as given, the zone where it is one, none for
// a date that cannot be.
TEST(Records, TheFirmwaresTime)
{
	struct {
		efi_time t;
		bool ok;
		int16_t zone;
	} const cases[] = {
		{{2024, 2, 29, 23, 59, 59, 0, 0, 120, 3, 0}, true, 120},
		{{2023, 12, 31, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}, true, BOOTINFO_TZ_UNKNOWN},
		{{2023, 6, 1, 12, 0, 0, 0, 0, -1441, 0, 0}, true, BOOTINFO_TZ_UNKNOWN},
		{{2023, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0}, false, 0},
		{{2023, 13, 1, 12, 0, 0, 0, 0, 0, 0, 0}, false, 0},
		{{2023, 4, 31, 12, 0, 0, 0, 0, 0, 0, 0}, false, 0},
		{{2023, 4, 1, 24, 0, 0, 0, 0, 0, 0, 0}, false, 0},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
	};
	for (const auto &c : cases) {
		bootinfo_time out{};
		EXPECT_EQ(convert_time(c.t, &out), c.ok) << c.t.year << "-" << int(c.t.month) << "-" << int(c.t.day);
		if (!c.ok) {
			EXPECT_EQ(out.clock_source, 0) << "untouched";
			EXPECT_EQ(out.year, 0);
			continue;
		}
		EXPECT_EQ(out.year, c.t.year);
		EXPECT_EQ(out.month, c.t.month);
		EXPECT_EQ(out.day, c.t.day);
		EXPECT_EQ(out.hour, c.t.hour);
		EXPECT_EQ(out.second, c.t.second);
		EXPECT_EQ(out.clock_source, BOOTINFO_CLOCK_UEFI);
		EXPECT_EQ(out.utc_offset, c.zone);
		EXPECT_EQ(out.daylight, c.t.daylight);
	}
}

// The modules: past the list's room the last one grows over the rest,
// joined and unnamed; a built-in ramdisk's files by its table, with their
// names, where the ramdisk now lies.
TEST(Records, ModuleListsAndTheBuiltInTable)
{
	module_list l;
	for (uint32_t i = 0; i < module_list::MAX + 3; i++)
		l.add({0x1000000 + i * 0x2000, 0x1800, "name", 4, 0});
	EXPECT_EQ(l.count, module_list::MAX);
	const module_file &last = l.files[module_list::MAX - 1];
	EXPECT_EQ(last.at, 0x1000000 + (module_list::MAX - 1) * 0x2000);
	EXPECT_EQ(last.at + last.size, 0x1000000 + (module_list::MAX + 2) * 0x2000 + 0x1800);
	EXPECT_EQ(last.name_length, 0u);
	EXPECT_EQ(last.flags, uint32_t{BOOTINFO_MODULE_JOINED});
	EXPECT_EQ(l.files[0].name_length, 4u);

	// A section: the record, a table of three files (one outside the
	// ramdisk), the ramdisk.
	std::vector<uint8_t> section(0x2000, 0);
	builtin_record r{};
	r.files_offset = sizeof r;
	r.file_count = 3;
	r.ramdisk_offset = 0x1000;
	r.ramdisk_size = 0x900;
	std::memcpy(section.data(), &r, sizeof r);
	const builtin_file files[] = {{0, 0x500, 0, "rd.img"}, {0x500, 0x400, 0, ""}, {0x800, 0x200, 0, "out"}};
	std::memcpy(section.data() + sizeof r, files, sizeof files);
	module_list b;
	builtin_modules(reinterpret_cast<const builtin_record *>(section.data()), 0x7000000, r.ramdisk_size, &b);
	ASSERT_EQ(b.count, 2u);
	EXPECT_EQ(b.files[0].at, 0x7000000u);
	EXPECT_EQ(b.files[0].size, 0x500u);
	EXPECT_EQ(std::string(b.files[0].name, b.files[0].name_length), "rd.img");
	EXPECT_EQ(b.files[0].flags, uint32_t{BOOTINFO_MODULE_BUILTIN});
	EXPECT_EQ(b.files[1].at, 0x7000500u);
	EXPECT_EQ(b.files[1].name_length, 0u);
	// A table that names no file: the whole ramdisk.
	r.file_count = 0;
	std::memcpy(section.data(), &r, sizeof r);
	module_list whole;
	builtin_modules(reinterpret_cast<const builtin_record *>(section.data()), 0x7000000, r.ramdisk_size, &whole);
	ASSERT_EQ(whole.count, 1u);
	EXPECT_EQ(whole.files[0].size, 0x900u);
}

} // namespace

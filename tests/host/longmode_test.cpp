// The long-mode entry's page-table builder, run into a host buffer and
// checked by walking the tables it built, the way the processor walks them
// (Intel SDM vol. 3A, 4.5): each case is a set of segments and a list of
// virtual addresses with what they must translate to. Its check of the
// memory map: tables of maps and ranges with the first address that is not
// usable RAM. The early fault report's word and gates. And the kernel's
// base: where the entry runs, what it takes the kernel's place to be, and
// the parameter block moved there, mapped and checked as the entry does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base.h"
#include "boot64.h"
#include "bootparam.h" // KERNEL_LOAD_ADDR
#include "bootinfo.h"
#include "fault_report.h"
#include "free_memory.h"
#include "memory_check.h"
#include "pagetables.h"
#include "pagewalk.h"
#include "params.h"

namespace {

using longmode::map_segment;
using longmode::map_status;

constexpr uint64_t TABLE_PHYS = 0x7F00000; // where the tables "are" in the tests
constexpr uint64_t EXTRA_PHYS = 0x9F00000; // and the direct map's
constexpr uint64_t HIGH = 0xFFFFFFFF80000000ull;
constexpr uint32_t RX = LM_SEG_R | LM_SEG_X, R = LM_SEG_R, RW = LM_SEG_R | LM_SEG_W,
		   RWX = LM_SEG_R | LM_SEG_W | LM_SEG_X;

// What a walk found, without the walk's own bookkeeping.
struct translation {
	uint64_t pa;
	bool write, exec, large, segment;
};

std::string describe(const std::optional<translation>& t)
{
	if (!t)
		return "not mapped";
	char buf[96];
	std::snprintf(buf, sizeof buf, "0x%llx %s%s %s%s", static_cast<unsigned long long>(t->pa),
		      t->write ? "W" : "-", t->exec ? "X" : "-", t->large ? "2M" : "4K",
		      t->segment ? " seg" : "");
	return buf;
}

class Tables {
public:
	// `pages` for build_page_tables at TABLE_PHYS, `extra` for the direct
	// map at EXTRA_PHYS.
	explicit Tables(uint32_t pages = 64, uint32_t extra = 0)
		: mem_(uint64_t{pages} * longmode::TABLE_ENTRIES, 0xDEADBEEFDEADBEEFull),
		  extra_(uint64_t{extra} * longmode::TABLE_ENTRIES, 0xDEADBEEFDEADBEEFull)
	{
		tm_ = {mem_.data(), TABLE_PHYS, pages, 0};
		xm_ = {extra_.data(), EXTRA_PHYS, extra, 0};
	}

	longmode::map_result build(const std::vector<map_segment>& segs, bool nx = true, unsigned levels = 4,
				   uint64_t fb_base = 0, uint64_t fb_size = 0)
	{
		opt_ = {nx, levels, fb_base, fb_size};
		return longmode::build_page_tables(segs.data(), static_cast<uint32_t>(segs.size()), opt_, tm_);
	}

	map_status add_direct_map(const longmode::direct_map& dm)
	{
		return longmode::add_direct_map(dm, opt_, tm_, xm_);
	}

	uint32_t used() const { return tm_.used; }
	uint32_t extra_used() const { return xm_.used; }
	const longmode::map_options& options() const { return opt_; }

	// The processor's walk from the top-level table at TABLE_PHYS. A table
	// outside the builder's pages is a failure of its own.
	longmode::translation raw(uint64_t va)
	{
		const longmode::translation t = longmode::walk(
			TABLE_PHYS, va, [this](uint64_t table, uint64_t index) { return entry(table, index); },
			opt_.levels);
		EXPECT_TRUE(t.links_as_built) << "table links writable and executable, no page above 1 GiB, at 0x"
					      << std::hex << va;
		return t;
	}

	std::optional<translation> walk(uint64_t va)
	{
		const longmode::translation t = raw(va);
		if (!t.present)
			return std::nullopt;
		return translation{t.pa, t.write, t.exec, t.large, t.segment};
	}

private:
	uint64_t entry(uint64_t table, uint64_t index)
	{
		for (const auto* m : {&tm_, &xm_}) {
			const uint64_t off = table - m->phys;
			if (table >= m->phys && off / longmode::PAGE_SIZE < m->used && off % longmode::PAGE_SIZE == 0)
				return m->pages[off / 8 + index];
		}
		ADD_FAILURE() << "a table link leaves the builder's pages: 0x" << std::hex << table;
		return 0;
	}

	std::vector<uint64_t> mem_, extra_;
	longmode::table_memory tm_, xm_;
	longmode::map_options opt_{true, 4, 0, 0};
};

struct probe {
	uint64_t va;
	std::optional<translation> want;
};

// What the identity map gives an address: 2 MiB or (beside a segment) 4 KiB, always RWX.
translation ident(uint64_t pa, bool large = true)
{
	return {pa, true, true, large, false};
}
translation seg(uint64_t pa, bool write, bool exec)
{
	return {pa, write, exec, false, true};
}

struct layout_case {
	const char* name;
	std::vector<map_segment> segs;
	bool nx;
	uint32_t tables; // pages the builder must take
	std::vector<probe> probes;
};

void PrintTo(const layout_case& c, std::ostream* os)
{
	*os << c.name;
}

class Layouts : public testing::TestWithParam<layout_case> {};

TEST_P(Layouts, WalkGivesEachAddressItsMapping)
{
	const layout_case& c = GetParam();
	Tables t;
	const auto r = t.build(c.segs, c.nx);
	ASSERT_EQ(r.status, longmode::MAP_OK) << "segment " << r.segment;
	EXPECT_EQ(t.used(), c.tables);
	for (const probe& p : c.probes)
		EXPECT_EQ(describe(t.walk(p.va)), describe(p.want)) << "at 0x" << std::hex << p.va;

	// Every page of every segment maps to its physical page.
	for (const map_segment& s : c.segs)
		for (uint64_t off = 0; off < s.memsz; off += longmode::PAGE_SIZE) {
			const auto got = t.walk(s.vaddr + off);
			ASSERT_TRUE(got) << std::hex << s.vaddr + off;
			EXPECT_EQ(got->pa, s.paddr + off);
			EXPECT_TRUE(got->segment);
		}
}

// The same layouts through five levels (CR4.LA57): every address walks
// the same, one table more (the PML5), and one more again where the upper
// half is used (its PML4 is no longer the lower half's).
TEST_P(Layouts, FiveLevelsWalkTheSame)
{
	const layout_case& c = GetParam();
	Tables t;
	const auto r = t.build(c.segs, c.nx, 5);
	ASSERT_EQ(r.status, longmode::MAP_OK) << "segment " << r.segment;
	bool upper = false;
	for (const map_segment& s : c.segs)
		upper |= s.memsz && s.vaddr >= longmode::UPPER_HALF;
	EXPECT_EQ(t.used(), c.tables + 1 + (upper ? 1 : 0));
	for (const probe& p : c.probes)
		EXPECT_EQ(describe(t.walk(p.va)), describe(p.want)) << "at 0x" << std::hex << p.va;
}

const layout_case LAYOUTS[] = {
	{"IdentityOnly", {}, true, 6,
	 {{0, ident(0)}, {0xB8000, ident(0xB8000)}, {0x1FFFFF, ident(0x1FFFFF)},
	  {0xFEE00000, ident(0xFEE00000)}, {0xFFFFFFFF, ident(0xFFFFFFFF)},
	  {0x100000000ull, std::nullopt}, {HIGH, std::nullopt}, {0xFFFF800000000000ull, std::nullopt}}},

	// An identity-mapped kernel: its pages carry its permissions, the rest
	// of its 2 MiB stays identity in 4 KiB pages, the next 2 MiB is untouched.
	{"IdentityKernel",
	 {{0x100000, 0x100000, 0x2800, RX}, {0x103000, 0x103000, 0x1000, R}, {0x104000, 0x104000, 0x5000, RW}},
	 true, 7,
	 {{0xFF000, ident(0xFF000, false)}, {0x100000, seg(0x100000, false, true)},
	  {0x102FFF, seg(0x102FFF, false, true)}, {0x103000, seg(0x103000, false, false)},
	  {0x104123, seg(0x104123, true, false)}, {0x108FFF, seg(0x108FFF, true, false)},
	  {0x109000, ident(0x109000, false)}, {0x1FF000, ident(0x1FF000, false)},
	  {0x200000, ident(0x200000)}}},

	// Higher half: the kernel's virtual pages map its physical ones; the
	// identity map of the same memory stays as it was.
	{"HigherHalf",
	 {{HIGH + 0x100000, 0x100000, 0x3000, RX}, {HIGH + 0x103000, 0x103000, 0x4000, RW}},
	 true, 9,
	 {{HIGH + 0x100010, seg(0x100010, false, true)}, {HIGH + 0x103000, seg(0x103000, true, false)},
	  {HIGH + 0x107000, std::nullopt}, {HIGH + 0xFF000, std::nullopt},
	  {0x100000, ident(0x100000)}, {0x103000, ident(0x103000)}}},

	// Segments sharing a 2 MiB region share one page table; sharing a 4 KiB
	// page (the same frame) gives it the union of their permissions.
	{"SharedPage",
	 {{HIGH + 0x100000, 0x100000, 0x1800, RX}, {HIGH + 0x101800, 0x101800, 0x1800, RW},
	  {HIGH + 0x1F0000, 0x1F0000, 0x1000, R}},
	 true, 9,
	 {{HIGH + 0x100000, seg(0x100000, false, true)}, {HIGH + 0x101000, seg(0x101000, true, true)},
	  {HIGH + 0x102000, seg(0x102000, true, false)}, {HIGH + 0x1F0000, seg(0x1F0000, false, false)}}},

	// A segment across a 2 MiB and a 1 GiB boundary needs a table on each side.
	{"AcrossBoundaries",
	 {{HIGH + 0x3FFFF000, 0x1000000, 0x2000, RWX}}, true, 11,
	 {{HIGH + 0x3FFFF000, seg(0x1000000, true, true)}, {HIGH + 0x40000000, seg(0x1001000, true, true)},
	  {HIGH + 0x40001000, std::nullopt}}},

	// Without no-execute nothing is marked so; a zero-sized segment maps nothing.
	{"NoNx",
	 {{HIGH + 0x100000, 0x100000, 0x1000, R}, {HIGH + 0x200000, 0x200000, 0, RW}}, false, 9,
	 {{HIGH + 0x100000, seg(0x100000, false, true)}, {HIGH + 0x200000, std::nullopt}}},

	// A kernel at both ends: an identity-mapped start-up segment and a
	// higher-half rest, as many 64-bit kernels link.
	{"LowAndHigh",
	 {{0x100000, 0x100000, 0x1000, RX}, {HIGH + 0x101000, 0x101000, 0x1000, RW}}, true, 10,
	 {{0x100000, seg(0x100000, false, true)}, {0x101000, ident(0x101000, false)},
	  {HIGH + 0x101000, seg(0x101000, true, false)}}},
};

INSTANTIATE_TEST_SUITE_P(PageTables, Layouts, testing::ValuesIn(LAYOUTS),
			 [](const testing::TestParamInfo<layout_case>& i) { return i.param.name; });

struct refusal {
	const char* name;
	std::vector<map_segment> segs;
	map_status status;
	uint32_t segment;
};

void PrintTo(const refusal& c, std::ostream* os)
{
	*os << c.name;
}

class Refusals : public testing::TestWithParam<refusal> {};

TEST_P(Refusals, NameTheSegment)
{
	const refusal& c = GetParam();
	Tables t;
	const auto r = t.build(c.segs);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.segment, c.segment);
}

const refusal REFUSALS[] = {
	{"SharedPageTwoFrames",
	 {{HIGH + 0x100000, 0x100000, 0x1800, RX}, {HIGH + 0x101800, 0x201800, 0x1000, RW}},
	 longmode::MAP_CONFLICT, 1},
	{"PageOffset", {{HIGH + 0x100000, 0x100000, 0x1000, RX}, {HIGH + 0x200010, 0x200000, 0x10, R}},
	 longmode::MAP_PAGE_OFFSET, 1},
	{"NotCanonical", {{0x0000800000000000ull, 0x100000, 0x1000, RX}}, longmode::MAP_NOT_CANONICAL, 0},
	{"LeavesLowerHalf", {{0x00007FFFFFFFF000ull, 0x100000, 0x2000, RX}}, longmode::MAP_NOT_CANONICAL, 0},
	{"WrapsPastTop", {{0xFFFFFFFFFFFFF000ull, 0x100000, 0x2000, RX}}, longmode::MAP_NOT_CANONICAL, 0},
};

INSTANTIATE_TEST_SUITE_P(PageTables, Refusals, testing::ValuesIn(REFUSALS),
			 [](const testing::TestParamInfo<refusal>& i) { return i.param.name; });

// mkboot reserves exactly the pages a first run took: with one page fewer
// the builder says so instead of writing past its memory.
TEST(PageTables, TakesNoMorePagesThanGiven)
{
	const std::vector<map_segment> segs = {{HIGH + 0x100000, 0x100000, 0x400000, RW}};
	Tables big;
	ASSERT_EQ(big.build(segs).status, longmode::MAP_OK);
	Tables exact(big.used());
	EXPECT_EQ(exact.build(segs).status, longmode::MAP_OK);
	Tables small(big.used() - 1);
	EXPECT_EQ(small.build(segs).status, longmode::MAP_NO_MEMORY);
}

TEST(PageTables, CanonicalRange)
{
	EXPECT_TRUE(longmode::canonical_range(0, 0));
	EXPECT_TRUE(longmode::canonical_range(0x00007FFFFFFFF000ull, 0x1000));
	EXPECT_FALSE(longmode::canonical_range(0x00007FFFFFFFF000ull, 0x1001));
	EXPECT_TRUE(longmode::canonical_range(0xFFFF800000000000ull, 0x1000));
	EXPECT_FALSE(longmode::canonical_range(0xFFFF7FFFFFFFF000ull, 0x1000));
	EXPECT_TRUE(longmode::canonical_range(0xFFFFFFFFFFFFF000ull, 0x1000));
	EXPECT_FALSE(longmode::canonical_range(0xFFFFFFFFFFFFF000ull, 0x1001));
}

} // namespace

// ---- The memory-map check ---------------------------------------------------

namespace {

using map = std::vector<boot_e820_entry>;

constexpr uint32_t RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;

// SeaBIOS's map under -m 256, as it gives it.
const map SEABIOS_256M = {
	{0, 0x9FC00, RAM},           {0x9FC00, 0x400, RESERVED},     {0xF0000, 0x10000, RESERVED},
	{0x100000, 0xFEE0000, RAM},  {0xFFE0000, 0x20000, RESERVED}, {0xFFFC0000, 0x40000, RESERVED},
};

struct ram_case {
	const char* name;
	map m;
	uint64_t addr, size;
	uint64_t want; // first address not RAM; addr + size: all RAM
};

void PrintTo(const ram_case& c, std::ostream* os)
{
	*os << c.name;
}

class FirstNotRam : public testing::TestWithParam<ram_case> {};

TEST_P(FirstNotRam, FindsTheFirstAddressNoRamEntryHolds)
{
	const ram_case& c = GetParam();
	EXPECT_EQ(longmode::first_not_ram(c.m.data(), static_cast<uint32_t>(c.m.size()), c.addr, c.size), c.want)
		<< std::hex << "0x" << c.addr << " + 0x" << c.size;
}

const ram_case RAM_CASES[] = {
	{"InsideOneEntry", SEABIOS_256M, 0x100000, 0x500000, 0x600000},
	{"UpToTheEntrysEnd", SEABIOS_256M, 0x100000, 0xFEE0000, 0xFFE0000},
	{"PastTheTopOfMemory", SEABIOS_256M, 0x100000, 0x20000000, 0xFFE0000},
	{"InAHole", SEABIOS_256M, 0x20000000, 0x1000, 0x20000000},
	{"OnTheLapicPage", SEABIOS_256M, 0xFEE00000, 0x1000, 0xFEE00000},
	{"StartsBelowInReserved", SEABIOS_256M, 0x9F000, 0x2000, 0x9FC00},
	{"NothingToCheck", SEABIOS_256M, 0xFFE0000, 0, 0xFFE0000},
	{"NoMap", {}, 0x100000, 0x1000, 0x100000},
	// Entries that touch join, in whatever order the map lists them.
	{"AdjacentEntries", {{0x800000, 0x800000, RAM}, {0x100000, 0x700000, RAM}}, 0x100000, 0xF00000, 0x1000000},
	{"OverlappingEntries", {{0x100000, 0x800000, RAM}, {0x400000, 0x800000, RAM}}, 0x100000, 0xB00000, 0xC00000},
	{"GapBetweenEntries", {{0x100000, 0x100000, RAM}, {0x201000, 0x800000, RAM}}, 0x100000, 0x400000, 0x200000},
	// Another type inside RAM wins, wherever it lies in the map.
	{"ReservedInsideRam", {{0x800000, 0x1000, ACPI}, {0x100000, 0xFF00000, RAM}}, 0x100000, 0x1000000, 0x800000},
	{"ReservedBeforeTheRange", {{0x100000, 0xFF00000, RAM}, {0x80000, 0x81000, RESERVED}}, 0x100000, 0x1000,
	 0x100000},
	{"EmptyReservedEntry", {{0x100000, 0xFF00000, RAM}, {0x200000, 0, RESERVED}}, 0x100000, 0x1000000, 0x1100000},
	{"EntryWrappingPastTheTop", {{0x100000, ~0ull, RAM}}, 0x100000, 0x10000000, 0x10100000},
};

INSTANTIATE_TEST_SUITE_P(MemoryMap, FirstNotRam, testing::ValuesIn(RAM_CASES),
			 [](const testing::TestParamInfo<ram_case>& i) { return i.param.name; });

// A parameter block with the given segments (paddr, memsz) and reservation.
lm_params block(std::vector<std::pair<uint32_t, uint32_t>> segs, uint32_t reserve_base, uint32_t reserve_size)
{
	lm_params p{};
	p.segment_count = static_cast<uint32_t>(segs.size());
	for (size_t i = 0; i < segs.size(); i++)
		p.segments[i] = {HIGH + segs[i].first, segs[i].first, 0, segs[i].second, RW};
	p.reserve_base = reserve_base;
	p.reserve_size = reserve_size;
	return p;
}

struct block_case {
	const char* name;
	lm_params p;
	map m;
	longmode::memory_fault want;
};

void PrintTo(const block_case& c, std::ostream* os)
{
	*os << c.name;
}

class MemoryCheck : public testing::TestWithParam<block_case> {};

TEST_P(MemoryCheck, NamesTheFirstRangeThatIsNotRam)
{
	const block_case& c = GetParam();
	const longmode::memory_fault f =
		longmode::check_memory_map(c.p, c.m.data(), static_cast<uint32_t>(c.m.size()));
	EXPECT_EQ(f.found, c.want.found);
	EXPECT_EQ(f.reserved, c.want.reserved);
	EXPECT_EQ(f.segment, c.want.segment);
	EXPECT_EQ(f.first, c.want.first) << std::hex << f.first;
	EXPECT_EQ(f.last, c.want.last) << std::hex << f.last;
	EXPECT_EQ(f.at, c.want.at) << std::hex << f.at;
}

const block_case BLOCK_CASES[] = {
	// The 64-bit demo kernel: code, data, a 4 MiB tail, the reservation behind.
	{"Fits", block({{0x100000, 0x3000}, {0x103000, 0x1000}, {0x104000, 0x401060}}, 0x506000, 0x17000),
	 SEABIOS_256M, {false, false, 0, 0, 0, 0}},
	// A 2 GiB tail under -m 256: the segment, not the reservation, is named.
	{"TailPastTheMemory", block({{0x100000, 0x3000}, {0x104000, 0x80000000}}, 0x80104000, 0x17000),
	 SEABIOS_256M, {true, false, 1, 0x104000, 0x80103FFF, 0xFFE0000}},
	{"BssOnTheLapicPage", block({{0x100000, 0x3000}, {0xFEE00000, 0x1000}}, 0xFEE01000, 0x17000),
	 {{0x100000, 0xBFF00000, RAM}, {0xFEC00000, 0x1000, RESERVED}, {0xFEE00000, 0x1000, RESERVED}},
	 {true, false, 1, 0xFEE00000, 0xFEE00FFF, 0xFEE00000}},
	// The kernel fits, its page tables and stack behind it do not.
	{"ReservationPastTheMemory", block({{0x100000, 0xFEDF000}}, 0xFFDF000, 0x17000), SEABIOS_256M,
	 {true, true, 0, 0xFFDF000, 0xFFF5FFF, 0xFFE0000}},
	{"NoMap", block({{0x100000, 0x3000}}, 0x104000, 0x17000), {}, {true, false, 0, 0x100000, 0x102FFF, 0x100000}},
	// A segment of no size holds no memory that could be missing.
	{"EmptySegment", block({{0x100000, 0x3000}, {0x20000000, 0}}, 0x104000, 0x17000), SEABIOS_256M,
	 {false, false, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(MemoryMap, MemoryCheck, testing::ValuesIn(BLOCK_CASES),
			 [](const testing::TestParamInfo<block_case>& i) { return i.param.name; });

// The early fault report's word: bare, a word of its own, anywhere on the
// line, within the bytes the header allows.
struct word_case {
	const char* name;
	const char* line;
	uint32_t size;
	bool found;
};

void PrintTo(const word_case& c, std::ostream* os)
{
	*os << c.name;
}

class FaultReportWord : public testing::TestWithParam<word_case> {};

TEST_P(FaultReportWord, IsFoundOnlyAsAWordOfItsOwn)
{
	const word_case& c = GetParam();
	EXPECT_EQ(longmode::has_word(c.line, c.size, longmode::FAULT_REPORT_WORD), c.found) << '"' << c.line << '"';
}

const word_case WORD_CASES[] = {
	{"Alone", "rmsetup.faults", 2048, true},
	{"First", "rmsetup.faults console=ttyS0", 2048, true},
	{"Last", "BOOT_IMAGE=/kernel quiet rmsetup.faults", 2048, true},
	{"AmongTabsAndNewlines", "quiet\trmsetup.faults\ndebug", 2048, true},
	{"WithAValue", "rmsetup.faults=1", 2048, false},
	{"InsideAWord", "xrmsetup.faults", 2048, false},
	{"APrefixOfIt", "rmsetup.fault", 2048, false},
	{"LongerThanIt", "rmsetup.faultsx rmsetup.faults.x", 2048, false},
	{"AValueHoldingIt", "x=rmsetup.faults", 2048, false},
	{"Empty", "", 2048, false},
	// Only cmdline_size bytes are read: the word may end there, not beyond.
	{"EndsAtTheSize", "quiet rmsetup.faultsXYZ", 20, true},
	{"PastTheSize", "quiet rmsetup.faults", 19, false},
};

INSTANTIATE_TEST_SUITE_P(FaultReport, FaultReportWord, testing::ValuesIn(WORD_CASES),
			 [](const testing::TestParamInfo<word_case>& i) { return i.param.name; });

// Each gate names its vector's stub (offset split in three), the code
// selector, IST1, and a present 64-bit interrupt gate of privilege 0.
TEST(FaultReport, GatesNameEachVectorsStub)
{
	longmode::idt_gate idt[LM_FAULT_VECTORS + 1];
	std::memset(idt, 0xA5, sizeof idt);
	const uint64_t stubs = 0x0000123480C0FFF0ull; // vector 1 carries into the middle half-word
	longmode::fill_fault_gates(idt, stubs, BOOT64_CODE_SELECTOR);

	for (uint32_t v = 0; v < LM_FAULT_VECTORS; v++) {
		const longmode::idt_gate& g = idt[v];
		const uint64_t at = uint64_t{g.offset_low} | uint64_t{g.offset_mid} << 16 | uint64_t{g.offset_high} << 32;
		EXPECT_EQ(at, stubs + v * LM_FAULT_STUB_SIZE) << "vector " << v;
		EXPECT_EQ(g.selector, BOOT64_CODE_SELECTOR) << "vector " << v;
		EXPECT_EQ(g.ist, 1) << "vector " << v;
		EXPECT_EQ(g.type, 0x8E) << "vector " << v;
		EXPECT_EQ(g.reserved, 0u) << "vector " << v;
	}
	uint8_t untouched[sizeof(longmode::idt_gate)];
	std::memset(untouched, 0xA5, sizeof untouched);
	EXPECT_EQ(std::memcmp(&idt[LM_FAULT_VECTORS], untouched, sizeof untouched), 0) << "past the last vector";
}

} // namespace

// ---- The kernel's base ------------------------------------------------------

namespace {

using longmode::base_status;

constexpr uint32_t ENTRY_OFFSET = 0x4010; // where mkboot put the entry, from the kernel's first byte
constexpr uint32_t RESERVE_SIZE = 0x17000;

// The block mkboot writes for a higher-half kernel of three segments, the
// last with a 4 MiB tail, laid out from 0x100000.
lm_params laid_out(bool movable)
{
	lm_params p{};
	p.magic = LM_PARAMS_MAGIC;
	p.version = LM_PARAMS_VERSION;
	p.segment_size = LM_SEGMENT_SIZE;
	p.segment_count = 3;
	p.segments[0] = {HIGH + 0x100000, 0x100000, 0x2345, 0x2345, RX};
	p.segments[1] = {HIGH + 0x103000, 0x103000, 0x800, 0x800, R};
	p.segments[2] = {HIGH + 0x104000, 0x104000, 0x100, 0x400000, RW};
	p.reserve_base = 0x504000;
	p.reserve_size = RESERVE_SIZE;
	p.table_pages = 12;
	p.entry = HIGH + 0x100000;
	p.base = KERNEL_LOAD_ADDR;
	p.entry_offset = ENTRY_OFFSET;
	p.flags = movable ? LM_FLAG_MOVABLE : 0;
	return p;
}

struct base_case {
	const char* name;
	bool movable;
	uint32_t run_at; // where the entry's first byte runs
	base_status status;
	uint32_t base;   // what the entry takes the kernel's base to be
	uint64_t end;    // BASE_OUT_OF_RANGE: the memory's end there
};

void PrintTo(const base_case& c, std::ostream* os)
{
	*os << c.name;
}

class KernelBase : public testing::TestWithParam<base_case> {};

// Moved by the distance from 0x100000 on BASE_OK, untouched otherwise.
TEST_P(KernelBase, FoundFromWhereTheEntryRuns)
{
	const base_case& c = GetParam();
	const lm_params before = laid_out(c.movable);
	lm_params p = before;
	const longmode::base_result r = longmode::move_to_base(p, c.run_at);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.base, c.base) << std::hex << r.base;
	if (c.status == longmode::BASE_OUT_OF_RANGE) {
		EXPECT_EQ(r.end, c.end) << std::hex << r.end;
	}
	const uint32_t delta = c.status == longmode::BASE_OK ? c.base - KERNEL_LOAD_ADDR : 0;
	EXPECT_EQ(p.base, before.base + delta);
	EXPECT_EQ(p.reserve_base, before.reserve_base + delta);
	for (uint32_t i = 0; i < p.segment_count; i++) {
		EXPECT_EQ(p.segments[i].paddr, before.segments[i].paddr + delta) << i;
		EXPECT_EQ(p.segments[i].vaddr, before.segments[i].vaddr) << i;
	}
	EXPECT_EQ(p.reserve_size, before.reserve_size);
	EXPECT_EQ(p.entry, before.entry);
}

constexpr uint32_t AT_1M = KERNEL_LOAD_ADDR + ENTRY_OFFSET;
constexpr uint64_t END_1M = 0x504000 + RESERVE_SIZE; // the reserved memory's end from 0x100000

const base_case BASE_CASES[] = {
	{"WhereLaidOut", false, AT_1M, longmode::BASE_OK, KERNEL_LOAD_ADDR, 0},
	{"MovableWhereLaidOut", true, AT_1M, longmode::BASE_OK, KERNEL_LOAD_ADDR, 0},
	// Where UEFI firmware has room: 2 MiB aligned, or on any page.
	{"MovedUp", true, 0x2000000 + ENTRY_OFFSET, longmode::BASE_OK, 0x2000000, 0},
	{"MovedToAPage", true, 0x7FF3000 + ENTRY_OFFSET, longmode::BASE_OK, 0x7FF3000, 0},
	// Its memory ends at 4 GiB exactly, and one page further.
	{"EndsAt4GiB", true, uint32_t(0x100000000ull - (END_1M - KERNEL_LOAD_ADDR)) + ENTRY_OFFSET,
	 longmode::BASE_OK, uint32_t(0x100000000ull - (END_1M - KERNEL_LOAD_ADDR)), 0},
	{"EndsPast4GiB", true, uint32_t(0x100000000ull - (END_1M - KERNEL_LOAD_ADDR)) + 0x1000 + ENTRY_OFFSET,
	 longmode::BASE_OUT_OF_RANGE, uint32_t(0x100000000ull - (END_1M - KERNEL_LOAD_ADDR)) + 0x1000,
	 0x100001000ull},
	// A kernel that may compute physical addresses from virtual ones runs
	// only where it is linked.
	{"NotMovableElsewhere", false, 0x2000000 + ENTRY_OFFSET, longmode::BASE_NOT_MOVABLE, 0x2000000, 0},
	{"NotOnAPage", true, 0x2000800 + ENTRY_OFFSET, longmode::BASE_NOT_PAGE, 0x2000800, 0},
	{"BelowOneMiB", true, 0x80000 + ENTRY_OFFSET, longmode::BASE_OUT_OF_RANGE, 0x80000,
	 END_1M - KERNEL_LOAD_ADDR + 0x80000},
	// Running below its own offset: the base wraps to near 4 GiB.
	{"BelowItsOwnOffset", true, 0x10, longmode::BASE_OUT_OF_RANGE, 0x10 - ENTRY_OFFSET,
	 uint64_t{uint32_t(0x10 - ENTRY_OFFSET)} + (END_1M - KERNEL_LOAD_ADDR)},
};

INSTANTIATE_TEST_SUITE_P(Entry, KernelBase, testing::ValuesIn(BASE_CASES),
			 [](const testing::TestParamInfo<base_case>& i) { return i.param.name; });

// The entry's work on a kernel moved to 0x3000000, under a map with the
// firmware's own memory from 0x400000 and free RAM again from 0x1000000
// (UEFI firmware's are of this kind): the memory check passes at the moved
// place (and not at 0x100000, where the kernel does not fit), and the page
// tables built from the moved block map every virtual page where it is
// linked to its page at the new base, the identity map of the first 4 GiB
// as it was.
TEST(KernelBase, MovedKernelIsCheckedAndMappedAtItsBase)
{
	const map fw = {{0, 0xA0000, RAM},           {0x100000, 0x300000, RAM}, {0x400000, 0xC00000, RESERVED},
			  {0x1000000, 0xF000000, RAM}, {0xFFC00000, 0x400000, RESERVED}};
	lm_params p = laid_out(true);
	EXPECT_TRUE(longmode::check_memory_map(p, fw.data(), static_cast<uint32_t>(fw.size())).found)
		<< "the premise: the kernel does not fit at 0x100000";
	constexpr uint32_t BASE = 0x3000000, DELTA = BASE - KERNEL_LOAD_ADDR;
	ASSERT_EQ(longmode::move_to_base(p, BASE + ENTRY_OFFSET).status, longmode::BASE_OK);
	const longmode::memory_fault f = longmode::check_memory_map(p, fw.data(), static_cast<uint32_t>(fw.size()));
	EXPECT_FALSE(f.found) << std::hex << f.first << "-" << f.last << " at " << f.at;

	std::vector<map_segment> segs;
	for (uint32_t i = 0; i < p.segment_count; i++)
		segs.push_back({p.segments[i].vaddr, p.segments[i].paddr, p.segments[i].memsz, p.segments[i].flags});
	Tables t;
	ASSERT_EQ(t.build(segs).status, longmode::MAP_OK);
	const lm_params linked = laid_out(true);
	for (uint32_t i = 0; i < linked.segment_count; i++) {
		const lm_segment& s = linked.segments[i];
		for (uint64_t off = 0; off < s.memsz; off += longmode::PAGE_SIZE)
			ASSERT_EQ(describe(t.walk(s.vaddr + off)),
				  describe(seg(s.paddr + DELTA + off, s.flags & LM_SEG_W, s.flags & LM_SEG_X)))
				<< "segment " << i << " + 0x" << std::hex << off;
	}
	EXPECT_EQ(describe(t.walk(HIGH + 0x100000 + 0x504000)), describe(std::nullopt)) << "behind the kernel";
	EXPECT_EQ(describe(t.walk(0x100000)), describe(ident(0x100000))) << "the old place, identity-mapped only";
	EXPECT_EQ(describe(t.walk(BASE)), describe(ident(BASE))) << "the new place, identity-mapped too";
}

// ---- The direct map and the frame buffer -------------------------------------

constexpr uint64_t GIB = 1ull << 30, MIB = 1ull << 20;
constexpr uint64_t DM = BOOTINFO_DIRECT_MAP_DEFAULT;

struct direct_case {
	const char* name;
	uint64_t size;     // the direct map's
	uint64_t page;     // its largest page
	unsigned levels;
	uint64_t fb_base, fb_size;
	uint64_t offset = DM;
};

void PrintTo(const direct_case& c, std::ostream* os)
{
	*os << c.name;
}

class DirectMap : public testing::TestWithParam<direct_case> {};

// Whether the 4 KiB page at `pa` holds a byte of the frame buffer.
bool in_fb(const direct_case& c, uint64_t pa)
{
	return c.fb_size && pa + longmode::PAGE_SIZE > c.fb_base && pa < c.fb_base + c.fb_size;
}

// The direct map walked page by page, each page the size the builder
// chose, against what it must translate to: offset + pa to pa, writable,
// not executable, in the largest page the alignment allows up to its page
// size, write-combining (PAT index 5) exactly where the frame buffer is,
// and nothing behind its end. The identity map gives the frame buffer's
// pages the same type, so no page has two. The higher-half kernel's
// segment beside it walks as before, and the tables taken stay within
// direct_map_pages.
TEST_P(DirectMap, WalkedPageByPage)
{
	const direct_case& c = GetParam();
	const std::vector<map_segment> kernel = {{HIGH + 0x100000, 0x100000, 0x3000, RX}};
	const longmode::direct_map dm{c.offset, c.size, c.page};
	const uint32_t bound = longmode::direct_map_pages(dm, {true, c.levels, c.fb_base, c.fb_size});
	Tables t(64, bound);
	ASSERT_EQ(t.build(kernel, true, c.levels, c.fb_base, c.fb_size).status, longmode::MAP_OK);
	ASSERT_EQ(t.add_direct_map(dm), longmode::MAP_OK);
	EXPECT_LE(t.extra_used(), bound);
	if (!c.fb_size && c.levels == 4) { // five: the kernel's upper-half PML4 is there already
		EXPECT_EQ(t.extra_used(), bound) << "without a frame buffer the bound is exact";
	}

	uint64_t pages = 0;
	for (uint64_t pa = 0; pa < c.size; pages++) {
		const longmode::translation w = t.raw(c.offset + pa);
		ASSERT_TRUE(w.present) << std::hex << "0x" << pa;
		const uint64_t step = w.huge ? GIB : w.large ? 2 * MIB : longmode::PAGE_SIZE;
		// The largest page that fits here, unless the frame buffer's edge lies in it.
		uint64_t want = c.page;
		while (want > longmode::PAGE_SIZE &&
		       ((pa | (c.offset + pa)) % want || c.size - pa < want ||
			(c.fb_size && in_fb(c, pa) != in_fb(c, pa + want - longmode::PAGE_SIZE)) ||
			(c.fb_size && pa < c.fb_base && pa + want > c.fb_base + c.fb_size)))
			want = want == GIB ? 2 * MIB : longmode::PAGE_SIZE;
		ASSERT_EQ(step, want) << std::hex << "page size at 0x" << pa;
		EXPECT_EQ(w.pa, pa) << std::hex << "0x" << pa;
		EXPECT_TRUE(w.write && !w.exec && !w.segment) << std::hex << "0x" << pa;
		EXPECT_EQ(w.pat, in_fb(c, pa) ? 5u : 0u) << std::hex << "memory type at 0x" << pa;
		pa += step;
	}
	EXPECT_FALSE(t.raw(c.offset + c.size).present) << "nothing behind the direct map's end";
	EXPECT_FALSE(t.raw(c.offset - longmode::PAGE_SIZE).present) << "nor in front of it";

	// The frame buffer's pages and their neighbours, one 4 KiB page at a
	// time: the same type in both maps.
	if (c.fb_size) {
		const uint64_t from = (c.fb_base & ~(2 * MIB - 1)) - (c.fb_base >= 2 * MIB ? 2 * MIB : 0);
		const uint64_t to = ((c.fb_base + c.fb_size + 4 * MIB - 1) & ~(2 * MIB - 1));
		for (uint64_t pa = from; pa < to && pa < c.size; pa += longmode::PAGE_SIZE) {
			const unsigned want = in_fb(c, pa) ? 5 : 0;
			EXPECT_EQ(t.raw(c.offset + pa).pat, want) << std::hex << "direct 0x" << pa;
			if (pa < BOOT64_IDENTITY_LIMIT) {
				const longmode::translation id = t.raw(pa);
				EXPECT_EQ(id.pat, want) << std::hex << "identity 0x" << pa;
				EXPECT_EQ(id.pa, pa);
			}
		}
	}
	const auto k = t.walk(HIGH + 0x100000);
	EXPECT_EQ(describe(k), describe(seg(0x100000, false, true)));
	EXPECT_GT(pages, 0u);
}

const direct_case DIRECT[] = {
	// 6 GiB: six 1 GiB pages, or 3072 of 2 MiB; through four or five levels.
	{"SixGiB1G", 6 * GIB, GIB, 4, 0, 0},
	{"SixGiB2M", 6 * GIB, 2 * MIB, 4, 0, 0},
	{"SixGiB1GFiveLevels", 6 * GIB, GIB, 5, 0, 0},
	{"SixGiB2MFiveLevels", 6 * GIB, 2 * MIB, 5, 0, 0},
	// Not a whole number of 1 GiB: 2 MiB pages at the end.
	{"Uneven1G", 3 * GIB + 6 * MIB, GIB, 4, 0, 0},
	// Across a PDPT's 512 GiB: two of them.
	{"Past512GiB1G", 513 * GIB, GIB, 4, 0, 0},
	// A declared offset, not on 512 GiB.
	{"OtherOffset", 2 * GIB, 2 * MIB, 4, 0, 0, 0xFFFFA07FC0000000ull},
	// The frame buffer: on 2 MiB (whole large pages), off it at both ends
	// (4 KiB pages there), above 4 GiB (the direct map alone), across a
	// 1 GiB boundary with 1 GiB pages, and at the map's very end.
	{"FbAligned1G", 6 * GIB, GIB, 4, 0xFD000000, 16 * MIB},
	{"FbUnaligned2M", 6 * GIB, 2 * MIB, 4, 0xFD001000, 0x2FF800},
	{"FbUnaligned1GFiveLevels", 6 * GIB, GIB, 5, 0xC0100000 - 0x1000, 0x300000},
	{"FbAbove4GiB", 6 * GIB, GIB, 4, 0x140000000ull + 0x3000, 0x800000},
	{"FbAcross1GiB", 4 * GIB, GIB, 4, 0x7FF00000, 0x300000},
	{"FbAtTheEnd", 0x100000000ull, GIB, 4, 0xFF000000, 16 * MIB},
};

INSTANTIATE_TEST_SUITE_P(PageTables, DirectMap, testing::ValuesIn(DIRECT),
			 [](const testing::TestParamInfo<direct_case>& i) { return i.param.name; });

// Where a segment lies in the direct map's window, the builder does not
// map over it; with too few pages it says so.
TEST(PageTables, DirectMapRefusals)
{
	const std::vector<map_segment> in_window = {{DM + 0x100000, 0x100000, 0x1000, RX}};
	Tables t(64, 64);
	ASSERT_EQ(t.build(in_window).status, longmode::MAP_OK);
	EXPECT_EQ(t.add_direct_map({DM, 4 * GIB, 2 * MIB}), longmode::MAP_CONFLICT);
	const longmode::direct_map dm{DM, 8 * GIB, 2 * MIB};
	const uint32_t need = longmode::direct_map_pages(dm, {true, 4, 0, 0});
	Tables few(64, need - 1);
	ASSERT_EQ(few.build({}).status, longmode::MAP_OK);
	EXPECT_EQ(few.add_direct_map(dm), longmode::MAP_NO_MEMORY);
	EXPECT_LE(few.extra_used(), need - 1);
}

// What the direct map's tables cost: one PDPT per 512 GiB with 1 GiB
// pages; a directory per GiB more with 2 MiB pages (docs/kernel.md gives
// these figures).
TEST(PageTables, DirectMapCost)
{
	const longmode::map_options four{true, 4, 0, 0};
	EXPECT_EQ(longmode::direct_map_pages({DM, 64 * GIB, GIB}, four), 1u);
	EXPECT_EQ(longmode::direct_map_pages({DM, 64 * GIB, 2 * MIB}, four), 1u + 64);
	EXPECT_EQ(longmode::direct_map_pages({DM, 1024 * GIB, GIB}, four), 2u);
	EXPECT_EQ(longmode::direct_map_pages({DM, 1024 * GIB, 2 * MIB}, four), 2u + 1024);
	EXPECT_EQ(longmode::direct_map_pages({DM, 64 * GIB, GIB}, {true, 5, 0, 0}), 2u) << "and a PML4";
}

// ---- The free-memory finder ---------------------------------------------------

using longmode::mem_range;

struct ranges {
	std::vector<mem_range> v;
	uint32_t count() const { return static_cast<uint32_t>(v.size()); }
	mem_range at(uint32_t i) const { return v[i]; }
};

constexpr uint32_t RES = E820_TYPE_RESERVED;

struct free_case {
	const char* name;
	std::vector<mem_range> map;
	std::vector<mem_range> taken;
	uint64_t size;
	uint64_t want; // 0: none
};

void PrintTo(const free_case& c, std::ostream* os)
{
	*os << c.name;
}

class FreeMemory : public testing::TestWithParam<free_case> {};

// The lowest 4 KiB-aligned block from 1 MiB to 4 GiB that is usable RAM
// and overlaps nothing taken; and a check of the answer against the rules
// byte range by byte range, so that a case that expects "none" fails if
// the finder hands out memory it may not.
TEST_P(FreeMemory, FindsTheLowestFreeBlock)
{
	const free_case& c = GetParam();
	const uint64_t got = longmode::find_free(ranges{c.map}, ranges{c.taken}, c.size, 0x1000, 0x100000,
						 0x100000000ull);
	EXPECT_EQ(got, c.want) << std::hex << "0x" << got;
	if (!got)
		return;
	EXPECT_EQ(got % 0x1000, 0u);
	EXPECT_TRUE(got >= 0x100000 && got + c.size <= 0x100000000ull);
	EXPECT_TRUE(longmode::usable_ram(ranges{c.map}, got, got + c.size));
	for (const mem_range& t : c.taken)
		EXPECT_TRUE(!t.size || longmode::range_end(t) <= got || t.addr >= got + c.size)
			<< std::hex << "overlaps 0x" << t.addr;
}

const free_case FREE[] = {
	{"BehindTheKernel", {{0, 0x9F000, RAM}, {0x100000, 0x7F00000, RAM}}, {{0x100000, 0x300000, 0}}, 0x5000,
	 0x400000},
	{"OnlyLowMemory", {{0, 0x9F000, RAM}}, {}, 0x1000, 0},
	{"RamStartingBelow1MiB", {{0x80000, 0x200000, RAM}}, {}, 0x1000, 0x100000},
	{"UnalignedRun", {{0x100001, 0x10000, RAM}}, {}, 0x2000, 0x101000},
	{"UnalignedTakenEnd", {{0x100000, 0x100000, RAM}}, {{0x100000, 0x1801, 0}}, 0x1000, 0x102000},
	// A reserved run inside RAM wins over it; so does a reserved run that
	// overlaps only part of the block.
	{"ReservedInsideRam", {{0x100000, 0x4000000, RAM}, {0x400000, 0x100000, RES}}, {{0x100000, 0x300000, 0}},
	 0x200000, 0x500000},
	{"ReservedListedFirst", {{0x3FF000, 0x2000, ACPI}, {0x100000, 0x4000000, RAM}}, {{0x100000, 0x2FF000, 0}},
	 0x2000, 0x401000},
	// Runs that join: adjacent, overlapping, out of order, duplicated.
	{"AdjacentRunsJoin", {{0x300000, 0x200000, RAM}, {0x100000, 0x200000, RAM}}, {{0x100000, 0x180000, 0}},
	 0x200000, 0x280000},
	{"OverlappingAndDuplicated",
	 {{0x100000, 0x200000, RAM}, {0x180000, 0x200000, RAM}, {0x180000, 0x200000, RAM}}, {}, 0x280000, 0x100000},
	{"JoinedRunsTooShort", {{0x100000, 0x200000, RAM}, {0x180000, 0x200000, RAM}}, {}, 0x280001, 0},
	// A gap between runs: the block does not bridge it.
	{"GapBetweenRuns", {{0x100000, 0x1000, RAM}, {0x102000, 0x1000, RAM}, {0x200000, 0x3000, RAM}}, {}, 0x2000,
	 0x200000},
	// Runs of size 0 hold nothing; a run that wraps past 2^64 ends there
	// (above 4 GiB: nothing for the finder); a reserved one that wraps
	// takes everything above it.
	{"ZeroSizedRuns", {{0x100000, 0, RAM}, {0x200000, 0x1000, RAM}, {0x200000, 0, RES}}, {}, 0x1000, 0x200000},
	{"WrappingRam", {{0xFFFFFFFFFFFFF000ull, 0x2000, RAM}}, {}, 0x1000, 0},
	{"WrappingReserved", {{0x100000, 0x10000000, RAM}, {0x200000, ~uint64_t{0}, RES}}, {}, 0x100000, 0x100000},
	{"WrappingTaken", {{0x100000, 0x10000000, RAM}}, {{0x180000, ~uint64_t{0}, 0}}, 0x1000, 0x100000},
	// Below 4 GiB only: a run across 4 GiB gives its part below, a block
	// that would cross it none.
	{"AcrossFourGiB", {{0xF0000000, 0x20000000, RAM}}, {}, 0x10000000, 0xF0000000},
	{"PastFourGiB", {{0xF8000000, 0x20000000, RAM}}, {}, 0x10000000, 0},
	{"AllTaken", {{0x100000, 0x100000, RAM}}, {{0xFF000, 0x102000, 0}}, 0x1000, 0},
	// Occupied ranges of every kind: the lowest gap big enough.
	{"BetweenTakenRanges", {{0x100000, 0x1000000, RAM}},
	 {{0x100000, 0x1000, 0}, {0x103000, 0x1000, 0}, {0x101000, 0x1000, 0}, {0x105000, 0x2000, 0}}, 0x2000,
	 0x107000},
};

INSTANTIATE_TEST_SUITE_P(Entry, FreeMemory, testing::ValuesIn(FREE),
			 [](const testing::TestParamInfo<free_case>& i) { return i.param.name; });

// A map of thousands of runs, as UEFI firmware gives (each 4 KiB page a
// run of its own, shuffled, with a reserved page among them): the block
// spans runs, steps over the reserved page and the taken ranges.
TEST(FreeMemory, ThousandsOfRuns)
{
	ranges map, taken;
	for (uint32_t i = 0; i < 3000; i++)
		map.v.push_back({0x100000 + uint64_t{(i * 7919u) % 3000u} * 0x1000, 0x1000, RAM});
	map.v.push_back({0x100000 + 40 * 0x1000, 0x1000, RES});
	taken.v.push_back({0x100000, 0x10000, 0});
	EXPECT_EQ(longmode::find_free(map, taken, 0x20000, 0x1000, 0x100000, 0x100000000ull), 0x100000u + 41 * 0x1000);
}

// What the direct map covers: RAM, ACPI, NVS, reserved and persistent
// memory, and the frame buffer; not what the map calls unusable.
TEST(FreeMemory, MappedEnd)
{
	const ranges map{{{0, 0x9F000, RAM}, {0x100000, 0x7F00000, RAM}, {0xFEFFC000, 0x4000, RES},
			  {0x100000000ull, 0x80000000ull, RAM}, {0x400000000ull, 0x1000, E820_TYPE_UNUSABLE}}};
	EXPECT_EQ(longmode::mapped_end(map, 0), 0x180000000ull);
	EXPECT_EQ(longmode::mapped_end(map, 0x200000000ull), 0x200000000ull) << "a frame buffer above it all";
	EXPECT_EQ(longmode::mapped_end(ranges{{{0x1000, 0x1000, ACPI}, {0x5000, 0, RAM}}}, 0), 0x2000u);
	EXPECT_EQ(longmode::mapped_end(ranges{{{0x1000, 0x1000, E820_TYPE_NVS}, {0x5000, 0, RAM}}}, 0), 0x2000u);
	EXPECT_EQ(longmode::mapped_end(ranges{{{0x100000, 0x1000, RES}, {0x200000, 0x1000, E820_TYPE_PMEM}}}, 0), 0u)
		<< "reserved and persistent memory are mapped run by run";
	EXPECT_EQ(longmode::mapped_end(ranges{}, 0), 0u);
}

// A machine with RAM to 6 GiB and the firmware's reserved range at 1012
// to 1024 GiB (QEMU's below 1 TiB), planned as the entry plans it: the
// direct map is whole to 6 GiB and holds the reserved range on its own,
// so the tables cost what the runs need (with 2 MiB pages 20 table pages,
// not 1026 for the whole TiB). Walked in every 2 MiB: mapped where the
// runs are, to the same physical address, and not in the hole between.
struct runs_case {
	const char* name;
	uint64_t page;
	unsigned levels;
	uint32_t pages; // the table pages it takes
};

void PrintTo(const runs_case& c, std::ostream* os)
{
	*os << c.name;
}

class DirectMapRuns : public testing::TestWithParam<runs_case> {};

TEST_P(DirectMapRuns, HoleAboveRamIsNotMapped)
{
	const runs_case& c = GetParam();
	const ranges map{{{0, 0x9FC00, RAM},
			  {0xF0000, 0x10000, RES},
			  {0x100000, 0xBFF00000, RAM},
			  {0xFEC00000, 0x1000, RES},
			  {0xFFFC0000, 0x40000, RES},
			  {0x100000000ull, 2 * GIB, RAM},
			  {1012 * GIB, 12 * GIB, RES}}};
	constexpr uint64_t WINDOW = 64 * 1024 * GIB;
	longmode::direct_map dm{};
	dm.offset = DM;
	dm.size = longmode::mapped_end(map, 0);
	dm.page = c.page;
	longmode::add_runs_above(map, dm, WINDOW);
	ASSERT_EQ(dm.size, 6 * GIB);
	ASSERT_EQ(dm.nruns, 1u);
	EXPECT_EQ(dm.runs[0].lo, 1012 * GIB);
	EXPECT_EQ(dm.runs[0].hi, 1024 * GIB);
	EXPECT_EQ(longmode::direct_map_end(dm), 1024 * GIB);

	const uint32_t bound = longmode::direct_map_pages(dm, {true, c.levels, 0, 0});
	Tables t(64, bound);
	ASSERT_EQ(t.build({{HIGH + 0x100000, 0x100000, 0x3000, RX}}, true, c.levels).status, longmode::MAP_OK);
	ASSERT_EQ(t.add_direct_map(dm), longmode::MAP_OK);
	EXPECT_LE(t.extra_used(), bound);
	EXPECT_EQ(t.extra_used(), c.pages) << "the table cost";

	uint64_t mapped = 0;
	for (uint64_t pa = 0; pa < 1025 * GIB; pa += 2 * MIB) {
		const bool want = pa < 6 * GIB || (pa >= 1012 * GIB && pa < 1024 * GIB);
		const longmode::translation w = t.raw(DM + pa);
		ASSERT_EQ(w.present, want) << std::hex << "0x" << pa;
		if (!w.present)
			continue;
		mapped += 2 * MIB;
		ASSERT_EQ(w.pa, pa) << std::hex << "0x" << pa;
		ASSERT_TRUE(w.write && !w.exec && !w.segment) << std::hex << "0x" << pa;
		ASSERT_EQ(w.huge, c.page == GIB) << std::hex << "page size at 0x" << pa;
	}
	EXPECT_EQ(mapped, 18 * GIB);
}

const runs_case RUNS[] = {
	// 2 MiB pages: a PDPT and 6 directories to 6 GiB, a PDPT and 12 for the range.
	{"Pages2M", 2 * MIB, 4, 20},
	{"Pages2MFiveLevels", 2 * MIB, 5, 20}, // the PML4 is the kernel's
	{"Pages1G", GIB, 4, 2},
};

INSTANTIATE_TEST_SUITE_P(PageTables, DirectMapRuns, testing::ValuesIn(RUNS),
			 [](const testing::TestParamInfo<runs_case>& i) { return i.param.name; });

// What add_runs_above makes of maps the firmware may give: the reserved
// runs above the whole part, rounded out to the page size, in rising order
// whatever the map's, joined where rounding makes them touch, a run that
// reaches the whole part making it longer, at most DIRECT_RUNS_MAX runs
// (the last stretched over the rest), nothing from the window's end.
struct plan_case {
	const char* name;
	std::vector<mem_range> map;
	uint64_t page;
	uint64_t size;                         // the whole part after
	std::vector<longmode::phys_run> runs; // the runs after
};

void PrintTo(const plan_case& c, std::ostream* os)
{
	*os << c.name;
}

class DirectMapPlan : public testing::TestWithParam<plan_case> {};

TEST_P(DirectMapPlan, RunsAbove)
{
	const plan_case& c = GetParam();
	constexpr uint64_t LIMIT = 64 * 1024 * GIB;
	const ranges map{c.map};
	longmode::direct_map dm{};
	dm.offset = DM;
	dm.size = (longmode::mapped_end(map, 0) + 2 * MIB - 1) & ~(2 * MIB - 1);
	dm.page = c.page;
	longmode::add_runs_above(map, dm, LIMIT);
	EXPECT_EQ(dm.size, c.size) << std::hex << "0x" << dm.size;
	ASSERT_EQ(dm.nruns, c.runs.size());
	for (uint32_t i = 0; i < dm.nruns; i++) {
		EXPECT_EQ(dm.runs[i].lo, c.runs[i].lo) << i;
		EXPECT_EQ(dm.runs[i].hi, c.runs[i].hi) << i;
	}
	// Every covered run below the window lies in what the direct map holds.
	for (const mem_range& e : c.map) {
		if (!longmode::direct_mapped_type(e.type) || !e.size || e.addr >= LIMIT)
			continue;
		const uint64_t end = std::min(longmode::range_end(e), LIMIT);
		for (uint64_t a : {e.addr, end - 1}) {
			bool in = a < dm.size;
			for (uint32_t i = 0; i < dm.nruns; i++)
				in = in || (a >= dm.runs[i].lo && a < dm.runs[i].hi);
			EXPECT_TRUE(in) << std::hex << "0x" << a;
		}
	}
}

std::vector<mem_range> many_reserved()
{
	std::vector<mem_range> m = {{0, 256 * MIB, RAM}};
	for (uint64_t i = 0; i < 10; i++)
		m.push_back({(16 + 2 * i) * GIB, 0x1000, RES});
	return m;
}

const plan_case PLAN[] = {
	{"NoneAbove", {{0, 256 * MIB, RAM}, {0xF0000, 0x10000, RES}}, 2 * MIB, 256 * MIB, {}},
	// Unordered, overlapping, two in one 2 MiB page, and a 4 KiB run.
	{"Unordered2M",
	 {{0xFEC00000, 0x1000, RES}, {0, 256 * MIB, RAM}, {0xFFFC0000, 0x40000, RES}, {0xFEE00000, 0x1000, RES},
	  {0xFFF00000, 0x80000, RES}},
	 2 * MIB, 256 * MIB, {{0xFEC00000, 0xFF000000}, {0xFFE00000, 0x100000000ull}}},
	// With 1 GiB pages the same runs are one page, which the whole part,
	// ending inside that GiB, joins.
	{"Unordered1G", {{0xFEC00000, 0x1000, RES}, {0, 0xC0200000, RAM}, {0xFFFC0000, 0x40000, RES}}, GIB,
	 4 * GIB, {}},
	{"TouchesTheWholePart", {{0, 256 * MIB, RAM}, {256 * MIB, 2 * MIB, RES}, {0x20000000, 0x1000, E820_TYPE_PMEM}},
	 2 * MIB, 258 * MIB, {{0x20000000, 0x20200000}}},
	// Unusable memory is not mapped; neither is what lies past the window.
	{"UnusableAndPastTheWindow",
	 {{0, 256 * MIB, RAM}, {GIB, GIB, E820_TYPE_UNUSABLE}, {64 * 1024 * GIB, GIB, RES},
	  {64 * 1024 * GIB - 2 * MIB, 4 * MIB, RES}},
	 2 * MIB, 256 * MIB, {{64 * 1024 * GIB - 2 * MIB, 64 * 1024 * GIB}}},
	{"MoreThanTheRecordHolds", many_reserved(), 2 * MIB, 256 * MIB,
	 {{16 * GIB, 16 * GIB + 2 * MIB}, {18 * GIB, 18 * GIB + 2 * MIB}, {20 * GIB, 20 * GIB + 2 * MIB},
	  {22 * GIB, 22 * GIB + 2 * MIB}, {24 * GIB, 24 * GIB + 2 * MIB}, {26 * GIB, 26 * GIB + 2 * MIB},
	  {28 * GIB, 28 * GIB + 2 * MIB}, {30 * GIB, 34 * GIB + 2 * MIB}}},
	// A reserved run that wraps past 2^64 ends at the window.
	{"Wrapping", {{0, 256 * MIB, RAM}, {8 * GIB, ~uint64_t{0}, RES}}, GIB, 256 * MIB,
	 {{8 * GIB, 64 * 1024 * GIB}}},
};

INSTANTIATE_TEST_SUITE_P(PageTables, DirectMapPlan, testing::ValuesIn(PLAN),
			 [](const testing::TestParamInfo<plan_case>& i) { return i.param.name; });

} // namespace

// The ACPI root and its tables read through a bounded reader: roots found
// or refused by a scan (checksums, the two forms, lengths, alignment, two
// candidates), tables looked up through hostile XSDTs and RSDTs, and the
// FADT's timer at every length the table may have.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "acpi.h"
#include "bootinfo_fixture.h"

namespace {

using bootinfo::sig32;

// A root at p: revision, RSDT and (revision >= 2) length and XSDT, both
// checksums made to hold.
void rsdp(Mem &m, uint64_t p, uint8_t rev, uint32_t rsdt, uint64_t xsdt = 0, uint32_t len = 36)
{
	m.text(p, "RSD PTR ");
	m.text(p + 9, "OEMID ");
	m.put8(p + 15, rev);
	m.put32(p + 16, rsdt);
	m.checksum(p, 20, p + 8);
	if (rev >= 2) {
		m.put32(p + 20, len);
		m.put64(p + 24, xsdt);
		m.checksum(p, len, p + 32);
	}
}

// A table at p with `sig` and `len` bytes, its checksum made to hold after
// `fill` has written its body.
void table(Mem &m, uint64_t p, const char *sig, uint32_t len, const std::function<void()> &fill = {})
{
	m.text(p, sig);
	m.put32(p + 4, len);
	m.put8(p + 8, 1);
	if (fill)
		fill();
	m.checksum(p, len, p + 9);
}

// An XSDT (8-byte entries) or RSDT (4-byte) at p listing `entries`.
void sdt(Mem &m, uint64_t p, bool x, const std::vector<uint64_t> &entries, uint32_t extra = 0)
{
	const uint32_t step = x ? 8 : 4;
	table(m, p, x ? "XSDT" : "RSDT", 36 + step * uint32_t(entries.size()) + extra, [&] {
		for (size_t i = 0; i < entries.size(); i++) {
			if (x)
				m.put64(p + 36 + 8 * i, entries[i]);
			else
				m.put32(p + 36 + 4 * i, uint32_t(entries[i]));
		}
	});
}

constexpr uint64_t LO = 0xE0000, HI = 0x100000;

struct ScanCase {
	const char *name;
	std::function<void(Mem &)> lay;
	uint64_t addr;     // the root found, 0: none
	uint32_t revision;
	uint64_t xsdt;
};

TEST(Acpi, ScanTakesTheFirstRootThatHolds)
{
	const ScanCase cases[] = {
		{"a 1.0 root", [](Mem &m) { rsdp(m, 0xF5A40, 0, 0x7FE0000); }, 0xF5A40, 0, 0},
		{"a 2.0 root", [](Mem &m) { rsdp(m, 0xE0000, 2, 0x7FE0000, 0x7FE1000); }, 0xE0000, 2, 0x7FE1000},
		{"a later revision, a longer length",
		 [](Mem &m) { rsdp(m, 0xE0100, 6, 0, 0x17FE1000, 48); }, 0xE0100, 6, 0x17FE1000},
		{"the 20-byte checksum fails",
		 [](Mem &m) { rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000); m.put8(0xF0000 + 9, 'X'); }, 0, 0, 0},
		{"the extended checksum fails: its 1.0 form",
		 [](Mem &m) { rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000); m.put8(0xF0000 + 33, 1); }, 0xF0000, 0, 0},
		{"an absurd length: its 1.0 form",
		 [](Mem &m) { rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000); m.put32(0xF0000 + 20, 0xFFFFFFF0);
			      m.checksum(0xF0000, 20, 0xF0008); }, 0xF0000, 0, 0},
		{"a length under 36: its 1.0 form",
		 [](Mem &m) { rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000, 20); }, 0xF0000, 0, 0},
		{"the length runs past the window: its 1.0 form",
		 [](Mem &m) { rsdp(m, HI - 48, 2, 0x7FE0000, 0x7FE1000, 64); }, HI - 48, 0, 0},
		{"a 2.0 root whose 1.0 form fails, extended checksum good",
		 [](Mem &m) { rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000); m.put8(0xF0008, uint8_t(m.at(0xF0008)[0] + 1));
			      m.put8(0xF0009, uint8_t(m.at(0xF0009)[0] - 1)); m.put8(0xF0010, 0x01);
			      m.checksum(0xF0000, 36, 0xF0020); }, 0, 0, 0},
		{"misaligned by 8: not looked at", [](Mem &m) { rsdp(m, 0xF0008, 0, 0x7FE0000); }, 0, 0, 0},
		{"a 1.0 root naming no RSDT", [](Mem &m) { rsdp(m, 0xF0000, 0, 0); }, 0, 0, 0},
		{"a bad candidate, then a good one",
		 [](Mem &m) { rsdp(m, 0xE8000, 0, 0x1000); m.put8(0xE8010, 0x22);
			      rsdp(m, 0xF0000, 0, 0x7FE0000); }, 0xF0000, 0, 0},
		{"two good ones: the first",
		 [](Mem &m) { rsdp(m, 0xE8000, 0, 0x1000); rsdp(m, 0xF0000, 2, 0x7FE0000, 0x7FE1000); }, 0xE8000, 0, 0},
		{"a root cut by the window's end", [](Mem &m) { rsdp(m, HI - 16, 0, 0x7FE0000); }, 0, 0, 0},
	};
	for (const ScanCase &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m(LO, HI - LO + 64); // bytes past the window: the scan must not take them
		c.lay(m);
		const bootinfo::acpi_root r = bootinfo::scan_rsdp(m, uint32_t(LO), uint32_t(HI));
		EXPECT_EQ(r.addr, c.addr);
		EXPECT_EQ(r.revision, c.revision);
		EXPECT_EQ(r.xsdt, c.xsdt);
		if (c.addr) {
			EXPECT_NE(r.rsdt | r.xsdt, 0u);
		}
		EXPECT_EQ(m.faults, 0) << "reads outside memory";
	}
}

TEST(Acpi, ScanReadsOnlyItsWindow)
{
	// The EBDA's first KiB as the stage scans it: a root just past it is
	// not taken, and nothing outside [lo, hi) is read.
	Mem m(0x9FC00, 0x400);
	Mem wide(0x9FC00, 0x800);
	rsdp(wide, 0x9FC00 + 0x400, 0, 0x7FE0000);
	EXPECT_EQ(bootinfo::scan_rsdp(wide, 0x9FC00, 0xA0000).addr, 0u);
	rsdp(m, 0x9FC00 + 0x3E0, 0, 0x7FE0000);
	EXPECT_EQ(bootinfo::scan_rsdp(m, 0x9FC00, 0xA0000).addr, 0x9FFE0u);
	EXPECT_EQ(bootinfo::scan_rsdp(m, 0x9FC00, 0x9FFE0 + 19).addr, 0u) << "one byte short";
	EXPECT_EQ(m.faults, 0) << "reads outside memory";

	// A window at the top of the 32-bit space: the scan ends there.
	Mem top(0xFFFF0000, 0x10000);
	rsdp(top, 0xFFFFFFE0, 0, 0x7FE0000);
	EXPECT_EQ(bootinfo::scan_rsdp(top, 0xFFFF0000, 0xFFFFFFFF).addr, 0xFFFFFFE0u);
	EXPECT_EQ(bootinfo::scan_rsdp(top, 0xFFFFFFF1, 0xFFFFFFFF).addr, 0u);
	EXPECT_EQ(top.faults, 0) << "reads outside memory";
}

TEST(Acpi, ARootTheFirmwareGaveIsCheckedWithinWhatCanBeRead)
{
	Mem m(0x7F000000, 0x1000);
	rsdp(m, 0x7F000100, 2, 0x7F000800, 0x7F000900);
	bootinfo::acpi_root r = bootinfo::check_rsdp(m, 0x7F000100);
	EXPECT_EQ(r.addr, 0x7F000100u);
	EXPECT_EQ(r.revision, 2u);
	EXPECT_EQ(r.xsdt, 0x7F000900u);
	// At the very end of memory: only its 20 bytes are there, so its
	// 1.0 form; one byte fewer and it is not read at all.
	Mem scratch(0, 64);
	rsdp(scratch, 0, 2, 0x7F000800, 0x7F000900);
	m.put(0x7F001000 - 20, scratch.at(0), 20);
	r = bootinfo::check_rsdp(m, 0x7F001000 - 20);
	EXPECT_EQ(r.addr, 0x7F001000u - 20);
	EXPECT_EQ(r.revision, 0u);
	EXPECT_EQ(r.xsdt, 0u);
	EXPECT_EQ(bootinfo::check_rsdp(m, 0x7F001000 - 19).addr, 0u);
	EXPECT_EQ(bootinfo::check_rsdp(m, 0x12345678).addr, 0u);
	EXPECT_EQ(m.faults, 0) << "reads outside memory";
}

struct TableCase {
	const char *name;
	std::function<void(Mem &, bootinfo::acpi_root &)> lay;
	uint64_t found;
};

TEST(Acpi, TablesAreFoundThroughHostileXsdtsAndRsdts)
{
	// Memory 0x100000 to 0x110000; anything else is nowhere.
	constexpr uint64_t X = 0x100000, R = 0x101000, F1 = 0x102000, F2 = 0x103000, A = 0x104000;
	const auto facp = [](Mem &m, uint64_t p) { table(m, p, "FACP", 116); };
	const TableCase cases[] = {
		{"the XSDT before the RSDT",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); facp(m, F2); sdt(m, X, true, {A, F2});
			 sdt(m, R, false, {F1}); table(m, A, "APIC", 64); r = {1, 2, uint32_t(R), X}; }, F2},
		{"an XSDT whose checksum fails: the RSDT",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); facp(m, F2); sdt(m, X, true, {F2});
			 m.put8(X + 40, 0x55); sdt(m, R, false, {F1}); r = {1, 2, uint32_t(R), X}; }, F1},
		{"an XSDT pointing nowhere: the XSDT says it all, nothing read out there",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, X, true, {0, 0xFFFFFFFFFFFFFFF0, 0x10FFF0, 0x200000});
			 sdt(m, R, false, {F1}); r = {1, 2, uint32_t(R), X}; }, 0},
		{"nowhere, then a good table",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, X, true, {0xFFFFFFFFFFFFFFF0, 0x10FFF0, F1});
			 r = {1, 2, 0, X}; }, F1},
		{"an XSDT outside memory: the RSDT",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, R, false, {F1}); r = {1, 2, uint32_t(R), 0x10FFF0}; }, F1},
		{"a length that is not a whole number of entries: the partial one is not read",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, X, false, {}, 0); sdt(m, R, false, {A}, 3);
			 m.put32(R + 40, uint32_t(F1)); m.checksum(R, 43, R + 9); table(m, A, "APIC", 64);
			 r = {1, 0, uint32_t(R), 0}; }, 0},
		{"an XSDT with 4 bytes too many",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, X, true, {F1}, 4); r = {1, 2, 0, X}; }, F1},
		{"an XSDT whose length runs past memory",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, X, true, {F1}); m.put32(X + 4, 0x10001);
			 r = {1, 2, 0, X}; }, 0},
		{"an XSDT with a length under its header",
		 [&](Mem &m, bootinfo::acpi_root &r) { sdt(m, X, true, {}); m.put32(X + 4, 20); m.checksum(X, 20, X + 9);
			 r = {1, 2, 0, X}; }, 0},
		{"a duplicated signature: a bad copy skipped, the first good one taken",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); m.put8(F1 + 50, 7); facp(m, F2);
			 table(m, A, "FACP", 116); sdt(m, X, true, {F1, F2, A}); r = {1, 2, 0, X}; }, F2},
		{"a table with an absurd length",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); m.put32(F1 + 4, 0xFFFFFFFF); sdt(m, X, true, {F1});
			 r = {1, 2, 0, X}; }, 0},
		{"the table listed by an RSDT at the end of memory",
		 [&](Mem &m, bootinfo::acpi_root &r) { facp(m, F1); sdt(m, 0x10FFD8, false, {F1});
			 r = {1, 0, 0x10FFD8, 0}; }, F1},
	};
	for (const TableCase &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m(0x100000, 0x10000);
		bootinfo::acpi_root r{};
		c.lay(m, r);
		EXPECT_EQ(bootinfo::find_acpi_table(m, r, sig32("FACP")), c.found);
		EXPECT_EQ(m.faults, 0) << "reads outside memory";
	}
}

struct TimerCase {
	const char *name;
	uint32_t length;
	uint32_t pm_tmr_blk, flags;
	uint8_t x_space;
	uint64_t x_address;
	uint16_t port;
	bool ext32;
};

TEST(Acpi, ThePmTimerIsReadOnlyWhereTheFadtReachesIt)
{
	const uint32_t EXT = bootinfo::acpi::FADT_TMR_VAL_EXT, HWR = bootinfo::acpi::FADT_HW_REDUCED;
	const TimerCase cases[] = {
		{"an ACPI 1.0 FADT, 24-bit", 116, 0x608, 0, 0, 0, 0x608, false},
		{"32-bit by its flag", 116, 0x608, EXT, 0, 0, 0x608, true},
		{"too short for the flags: 24-bit", 80, 0x608, EXT, 0, 0, 0x608, false},
		{"too short for the port", 79, 0x608, EXT, 0, 0, 0, false},
		{"the 64-bit field in system I/O wins", 244, 0x608, EXT, 1, 0xB008, 0xB008, true},
		{"the 64-bit field in memory space: the 32-bit one", 244, 0x608, 0, 0, 0xFED00000, 0x608, false},
		{"the 64-bit field cut by the length: the 32-bit one", 219, 0x608, 0, 1, 0xB008, 0x608, false},
		{"neither given", 244, 0, EXT, 0, 0, 0, false},
		{"hardware-reduced: none", 276, 0x608, EXT | HWR, 1, 0xB008, 0, false},
		{"a port past 16 bits", 244, 0, 0, 1, 0x10008, 0, false},
	};
	for (const TimerCase &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m(0x100000, 0x2000, 0xEE);
		table(m, 0x100800, "FACP", c.length, [&] {
			m.put32(0x100800 + 76, c.pm_tmr_blk);
			m.put32(0x100800 + 112, c.flags);
			m.put8(0x100800 + 208, c.x_space);
			m.put64(0x100800 + 212, c.x_address);
		});
		sdt(m, 0x100000, false, {0x100800});
		const bootinfo::acpi_pm_timer t = bootinfo::find_pm_timer(m, {1, 0, 0x100000, 0});
		EXPECT_EQ(t.port, c.port);
		EXPECT_EQ(t.ext32, c.ext32);
		EXPECT_EQ(m.faults, 0) << "reads outside memory";
	}
}

} // namespace

namespace {

// A root, an XSDT, an RSDT and a few tables, then random bytes changed in
// them (lengths, pointers, signatures), their checksums made to hold again
// half of the time so that the damage gets past them. Whatever the bytes,
// nothing outside memory is read, and whatever is found holds when checked
// here on its own.
TEST(Acpi, DamagedTablesAreNeverReadOutsideMemoryNorTakenWhenTheyDoNotHold)
{
	constexpr uint64_t base = 0xE0000, size = 0x20000, top = base + size;
	std::mt19937 rng(30);
	const auto holds = [](Mem &m, uint64_t p, uint32_t n) {
		uint8_t s = 0;
		for (uint32_t i = 0; i < n; i++)
			s = uint8_t(s + *m.at(p + i));
		return s == 0;
	};
	for (int round = 0; round < 3000; round++) {
		Mem m(base, size);
		const uint64_t root = base + 16 * (rng() % (size / 16 - 3));
		// The tables lie where the root does not.
		std::vector<uint64_t> at;
		for (int i = 0; i < 5; i++) {
			uint64_t p;
			do
				p = base + 8 * (rng() % (size / 8 - 64));
			while (p + 300 > root && p < root + 64);
			at.push_back(p);
		}
		const uint64_t xsdt = at[0], rsdt = at[1];
		// Entries: the tables, nowhere, and the edge of memory.
		const std::vector<uint64_t> entries = {at[2], at[3], top - 8, 0xFFFFFFFFFFFFFFFF, at[4]};
		table(m, at[2], "FACP", 244, [&] { m.put32(at[2] + 76, 0x608); m.put8(at[2] + 208, 1);
			m.put64(at[2] + 212, 0xB008); m.put32(at[2] + 112, 1u << 8); });
		table(m, at[3], "APIC", 100);
		table(m, at[4], "FACP", 116);
		sdt(m, xsdt, true, entries);
		sdt(m, rsdt, false, entries);
		rsdp(m, root, 2, uint32_t(rsdt), xsdt);

		const uint64_t structs[] = {root, xsdt, rsdt, at[2], at[3], at[4]};
		const int hits = 1 + int(rng() % 6);
		for (int h = 0; h < hits; h++) {
			const uint64_t s = structs[rng() % 6];
			const uint32_t off = rng() % 48; // the heads and the first entries
			if (s + off < top)
				m.put8(s + off, uint8_t(rng()));
		}
		if (rng() & 1) {
			m.checksum(root, 20, root + 8);
			const uint32_t len = m.read32(root + 20);
			if (len >= 33 && len <= top - root)
				m.checksum(root, len, root + 32);
			for (const uint64_t t : {xsdt, rsdt, at[2], at[3], at[4]}) {
				const uint32_t tl = m.read32(t + 4);
				if (tl >= 10 && tl <= top - t)
					m.checksum(t, tl, t + 9);
			}
		}
		m.reads = 0;

		const bootinfo::acpi_root r = bootinfo::scan_rsdp(m, uint32_t(base), uint32_t(top));
		ASSERT_EQ(m.faults, 0) << "round " << round;
		if (!r.addr)
			continue;
		ASSERT_EQ(r.addr % 16, 0u);
		ASSERT_TRUE(holds(m, r.addr, 20)) << "round " << round;
		if (r.xsdt) {
			ASSERT_GE(r.revision, 2u);
			ASSERT_TRUE(holds(m, r.addr, m.read32(r.addr + 20)));
		}
		for (const uint32_t sig : {sig32("FACP"), sig32("APIC"), sig32("XSDT")}) {
			const uint64_t t = bootinfo::find_acpi_table(m, r, sig);
			ASSERT_EQ(m.faults, 0) << "round " << round;
			if (!t)
				continue;
			ASSERT_TRUE(m.readable(t, 36));
			ASSERT_EQ(m.read32(t), sig);
			const uint32_t tl = m.read32(t + 4);
			ASSERT_TRUE(tl >= 36 && m.readable(t, tl) && holds(m, t, tl)) << "round " << round;
		}
		const bootinfo::acpi_pm_timer pm = bootinfo::find_pm_timer(m, r);
		ASSERT_EQ(m.faults, 0) << "round " << round;
		if (pm.port) {
			ASSERT_LE(pm.port, 0xFFFC);
		}
		ASSERT_EQ(bootinfo::check_rsdp(m, r.addr).addr, r.addr) << "the same root checked where it lies";
		ASSERT_EQ(m.faults, 0);
	}
}

} // namespace

// The SMBIOS entry points read through a bounded reader: the scan of the
// BIOS area for both in one pass, and the check of a pointer the firmware
// gave, against bad checksums, lengths, anchors and placement.
#include <gtest/gtest.h>

#include <functional>

#include "bootinfo_fixture.h"
#include "smbios.h"

namespace {

// A 2.1 entry point at p of `len` bytes (0x1F), both checksums made to hold.
void sm2(Mem &m, uint64_t p, uint8_t len = 0x1F)
{
	m.text(p, "_SM_");
	m.put8(p + 5, len);
	m.put8(p + 6, 2);
	m.put8(p + 7, 8);
	m.text(p + 16, "_DMI_");
	m.put32(p + 22, 0x1000); // table length and address
	m.put32(p + 24, 0x7FF0000);
	m.checksum(p + 16, 15, p + 21);
	m.checksum(p, len, p + 4);
}

// A 3.0 entry point at p of `len` bytes (0x18), its checksum made to hold.
void sm3(Mem &m, uint64_t p, uint8_t len = 0x18)
{
	m.text(p, "_SM3_");
	m.put8(p + 6, len);
	m.put8(p + 7, 3);
	m.put64(p + 16, 0x7FF0000);
	m.checksum(p, len, p + 5);
}

constexpr uint64_t LO = bootinfo::smbios::SCAN_LO, HI = bootinfo::smbios::SCAN_HI;

struct Case {
	const char *name;
	std::function<void(Mem &)> lay;
	uint64_t sm2, sm3;
};

TEST(Smbios, ScanFindsTheFirstOfEachEntryPointThatHolds)
{
	const Case cases[] = {
		{"both", [](Mem &m) { sm2(m, 0xF5A00); sm3(m, 0xF5A20); }, 0xF5A00, 0xF5A20},
		{"a 2.1 one written 0x1E long", [](Mem &m) { sm2(m, 0xF0000, 0x1E); }, 0xF0000, 0},
		{"the entry checksum fails",
		 [](Mem &m) { sm2(m, 0xF0000); m.put8(0xF0007, 9); sm3(m, 0xF1000); m.put8(0xF1007, 9); }, 0, 0},
		{"the intermediate checksum fails",
		 [](Mem &m) { sm2(m, 0xF0000); m.put8(0xF0018, 1); m.checksum(0xF0000, 0x1F, 0xF0004); }, 0, 0},
		{"no intermediate anchor",
		 [](Mem &m) { sm2(m, 0xF0000); m.text(0xF0010, "_DMIX"); m.checksum(0xF0010, 15, 0xF0015);
			      m.checksum(0xF0000, 0x1F, 0xF0004); }, 0, 0},
		{"absurd lengths",
		 [](Mem &m) { sm2(m, 0xF0000, 0xFF); sm3(m, 0xF1000, 0x10); }, 0, 0},
		{"\"_SM3\" without its fifth character", [](Mem &m) { sm3(m, 0xF0000); m.put8(0xF0004, 'X');
			      m.checksum(0xF0000, 0x18, 0xF0005); }, 0, 0},
		{"misaligned by 4: not looked at", [](Mem &m) { sm2(m, 0xF0004); sm3(m, 0xF1004); }, 0, 0},
		{"a bad one, then good ones",
		 [](Mem &m) { sm2(m, 0xF0000); m.put8(0xF0008, 1); sm3(m, 0xF0100); m.put8(0xF0108, 1);
			      sm2(m, 0xF8000); sm3(m, 0xF9000); }, 0xF8000, 0xF9000},
		{"two good ones of each: the first",
		 [](Mem &m) { sm2(m, 0xF0000); sm3(m, 0xF0100); sm3(m, 0xF0200); sm2(m, 0xF0300); }, 0xF0000, 0xF0100},
		{"the second of one kind before the first of the other",
		 [](Mem &m) { sm2(m, 0xF0000); sm2(m, 0xF0100); sm3(m, 0xF0200); }, 0xF0000, 0xF0200},
		{"a 2.1 one cut by the window's end", [](Mem &m) { sm2(m, HI - 16); }, 0, 0},
		{"a 3.0 one cut by the window's end", [](Mem &m) { sm3(m, HI - 16); }, 0, 0},
		{"a 3.0 one longer than 0x18 running past the end",
		 [](Mem &m) { sm3(m, HI - 32, 0x28); }, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m(LO, HI - LO + 64); // bytes past the window: the scan must not take them
		c.lay(m);
		const bootinfo::smbios_entries e = bootinfo::scan_smbios(m, uint32_t(LO), uint32_t(HI));
		EXPECT_EQ(e.sm2, c.sm2);
		EXPECT_EQ(e.sm3, c.sm3);
		EXPECT_EQ(m.faults, 0) << "reads outside memory";
	}
}

TEST(Smbios, ScanStopsOnceItHasBoth)
{
	Mem m(LO, HI - LO);
	sm3(m, 0xF0000);
	sm2(m, 0xF0020);
	sm2(m, 0xF0040); // a later 2.1 one is never looked at
	const bootinfo::smbios_entries e = bootinfo::scan_smbios(m, uint32_t(LO), uint32_t(HI));
	EXPECT_EQ(e.sm2, 0xF0020u);
	EXPECT_EQ(e.sm3, 0xF0000u);
	EXPECT_LT(m.reads, 200) << "it went on scanning";

	// A window at the top of the 32-bit space: the scan ends there.
	Mem top(0xFFFF0000, 0x10000);
	EXPECT_EQ(bootinfo::scan_smbios(top, 0xFFFF0000, 0xFFFFFFFF).sm2, 0u);
	EXPECT_EQ(bootinfo::scan_smbios(top, 0xFFFFFFF1, 0xFFFFFFFF).sm3, 0u);
	EXPECT_EQ(top.faults, 0) << "reads outside memory";
}

TEST(Smbios, AnEntryPointTheFirmwareGaveIsCheckedWithinWhatCanBeRead)
{
	Mem m(0x7E000000, 0x1000);
	sm2(m, 0x7E000100);
	sm3(m, 0x7E000200);
	EXPECT_TRUE(bootinfo::check_smbios2(m, 0x7E000100));
	EXPECT_TRUE(bootinfo::check_smbios3(m, 0x7E000200));
	EXPECT_FALSE(bootinfo::check_smbios2(m, 0x7E000200)) << "the other kind";
	EXPECT_FALSE(bootinfo::check_smbios3(m, 0x7E000100));
	// At the end of memory: a 3.0 one that fits, and one whose length
	// runs past it.
	sm3(m, 0x7E001000 - 0x18);
	EXPECT_TRUE(bootinfo::check_smbios3(m, 0x7E001000 - 0x18));
	Mem s(0, 64);
	sm3(s, 0, 0x20);
	m.put(0x7E001000 - 0x18, s.at(0), 0x18);
	EXPECT_FALSE(bootinfo::check_smbios3(m, 0x7E001000 - 0x18));
	EXPECT_FALSE(bootinfo::check_smbios2(m, 0x7E001000 - 0x10));
	EXPECT_FALSE(bootinfo::check_smbios2(m, 0x100));
	EXPECT_FALSE(bootinfo::check_smbios3(m, 0xFFFFFFFFFFFFFFF0));
	EXPECT_EQ(m.faults, 0) << "reads outside memory";
}

} // namespace

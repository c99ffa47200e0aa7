// The boot-information records of a whole run of the stage: read back from
// the simulated memory by walking the zero page's setup_data list as a
// kernel would.

#include <cmath>
#include <map>

#include "stage_fixture.h"

#include "../../include/bootinfo.h"

namespace {

struct record {
	u64 at; // the data's address
	u32 type;
	std::vector<u8> data;
	template <class T> T as(size_t ofs = 0) const
	{
		T v{};
		memcpy(&v, data.data() + ofs, std::min(sizeof(T), data.size() - ofs));
		return v;
	}
};

// The list from hdr.setup_data: every record's head and data, in order.
std::vector<record> walk()
{
	std::vector<record> list;
	for (u64 p = boot_params.hdr.setup_data; p && list.size() < 64;) {
		bootinfo_head h;
		sim::read((u32)p, &h, sizeof h);
		record r{p + sizeof h, h.type, std::vector<u8>(h.len)};
		sim::read((u32)r.at, r.data.data(), h.len);
		list.push_back(r);
		p = h.next;
	}
	return list;
}

const record *find(const std::vector<record> &list, u32 type)
{
	for (const record &r : list)
		if (r.type == type)
			return &r;
	return nullptr;
}

std::vector<bootinfo_region> regions_of(const record &r)
{
	auto head = r.as<bootinfo_regions>();
	std::vector<bootinfo_region> v(head.count);
	memcpy(v.data(), r.data.data() + sizeof head, head.count * sizeof(bootinfo_region));
	return v;
}

// A table of bytes with its checksum byte at `sum_at` set so that the
// `len` bytes from the start sum to 0.
void fix_sum(std::vector<u8> &b, size_t sum_at, size_t len, size_t from = 0)
{
	b[sum_at] = 0;
	u8 s = 0;
	for (size_t i = from; i < from + len; i++)
		s = (u8)(s + b[i]);
	b[sum_at] = (u8)-s;
}

std::vector<u8> rsdp(u8 revision, u32 rsdt)
{
	std::vector<u8> b(36, 0);
	memcpy(b.data(), "RSD PTR ", 8);
	memcpy(&b[9], "RMTEST", 6);
	b[15] = revision;
	memcpy(&b[16], &rsdt, 4);
	u32 len = 36;
	memcpy(&b[20], &len, 4);
	u64 xsdt = revision >= 2 ? rsdt : 0;
	memcpy(&b[24], &xsdt, 8);
	fix_sum(b, 8, 20);
	if (revision >= 2)
		fix_sum(b, 32, 36);
	return b;
}

std::vector<u8> smbios2()
{
	std::vector<u8> b(0x1f, 0);
	memcpy(b.data(), "_SM_", 4);
	b[5] = 0x1f;
	memcpy(&b[0x10], "_DMI_", 5);
	fix_sum(b, 0x15, 15, 0x10);
	fix_sum(b, 4, 0x1f);
	return b;
}

std::vector<u8> smbios3()
{
	std::vector<u8> b(0x18, 0);
	memcpy(b.data(), "_SM3_", 5);
	b[6] = 0x18;
	fix_sum(b, 5, 0x18);
	return b;
}

class Records : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		loader_like_qemu();
		hdr.init_size = 0x200000;
	}

	std::vector<record> boot()
	{
		sim::outcome o = sim::run();
		EXPECT_EQ(o.end, sim::outcome::handed_over) << o;
		return walk();
	}
};

// Every record of a plain boot, in front of a record the loader chained,
// each 8-byte aligned inside the memory the regions record marks as the
// records'; the regions disjoint.
TEST_F(Records, AreChainedInFrontOfTheLoadersOwnAndMarkTheirMemory)
{
	constexpr u32 loader_record = 0x30000;
	bootinfo_head own{0, 0x7, 8};
	sim::place(loader_record, &own, sizeof own);
	hdr.setup_data = loader_record;

	std::vector<record> list = boot();

	std::vector<u32> types;
	for (const record &r : list)
		types.push_back(r.type);
	EXPECT_EQ(types, (std::vector<u32>{BOOTINFO_FIRMWARE, BOOTINFO_TIME, BOOTINFO_ENTROPY,
					   BOOTINFO_CONSOLE, BOOTINFO_REGIONS, BOOTINFO_MEMORY_MAP, 0x7}));
	ASSERT_EQ(list.size(), 7u);
	EXPECT_EQ(list.back().at, loader_record + sizeof(bootinfo_head));

	const record *regions = find(list, BOOTINFO_REGIONS);
	ASSERT_TRUE(regions);
	EXPECT_EQ(regions->as<bootinfo_regions>().entry_size, (u32)BOOTINFO_REGION_ENTRY_SIZE);
	EXPECT_GE(regions->data.size(), sizeof(bootinfo_regions) + 8 * sizeof(bootinfo_region) +
						 regions->as<bootinfo_regions>().count * sizeof(bootinfo_region))
		<< "room for 8 more";
	std::vector<bootinfo_region> rs = regions_of(*regions);
	std::map<u32, bootinfo_region> by_kind;
	for (size_t i = 0; i < rs.size(); i++) {
		by_kind[rs[i].kind] = rs[i];
		for (size_t j = 0; j < i; j++)
			EXPECT_TRUE(rs[i].addr + rs[i].size <= rs[j].addr || rs[j].addr + rs[j].size <= rs[i].addr)
				<< "regions " << i << " and " << j << " overlap";
	}
	ASSERT_TRUE(by_kind.count(BOOTINFO_REGION_RECORDS));
	const bootinfo_region &rec = by_kind[BOOTINFO_REGION_RECORDS];
	for (size_t i = 0; i + 1 < list.size(); i++) {
		EXPECT_EQ(list[i].at % 8, 0u);
		EXPECT_GE(list[i].at - sizeof(bootinfo_head), uint64_t{rec.addr});
		EXPECT_LE(list[i].at + list[i].data.size(), uint64_t{rec.addr + rec.size});
	}
	EXPECT_EQ(by_kind[BOOTINFO_REGION_ZERO_PAGE].addr, pc.setup_base() + ds_ofs(&boot_params));
	EXPECT_EQ(by_kind[BOOTINFO_REGION_CMDLINE].addr, qemu_cmdline);
	EXPECT_EQ(by_kind[BOOTINFO_REGION_CMDLINE].size, 1u); // the empty line's NUL
	EXPECT_EQ(by_kind[BOOTINFO_REGION_KERNEL].addr, 0x100000u);
	EXPECT_EQ(by_kind[BOOTINFO_REGION_KERNEL].size, 0x200000u);
	EXPECT_EQ(by_kind[BOOTINFO_REGION_KERNEL].flags, 0u);
	EXPECT_EQ(by_kind[BOOTINFO_REGION_SETUP].flags, (u32)BOOTINFO_REGION_RECLAIMABLE);
	EXPECT_GE(by_kind[BOOTINFO_REGION_SETUP].addr, pc.setup_base());

	// The map as the firmware gave it; the time from the RTC (the
	// simulation's 2024-05-17 00:00:00) and the counter at both ends.
	const record *map = find(list, BOOTINFO_MEMORY_MAP);
	auto mh = map->as<bootinfo_memory_map>();
	EXPECT_EQ(mh.count, pc.fw.e820.size());
	EXPECT_EQ(mh.firmware_count, pc.fw.e820.size());
	EXPECT_EQ(mh.flags, 0u);
	auto t = find(list, BOOTINFO_TIME)->as<bootinfo_time>();
	EXPECT_EQ(t.clock_source, BOOTINFO_CLOCK_RTC);
	EXPECT_EQ(t.year, 2024);
	EXPECT_EQ(t.month, 5);
	EXPECT_EQ(t.day, 17);
	EXPECT_EQ(t.utc_offset, BOOTINFO_TZ_UNKNOWN);
	EXPECT_NE(t.tsc_at_start, 0u);
	EXPECT_GT(t.tsc_at_kernel, t.tsc_at_start);
	auto fw = find(list, BOOTINFO_FIRMWARE)->as<bootinfo_firmware>();
	EXPECT_EQ(fw.kind, (u32)BOOTINFO_FW_BIOS);
	EXPECT_EQ(fw.acpi_rsdp, 0u);
	EXPECT_EQ(find(list, BOOTINFO_CONSOLE)->as<bootinfo_console>().kind, 0u);
}

// More runs than the zero page holds: the zero page keeps the first 128
// as before, the record every one with the ACPI 3 attributes; a heap too
// small for them all gives a truncated record that says how many there were.
TEST_F(Records, TheMemoryMapHoldsEveryRunPastTheZeroPagesTable)
{
	for (u32 n : {200u, 1000u}) {
		SCOPED_TRACE(n);
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
		loader_like_qemu();
		if (n > 200)
			hdr.heap_end_ptr = 0x8e00; // GRUB's: too little room for them all
		pc.fw.e820.clear();
		pc.fw.e820_ext.clear();
		for (u32 i = 0; i < n; i++) {
			pc.fw.e820.push_back({0x100000ull * i, 0x1000, i % 5 + 1});
			pc.fw.e820_ext.push_back(i % 3 == 0 ? 1 : 3);
		}
		pc.fw.e820.push_back({0x555000, 0, 1}); // dropped: no bytes
		pc.fw.e820_length = 24;

		std::vector<record> list = boot();

		ASSERT_EQ(boot_params.e820_entries, 128);
		for (u32 i = 0; i < 128; i++)
			ASSERT_EQ(uint64_t{boot_params.e820_table[i].addr}, uint64_t{pc.fw.e820[i].addr});
		const record *map = find(list, BOOTINFO_MEMORY_MAP);
		ASSERT_TRUE(map);
		auto h = map->as<bootinfo_memory_map>();
		EXPECT_EQ(h.entry_size, (u32)BOOTINFO_MAP_ENTRY_SIZE);
		EXPECT_EQ(h.firmware_count, n);
		EXPECT_EQ(map->data.size(), sizeof h + h.count * sizeof(bootinfo_memory_entry));
		if (n == 200) {
			EXPECT_EQ(h.count, n);
			EXPECT_EQ(h.flags, 0u);
		} else {
			EXPECT_LT(h.count, n);
			EXPECT_GT(h.count, 0u);
			EXPECT_EQ(h.flags, (u32)BOOTINFO_MAP_TRUNCATED);
		}
		for (u32 i = 0; i < h.count; i++) {
			auto e = map->as<bootinfo_memory_entry>(sizeof h + i * sizeof(bootinfo_memory_entry));
			ASSERT_EQ(e.addr, pc.fw.e820[i].addr) << i;
			ASSERT_EQ(e.size, 0x1000u);
			ASSERT_EQ(e.type, pc.fw.e820[i].type);
			ASSERT_EQ(e.firmware_type, pc.fw.e820[i].type);
			ASSERT_EQ(e.attributes, pc.fw.e820_ext[i]) << i;
		}
	}
}

// The scan: the first valid root, a 2.0 one over a 1.0 one, one with a bad
// checksum never; the SMBIOS anchors only in the F segment.
TEST_F(Records, TheScanFindsTheFirmwaresTablesAndRefusesBadChecksums)
{
	constexpr u16 ebda = 0x9fc0;
	set_fs(0);
	wrfs16(ebda, 0x40e);
	std::vector<u8> bad = rsdp(2, 0xfff0000);
	bad[8] ^= 1;
	sim::place(0xe1000, bad.data(), bad.size());          // first, but its checksum fails
	std::vector<u8> old = rsdp(0, 0xfff0000);
	sim::place((u32)ebda << 4 | 0x100, old.data(), 20);    // valid 1.0 in the EBDA
	std::vector<u8> root = rsdp(2, 0xfff0000);
	sim::place(0xf5a40, root.data(), root.size());         // valid 2.0: preferred
	std::vector<u8> sm = smbios2(), sm3 = smbios3();
	sim::place(0xe8000, sm.data(), sm.size());             // outside the F segment: not taken
	sim::place(0xf5b00, sm.data(), sm.size());
	std::vector<u8> sm3_bad = sm3;
	sm3_bad[0x10] ^= 1;
	sim::place(0xf5b80, sm3_bad.data(), sm3_bad.size());
	sim::place(0xf5c00, sm3.data(), sm3.size());

	auto fw = find(boot(), BOOTINFO_FIRMWARE)->as<bootinfo_firmware>();

	EXPECT_EQ(fw.acpi_rsdp, 0xf5a40u);
	EXPECT_EQ(fw.acpi_revision, 2u);
	EXPECT_EQ(fw.flags, (u32)BOOTINFO_FW_RSDP_SCANNED);
	EXPECT_EQ(fw.smbios, 0xf5b00u);
	EXPECT_EQ(fw.smbios3, 0xf5c00u);

	// Without the 2.0 root, the EBDA's 1.0 root is the first valid one.
	sim::reset();
	sim::load_header(SETUP_BIN_PATH);
	loader_like_qemu();
	set_fs(0);
	wrfs16(ebda, 0x40e);
	sim::place((u32)ebda << 4 | 0x100, old.data(), 20);
	sim::place(0xe1000, bad.data(), bad.size());
	fw = find(boot(), BOOTINFO_FIRMWARE)->as<bootinfo_firmware>();
	EXPECT_EQ(fw.acpi_rsdp, ((u32)ebda << 4) + 0x100);
	EXPECT_EQ(fw.acpi_revision, 0u);
	EXPECT_EQ(fw.smbios, 0u);
}

// Values that could not be had are 0 with their source none: a clock that
// fails, a processor without a TSC (whose RDTSC would fault), no random
// instruction or one that never succeeds. A retried RDRAND still seeds.
TEST_F(Records, WhatCouldNotBeHadIsZeroWithItsSourceNone)
{
	struct seed_case {
		const char *name;
		bool rdrand, rdseed, rdrand_broken, rdseed_broken;
		unsigned rdrand_failures;
		u32 source;
	} cases[] = {
		{"none", false, false, false, false, 0, BOOTINFO_SOURCE_NONE},
		{"rdseed", true, true, false, false, 0, BOOTINFO_SEED_RDSEED},
		{"rdseed-fails", true, true, false, true, 0, BOOTINFO_SEED_RDRAND},
		{"rdrand-retried", true, false, false, false, 9, BOOTINFO_SEED_RDRAND},
		{"both-fail", true, true, true, true, 0, BOOTINFO_SOURCE_NONE},
	};
	for (const seed_case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
		loader_like_qemu();
		if (c.rdrand)
			pc.processor.leaf(1).ecx |= 1u << 30;
		if (c.rdseed)
			pc.processor.leaf(7).ebx |= 1u << 18;
		pc.random.rdrand_broken = c.rdrand_broken;
		pc.random.rdseed_broken = c.rdseed_broken;
		pc.random.rdrand_failures = c.rdrand_failures;
		bool broken_clock = c.source == BOOTINFO_SOURCE_NONE;
		pc.fw.date_carry = broken_clock;
		if (broken_clock)
			pc.processor.leaf(1).edx &= ~(1u << 4); // no TSC

		std::vector<record> list = boot();

		auto e = find(list, BOOTINFO_ENTROPY)->as<bootinfo_entropy>();
		EXPECT_EQ(e.source, c.source);
		std::vector<u8> zeros(BOOTINFO_SEED_BYTES, 0);
		EXPECT_EQ(e.bytes, c.source ? BOOTINFO_SEED_BYTES : 0u);
		EXPECT_EQ(same_bytes(e.seed, zeros.data(), sizeof e.seed), c.source == BOOTINFO_SOURCE_NONE);
		auto t = find(list, BOOTINFO_TIME)->as<bootinfo_time>();
		if (broken_clock) {
			EXPECT_EQ(t.clock_source, BOOTINFO_SOURCE_NONE);
			EXPECT_EQ(t.year, 0);
			EXPECT_EQ(t.month, 0);
			EXPECT_EQ(t.tsc_at_start, 0u);
			EXPECT_EQ(t.tsc_at_kernel, 0u);
			EXPECT_EQ(t.tsc_source, (u32)BOOTINFO_SOURCE_NONE);
			EXPECT_EQ(pc.clock.tsc_reads, 0u);
			EXPECT_EQ(pc.clock.pit_latches, 0u);
		}
	}
}

// The UART the console programmed; the loader's ramdisk as one joined
// module, marked as the kernel's.
TEST_F(Records, TheConsoleAndTheRamdiskAreHandedOver)
{
	sim::place_string(qemu_cmdline, "earlyprintk=serial,ttyS1,57600");
	hdr.ramdisk_image = 0x7f00000;
	hdr.ramdisk_size = 0x12345;

	std::vector<record> list = boot();

	auto c = find(list, BOOTINFO_CONSOLE)->as<bootinfo_console>();
	EXPECT_EQ(c.kind, (u32)BOOTINFO_CONSOLE_UART_IO);
	EXPECT_EQ(c.port, 0x2f8);
	EXPECT_EQ(c.baud, 57600u);
	EXPECT_EQ(c.data_bits, 8);
	EXPECT_EQ(c.parity, 'n');
	EXPECT_EQ(c.stop_bits, 1);
	const record *m = find(list, BOOTINFO_MODULE);
	ASSERT_TRUE(m);
	auto mod = m->as<bootinfo_module>();
	EXPECT_EQ(mod.addr, 0x7f00000u);
	EXPECT_EQ(mod.size, 0x12345u);
	EXPECT_EQ(mod.flags, (u32)BOOTINFO_MODULE_JOINED);
	EXPECT_EQ(mod.name_length, 0u);
	bool marked = false;
	for (const bootinfo_region &r : regions_of(*find(list, BOOTINFO_REGIONS)))
		marked |= r.kind == BOOTINFO_REGION_MODULE && r.addr == 0x7f00000 && r.size == 0x12345 &&
			  r.flags == 0;
	EXPECT_TRUE(marked);
}

// The RTC's BCD fields: taken only when every one is a possible value
// (a digit above 9, a month or day of 0, a field past its maximum: no
// date at all), the century from the firmware.
TEST_F(Records, TheDateIsTakenOnlyWhenEveryFieldIsPossible)
{
	struct date_case {
		u8 century, year, month, day, hours, minutes, seconds;
		bool taken;
	} cases[] = {
		{0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59, true},
		{0x20, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, true},
		{0x20, 0x24, 0x00, 0x17, 0x00, 0x00, 0x00, false}, // month 0
		{0x20, 0x24, 0x13, 0x17, 0x00, 0x00, 0x00, false},
		{0x20, 0x24, 0x05, 0x00, 0x00, 0x00, 0x00, false}, // day 0
		{0x20, 0x24, 0x05, 0x32, 0x00, 0x00, 0x00, false},
		{0x20, 0x2a, 0x05, 0x17, 0x00, 0x00, 0x00, false}, // not BCD
		{0xa0, 0x24, 0x05, 0x17, 0x00, 0x00, 0x00, false},
		{0x20, 0x24, 0x05, 0x17, 0x24, 0x00, 0x00, false},
		{0x20, 0x24, 0x05, 0x17, 0x00, 0x60, 0x00, false},
		{0x20, 0x24, 0x05, 0x17, 0x00, 0x00, 0x60, false},
	};
	auto dec = [](u8 b) { return (b >> 4) * 10 + (b & 15); };
	for (const date_case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << +c.century << +c.year << '-' << +c.month << '-'
						<< +c.day << ' ' << +c.hours << ':' << +c.minutes << ':' << +c.seconds);
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
		loader_like_qemu();
		pc.fw.century = c.century;
		pc.fw.year = c.year;
		pc.fw.month = c.month;
		pc.fw.day = c.day;
		// The time as given (the model's seconds run modulo 60).
		pc.fw.script = [&c](u8 int_no, biosregs &r) {
			if (int_no != 0x1a || r.ah != 0x02)
				return false;
			r.ch = c.hours;
			r.cl = c.minutes;
			r.dh = c.seconds;
			r.dl = 1; // daylight saving
			r.eflags &= ~X86_EFLAGS_CF;
			return true;
		};

		auto t = find(boot(), BOOTINFO_TIME)->as<bootinfo_time>();

		EXPECT_EQ(t.clock_source, c.taken ? BOOTINFO_CLOCK_RTC : BOOTINFO_SOURCE_NONE);
		EXPECT_EQ(t.year, c.taken ? dec(c.century) * 100 + dec(c.year) : 0);
		EXPECT_EQ(t.month, c.taken ? dec(c.month) : 0);
		EXPECT_EQ(t.day, c.taken ? dec(c.day) : 0);
		EXPECT_EQ(t.hour, c.taken ? dec(c.hours) : 0);
		EXPECT_EQ(t.minute, c.taken ? dec(c.minutes) : 0);
		EXPECT_EQ(t.second, c.taken ? dec(c.seconds) : 0);
		EXPECT_EQ(t.daylight, c.taken ? 1 : 0);
	}
}

// The TSC's frequency, measured against the PIT's channel 0 from the
// stage's entry to its last records: in either mode the firmware may have
// set, over windows inside one period, across a period's start (IRQ0, the
// tick count moving) or a square wave's half, over several periods, and
// with a tick arriving between the tick count's read and the latch (the
// sample taken again: a fourth latch, where the entry's sample, taken
// twice, and the last one take three). The frequency lies within its bound
// of the simulated counter's. None where the measure cannot hold: another
// mode, IRQ0 masked (no tick counted), the tick count going back at
// midnight, a window under 256 clocks.
TEST_F(Records, TheTscFrequencyIsMeasuredAgainstThePitOverTheStagesRun)
{
	struct pit_case {
		const char *name;
		u8 mode;
		u32 phase;        // PIT clocks into the first period at the entry
		u64 call_ns;      // a firmware call's time: the window's length
		u32 ticks;        // the tick count at the entry
		bool masked;      // IRQ0 masked at the master PIC
		unsigned latches; // read-back commands the stage gave
		bool measured;
	} cases[] = {
		{"mode2-within-a-period", 2, 0, 20000, 1000, false, 3, true},
		{"mode2-across-a-tick", 2, 65536 - 300, 20000, 1000, false, 3, true},
		{"mode3-within-a-period", 3, 0, 20000, 1000, false, 3, true},
		{"mode3-across-the-half", 3, 32768 - 300, 20000, 1000, false, 3, true},
		{"mode3-across-a-tick", 3, 65536 - 300, 20000, 1000, false, 3, true},
		{"mode3-several-periods", 3, 1234, 5000000, 1000, false, 3, true},
		{"tick-between-the-reads", 2, 65536 - 5, 20000, 1000, false, 4, true},
		{"mode0", 0, 0, 20000, 1000, false, 3, false},
		{"irq0-masked", 2, 1234, 5000000, 1000, true, 3, false},
		{"midnight", 2, 65536 - 300, 100000000, 0x1800af, false, 3, false},
		{"too-short", 2, 0, 0, 1000, false, 3, false},
	};
	for (const pit_case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
		loader_like_qemu();
		hdr.init_size = 0x200000;
		pc.clock.pit_mode = c.mode;
		pc.clock.pit_phase = c.phase;
		pc.clock.call_ns = c.call_ns;
		pc.pic_master_mask = c.masked ? 0x01 : 0x00;
		sim::place(0x46c, &c.ticks, 4);

		auto t = find(boot(), BOOTINFO_TIME)->as<bootinfo_time>();

		EXPECT_EQ(pc.clock.pit_latches, c.latches);
		// IRQ0 counted: a period's start passed once, none while masked;
		// to 0 at midnight, the firmware's day flag set.
		const u32 ticks = sim::read32(0x46c);
		if (c.ticks == 0x1800af) {
			EXPECT_LT(ticks, 100u);
			EXPECT_EQ(sim::bda8(0x470), 1);
		} else if (c.masked) {
			EXPECT_EQ(ticks, c.ticks);
		} else if (c.phase == 65536 - 300) {
			EXPECT_EQ(ticks, c.ticks + 1);
		}
		if (!c.measured) {
			EXPECT_EQ(t.tsc_source, (u32)BOOTINFO_SOURCE_NONE);
			EXPECT_EQ(t.tsc_hz, 0u);
			EXPECT_EQ(t.tsc_error_ppm, 0u);
			continue;
		}
		EXPECT_EQ(t.tsc_source, (u32)BOOTINFO_TSC_PIT);
		EXPECT_GT(t.tsc_error_ppm, 100u);
		EXPECT_LT(t.tsc_error_ppm, 10000u);
		const double off = std::abs((double)t.tsc_hz - (double)pc.clock.tsc_hz);
		EXPECT_LE(off, (double)t.tsc_hz * t.tsc_error_ppm / 1e6) << t.tsc_hz;
		EXPECT_NE(t.tsc_at_start, 0u);
	}
}

} // namespace

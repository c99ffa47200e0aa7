// The application processors' start-up: the MADT reader over good and
// hostile tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "madt.h"
#include "place.h"
#include "startup.h"
#include "trampoline_fill.h"
#include "x86.h"

namespace {

using namespace smp;

// A table put together entry by entry; bytes() fixes its length and
// checksum unless a case breaks them on purpose.
struct madt_builder {
	std::vector<uint8_t> b;
	explicit madt_builder(uint8_t revision = 4, uint32_t apic = 0xFEE00000u)
	{
		b.assign(MADT_HEADER_SIZE, 0);
		std::memcpy(b.data(), "APIC", 4);
		b[8] = revision;
		put32(0x24, apic);
		put32(0x28, 1);
	}
	void put32(size_t at, uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			b[at + i] = uint8_t(v >> (8 * i));
	}
	madt_builder &raw(std::vector<uint8_t> e)
	{
		b.insert(b.end(), e.begin(), e.end());
		return *this;
	}
	madt_builder &lapic(uint8_t uid, uint8_t id, uint32_t flags = MADT_ENABLED)
	{
		return raw({0, 8, uid, id, uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24)});
	}
	madt_builder &x2apic(uint32_t id, uint32_t uid, uint32_t flags = MADT_ENABLED)
	{
		size_t at = b.size();
		b.resize(at + 16, 0);
		b[at] = 9;
		b[at + 1] = 16;
		put32(at + 4, id);
		put32(at + 8, flags);
		put32(at + 12, uid);
		return *this;
	}
	madt_builder &ioapic() { return raw({1, 12, 0, 0, 0, 0, 0xC0, 0xFE, 0, 0, 0, 0}); }
	madt_builder &override(uint64_t addr)
	{
		size_t at = b.size();
		b.resize(at + 12, 0);
		b[at] = 5;
		b[at + 1] = 12;
		put32(at + 4, uint32_t(addr));
		put32(at + 8, uint32_t(addr >> 32));
		return *this;
	}
	std::vector<uint8_t> bytes()
	{
		put32(4, uint32_t(b.size()));
		b[9] = 0;
		uint8_t sum = 0;
		for (uint8_t c : b)
			sum = uint8_t(sum + c);
		b[9] = uint8_t(-sum);
		return b;
	}
};

struct reading {
	madt_result r;
	std::vector<processor> cpus;
};

// The reader over exactly the table's bytes (so that a read past them is
// an out-of-bounds read the sanitizer reports) into an array of exactly
// `capacity` (a write past it likewise).
reading read(const std::vector<uint8_t> &t, uint32_t boot = 0, uint32_t capacity = 16, size_t avail = SIZE_MAX)
{
	std::vector<uint8_t> copy(t);
	std::vector<processor> out(capacity);
	reading g;
	g.r = read_madt(copy.empty() ? nullptr : copy.data(), uint32_t(avail == SIZE_MAX ? copy.size() : avail), boot,
			out.data(), capacity);
	out.resize(g.r.count);
	g.cpus = out;
	return g;
}

// QEMU's table for -smp 4: four local APICs among the interrupt
// controller's entries.
TEST(Madt, ListsEveryEnabledProcessorAndMarksTheBootOne)
{
	auto t = madt_builder().lapic(0, 0).lapic(1, 1).ioapic().lapic(2, 2).lapic(3, 3)
			 .raw({2, 10, 0, 0, 2, 0, 0, 0, 0, 0}).bytes();
	reading g = read(t, 2);
	ASSERT_EQ(g.r.status, MADT_OK);
	ASSERT_EQ(g.r.count, 4u);
	EXPECT_EQ(g.r.boot_index, 2u);
	EXPECT_EQ(g.r.apic_base, 0xFEE00000u);
	EXPECT_EQ(g.r.table_flags, 1u);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(g.cpus[i].apic_id, i);
		EXPECT_EQ(g.cpus[i].acpi_uid, i);
		EXPECT_EQ(g.cpus[i].state, i == 2 ? uint32_t(BOOTINFO_CPU_BOOT) : BOOTINFO_CPU_NOT_STARTED);
		EXPECT_EQ(g.cpus[i].flags, 0u);
		EXPECT_EQ(g.cpus[i].park, 0u);
	}
}

TEST(Madt, TakesX2apicEntriesAndTheAddressOverride)
{
	auto t = madt_builder().lapic(0, 0).x2apic(0x100, 7).override(0x1'FEE0'0000ull).x2apic(0xFFFFFFF0u, 0x12345678)
			 .bytes();
	reading g = read(t, 0x100);
	ASSERT_EQ(g.r.status, MADT_OK);
	ASSERT_EQ(g.r.count, 3u);
	EXPECT_EQ(g.r.apic_base, 0x1'FEE0'0000ull);
	EXPECT_EQ(g.r.boot_index, 1u);
	EXPECT_EQ(g.cpus[1].apic_id, 0x100u);
	EXPECT_EQ(g.cpus[1].acpi_uid, 7u);
	EXPECT_EQ(g.cpus[1].flags, uint32_t(BOOTINFO_CPU_X2APIC_ENTRY));
	EXPECT_EQ(g.cpus[1].state, uint32_t(BOOTINFO_CPU_BOOT));
	EXPECT_EQ(g.cpus[2].apic_id, 0xFFFFFFF0u);
	EXPECT_EQ(g.cpus[2].acpi_uid, 0x12345678u);
}

// Disabled entries are no processors; online-capable ones are from the
// revision that defines the bit on; an xAPIC ID of 0xFF is the broadcast.
TEST(Madt, SkipsWhatIsNoProcessor)
{
	for (uint8_t rev : {4, 5}) {
		auto t = madt_builder(rev).lapic(0, 0).lapic(1, 1, 0).lapic(2, 2, MADT_ONLINE_CAPABLE).lapic(3, 0xFF)
				 .x2apic(9, 9, MADT_ONLINE_CAPABLE | MADT_ENABLED).raw({0x7F, 3, 0}).bytes();
		reading g = read(t);
		ASSERT_EQ(g.r.status, MADT_OK) << "revision " << int(rev);
		ASSERT_EQ(g.r.count, rev >= 5 ? 3u : 2u) << "revision " << int(rev);
		EXPECT_EQ(g.cpus.back().apic_id, 9u);
		EXPECT_EQ(g.cpus.back().flags, uint32_t(BOOTINFO_CPU_X2APIC_ENTRY)) << "enabled: not marked online-capable";
		if (rev >= 5) {
			EXPECT_EQ(g.cpus[1].apic_id, 2u);
			EXPECT_EQ(g.cpus[1].flags, uint32_t(BOOTINFO_CPU_ONLINE_CAPABLE));
		}
	}
}

TEST(Madt, BootProcessorNotListed)
{
	reading g = read(madt_builder().lapic(0, 0).lapic(1, 1).bytes(), 5);
	EXPECT_EQ(g.r.status, MADT_OK);
	EXPECT_EQ(g.r.boot_index, NO_BOOT);
	EXPECT_EQ(g.cpus[0].state, uint32_t(BOOTINFO_CPU_NOT_STARTED));
	EXPECT_EQ(g.cpus[1].state, uint32_t(BOOTINFO_CPU_NOT_STARTED));
}

// Each hostile table: the status, the faulty entry's offset, and the
// processors before it.
TEST(Madt, HostileTables)
{
	const uint32_t E = MADT_HEADER_SIZE; // the first entry's offset
	auto two = [] { return madt_builder().lapic(0, 0).lapic(1, 1); };
	auto patched = [](std::vector<uint8_t> t, size_t at, uint8_t v) {
		t[at] = v;
		return t;
	};
	auto relength = [](std::vector<uint8_t> t, uint32_t len) {
		for (int i = 0; i < 4; i++)
			t[4 + i] = uint8_t(len >> (8 * i));
		return t;
	};
	struct hostile {
		const char *name;
		std::vector<uint8_t> table;
		size_t avail;
		uint32_t capacity;
		madt_status status;
		uint32_t count, offset;
	} cases[] = {
		{"no table", {}, SIZE_MAX, 16, MADT_MISSING, 0, 0},
		{"fewer bytes than a length", {'A', 'P', 'I', 'C', 0x2C}, SIZE_MAX, 16, MADT_TRUNCATED, 0, 0},
		{"another table", patched(two().bytes(), 0, 'F'), SIZE_MAX, 16, MADT_NOT_MADT, 0, 0},
		{"length below the header", relength(madt_builder().bytes(), 0x20), SIZE_MAX, 16, MADT_TRUNCATED, 0, 0},
		{"length past the bytes given", two().bytes(), E + 15, 16, MADT_TRUNCATED, 0, 0},
		{"checksum", patched(two().bytes(), E + 3, 7), SIZE_MAX, 16, MADT_BAD_CHECKSUM, 0, 0},
		{"entry of length 0", two().raw({0, 0, 2, 2, 1, 0, 0, 0}).lapic(3, 3).bytes(), SIZE_MAX, 16,
		 MADT_ENTRY_EMPTY, 2, E + 16},
		{"entry of length 1", two().raw({0x10, 1}).bytes(), SIZE_MAX, 16, MADT_ENTRY_EMPTY, 2, E + 16},
		{"entry past the length", two().raw({0, 8, 2, 2, 1, 0}).bytes(), SIZE_MAX, 16, MADT_ENTRY_PAST_END, 2,
		 E + 16},
		{"unknown entry past the length", two().raw({0x42, 200, 0, 0}).bytes(), SIZE_MAX, 16,
		 MADT_ENTRY_PAST_END, 2, E + 16},
		{"one byte left over", two().raw({0}).bytes(), SIZE_MAX, 16, MADT_ENTRY_PAST_END, 2, E + 16},
		{"local APIC entry too short", two().raw({0, 4, 2, 2}).bytes(), SIZE_MAX, 16, MADT_ENTRY_SHORT, 2,
		 E + 16},
		{"x2APIC entry too short", two().raw({9, 12, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}).bytes(), SIZE_MAX, 16,
		 MADT_ENTRY_SHORT, 2, E + 16},
		{"override too short", two().raw({5, 8, 0, 0, 0, 0, 0, 0}).bytes(), SIZE_MAX, 16, MADT_ENTRY_SHORT, 2,
		 E + 16},
		{"one APIC twice", two().lapic(2, 1).lapic(3, 3).bytes(), SIZE_MAX, 16, MADT_DUPLICATE, 2, E + 16},
		{"one APIC in both kinds", two().x2apic(1, 9).bytes(), SIZE_MAX, 16, MADT_DUPLICATE, 2, E + 16},
		{"more than the array", two().lapic(2, 2).bytes(), SIZE_MAX, 2, MADT_TOO_MANY, 2, E + 16},
		{"no array at all", two().bytes(), SIZE_MAX, 0, MADT_TOO_MANY, 0, E},
	};
	for (const hostile &c : cases) {
		reading g = read(c.table, 0, c.capacity, c.avail);
		EXPECT_EQ(g.r.status, c.status) << c.name;
		EXPECT_EQ(g.r.count, c.count) << c.name;
		EXPECT_EQ(g.r.offset, c.offset) << c.name;
		for (uint32_t i = 0; i < g.r.count; i++)
			EXPECT_EQ(g.cpus[i].apic_id, i) << c.name;
		EXPECT_STRNE(madt_status_text(c.status), "unreadable") << c.name;
	}
	EXPECT_STREQ(madt_status_text(MADT_OK), "read");
	EXPECT_STREQ(madt_status_text(MADT_DUPLICATE), "naming one APIC twice");
	EXPECT_STREQ(madt_status_text(MADT_TOO_MANY), "listing more processors than the boot takes");
	EXPECT_STREQ(madt_status_text(madt_status(77)), "unreadable");
	{
	}
}

// Random damage to a good table: whatever it reads, the reader stays in
// the bytes and the array (the sanitizers watch) and says where it stopped.
TEST(Madt, SurvivesRandomDamage)
{
	const auto good = madt_builder().lapic(0, 0).x2apic(300, 1).ioapic().lapic(2, 2).override(0xFEE00000u).bytes();
	std::mt19937 rng(31);
	for (int round = 0; round < 5000; round++) {
		auto t = good;
		for (int n = 1 + rng() % 4; n > 0; n--)
			t[MADT_HEADER_SIZE + rng() % (t.size() - MADT_HEADER_SIZE)] = uint8_t(rng());
		t.resize(MADT_HEADER_SIZE + rng() % (t.size() - MADT_HEADER_SIZE + 1));
		uint32_t length = uint32_t(t.size()) + (round % 7 == 0 ? rng() % 8 : 0);
		for (int i = 0; i < 4; i++)
			t[4 + i] = uint8_t(length >> (8 * i));
		t[9] = 0;
		uint8_t sum = 0;
		for (uint8_t c : t)
			sum = uint8_t(sum + c);
		t[9] = uint8_t(-sum);
		const uint32_t capacity = rng() % 4;
		reading g = read(t, 0, capacity);
		ASSERT_LE(g.r.count, capacity);
		if (g.r.status >= MADT_ENTRY_EMPTY) {
			ASSERT_LT(g.r.offset, t.size());
		}
	}
}

} // namespace

// ---- The start-up ------------------------------------------------------------

namespace {

// A simulated local APIC and the processors behind it. Time passes only in
// delay_us (the TSC counts 1000 ticks a microsecond). Each processor
// follows the manuals' rules: a STARTUP wakes it only after an INIT that
// lies at least INIT_DELAY_US back; it then reaches its park record
// `latency` microseconds later by the trampoline's swap (which fails when
// the boot processor has given it up).
struct sim_cpu {
	uint32_t apic_id;
	enum { ANSWERS, SECOND_STARTUP_ONLY, NEVER } kind = ANSWERS;
	uint64_t latency = 20;
	// the simulation's own
	int inits = 0, startups = 0;
	uint64_t init_at = 0, first_startup_at = 0;
	bool running = false, halted = false;
	uint64_t arrive_at = 0;
	volatile smp_tramp_cpu *entry = nullptr;
};

struct fake_machine {
	bool x2apic = false;
	std::vector<sim_cpu> cpus;
	uint64_t now_us = 0;
	uint32_t icr_high = 0;
	uint32_t pending_reads = 0;   // ICR reads that still show the IPI pending
	bool stuck = false;           // the ICR never leaves "pending"
	std::vector<std::string> log; // what was sent, in order
	std::vector<std::string> faults;

	sim_cpu *find(uint32_t id)
	{
		for (auto &c : cpus)
			if (c.apic_id == id)
				return &c;
		return nullptr;
	}
	void ipi(uint32_t dest, uint32_t icr)
	{
		if (!(icr & ICR_ASSERT))
			faults.push_back("an IPI without the assert level");
		sim_cpu *c = find(dest);
		if (!c) {
			faults.push_back("an IPI to a processor not there: " + std::to_string(dest));
			return;
		}
		const uint32_t mode = icr & 0x700;
		if (mode == ICR_INIT) {
			log.push_back("INIT " + std::to_string(dest));
			c->inits++;
			c->init_at = now_us;
			c->running = false;
			c->startups = 0;
		} else if (mode == ICR_STARTUP) {
			log.push_back("STARTUP " + std::to_string(dest) + " " + std::to_string(icr & 0xFF));
			if (c->inits == 0 || now_us - c->init_at < INIT_DELAY_US)
				faults.push_back("STARTUP too soon after INIT to " + std::to_string(dest));
			if (c->startups == 1 && now_us - c->first_startup_at < STARTUP_DELAY_US)
				faults.push_back("second STARTUP too soon to " + std::to_string(dest));
			if (c->startups++ == 0)
				c->first_startup_at = now_us;
			const bool wakes = c->kind == sim_cpu::ANSWERS || (c->kind == sim_cpu::SECOND_STARTUP_ONLY && c->startups == 2);
			if (wakes && !c->running) {
				c->running = true;
				c->arrive_at = now_us + c->latency;
			}
		} else {
			faults.push_back("an IPI of another delivery mode");
		}
	}
	void run_processors()
	{
		for (auto &c : cpus)
			if (c.running && now_us >= c.arrive_at) {
				c.running = false;
				uint32_t expected = SMP_TRAMP_WAITING;
				// the trampoline's lock cmpxchg
				if (c.entry->arrived == expected)
					c.entry->arrived = SMP_TRAMP_ARRIVED;
				else
					c.halted = true;
			}
	}

	// The seam.
	uint32_t apic_read(uint32_t reg)
	{
		if (x2apic)
			faults.push_back("MMIO read in x2APIC mode");
		if (reg != APIC_ICR_LOW)
			return 0;
		if (stuck)
			return ICR_PENDING;
		if (pending_reads) {
			pending_reads--;
			return ICR_PENDING;
		}
		return 0;
	}
	void apic_write(uint32_t reg, uint32_t v)
	{
		if (x2apic)
			faults.push_back("MMIO write in x2APIC mode");
		if (reg == APIC_ICR_HIGH)
			icr_high = v;
		else if (reg == APIC_ICR_LOW) {
			ipi(icr_high >> XAPIC_DEST_SHIFT, v);
			pending_reads = 2;
		}
	}
	void wrmsr(uint32_t msr, uint64_t v)
	{
		if (!x2apic || msr != X2APIC_ICR)
			faults.push_back("an MSR write outside x2APIC mode's ICR");
		ipi(uint32_t(v >> 32), uint32_t(v));
	}
	void delay_us(uint32_t us)
	{
		now_us += us;
		run_processors();
	}
	uint64_t tsc() { return now_us * 1000; }
	uint32_t exchange(volatile uint32_t *p, uint32_t v)
	{
		uint32_t old = *p;
		*p = v;
		return old;
	}
};

struct started {
	start_result r;
	std::vector<bootinfo_cpu> cpus;
	std::vector<uint8_t> mem;
	park_layout layout;
};

constexpr uint32_t PARK_PHYS = 0x00200000;

// The record's entries for `ids` (the first the boot processor), laid out,
// started and settled as the long-mode entry does it.
started start(fake_machine &m, const std::vector<uint32_t> &ids, uint32_t stack = 0x1000)
{
	started s;
	for (size_t i = 0; i < ids.size(); i++)
		s.cpus.push_back({ids[i], uint32_t(i), i == 0 ? uint32_t(BOOTINFO_CPU_BOOT) : BOOTINFO_CPU_NOT_STARTED, 0, 0});
	s.layout = plan_parking(uint32_t(ids.size()), stack);
	s.mem.assign(s.layout.size, 0xEE);
	const uint32_t n = fill_parking(s.mem.data(), PARK_PHYS, s.layout, s.cpus.data(), uint32_t(s.cpus.size()), m.x2apic);
	auto *table = reinterpret_cast<smp_tramp_cpu *>(s.mem.data());
	for (uint32_t i = 0; i < n; i++)
		if (sim_cpu *c = m.find(table[i].apic_id))
			c->entry = &table[i];
	s.r = start_processors(m, m.x2apic, 0x8F, table, n);
	settle_parking(s.cpus.data(), uint32_t(s.cpus.size()), table, n);
	return s;
}

fake_machine machine(bool x2apic, std::vector<uint32_t> aps)
{
	fake_machine m;
	m.x2apic = x2apic;
	for (uint32_t id : aps)
		m.cpus.push_back({id});
	return m;
}

} // namespace

TEST(Startup, EveryProcessorParkedOnARecordAndStackOfItsOwn)
{
	fake_machine m = machine(false, {1, 2, 3});
	started s = start(m, {0, 1, 2, 3}, 0x1001);
	EXPECT_TRUE(m.faults.empty()) << m.faults[0];
	EXPECT_EQ(s.r.arrived, 3u);
	EXPECT_EQ(s.r.stuck_ipis, 0u);
	// INIT to each, then one STARTUP each: all arrived before the second.
	EXPECT_EQ(m.log, (std::vector<std::string>{"INIT 1", "INIT 2", "INIT 3", "STARTUP 1 143", "STARTUP 2 143",
						   "STARTUP 3 143"}));
	EXPECT_EQ(s.cpus[0].state, uint32_t(BOOTINFO_CPU_BOOT));
	EXPECT_EQ(s.cpus[0].park, 0u);
	EXPECT_EQ(s.layout.stack_size, 0x1010u);
	std::vector<uint64_t> tops;
	for (uint32_t i = 1; i < 4; i++) {
		const bootinfo_cpu &c = s.cpus[i];
		ASSERT_EQ(c.state, uint32_t(BOOTINFO_CPU_PARKED));
		ASSERT_EQ(c.park % BOOTINFO_PARK_ALIGN, 0u);
		ASSERT_GE(c.park, PARK_PHYS + s.layout.parks);
		ASSERT_LE(c.park + BOOTINFO_PARK_SIZE, PARK_PHYS + s.layout.stacks);
		const auto *park = reinterpret_cast<const bootinfo_park *>(s.mem.data() + (c.park - PARK_PHYS));
		EXPECT_EQ(park->apic_id, c.apic_id);
		EXPECT_EQ(park->acpi_uid, c.acpi_uid);
		EXPECT_EQ(park->goto_address, 0u);
		EXPECT_EQ(park->argument, 0u);
		EXPECT_EQ(park->stack_top % 16, 0u);
		EXPECT_LE(park->stack_top, PARK_PHYS + s.layout.size);
		EXPECT_GE(park->stack_top, PARK_PHYS + s.layout.stacks + s.layout.stack_size);
		for (uint64_t t : tops)
			EXPECT_GE(t > park->stack_top ? t - park->stack_top : park->stack_top - t, s.layout.stack_size);
		tops.push_back(park->stack_top);
	}
	// Measured from the first STARTUP to the last arrival, at the poll's
	// step: the three STARTUPs (each polled twice while pending) and the
	// processors' 20 us, not the 200 us the second STARTUP would wait.
	EXPECT_GE(s.r.ticks, 20'000u);
	EXPECT_LE(s.r.ticks, uint64_t(3 * 2 * POLL_US + 20 + POLL_US) * 1000);
}

// A processor that answers only the second STARTUP gets it; one that never
// answers is given up after the bound, sent INIT again, and reported not
// started, while the boot goes on with the others.
TEST(Startup, SlowAndSilentProcessors)
{
	fake_machine m = machine(false, {1, 2, 5});
	m.cpus[1].kind = sim_cpu::SECOND_STARTUP_ONLY;
	m.cpus[2].kind = sim_cpu::NEVER;
	started s = start(m, {0, 1, 2, 5});
	EXPECT_TRUE(m.faults.empty()) << m.faults[0];
	EXPECT_EQ(s.r.arrived, 2u);
	EXPECT_EQ(m.log, (std::vector<std::string>{"INIT 1", "INIT 2", "INIT 5", "STARTUP 1 143", "STARTUP 2 143",
						   "STARTUP 5 143", "STARTUP 2 143", "STARTUP 5 143", "INIT 5"}));
	EXPECT_EQ(s.cpus[1].state, uint32_t(BOOTINFO_CPU_PARKED));
	EXPECT_EQ(s.cpus[2].state, uint32_t(BOOTINFO_CPU_PARKED));
	EXPECT_EQ(s.cpus[3].state, uint32_t(BOOTINFO_CPU_NOT_STARTED));
	EXPECT_EQ(s.cpus[3].park, 0u);
	EXPECT_LE(m.now_us, INIT_DELAY_US + STARTUP_DELAY_US + ARRIVAL_WAIT_US + 2 * POLL_US + 9 * 2 * POLL_US);
}

// A processor whose trampoline reaches its swap only after the boot
// processor gave up halts there, and counts as not started: never both.
TEST(Startup, LateArrivalAfterGivingUpHalts)
{
	fake_machine m = machine(false, {1});
	m.cpus[0].latency = ARRIVAL_WAIT_US + 5000;
	started s = start(m, {0, 1});
	EXPECT_EQ(s.r.arrived, 0u);
	EXPECT_EQ(s.r.ticks, 0u);
	m.delay_us(10000); // it gets there now
	EXPECT_TRUE(m.cpus[0].halted || !m.cpus[0].running);
	EXPECT_EQ(s.cpus[1].state, uint32_t(BOOTINFO_CPU_NOT_STARTED));
	EXPECT_EQ(m.log.back(), "INIT 1");
}

// Through the x2APIC: MSR writes with 32-bit destinations, no MMIO; an ID
// only the x2APIC reaches is left out when the boot is in xAPIC mode.
TEST(Startup, X2apicAndIdsAbove254)
{
	fake_machine m = machine(true, {1, 300});
	started s = start(m, {0, 1, 300});
	EXPECT_TRUE(m.faults.empty()) << m.faults[0];
	EXPECT_EQ(s.r.arrived, 2u);
	EXPECT_EQ(s.cpus[2].state, uint32_t(BOOTINFO_CPU_PARKED));

	fake_machine x = machine(false, {1, 300});
	started t = start(x, {0, 1, 300});
	EXPECT_TRUE(x.faults.empty()) << x.faults[0];
	EXPECT_EQ(t.r.arrived, 1u);
	EXPECT_EQ(t.cpus[2].state, uint32_t(BOOTINFO_CPU_NOT_STARTED));
	for (const auto &line : x.log)
		EXPECT_EQ(line.find("300"), std::string::npos) << line;
}

// An xAPIC whose ICR never leaves "pending" costs a bounded wait per IPI
// and is counted; nothing hangs.
TEST(Startup, StuckIcrIsBounded)
{
	fake_machine m = machine(false, {1, 2});
	m.stuck = true;
	started s = start(m, {0, 1, 2});
	EXPECT_EQ(s.r.stuck_ipis, 4u); // INIT and STARTUP to each: both arrived before a second one
	EXPECT_LE(m.now_us, INIT_DELAY_US + STARTUP_DELAY_US + ARRIVAL_WAIT_US + 9 * (ICR_WAIT_US + POLL_US));
}

TEST(Startup, BootProcessorAloneStartsNothing)
{
	fake_machine m = machine(false, {});
	started s = start(m, {0});
	EXPECT_TRUE(m.log.empty());
	EXPECT_EQ(m.now_us, 0u);
	EXPECT_EQ(s.r.arrived, 0u);
	EXPECT_EQ(s.cpus[0].state, uint32_t(BOOTINFO_CPU_BOOT));
}

// ---- The trampoline page -----------------------------------------------------

// The MTRRs in the order the trampoline writes them: the variable pairs,
// the fixed ones where there are, the default type last (it turns them on).
TEST(Trampoline, CollectsTheMtrrsDefaultTypeLast)
{
	auto reader = [](uint64_t cap) {
		return [cap](uint32_t msr) -> uint64_t { return msr == MSR_MTRRCAP ? cap : 0x1000'0000ull * msr + 6; };
	};
	smp_tramp_msr out[SMP_TRAMP_MTRRS_MAX];
	ASSERT_EQ(collect_mtrrs(reader(0x508), true, out), 16u + 11u + 1u);
	EXPECT_EQ(out[0].msr, 0x200u);
	EXPECT_EQ(out[15].msr, 0x20Fu);
	EXPECT_EQ(out[16].msr, 0x250u);
	EXPECT_EQ(out[26].msr, 0x26Fu);
	EXPECT_EQ(out[27].msr, MSR_MTRR_DEF_TYPE);
	EXPECT_EQ(out[27].value, 0x1000'0000ull * MSR_MTRR_DEF_TYPE + 6);
	EXPECT_EQ(collect_mtrrs(reader(0x002), true, out), 4u + 1u) << "no fixed ranges";
	EXPECT_EQ(out[4].msr, MSR_MTRR_DEF_TYPE);
	EXPECT_EQ(collect_mtrrs(reader(0x508), false, out), 0u) << "no MTRRs";
	EXPECT_EQ(collect_mtrrs(reader(0x100 | (VARIABLE_MTRRS_MAX + 1)), true, out), 0u) << "more than the page holds";
	EXPECT_EQ(collect_mtrrs(reader(0x100 | VARIABLE_MTRRS_MAX), true, out), SMP_TRAMP_MTRRS_MAX - 1 + 1u);
}

TEST(Trampoline, PageFilledForTheProcessorsToFollow)
{
	std::vector<uint8_t> code(300);
	for (size_t i = 0; i < code.size(); i++)
		code[i] = uint8_t(i * 7 + 1);
	smp_tramp_msr mtrrs[2] = {{0x200, 0, 0x0000000080000006ull}, {MSR_MTRR_DEF_TYPE, 0, 0xC00}};
	tramp_state st{0x80010033u, 0x00345000u, 0x20u, 0xD00u, 0x0007040600070406ull, 0x10, 0x18, 47, 0,
		       0x0034A000u, 0, SMP_TRAMP_F_MWAIT, 0x00400000u, 7, mtrrs, 2};
	std::vector<uint8_t> page(SMP_TRAMP_PAGE, 0xAA);
	const tramp_offsets at{0x23, 0x120, 0x12A};
	ASSERT_EQ(fill_trampoline(page.data(), 0x8F000, code.data(), uint32_t(code.size()), at, st), 0x8Fu);
	auto u16 = [&](uint32_t at) { return uint32_t(page[at] | page[at + 1] << 8); };
	auto u32 = [&](uint32_t at) { return u16(at) | u16(at + 2) << 16; };
	auto u64 = [&](uint32_t at) { return u32(at) | uint64_t(u32(at + 4)) << 32; };
	EXPECT_TRUE(std::equal(code.begin(), code.end(), page.begin()));
	EXPECT_EQ(page[code.size()], 0u) << "the rest cleared";
	EXPECT_EQ(u64(SMP_TRAMP_GDT), 0u);
	EXPECT_EQ(u64(SMP_TRAMP_GDT + SMP_TRAMP_CODE32_SEL), X86_DESC_FLAT_CODE32);
	EXPECT_EQ(u64(SMP_TRAMP_GDT + SMP_TRAMP_DATA_SEL), X86_DESC_FLAT_DATA);
	EXPECT_EQ(u64(SMP_TRAMP_GDT + SMP_TRAMP_CODE64_SEL), X86_DESC_FLAT_CODE64);
	EXPECT_EQ(u16(SMP_TRAMP_GDTR), 0x1Fu);
	EXPECT_EQ(u32(SMP_TRAMP_GDTR + 2), 0x8F000u + SMP_TRAMP_GDT);
	EXPECT_EQ(u32(SMP_TRAMP_FAR32), 0x8F023u);
	EXPECT_EQ(u16(SMP_TRAMP_FAR32 + 4), uint32_t(SMP_TRAMP_CODE32_SEL));
	EXPECT_EQ(u32(SMP_TRAMP_FAR64), 0x8F120u);
	EXPECT_EQ(u16(SMP_TRAMP_FAR64 + 4), uint32_t(SMP_TRAMP_CODE64_SEL));
	EXPECT_EQ(u32(SMP_TRAMP_FARK), 0x8F12Au);
	EXPECT_EQ(u16(SMP_TRAMP_FARK + 4), 0x10u) << "the kernel's code selector";
	EXPECT_EQ(u32(SMP_TRAMP_CR0), 0x80010033u);
	EXPECT_EQ(u32(SMP_TRAMP_CR3), 0x00345000u);
	EXPECT_EQ(u32(SMP_TRAMP_CR4), 0x20u);
	EXPECT_EQ(u32(SMP_TRAMP_EFER), 0x900u) << "LMA is the processor's to set";
	EXPECT_EQ(u64(SMP_TRAMP_PAT), 0x0007040600070406ull);
	EXPECT_EQ(u32(SMP_TRAMP_FLAGS), uint32_t(SMP_TRAMP_F_MWAIT));
	EXPECT_EQ(u16(SMP_TRAMP_KCS), 0x10u);
	EXPECT_EQ(u16(SMP_TRAMP_KDS), 0x18u);
	EXPECT_EQ(u16(SMP_TRAMP_KGDTR), 47u);
	EXPECT_EQ(u64(SMP_TRAMP_KGDTR + 2), 0x0034A000u);
	EXPECT_EQ(u16(SMP_TRAMP_KIDTR), 0u);
	EXPECT_EQ(u64(SMP_TRAMP_KIDTR + 2), 0u);
	EXPECT_EQ(u32(SMP_TRAMP_TABLE), 0x00400000u);
	EXPECT_EQ(u32(SMP_TRAMP_COUNT), 7u);
	EXPECT_EQ(u32(SMP_TRAMP_MTRR_COUNT), 2u);
	EXPECT_EQ(u32(SMP_TRAMP_MTRRS + 16), MSR_MTRR_DEF_TYPE);
	EXPECT_EQ(u64(SMP_TRAMP_MTRRS + 8), 0x0000000080000006ull);

	// A page STARTUP cannot name, or code that reaches the data block.
	EXPECT_EQ(fill_trampoline(page.data(), 0x100000, code.data(), 300, at, st), 0u);
	EXPECT_EQ(fill_trampoline(page.data(), 0x8F800, code.data(), 300, at, st), 0u);
	EXPECT_EQ(fill_trampoline(page.data(), 0, code.data(), 300, at, st), 0u);
	EXPECT_EQ(fill_trampoline(page.data(), 0x8F000, code.data(), SMP_TRAMP_DATA + 1, at, st), 0u);
}

// The page: below the stage, in RAM, clear of the EBDA, of what the boot
// still uses, and of a map's overlapping reserved entries.
TEST(Trampoline, ChoosesAFreeLowPage)
{
	const boot_e820_entry qemu[] = {
		{0, 0x9FC00, E820_TYPE_RAM}, {0x9FC00, 0x400, E820_TYPE_RESERVED}, {0xF0000, 0x10000, E820_TYPE_RESERVED},
		{0x100000, 0x7EE0000, E820_TYPE_RAM}};
	EXPECT_EQ(choose_low_page(qemu, 4, nullptr, 0, 0x100000), 0x9E000u) << "the EBDA's page is not whole RAM";
	EXPECT_EQ(choose_low_page(qemu, 4, nullptr, 0, 0x90000), 0x8F000u) << "below the stage";
	const range used[] = {{0x8E000, 0x1800}, {0x8D800, 1}};
	EXPECT_EQ(choose_low_page(qemu, 4, used, 2, 0x90000), 0x8C000u);
	const boot_e820_entry overlapping[] = {{0, 0x9F000, E820_TYPE_RAM}, {0x8E800, 0x10, E820_TYPE_NVS}};
	EXPECT_EQ(choose_low_page(overlapping, 2, nullptr, 0, 0x90000), 0x8F000u);
	EXPECT_EQ(choose_low_page(overlapping, 2, nullptr, 0, 0x8F000), 0x8D000u);
	const boot_e820_entry none[] = {{0x100000, 0x1000000, E820_TYPE_RAM}, {0, 0x1000, E820_TYPE_RAM}};
	EXPECT_EQ(choose_low_page(none, 2, nullptr, 0, 0x90000), 0u) << "page 0 is never taken";
	EXPECT_EQ(choose_low_page(nullptr, 0, nullptr, 0, 0x90000), 0u);
	const boot_e820_entry wrapping[] = {{0x50000, ~0ull - 0x1000, E820_TYPE_RAM}};
	EXPECT_EQ(choose_low_page(wrapping, 1, nullptr, 0, 0x90000), 0u) << "an entry that wraps holds nothing";
}

// The parking block: the highest fit below 4 GiB, clear of the kernel, the
// ramdisk and the reserved holes.
TEST(Trampoline, ChoosesTheParkingBlock)
{
	const boot_e820_entry pc[] = {{0, 0x9FC00, E820_TYPE_RAM},
				      {0x100000, 0xBFF00000ull - 0x100000, E820_TYPE_RAM},
				      {0xBFF00000ull, 0x100000, E820_TYPE_RESERVED},
				      {0xFEC00000ull, 0x1400000, E820_TYPE_RESERVED},
				      {0x100000000ull, 0x40000000ull, E820_TYPE_RAM}};
	const uint64_t G4 = 0x100000000ull;
	EXPECT_EQ(choose_range(pc, 5, nullptr, 0, 0x9000, 0x1000, 0x100000, G4), 0xBFF00000ull - 0x9000);
	const range used[] = {{0xBF000000ull, 0xF00000}, {0x100000, 0x2000000}};
	EXPECT_EQ(choose_range(pc, 5, used, 2, 0x9000, 0x1000, 0x100000, G4), 0xBF000000ull - 0x9000);
	EXPECT_EQ(choose_range(pc, 5, used, 2, 0x9000, 0x10000, 0x100000, G4), 0xBEFF0000ull) << "aligned down";
	EXPECT_EQ(choose_range(pc, 5, used, 2, 0xC0000000ull, 0x1000, 0x100000, G4), 0u) << "nothing that large";
	EXPECT_EQ(choose_range(pc, 5, nullptr, 0, 0, 0x1000, 0x100000, G4), 0u) << "nothing of size 0";
	const range all[] = {{0, G4}};
	EXPECT_EQ(choose_range(pc, 5, all, 1, 0x1000, 0x1000, 0x100000, G4), 0u);
}

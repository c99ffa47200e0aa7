// The application processors' start-up: the MADT reader over good and
// hostile tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "madt.h"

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

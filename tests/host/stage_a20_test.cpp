// Enabling A20: which methods run, in which order, against machines whose
// firmware, keyboard controller and port 0x92 behave in different ways.

#include <cstring>

#include "stage_fixture.h"

namespace {

constexpr u32 LOW_WORD = 0x11223344;  // at linear 0x200
constexpr u32 HIGH_WORD = 0x55667788; // at linear 0x100200

using sim::a20_switch;
using sim::kbc_kind;
constexpr a20_switch works{1, 0};
constexpr a20_switch never{sim::never, 0};

struct a20_case {
	const char *name;
	bool initially_on;
	a20_switch firmware;
	kbc_kind kbc;
	a20_switch kbc_output; // the controller's output port driving the line
	a20_switch port92;
	u8 port92_initial;
	// What enable_a20 does before it sees the line on.
	unsigned firmware_calls;
	unsigned kbc_writes;     // bytes written to 0x60 and 0x64
	unsigned port92_writes;
	unsigned status_reads;   // of 0x64; any: not checked
	unsigned data_reads;     // of 0x60; any: not checked
};
constexpr unsigned any = ~0u;

std::ostream &operator<<(std::ostream &os, const a20_case &c)
{
	return os << c.name;
}

u32 physical_word(u32 linear)
{
	u32 v;
	memcpy(&v, &sim::pc().memory[linear], sizeof(v));
	return v;
}

class A20Machines : public Stage, public ::testing::WithParamInterface<a20_case> {};
using A20 = Stage;

TEST_P(A20Machines, MethodsRunInOrderUntilTheLineIsSeenOn)
{
	const a20_case &c = GetParam();
	start_runtime();
	sim::place(0x200, &LOW_WORD, 4);
	sim::place(0x100200, &HIGH_WORD, 4);
	pc.a20.on = c.initially_on;
	pc.fw.a20 = c.firmware;
	pc.kbc.kind = c.kbc;
	pc.kbc.a20 = c.kbc_output;
	pc.port92.a20 = c.port92;
	pc.port92.value = c.port92_initial;

	EXPECT_EQ(enable_a20(), 0);

	EXPECT_TRUE(pc.a20.on);
	EXPECT_EQ(pc.count_calls(0x15, 0x2401), c.firmware_calls);
	EXPECT_EQ(pc.count_port(true, 0x60) + pc.count_port(true, 0x64), c.kbc_writes);
	EXPECT_EQ(pc.count_port(true, 0x92), c.port92_writes);
	EXPECT_EQ(pc.count_port(false, 0x92), c.port92_writes) << "read before each write";
	if (c.status_reads != any) {
		EXPECT_EQ(pc.count_port(false, 0x64), c.status_reads);
	}
	if (c.data_reads != any) {
		EXPECT_EQ(pc.count_port(false, 0x60), c.data_reads);
	}

	// The controller gets its three bytes in order; port 0x92 keeps bits 2
	// to 7 as read and never sees bit 0.
	std::vector<sim::port_access> kbc_writes, port92_writes;
	for (const sim::port_access &a : pc.ports) {
		if (a.out && (a.port == 0x60 || a.port == 0x64))
			kbc_writes.push_back(a);
		if (a.out && a.port == 0x92)
			port92_writes.push_back(a);
	}
	if (c.kbc_writes == 3) {
		EXPECT_EQ(kbc_writes, (std::vector<sim::port_access>{sim::out8(0x64, 0xd1),
			sim::out8(0x60, 0xdf), sim::out8(0x64, 0xff)}));
	}
	for (const sim::port_access &a : port92_writes)
		EXPECT_EQ(a.value, (c.port92_initial | 0x02) & ~0x01u) << a;

	// The test word is given back whatever the outcome.
	EXPECT_EQ(physical_word(0x200), LOW_WORD);
	EXPECT_EQ(physical_word(0x100200), HIGH_WORD);
}

// Each row: name, line on at start, the firmware's switch, the controller, its
// output port, port 0x92 and the value it reads; then what enable_a20 did:
// firmware calls, controller writes, port 0x92 writes, status reads, data reads.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Stage, A20Machines, ::testing::Values(
	// Already on: no firmware call, no controller or port 0x92 access.
	a20_case{"AlreadyOn", true, works, kbc_kind::normal, works, works, 0,
		 0, 0, 0, 0, 0},
	a20_case{"ByTheFirmware", false, works, kbc_kind::normal, works, works, 0,
		 1, 0, 0, 0, 0},
	// The firmware's switch settles only after the short test: the drain of
	// the controller gives it the time, and the third short test sees it.
	a20_case{"ByTheFirmwareSlowly", false, {1, 33}, kbc_kind::normal, works, works, 0,
		 1, 0, 0, 1, 0},
	a20_case{"ByTheController", false, never, kbc_kind::normal, works, works, 0,
		 1, 3, 0, any, 0},
	// Only the long test waits long enough for this controller.
	a20_case{"ByTheControllerSlowly", false, never, kbc_kind::normal, {1, 100000}, works, 0,
		 1, 3, 0, any, 0},
	a20_case{"ByPort92", false, never, kbc_kind::normal, never, works, 0xa5,
		 1, 3, 1, any, 0},
	// No controller: each drain gives up on the 32nd 0xff (the 31 before it
	// have the output-full bit, so a data byte is read after each), the
	// controller method is skipped, port 0x92 is tried in every attempt.
	a20_case{"NoControllerPort92OnThirdWrite", false, never, kbc_kind::absent, never, {3, 0}, 0xa5,
		 3, 0, 3, 3 * 32, 3 * 31},
	a20_case{"StuckController", false, never, kbc_kind::stuck_full, never, works, 0,
		 1, 0, 1, 100000, 0},
	a20_case{"EndlessControllerOutput", false, never, kbc_kind::endless_output, never, works, 0,
		 1, 0, 1, 100000, 100000},
	// A firmware that works the second time: one full failed attempt first.
	a20_case{"ByTheFirmwareSecondTime", false, {2, 0}, kbc_kind::absent, never, never, 0,
		 2, 0, 1, 32, 31}),
	[](const ::testing::TestParamInfo<a20_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(A20, StaleControllerBytesAreDrainedBeforeTheCommands)
{
	start_runtime();
	pc.a20.on = false;
	pc.fw.a20 = never;
	pc.kbc.stale_bytes = 2;

	EXPECT_EQ(enable_a20(), 0);
	EXPECT_EQ(pc.count_port(false, 0x60), 2u);
	EXPECT_EQ(pc.kbc.stale_bytes, 0u);
	// Both were read before the first command byte went out.
	size_t last_read = 0, first_command = 0;
	for (size_t i = 0; i < pc.ports.size(); i++) {
		if (!pc.ports[i].out && pc.ports[i].port == 0x60)
			last_read = i;
		if (pc.ports[i].out && pc.ports[i].port == 0x64 && !first_command)
			first_command = i;
	}
	EXPECT_LT(last_read, first_command);
}

// A high word equal to the first value written looks like wrap-around once;
// the next value tells them apart.
TEST_F(A20, ACoincidenceAtTheHighWordLastsOneIteration)
{
	start_runtime();
	const u32 first_test_value = LOW_WORD + 1;
	sim::place(0x200, &LOW_WORD, 4);
	sim::place(0x100200, &first_test_value, 4);

	EXPECT_EQ(enable_a20(), 0);
	EXPECT_EQ(pc.count_calls(0x15, 0x2401), 0u);
	EXPECT_EQ(pc.count_port(true, 0x80), 2u);
	EXPECT_EQ(physical_word(0x200), LOW_WORD);
}

// A machine whose line never comes on: 255 attempts, then the switch to
// protected mode stops with its message and touches nothing further. (No
// controller, so each attempt runs one long test, not two: this case alone
// runs the stage's test loop 535 million times.)
TEST_F(A20, NeverOnStopsTheBootAfter255Attempts)
{
	loader_like_qemu();
	start_runtime();
	boot_params.hdr = hdr;
	pc.a20.on = false;
	pc.fw.a20 = never;
	pc.kbc.kind = kbc_kind::absent;
	pc.port92.a20 = never;

	sim::outcome o = sim::run(go_to_protected_mode);

	EXPECT_EQ(o.end, sim::outcome::halted) << o;
	EXPECT_EQ(o.screen, "A20 gate not responding, unable to boot...\r\n");
	EXPECT_EQ(pc.count_calls(0x15, 0x2401), 255u);
	EXPECT_EQ(pc.count_port(false, 0x64), 255 * 32u);
	EXPECT_EQ(pc.count_port(true, 0x92), 255u);
	for (u16 port : {0xf0, 0xf1, 0xa1, 0x21})
		EXPECT_EQ(pc.count_port(true, port), 0u) << std::hex << port;
	for (const sim::cpu_event &e : pc.events)
		EXPECT_TRUE(e.kind == sim::cpu_event::cli || e.kind == sim::cpu_event::die) << e;
}

} // namespace

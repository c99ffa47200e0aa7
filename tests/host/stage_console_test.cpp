// Console character I/O: the screen and serial sinks, the UART poll bound,
// and keyboard reads with their clock time-out.

#include "stage_fixture.h"

namespace {

using lines = std::vector<std::string>;

class Console : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		start_runtime();
	}
};

TEST_F(Console, LineFeedGoesOutAsCarriageReturnThenLineFeedOnBothSinks)
{
	early_serial_base = 0x3f8;

	puts("a\nb");

	EXPECT_EQ(pc.fw.screen, "a\r\nb");
	EXPECT_EQ(pc.com1.tx, "a\r\nb");
	// Each character reaches the screen, then the UART, before the next.
	EXPECT_EQ(pc.trace(), (lines{
		"tty \"a\"", "in8 0x3fd 0x60", "out8 0x3f8 0x61",
		"tty \"\\r\"", "in8 0x3fd 0x60", "out8 0x3f8 0x0d",
		"tty \"\\n\"", "in8 0x3fd 0x60", "out8 0x3f8 0x0a",
		"tty \"b\"", "in8 0x3fd 0x60", "out8 0x3f8 0x62",
	}));
}

TEST_F(Console, OnlyTheLineFeedIsTreatedSpecially)
{
	early_serial_base = 0x3f8;

	puts("\a\r\t");
	puts("");

	EXPECT_EQ(pc.fw.screen, "\a\r\t");
	EXPECT_EQ(pc.com1.tx, "\a\r\t");
}

TEST_F(Console, TeletypeCallsCarryPageColourAndCount)
{
	putchar('x');

	ASSERT_EQ(pc.calls.size(), 1u);
	const biosregs &in = pc.calls[0].in;
	EXPECT_EQ(pc.calls[0].int_no, 0x10);
	EXPECT_EQ(in.ax, 0x0e78);
	EXPECT_EQ(in.bx, 0x0007);
	EXPECT_EQ(in.cx, 0x0001);
}

TEST_F(Console, NoPortIsTouchedWithoutASerialBase)
{
	puts("quiet\n");

	EXPECT_EQ(pc.fw.screen, "quiet\r\n");
	EXPECT_EQ(pc.ports, std::vector<sim::port_access>{});
}

struct uart_case {
	const char *name;
	u32 busy_reads;
	std::vector<sim::port_access> ports; // for one character
};

std::ostream &operator<<(std::ostream &os, const uart_case &c)
{
	return os << c.name;
}

class SerialPoll : public Console, public ::testing::WithParamInterface<uart_case> {};

// The line status is read until the transmitter is ready, at most 65535
// times; the character is written in every case.
TEST_P(SerialPoll, ReadsTheLineStatusAtMost65535Times)
{
	const uart_case &c = GetParam();
	early_serial_base = 0x2f8;
	pc.com2.busy_reads = c.busy_reads;

	putchar('x');
	EXPECT_EQ(pc.ports, c.ports);
	putchar('y'); // a fresh count for the next character
	EXPECT_EQ(pc.com2.tx, "xy");
	EXPECT_EQ(pc.ports.size(), 2 * c.ports.size());
}

INSTANTIATE_TEST_SUITE_P(Stage, SerialPoll, ::testing::Values(
	uart_case{"Ready", 0, {sim::in8(0x2fd, 0x60), sim::out8(0x2f8, 'x')}},
	uart_case{"ReadyAfterTen", 10,
		  {sim::in8(0x2fd, 0x00, 10), sim::in8(0x2fd, 0x60), sim::out8(0x2f8, 'x')}},
	uart_case{"ReadyOnTheLastRead", 65534,
		  {sim::in8(0x2fd, 0x00, 65534), sim::in8(0x2fd, 0x60), sim::out8(0x2f8, 'x')}},
	uart_case{"NeverReady", sim::never_ready,
		  {sim::in8(0x2fd, 0x00, 65535), sim::out8(0x2f8, 'x')}}),
	[](const ::testing::TestParamInfo<uart_case> &info) { return std::string(info.param.name); });

TEST_F(Console, AWaitingKeyIsReturnedBeforeAnyTimePasses)
{
	pc.fw.keys = {{0x1e61}};

	EXPECT_EQ(getchar_timeout(), 'a');
	EXPECT_EQ(calls_as_text(), (lines{"1a:0200", "16:0100", "16:0000"}));
}

TEST_F(Console, NoKeyTimesOutOnTheThirtiethClockChange)
{
	pc.fw.reads_per_second = 3;
	pc.fw.seconds = 0x58; // BCD, and the count runs across the minute

	EXPECT_EQ(getchar_timeout(), 0);
	EXPECT_EQ(pc.count_calls(0x1a, 0x0200), 1 + 30 * 3u);
	EXPECT_EQ(pc.count_calls(0x16, 0x0100), 30 * 3u);
	EXPECT_EQ(pc.count_calls(0x16, 0x0000), 0u);
}

TEST_F(Console, AKeyDuringTheWaitEndsIt)
{
	pc.fw.reads_per_second = 3;
	pc.fw.keys = {{0x1c0d, 40}}; // Enter, typed at the 40th clock read

	EXPECT_EQ(getchar_timeout(), '\r');
	EXPECT_EQ(pc.count_calls(0x1a, 0x0200), 40u);
}

TEST_F(Console, KeyCodesAreReturnedAsUnsignedBytes)
{
	pc.fw.keys = {{0x48e0}}; // an extended key: character 0xe0

	EXPECT_EQ(getchar(), 0xe0);
}

TEST_F(Console, FlushWithNothingWaitingChecksOnce)
{
	kbd_flush();

	EXPECT_EQ(calls_as_text(), lines{"16:0100"});
}

TEST_F(Console, FlushTakesEveryWaitingKey)
{
	pc.fw.keys = {{0x1e61}, {0x3062}, {0x2e63}};

	kbd_flush();

	EXPECT_TRUE(pc.fw.keys.empty());
	EXPECT_EQ(pc.count_calls(0x16, 0x0100), 4u);
	EXPECT_EQ(pc.count_calls(0x16, 0x0000), 3u);
}

} // namespace

// The early serial console: the command-line forms that name a UART, the
// register writes that program it, the speed read back from the UART, and
// the values that must leave the console off.

#include "stage_fixture.h"

namespace {

using accesses = std::vector<sim::port_access>;

// What programming the UART at port for divisor looks like on the bus,
// with the line control reading back as just written (0x03).
accesses programmed(u16 port, u16 divisor)
{
	return {
		sim::out8(port + 3, 0x03), // 8N1, divisor latch access off
		sim::out8(port + 1, 0x00), // no UART interrupts
		sim::out8(port + 2, 0x00), // FIFOs off
		sim::out8(port + 4, 0x03), // DTR, RTS
		sim::in8(port + 3, 0x03),
		sim::out8(port + 3, 0x83), // divisor latch access on
		sim::out8(port + 0, divisor & 0xff),
		sim::out8(port + 1, divisor >> 8),
		sim::out8(port + 3, 0x03), // and off
	};
}

// The divisor latch read of the speed probe, with the line control as
// the firmware left it.
accesses probed(u16 port, u8 lcr, u16 divisor)
{
	return {
		sim::in8(port + 3, lcr),
		sim::out8(port + 3, lcr | 0x80),
		sim::in8(port + 0, divisor & 0xff),
		sim::in8(port + 1, divisor >> 8),
		sim::out8(port + 3, lcr),
	};
}

// One list after the other, folding a repeat at the seam as the record does.
accesses operator+(accesses a, const accesses &b)
{
	for (const sim::port_access &x : b) {
		if (!a.empty() && a.back().out == x.out && a.back().port == x.port &&
		    a.back().value == x.value)
			a.back().repeat += x.repeat;
		else
			a.push_back(x);
	}
	return a;
}

class SerialConsole : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		start_runtime();
	}

	// console_init on this command line, as main calls it after the header copy.
	static void init_with(const std::string &line)
	{
		sim::place_string(qemu_cmdline, line);
		boot_params.hdr.cmd_line_ptr = qemu_cmdline;
		console_init();
	}
};

struct form_case {
	const char *name;
	const char *line;
	int port;    // early_serial_base afterwards; 0: the console stays off
	u16 divisor; // written when port is not 0
};

std::ostream &operator<<(std::ostream &os, const form_case &c)
{
	return os << '"' << c.line << '"';
}

class SerialForm : public SerialConsole, public ::testing::WithParamInterface<form_case> {};

TEST_P(SerialForm, ProgramsTheNamedPortOrNone)
{
	const form_case &c = GetParam();

	init_with(c.line);

	EXPECT_EQ(early_serial_base, c.port);
	EXPECT_EQ(pc.ports, c.port ? programmed(c.port, c.divisor) : accesses{});
}

INSTANTIATE_TEST_SUITE_P(Stage, SerialForm, ::testing::Values(
	// earlyprintk: 9600 unless a speed is given; the speed is base 0.
	form_case{"Serial", "earlyprintk=serial", 0x3f8, 12},
	form_case{"SerialHexPort", "earlyprintk=serial,0x2f8", 0x2f8, 12},
	form_case{"SerialHexPortSpeed", "earlyprintk=serial,0x3f8,115200", 0x3f8, 1},
	form_case{"SerialHexPort57600", "earlyprintk=serial,0x2f8,57600", 0x2f8, 2},
	form_case{"SerialTtyS1", "earlyprintk=serial,ttyS1,9600", 0x2f8, 12},
	form_case{"TtyS0", "quiet earlyprintk=ttyS0 debug", 0x3f8, 12},
	form_case{"TtyS1Speed", "earlyprintk=ttyS1,115200", 0x2f8, 1},
	form_case{"HexSpeed", "earlyprintk=ttyS1,0x4b00", 0x2f8, 6},
	form_case{"SpeedAbove115200", "earlyprintk=ttyS0,230400", 0x3f8, 0},
	form_case{"SpeedZeroIsDefault", "earlyprintk=serial,0x2f8,0", 0x2f8, 12},
	// "0x" with no digits: COM1, and the speed text "0x,9600" gives 0.
	form_case{"SerialEmptyHexPort", "earlyprintk=serial,0x,9600", 0x3f8, 12},
	// A hex port only after "serial,": here "0x2f8" is read as the speed.
	form_case{"HexPortWithoutSerial", "earlyprintk=0x2f8", 0, 0},
	form_case{"UnitOtherThanOne", "earlyprintk=ttyS2", 0x3f8, 12},
	// The unit digit missing: the bytes after the value's end (left in
	// the buffer by an earlier, longer occurrence) are not read as a speed.
	form_case{"NoUnitDigit", "earlyprintk=ttyS,50 earlyprintk=ttyS", 0x3f8, 12},
	form_case{"NamesNoPort", "earlyprintk=vga", 0, 0},
	form_case{"EmptyValue", "earlyprintk=", 0, 0},
	form_case{"NoOption", "quiet debug", 0, 0},
	// console: only the uart forms, with the speed given here.
	form_case{"Uart8250", "console=uart8250,io,0x2f8,38400", 0x2f8, 3},
	form_case{"Uart", "console=uart,io,0x3f8,115200", 0x3f8, 1},
	form_case{"UartDecimalPort", "console=uart,io,760,0x4b00", 760, 6},
	form_case{"ConsoleTtyS0", "console=ttyS0,115200", 0, 0},
	form_case{"ConsoleMmio", "console=uart8250,mmio,0xfe000000,115200", 0, 0},
	form_case{"ConsolePortZero", "console=uart8250,io,0,9600", 0, 0},
	form_case{"ConsoleNoNumber", "console=uart,io,com1", 0, 0},
	// Past the 16-bit port space (cut to 16 bits, 0x10000 would program
	// the DMA controller at 0 to 4): no console, no port touched.
	form_case{"ConsolePortPast16Bits", "console=uart,io,0x10000,9600", 0, 0},
	form_case{"Uart8250PortPast16Bits", "console=uart8250,io,0x102f8", 0, 0},
	form_case{"ConsolePortPast32Bits", "console=uart,io,0x1000003f8,9600", 0, 0},
	form_case{"SerialHexPortPast16Bits", "earlyprintk=serial,0x10000,9600", 0, 0},
	// Both options: earlyprintk wins when it names a port.
	form_case{"EarlyprintkWins", "earlyprintk=serial console=uart8250,io,0x2f8", 0x3f8, 12},
	form_case{"ConsoleWhenEarlyprintkNamesNone", "earlyprintk=vga console=uart,io,0x2f8,38400", 0x2f8, 3}),
	[](const ::testing::TestParamInfo<form_case> &info) { return std::string(info.param.name); });

struct probe_case {
	const char *name;
	u8 lcr;          // line control as the firmware left it
	u16 left;        // divisor latch as the firmware left it
	u16 programmed;  // divisor written back
};

std::ostream &operator<<(std::ostream &os, const probe_case &c)
{
	return os << c.name;
}

class SerialProbe : public SerialConsole, public ::testing::WithParamInterface<probe_case> {};

// Without a speed, console keeps the one the UART was left with, and puts
// the line control back as it was before programming its own.
TEST_P(SerialProbe, KeepsTheSpeedTheUartWasLeftWith)
{
	const probe_case &c = GetParam();
	pc.com2.lcr = c.lcr;
	pc.com2.dll = c.left & 0xff;
	pc.com2.dlm = c.left >> 8;

	init_with("console=uart8250,io,0x2f8");

	EXPECT_EQ(early_serial_base, 0x2f8);
	EXPECT_EQ(pc.ports, probed(0x2f8, c.lcr, c.left) + programmed(0x2f8, c.programmed));
	EXPECT_EQ(pc.com2.dll | pc.com2.dlm << 8, c.programmed);
}

INSTANTIATE_TEST_SUITE_P(Stage, SerialProbe, ::testing::Values(
	probe_case{"At115200", 0x03, 1, 1},
	probe_case{"At300EvenParity", 0x1b, 384, 384},
	// 115200 / 4096 = 28 baud, and 115200 / 28 = 4114: the speed is kept,
	// the divisor only as far as the division gives it back.
	probe_case{"At28", 0x03, 4096, 4114}),
	[](const ::testing::TestParamInfo<probe_case> &info) { return std::string(info.param.name); });

// Two values would divide by zero: a speed of 0 in console, and a divisor
// latch that reads 0. Both leave the console off with no register
// written after what was needed to find that out.
TEST_F(SerialConsole, ASpeedOfZeroLeavesTheConsoleOff)
{
	init_with("console=uart,io,0x3f8,0");

	EXPECT_EQ(early_serial_base, 0);
	EXPECT_EQ(pc.ports, accesses{});
}

TEST_F(SerialConsole, ADivisorLatchOfZeroLeavesTheConsoleOff)
{
	pc.com1.lcr = 0x03; // dll = dlm = 0: a UART nobody programmed

	init_with("console=uart8250,io,0x3f8");

	EXPECT_EQ(early_serial_base, 0);
	EXPECT_EQ(pc.ports, probed(0x3f8, 0x03, 0));
	puts("x");
	EXPECT_EQ(pc.com1.tx, "");
}

// A port where nothing answers is programmed all the same (all its reads
// give 0xff) and becomes the console port.
TEST_F(SerialConsole, APortWithoutAUartIsProgrammedAllTheSame)
{
	init_with("earlyprintk=serial,0x3e8,115200");

	EXPECT_EQ(early_serial_base, 0x3e8);
	EXPECT_EQ(pc.ports, (accesses{
		sim::out8(0x3eb, 0x03), sim::out8(0x3e9, 0x00), sim::out8(0x3ea, 0x00),
		sim::out8(0x3ec, 0x03), sim::in8(0x3eb, 0xff), sim::out8(0x3eb, 0xff),
		sim::out8(0x3e8, 0x01), sim::out8(0x3e9, 0x00), sim::out8(0x3eb, 0x7f)}));
}

class SerialMain : public Stage {};

// Through main: the console is set up before anything is printed, and
// every character from then on reaches the chosen UART too.
TEST_F(SerialMain, EveryCharacterAfterConsoleInitReachesTheUart)
{
	loader_like_qemu();
	sim::place_string(qemu_cmdline, "earlyprintk=ttyS1,115200 debug");

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::handed_over) << o;
	EXPECT_EQ(o.screen, "early console in setup code\r\n");
	EXPECT_EQ(pc.com2.tx, o.screen);
	EXPECT_EQ(pc.com1.tx, "");
	EXPECT_EQ(pc.com2.dll | pc.com2.dlm << 8, 1);
}

// The processor check's report of an unfit processor reaches the UART
// too, line for line, before the stage halts.
TEST_F(SerialMain, TheReportOfAnUnfitProcessorReachesTheUart)
{
	loader_like_qemu();
	sim::place_string(qemu_cmdline, "earlyprintk=serial,ttyS0,115200");
	pc.processor.toggles = X86_EFLAGS_AC; // a 486: no CPUID
	pc.processor.cpuid.clear();

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::halted) << o;
	EXPECT_NE(o.screen.find("Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
		  std::string::npos) << o;
	EXPECT_EQ(pc.com1.tx, o.screen);
}

} // namespace

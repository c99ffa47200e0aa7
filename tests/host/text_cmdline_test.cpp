// The command-line scanners read the line in place from simulated memory
// through FS: words and values as the scanners see them, the buffer and
// its bounds, the end of the segment, and the 1 MiB limit of the wrappers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim.h" // last: it brings boot.h and the stage's names

namespace {

constexpr u32 line_at = 0x20000; // where QEMU puts the command line
constexpr char filler = 0x7e;

class Cmdline : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }

	static int word(const std::string &line, const char *option)
	{
		sim::place_string(line_at, line);
		return __cmdline_find_option_bool(line_at, option);
	}

	struct value_result {
		int len;
		std::string buf;
	};

	// The value scanner with a buffer of bufsize bytes inside a larger,
	// filled block: not a byte outside the buffer may change.
	static value_result value(u32 at, const char *option, int bufsize)
	{
		std::vector<char> block(bufsize + 32, filler);
		char *buf = block.data() + 16;
		int len = __cmdline_find_option(at, option, buf, bufsize);
		for (int i = 0; i < (int)block.size(); i++) {
			if (i < 16 || i >= 16 + bufsize) {
				EXPECT_EQ(block[i], filler) << "byte " << i - 16 << " of a " << bufsize << "-byte buffer";
			}
		}
		if (bufsize == 0)
			return {len, "(untouched)"};
		if (!memchr(buf, 0, bufsize))
			return {len, std::string(buf, bufsize)}; // no NUL: as it was left
		return {len, std::string(buf)};
	}

	static value_result value(const std::string &line, const char *option, int bufsize = 32)
	{
		sim::place_string(line_at, line);
		return value(line_at, option, bufsize);
	}
};

TEST_F(Cmdline, WordScannerFindsOnlyTheBareWord)
{
	struct row {
		const char *line;
		int want;
	} rows[] = {
		{"quiet debug", 7},
		{"debug", 1},
		{"debug debug", 1}, // the first occurrence
		{"deb debug", 5},   // a shorter word that ends early hides nothing
		{"ddebug debug", 8},
		{"debugdebug debug", 12},
		{"  debug  ", 3},
		{"quiet\tdebug", 7}, // every byte 0x01 to 0x20 separates
		{"quiet\ndebug", 7},
		{"quiet\rdebug", 7},
		{"\x01" "debug", 2},
		{"quiet debug\n", 7},
		{"debug=1", 0},
		{"debug=", 0},
		{"xdebug", 0},
		{"debugx", 0},
		{"Debug", 0}, // case counts
		{"\"debug\"", 0}, // no quoting
		{"\xe9" "debug", 0}, // bytes from 0x80 are word bytes
		{"debug\x7f", 0},
		{"deb", 0},
		{"", 0},
		{"quiet", 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(word(r.line, "debug"), r.want) << '"' << r.line << '"';
}

TEST_F(Cmdline, ValueScannerTakesTheLastValueAndItsFullLength)
{
	struct row {
		const char *line, *option;
		int bufsize;
		int len;
		const char *buf;
	} rows[] = {
		{"foo=1 foo=22", "foo", 32, 2, "22"}, // the last occurrence
		{"foo=long foo=x", "foo", 32, 1, "x"}, // nothing left of the longer one
		{"foo=1 foo", "foo", 32, 1, "1"},     // a bare word does not count
		{"foo", "foo", 32, -1, ""},
		{"foo=", "foo", 32, 0, ""},
		{"foo= bar", "foo", 32, 0, ""},
		{"foo=a=b", "foo", 32, 3, "a=b"},
		{"foo=\"a b\"", "foo", 32, 2, "\"a"}, // no quoting
		{"foo=abcdef", "foo", 4, 6, "abc"},   // cut, full length returned
		{"foo=abc", "foo", 4, 3, "abc"},      // fits exactly
		{"foo=abc", "foo", 3, 3, "ab"},
		{"foo=abc", "foo", 1, 3, ""},
		{"xfoo=1", "foo", 32, -1, ""}, // matching starts at a word's first byte
		{"foobar=1 foo=2", "foo", 32, 1, "2"},
		{"fo=1", "foo", 32, -1, ""},
		{"FOO=1", "foo", 32, -1, ""},
		{"a=1\tfoo=2\nb=3", "foo", 32, 1, "2"},
		{"foo=\xe9\xff", "foo", 32, 2, "\xe9\xff"},
		{"", "foo", 32, -1, ""},
		{"earlyprintk=serial,ttyS0,115200 console=tty0", "earlyprintk", 32, 19, "serial,ttyS0,115200"},
		{"earlyprintk=serial,ttyS0,115200 console=tty0", "console", 64, 4, "tty0"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(::testing::Message() << '"' << r.line << "\" for " << r.option << ", bufsize " << r.bufsize);
		value_result got = value(r.line, r.option, r.bufsize);
		EXPECT_EQ(got.len, r.len);
		EXPECT_EQ(got.buf, r.buf);
	}
}

TEST_F(Cmdline, NoLineOrNoBufferLeavesTheBufferAlone)
{
	value_result none = value(0u, "foo", 8);
	EXPECT_EQ(none.len, -1);
	EXPECT_EQ(none.buf, std::string(8, filler)); // not even the NUL
	EXPECT_EQ(__cmdline_find_option_bool(0, "foo"), -1);

	sim::place_string(line_at, "foo=abc");
	value_result zero = value(line_at, "foo", 0);
	EXPECT_EQ(zero.len, 3); // still the length
}

// A line that runs to the end of its 64 KiB segment without a NUL: the
// scan stops after offset 0xFFFF (the simulated PC faults on any read
// beyond), the value found so far counts and a matching last word does not.
TEST_F(Cmdline, TheScanStopsAtTheEndOfTheSegment)
{
	for (u32 start : {0u, 5u, 15u}) {
		SCOPED_TRACE(::testing::Message() << "line at offset " << start);
		sim::reset();
		u32 at = line_at + start;
		u32 room = 0x10000 - start;
		auto fill = [&](const std::string &tail) {
			std::string line(room - tail.size(), 'x');
			line[1] = ' ';
			line += tail;
			sim::place(at, line.data(), line.size());
			sim::place_string(line_at + 0x10000, " debug foo=more"); // past the segment
		};

		fill(" foo=bar");
		ASSERT_NO_THROW(EXPECT_EQ(value(at, "foo", 8).len, 3));
		EXPECT_EQ(value(at, "foo", 8).buf, "bar");
		EXPECT_EQ(sim::pc().fs, line_at >> 4); // FS left at the line's paragraph

		fill(" debug");
		ASSERT_NO_THROW(EXPECT_EQ(__cmdline_find_option_bool(at, "debug"), 0));

		// The same word with its NUL in the last byte of the segment counts.
		std::string last(" debug");
		last += '\0';
		fill(last);
		EXPECT_EQ(__cmdline_find_option_bool(at, "debug"), (int)(room - 5));
	}
}

// The wrappers take the line from the zero page and refuse one at or
// above 1 MiB without a read (FS is not even loaded).
TEST_F(Cmdline, WrappersReachBelowOneMebibyteOnly)
{
	sim::place_string(0xfffff, "debug=on"); // runs on past 1 MiB (A20 is on)
	char buf[8];

	boot_params.hdr.cmd_line_ptr = 0xfffff;
	EXPECT_EQ(cmdline_find_option("debug", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "on");
	EXPECT_EQ(cmdline_find_option_bool("debug"), 0);

	boot_params.hdr.cmd_line_ptr = 0x100000;
	sim::pc().fs = 0x1234;
	std::memset(buf, filler, sizeof(buf));
	EXPECT_EQ(cmdline_find_option("debug", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option_bool("debug"), -1);
	EXPECT_EQ(sim::pc().fs, 0x1234);
	EXPECT_EQ(buf[0], filler);

	boot_params.hdr.cmd_line_ptr = 0xffffffff;
	EXPECT_EQ(cmdline_find_option_bool("debug"), -1);
	boot_params.hdr.cmd_line_ptr = 0;
	EXPECT_EQ(cmdline_find_option_bool("debug"), -1);
}

// main writes the early-console line for the bare word only.
TEST(CmdlineInMain, DebugWordWritesTheEarlyConsoleLine)
{
	const char *line = "early console in setup code\r\n";
	struct row {
		const char *cmdline; // null: no command line
		bool shown;
	} rows[] = {
		{"quiet debug", true},
		{"debug", true},
		{"debug=1", false},
		{"xdebug", false},
		{"", false},
		{nullptr, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.cmdline ? r.cmdline : "(no command line)");
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
		hdr.loadflags |= CAN_USE_HEAP;
		hdr.heap_end_ptr = 0xfe00;
		if (r.cmdline) {
			hdr.cmd_line_ptr = line_at;
			sim::place_string(line_at, r.cmdline);
		}
		sim::outcome o = sim::run();
		EXPECT_EQ(o.end, sim::outcome::handed_over) << o;
		EXPECT_EQ(o.screen.find(line) != std::string::npos, r.shown) << o.screen;
	}
}

} // namespace

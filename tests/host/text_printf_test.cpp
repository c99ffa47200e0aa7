// The formatter: its language case by case, the host's snprintf over the
// subset of the language the two share, and printf's console output with
// its 1023-character cut.

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim.h" // last: from here on printf etc. are the stage's

namespace {

constexpr char filler = 0x7e;

// vsprintf into a filled buffer: the result is the text up to the count,
// which must be where the NUL went, with nothing written after it.
std::string fmt(const char *f, ...)
{
	static char buf[8192];
	std::memset(buf, filler, sizeof(buf));
	va_list args;
	va_start(args, f);
	int n = vsprintf(buf, f, args);
	va_end(args);
	EXPECT_GE(n, 0) << f;
	EXPECT_LT(n, (int)sizeof(buf) - 1) << f;
	EXPECT_EQ(buf[n], '\0') << f;
	EXPECT_EQ(buf[n + 1], filler) << f;
	return std::string(buf, n);
}

struct row {
	const char *format;
	std::string want;
	std::string got;
};
#define ROW(want, f, ...) {f, want, fmt(f, ##__VA_ARGS__)}

void check(const std::vector<row> &rows)
{
	for (const row &r : rows)
		EXPECT_EQ(r.got, r.want) << "format \"" << r.format << '"';
}

TEST(TextFormat, IntegersFlagsWidthAndPrecision)
{
	check({
		ROW("   42", "%5d", 42),
		ROW("42   |", "%-5d|", 42),
		ROW("-0042", "%05d", -42),
		ROW("+5", "%+d", 5),
		ROW(" 5", "% d", 5),
		ROW("+5", "%+ d", 5),
		ROW("+5", "% +d", 5), // plus beats blank in either order
		ROW("-5", "%+d", -5),
		ROW("5", "%+u", 5),  // sign flags act only on d and i
		ROW("ff", "% x", 255),
		ROW("007", "%.3d", 7),
		ROW("  007", "%5.3d", 7),
		ROW("00000007", "%08.3d", 7), // the zero fill goes on regardless of precision
		ROW("00007", "%05.3d", 7),
		ROW("-0007", "%05.3d", -7),
		ROW("0", "%.0d", 0), // a zero value still prints one digit
		ROW("0", "%.d", 0),  // '.' alone is precision 0
		ROW("+0", "%+.0d", 0),
		ROW("7       ", "%-08d", 7), // left beats zero fill
		ROW("7       ", "%0-8d", 7),
		ROW("007     |", "%-8.3d|", 7),
		ROW("+0005", "%+05d", 5),
		ROW(" 0005", "% 05d", 5),
		ROW("-2147483648", "%d", INT_MIN),
		ROW("-2147483648", "%i", INT_MIN),
		ROW("2147483647", "%d", INT_MAX),
		ROW("4294967295", "%u", -1),
		ROW("ffffffff", "%x", -1),
		ROW("FFFFFFFF", "%X", -1),
		ROW("37777777777", "%o", -1),
		ROW("abcdef", "%x", 0xabcdef),
		ROW("0", "%x", 0),
		ROW("12", "%1d", 12), // a width below the length is no limit
		ROW("0012", "%04x", 0x12),
	});
}

TEST(TextFormat, BasePrefixes)
{
	check({
		ROW("0xff", "%#x", 255),
		ROW("0XFF", "%#X", 255),
		ROW("0x0000ff", "%#08x", 255), // the prefix counts in the width
		ROW("0x00ff", "%#.4x", 255),
		ROW("  0xff", "%#6x", 255),
		ROW("0xff  |", "%#-6x|", 255),
		ROW("0x0", "%#x", 0),
		ROW("010", "%#o", 8),
		ROW("00", "%#o", 0),
		ROW("  010", "%#5o", 8),
		ROW("00010", "%#.4o", 8), // the prefix comes on top of the precision's zeros
		ROW("42", "%#d", 42),     // no prefix in base 10
		ROW("42", "%#u", 42),
	});
}

TEST(TextFormat, Qualifiers)
{
	check({
		ROW("-1", "%hd", 65535),
		ROW("65535", "%hu", 65535),
		ROW("-32768", "%hi", 0x18000),
		ROW("2345", "%hx", 0x12345),
		ROW("177777", "%ho", -1),
		ROW("  -1", "%4hd", 0xffff),
		ROW("-1", "%ld", -1L),
		ROW("4294967295", "%lu", 0xffffffffUL),
		ROW("5", "%Lu", 5),
		ROW("%hd", "%hhd", 5), // at most one qualifier: the second h is the conversion
	});
}

TEST(TextFormat, StarWidthsAndPrecisionsTakeTheirOwnArguments)
{
	check({
		ROW("   42", "%*d", 5, 42),
		ROW("42   ", "%*d", -5, 42), // negative: left-aligned
		ROW("42   |", "%-*d|", -5, 42),
		ROW("00042", "%0*d", 5, 42),
		ROW("42   ", "%0*d", -5, 42), // the minus cancels the zero fill
		ROW("007", "%.*d", 3, 7),
		ROW("7", "%.*d", -3, 7), // negative precision becomes 0
		ROW("   007", "%*.*d", 6, 3, 7),
		ROW("", "%.*s", -1, "abc"),
		ROW("ab", "%.*s", 2, "abc"),
		ROW("ab   |", "%*s|", -5, "ab"),
		ROW("  A", "%*c", 3, 'A'),
		ROW("1 2 3", "%d %*d %d", 1, 1, 2, 3), // the star's slot comes before the value's
	});
}

// Widths and precisions at and past the int limits: defined results (the
// sanitizers watch every sum). A negative width after a wrap or a * of
// INT_MIN is no width; a negative precision is 0.
TEST(TextFormat, WidthsAndPrecisionsPastTheIntLimits)
{
	check({
		ROW("5", "%*d", INT_MIN, 5),
		ROW("+5", "%+*d", INT_MIN, 5),
		ROW("0x5", "%#*x", INT_MIN, 5),
		ROW("ab|", "%*s|", INT_MIN, "ab"),
		ROW("A", "%*c", INT_MIN, 'A'),
		ROW("5", "%2147483648d", 5),  // wraps to INT_MIN
		ROW("-5", "%4294967295d", -5), // wraps to -1: none
		ROW("00001234", "%2147483648p", (void *)0x1234),
		ROW("5", "%.2147483648d", 5), // wraps to INT_MIN: 0
		ROW("+5", "%+.*d", INT_MIN, 5),
		ROW("abc", "%.2147483647s", "abc"),
		ROW("abc", "%.*s", INT_MAX, "abc"),
	});
}

TEST(TextFormat, CharactersStringsAndPointers)
{
	check({
		ROW("A", "%c", 'A'),
		ROW("  A", "%3c", 'A'),
		ROW("A  |", "%-3c|", 'A'),
		ROW("A", "%.0c", 'A'), // precision is ignored
		ROW("A", "%c", 0x141), // the low byte
		ROW("abc", "%s", "abc"),
		ROW("", "%s", ""),
		ROW("  abc", "%5s", "abc"),
		ROW("abc  |", "%-5s|", "abc"),
		ROW("ab", "%.2s", "abc"),
		ROW("", "%.0s", "abc"),
		ROW("", "%.s", "abc"),
		ROW("    a", "%5.1s", "abc"),
		ROW("abc", "%2s", "abc"),
		ROW("00001234", "%p", (void *)0x1234),
		ROW("      1234", "%10p", (void *)0x1234), // a width drops the zero fill
		ROW("1234      |", "%-10p|", (void *)0x1234),
		ROW("DEADBEEF", "%p", (void *)0xdeadbeef),
		ROW("0X001234", "%#p", (void *)0x1234),
	});

	// %c of the NUL byte: it is written and counted like any other.
	EXPECT_EQ(fmt("a%cb", 0), std::string("a\0b", 3));

	// The precision bounds the read: a block of exactly 3 bytes, no NUL.
	std::unique_ptr<char[]> block(new char[3]{'x', 'y', 'z'});
	EXPECT_EQ(fmt("%.3s", block.get()), "xyz");
}

TEST(TextFormat, PercentUnknownConversionsAndTheEnd)
{
	check({
		ROW("%", "%%"),
		ROW("%", "%5%"), // flags and width before % are dropped
		ROW("%", "%-05.3l%"),
		ROW("%q", "%5q"),
		ROW("%q", "%hq"),
		ROW("%q5", "%q%d", 5), // the unknown takes no argument
		ROW("abc%", "abc%"),   // a lone % at the end
		ROW("%", "%-5"),       // flags and width, then the end
		ROW("%", "%.3h"),
		ROW("", ""),
		ROW("plain text", "plain text"),
		ROW("i686", "i%d86", 6),
		ROW("a 30F  640x480     VGA   |", "%c %03X %4dx%-7s %-6s|", 'a', 0x30f, 640, "480", "VGA"),
		ROW("Undefined video mode number: 1234\n", "Undefined video mode number: %x\n", 0x1234),
	});
}

TEST(TextFormat, PercentNStoresTheCountSoFar)
{
	int at_start = -1, after_five = -1, after_pad = -1;
	long as_long = 0;
	EXPECT_EQ(fmt("%nhello%n%5d%n%ln|", &at_start, &after_five, 1, &after_pad, &as_long),
		  "hello    1|");
	EXPECT_EQ(at_start, 0);
	EXPECT_EQ(after_five, 5);
	EXPECT_EQ(after_pad, 10);
	EXPECT_EQ(as_long, 10); // %ln stores 32 bits, as long is in the stage
}

TEST(TextFormat, SprintfWritesExactlyTheCountAndTheNul)
{
	// A heap block of exactly count + 1 bytes: one byte more is an ASan error.
	const char *expect = "  -42|abc|0x1f";
	std::unique_ptr<char[]> buf(new char[strlen(expect) + 1]);
	EXPECT_EQ(sprintf(buf.get(), "%5d|%s|%#x", -42, "abc", 31), 14);
	EXPECT_STREQ(buf.get(), expect);
}

// ---- Against the host's snprintf -------------------------------------------

/*
 * One random conversion from the subset of the language both share, with text
 * around it, formatted by both. Left out, because the two languages differ
 * there: '0' with a precision on integers (the stage keeps zero filling),
 * a zero value with precision 0 (the stage prints "0"), '#' on a zero or
 * in octal with a precision (the stage always adds its prefix), a
 * negative '*' precision (the stage makes it 0), and the combinations the
 * C library leaves undefined ('#' outside o/x/X, '0' on c/s, a precision
 * on c, flags on %%, h on c/s).
 */
class Differential : public ::testing::Test {
protected:
	std::mt19937 rng{12345};
	unsigned checked = 0;

	unsigned pick(unsigned n) { return rng() % n; }

	int random_int()
	{
		static const int edges[] = {0, 1, -1, INT_MIN, INT_MAX, 0xffff, 0x8000, -0x8000, 10, 9};
		if (pick(4) == 0)
			return edges[pick(sizeof(edges) / sizeof(*edges))];
		int v = (int)(rng() >> pick(32));
		return pick(2) ? v : -v;
	}

	template <typename... A> void both(const std::string &f, A... a)
	{
		char want[512];
		int wn = snprintf(want, sizeof(want), f.c_str(), a...);
		ASSERT_GE(wn, 0);
		ASSERT_LT(wn, (int)sizeof(want));
		EXPECT_EQ(fmt(f.c_str(), a...), std::string(want, wn)) << "format \"" << f << '"';
		checked++;
	}

	void one()
	{
		static const char conversions[] = "diuxXocs%";
		char conv = conversions[pick(sizeof(conversions) - 1)];
		bool integer = strchr("diuxXo", conv) != nullptr;
		bool is_c = conv == 'c', is_pct = conv == '%';

		std::string flags;
		for (int n = pick(4); n > 0; n--) {
			char fl = "-+ 0#"[pick(5)];
			if (fl == '#' && !strchr("oxX", conv))
				continue;
			if (fl == '0' && !integer)
				continue;
			flags += fl;
		}

		enum kind { none, digits, star };
		kind width = kind(pick(3)), prec = kind(pick(3));
		int wv = (int)pick(41) - 20, pv = (int)pick(21);
		if (width == digits)
			wv = 1 + (int)pick(20); // a leading 0 would be the flag
		bool dot_alone = false;
		if (is_c || is_pct)
			prec = none;
		if (is_pct) {
			flags.clear();
			width = none;
		}
		if (prec == digits && pick(4) == 0)
			dot_alone = true, pv = 0;
		bool has_prec = prec != none;
		if (integer && has_prec && flags.find('0') != std::string::npos)
			return;

		std::string q = integer && pick(4) == 0 ? "h" : "";
		std::string f = "<" + std::string(1, '%') + flags;
		if (width == digits)
			f += std::to_string(wv);
		else if (width == star)
			f += "*";
		if (prec == digits)
			f += dot_alone ? "." : "." + std::to_string(pv);
		else if (prec == star)
			f += ".*";
		f += q + conv + ">";

		int v = random_int();
		if (integer) {
			if (has_prec && pv == 0 && (q == "h" ? (short)v == 0 : v == 0))
				v = 1; // precision 0 on a zero: the stage prints "0"
			bool zero = q == "h" ? (unsigned short)v == 0 : v == 0;
			if (flags.find('#') != std::string::npos && (zero || (conv == 'o' && has_prec)))
				return;
		}
		static const char *strings[] = {"", "a", "abc", "hello, world", "\xe9\xff", "0123456789abcdefghij"};
		const char *s = strings[pick(6)];
		int ch = ' ' + (int)pick(95);

		auto with = [&](auto value) {
			if (width == star && prec == star)
				both(f, wv, pv, value);
			else if (width == star)
				both(f, wv, value);
			else if (prec == star)
				both(f, pv, value);
			else
				both(f, value);
		};
		if (conv == 's')
			with(s);
		else if (is_c)
			with(ch);
		else
			with(v); // %% ignores its (unused) argument in both
	}
};

TEST_F(Differential, FormatterAgreesWithSnprintfOnTheSharedLanguage)
{
	for (int i = 0; i < 30000 && !HasFailure(); i++)
		one();
	EXPECT_GT(checked, 15000u); // the exclusions leave most cases in
}

// ---- printf on the console ----------------------------------------------

class Printf : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		init_default_io_ops();
	}
	std::string screen() { return sim::pc().fw.screen; }
};

TEST_F(Printf, WritesThroughPutsAndCountsWithoutTheCarriageReturns)
{
	EXPECT_EQ(printf("%s %d\n", "cpu", 686), 8);
	EXPECT_EQ(screen(), "cpu 686\r\n"); // one byte more than the count
	EXPECT_EQ(printf("%s", ""), 0);
	EXPECT_EQ(screen(), "cpu 686\r\n");
}

TEST_F(Printf, CutsALongMessageAt1023Characters)
{
	// A message far beyond the 1024-byte buffer: cut, never written past
	// (the buffer is on the stack, where ASan watches its edges).
	EXPECT_EQ(printf("%5000d", 7), 1023);
	EXPECT_EQ(screen(), std::string(1023, ' '));

	std::string long_text(3000, 'x');
	int n = -1;
	sim::reset();
	EXPECT_EQ(printf("ab%sc%n", long_text.c_str(), &n), 1023);
	EXPECT_EQ(screen(), "ab" + std::string(1021, 'x'));
	EXPECT_EQ(n, 3003); // %n counts what was formatted, cut or not

	sim::reset();
	std::string exact(1023, 'y');
	EXPECT_EQ(printf("%s", exact.c_str()), 1023); // exactly full: nothing lost
	EXPECT_EQ(screen(), exact);
}

// Output of up to INT_MAX characters, cut at the buffer's end: the text
// up to the cut, the count of what was formatted, and no walk through the
// rest (this test would take minutes if it did). The formats come from a
// table: the compiler's check of literal formats holds printf to the C
// library's limit of INT_MAX characters.
TEST_F(Printf, HugeWidthsAndPrecisionsAreCutAndCounted)
{
	const struct {
		const char *format;
		int arg;
		std::string want;
	} rows[] = {
		{"%+.2147483647d", 5, "+" + std::string(1022, '0')},
		{"%#.2147483647x", 255, "0x" + std::string(1021, '0')},
		{"%02147483647d", -5, "-" + std::string(1022, '0')},
		{"%+2147483647d", 5, std::string(1023, ' ')},
		{"%-2147483647c|", 'a', "a" + std::string(1022, ' ')},
		{"%2147483647c", 'A', std::string(1023, ' ')},
	};
	for (const auto &r : rows) {
		sim::reset();
		EXPECT_EQ(printf(r.format, r.arg), 1023) << r.format;
		EXPECT_EQ(screen(), r.want) << r.format;
	}

	const char *counted = "%2147483647d%n";
	int n = -1;
	sim::reset();
	EXPECT_EQ(printf(counted, 5, &n), 1023);
	EXPECT_EQ(n, INT_MAX);
}

} // namespace

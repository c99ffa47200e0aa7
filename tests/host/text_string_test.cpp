// The string and number routines: each routine's own result convention,
// the base choice and the strict parser's status codes, and the parsers
// checked against the host's strtoull over whole families of inputs.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boot.h" // last: from here on strcmp etc. are the stage's

namespace {

// ---- Comparison, length and search ---------------------------------------

TEST(TextCompare, EachRoutineKeepsItsOwnResultConvention)
{
	struct row {
		const char *a, *b;
		size_t n; // strncmp's count and memcmp's length
		int cmp, ncmp, mcmp;
	} rows[] = {
		// strcmp: the byte difference; strncmp: the sign; memcmp: 0 or 1.
		{"abc", "abd", 3, -1, -1, 1},
		{"abd", "abc", 3, 1, 1, 1},
		{"abc", "abd", 2, -1, 0, 0},
		{"abc", "abc", 4, 0, 0, 0},
		{"", "a", 1, -97, -1, 1},
		{"a", "", 1, 97, 1, 1},
		{"\xff", "\x01", 1, 254, 1, 1}, // bytes are unsigned
		{"\x01", "\xff", 1, -254, -1, 1},
		{"az", "b", 1, -1, -1, 1},      // memcmp is not an order: 1 whichever side is larger
		{"abc", "abcd", 3, -100, 0, 0}, // the shorter string compares lower by the other's byte
		{"ab\0x", "ab\0y", 3, 0, 0, 0}, // nothing is compared after the NUL
		{"same", "same", 0, 0, 0, 1},   // strncmp with count 0 is 0 (memcmp unused at 0)
	};
	for (const row &r : rows) {
		SCOPED_TRACE(::testing::Message() << '"' << r.a << "\" vs \"" << r.b << "\", n " << r.n);
		EXPECT_EQ(strcmp(r.a, r.b), r.cmp);
		EXPECT_EQ(strncmp(r.a, r.b, r.n), r.ncmp);
		if (r.n) {
			EXPECT_EQ(memcmp(r.a, r.b, r.n), r.mcmp);
			EXPECT_EQ(bcmp(r.a, r.b, r.n), r.mcmp);
		}
	}
}

TEST(TextCompare, MemcmpComparesExactlyLenBytes)
{
	// Heap blocks of exactly len bytes: a read past them is an ASan error.
	for (size_t len : {1u, 2u, 7u, 4096u, 65535u}) {
		std::vector<u8> a(len, 0x5a), b(len, 0x5a);
		EXPECT_EQ(memcmp(a.data(), b.data(), len), 0) << len;
		b[len - 1] = 0x5b; // only the last byte differs
		EXPECT_EQ(memcmp(a.data(), b.data(), len), 1) << len;
		if (len > 1) {
			EXPECT_EQ(memcmp(a.data(), b.data(), len - 1), 0) << len;
		}
	}
}

TEST(TextSearch, LengthsStrstrAndStrchr)
{
	EXPECT_EQ(strlen(""), 0u);
	EXPECT_EQ(strlen("abc"), 3u);
	EXPECT_EQ(strnlen("abc", 2), 2u);
	EXPECT_EQ(strnlen("abc", 10), 3u);
	EXPECT_EQ(strnlen("abc", 0), 0u);
	EXPECT_EQ(strnlen("abc", (size_t)-1), 3u); // the formatter's "no precision"

	const char *aab = "aab";
	EXPECT_EQ(strstr(aab, ""), aab);
	EXPECT_EQ(strstr("", "a"), nullptr);
	EXPECT_EQ(strstr(aab, "ab"), aab + 1);
	EXPECT_EQ(strstr(aab, "aab"), aab);
	EXPECT_EQ(strstr(aab, "aabb"), nullptr); // needle longer than the haystack
	const char *abab = "abab";
	EXPECT_EQ(strstr(abab, "ab"), abab); // the leftmost wins
	EXPECT_EQ(strstr(abab, "ba"), abab + 1);
	EXPECT_EQ(strstr(abab, "bb"), nullptr);

	const char *abc = "abc";
	EXPECT_EQ(strchr(abc, 0), abc + 3); // the terminator is found
	EXPECT_EQ(strchr(abc, 'c'), abc + 2);
	EXPECT_EQ(strchr(abc, 'd'), nullptr);
	EXPECT_EQ(strchr(abc, 0x100 | 'b'), abc + 1); // only the low byte of c counts
	const char *high = "a\xe9";
	EXPECT_EQ(strchr(high, 0xe9), high + 1); // the byte 0xE9 from the int 0xE9
}

TEST(TextSearch, StrnlenReadsNothingAtOrBeyondTheLimit)
{
	// Exactly maxlen bytes and no NUL: one read too far is an ASan error.
	for (size_t n : {1u, 3u, 64u}) {
		std::unique_ptr<char[]> block(new char[n]);
		std::memset(block.get(), 'x', n);
		EXPECT_EQ(strnlen(block.get(), n), n);
	}
}

TEST(TextCharacters, DigitTestsAcceptExactlyTheirBytes)
{
	for (int ch = -128; ch < 256; ch++) {
		bool dec = ch >= '0' && ch <= '9';
		bool hex = dec || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
		EXPECT_EQ(isdigit(ch), dec) << ch;
		EXPECT_EQ(isxdigit(ch), hex) << ch;
	}
}

// ---- Number parsing --------------------------------------------------------

TEST(TextNumbers, Atou)
{
	EXPECT_EQ(atou("12ab"), 12u);
	EXPECT_EQ(atou(""), 0u);
	EXPECT_EQ(atou("-1"), 0u);  // no sign
	EXPECT_EQ(atou(" 1"), 0u);  // no blanks skipped
	EXPECT_EQ(atou("0x10"), 0u); // decimal only
	EXPECT_EQ(atou("4294967295"), 4294967295u);
	EXPECT_EQ(atou("4294967296"), 0u); // wraps
	EXPECT_EQ(atou("4294967306"), 10u);
}

struct simple_row {
	const char *text;
	unsigned int base;
	unsigned long long value;
	size_t end; // offset of the first byte not consumed
};

TEST(TextNumbers, SimpleStrtoullChoosesTheBaseAndReportsTheEnd)
{
	const simple_row rows[] = {
		{"0x1f", 0, 31, 4},
		{"0X1F", 0, 31, 4},
		{"0x", 0, 0, 1},  // no hex digit after 0x: base 8, the 0 alone
		{"0xg", 0, 0, 1},
		{"017", 0, 15, 3},
		{"019", 0, 1, 2}, // 9 is not octal
		{"0", 0, 0, 1},
		{"10", 0, 10, 2},
		{" 5", 0, 0, 0},  // no blanks skipped
		{"-5", 0, 0, 0},  // no sign
		{"+5", 10, 0, 0},
		{"", 0, 0, 0},
		{"0xg", 16, 0, 2}, // base 16 skips "0x" with or without a digit after it
		{"0x1f", 16, 31, 4},
		{"1f", 16, 31, 2},
		{"0x1f", 10, 0, 1}, // other bases skip nothing
		{"777", 8, 511, 3},
		{"789", 8, 7, 1},
		{"1012", 2, 5, 3},
		{"ffffffffffffffff", 16, ~0ull, 16},
		{"10000000000000000", 16, 0, 17},                 // wraps modulo 2^64
		{"18446744073709551617", 10, 1, 20},               // 2^64 + 1
		{"\xb1", 16, 0, 0},                                // bytes above 0x7F are never digits
	};
	for (const simple_row &r : rows) {
		SCOPED_TRACE(::testing::Message() << '"' << r.text << "\" base " << r.base);
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(r.text, &end, r.base), r.value);
		EXPECT_EQ(end - r.text, (ptrdiff_t)r.end);
		EXPECT_EQ(simple_strtoull(r.text, nullptr, r.base), r.value); // endp may be null
	}
}

TEST(TextNumbers, SimpleStrtolTakesAMinusOnly)
{
	char *end;
	const char *neg = "-12x";
	EXPECT_EQ(simple_strtol(neg, &end, 10), -12);
	EXPECT_EQ(end, neg + 3);
	EXPECT_EQ(simple_strtol("-0x10", nullptr, 0), -16);
	EXPECT_EQ(simple_strtol("+12", nullptr, 10), 0);
	EXPECT_EQ(simple_strtol("4294967295", nullptr, 10), -1); // truncated to 32 bits
	EXPECT_EQ(simple_strtol("2147483648", nullptr, 10), -2147483647 - 1);
	EXPECT_EQ(simple_strtol("-4294967297", nullptr, 10), -1);
}

constexpr unsigned long long untouched = 0x5a5a5a5a5a5a5a5aull;

struct strict_row {
	const char *text;
	unsigned int base;
	int status;
	unsigned long long value; // when status is 0
};

TEST(TextNumbers, KstrtoullStatusCodesAndValues)
{
	const strict_row rows[] = {
		{"18446744073709551615", 10, 0, ~0ull},
		{"18446744073709551616", 10, -34, 0},
		{"99999999999999999999", 10, -34, 0},
		{"18446744073709551616x", 10, -34, 0}, // overflow is reported before junk
		{"", 10, -22, 0},
		{"\n", 10, -22, 0},
		{"12\n", 10, 0, 12},
		{"12\n\n", 10, -22, 0},
		{"12 ", 10, -22, 0},
		{" 12", 10, -22, 0},
		{"+7", 10, 0, 7},
		{"++7", 10, -22, 0},
		{"-7", 10, -22, 0},
		{"+", 10, -22, 0},
		{"0x10", 0, 0, 16},
		{"010", 0, 0, 8},
		{"08", 0, -22, 0}, // the 8 is not octal and is left over
		{"0", 0, 0, 0},
		{"0x", 16, -22, 0},
		{"0x", 0, -22, 0}, // base 8, the 0, then the x is left over
		{"0xffffffffffffffff", 0, 0, ~0ull},
		{"0x10000000000000000", 0, -34, 0},
		{"ffffffffffffffff", 16, 0, ~0ull},
		{"FFFFFFFFFFFFFFFF\n", 16, 0, ~0ull},
		{"1777777777777777777777", 8, 0, ~0ull},
		{"2000000000000000000000", 8, -34, 0},
		{"00000000000000000000000000000018446744073709551615", 10, 0, ~0ull}, // leading zeros do not overflow
	};
	for (const strict_row &r : rows) {
		SCOPED_TRACE(::testing::Message() << '"' << r.text << "\" base " << r.base);
		unsigned long long res = untouched;
		EXPECT_EQ(kstrtoull(r.text, r.base, &res), r.status);
		EXPECT_EQ(res, r.status == 0 ? r.value : untouched); // written on success only
	}
}

TEST(TextNumbers, BootKstrtoulRangeIs32Bits)
{
	const strict_row rows[] = {
		{"4294967295", 10, 0, 4294967295u},
		{"4294967296", 10, -34, 0},
		{"0xffffffff", 0, 0, 0xffffffffu},
		{"0x100000000", 0, -34, 0},
		{"18446744073709551616", 10, -34, 0}, // the 64-bit overflow passes through
		{"12x", 10, -22, 0},
		{"+0", 10, 0, 0},
	};
	for (const strict_row &r : rows) {
		SCOPED_TRACE(::testing::Message() << '"' << r.text << "\" base " << r.base);
		unsigned long res = 0xa5a5a5a5;
		EXPECT_EQ(boot_kstrtoul(r.text, r.base, &res), r.status);
		EXPECT_EQ(res, r.status == 0 ? r.value : 0xa5a5a5a5);
	}
}

// ---- Against the host C library ------------------------------------------

// v in base b, lower or upper case digits.
std::string digits_of(unsigned __int128 v, unsigned base, bool upper)
{
	const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	std::string s;
	do {
		s.insert(s.begin(), set[(unsigned)(v % base)]);
		v /= base;
	} while (v);
	return s;
}

// The strict parser's overflow test at the edge, in every base: the
// largest value parses, the next one is out of range, however the value
// approaches 2^64 (this is where the 64-by-32-bit division decides).
TEST(TextAgainstHost, KstrtoullOverflowEdgeInEveryBase)
{
	const unsigned __int128 two64 = (unsigned __int128)1 << 64;
	for (unsigned base = 2; base <= 16; base++) {
		for (unsigned __int128 v : {two64 - 1, two64 - 2, two64 - base, two64 - base - 1,
					    two64, two64 + 1, two64 + base - 1, two64 * base}) {
			std::string s = digits_of(v, base, base % 2);
			SCOPED_TRACE(::testing::Message() << s << " base " << base);
			unsigned long long res = untouched;
			if (v < two64) {
				EXPECT_EQ(kstrtoull(s.c_str(), base, &res), 0);
				EXPECT_EQ(res, (unsigned long long)v);
			} else {
				EXPECT_EQ(kstrtoull(s.c_str(), base, &res), -34);
				errno = 0;
				strtoull(s.c_str(), nullptr, base);
				EXPECT_EQ(errno, ERANGE); // the host agrees it does not fit
			}
		}
	}
}

// Random valid numbers in every base and in the prefixed forms of base 0
// and 16: the strict parser, the simple parser and strtoull agree on the
// value, and the simple parser ends where strtoull ends.
TEST(TextAgainstHost, ParsersAgreeWithStrtoullOnValidNumbers)
{
	std::mt19937_64 rng(20240601);
	for (int i = 0; i < 20000; i++) {
		unsigned base = 2 + rng() % 15;
		// Values of every size, not only huge ones.
		unsigned long long v = rng() >> (rng() % 64);
		std::string s = digits_of(v, base, rng() % 2);
		unsigned call_base = base;
		switch (rng() % 4) {
		case 0: // base 0 with its prefix
			if (base == 16)
				s = (rng() % 2 ? "0x" : "0X") + s, call_base = 0;
			else if (base == 8)
				s = "0" + s, call_base = 0;
			else if (base == 10 && s[0] != '0')
				call_base = 0;
			break;
		case 1: // base 16 given, with the prefix it may skip
			if (base == 16)
				s = "0x" + s;
			break;
		case 2: // leading zeros
			s = std::string(rng() % 5, '0') + s;
			break;
		}
		bool lf = rng() % 8 == 0;
		std::string strict = lf ? s + "\n" : s;
		SCOPED_TRACE(::testing::Message() << s << " base " << call_base);

		errno = 0;
		char *host_end;
		unsigned long long want = strtoull(s.c_str(), &host_end, call_base);
		ASSERT_EQ(errno, 0);
		ASSERT_EQ(want, v);

		unsigned long long res = untouched;
		EXPECT_EQ(kstrtoull(strict.c_str(), call_base, &res), 0);
		EXPECT_EQ(res, want);
		std::string plus = "+" + strict;
		res = untouched;
		EXPECT_EQ(kstrtoull(plus.c_str(), call_base, &res), 0);
		EXPECT_EQ(res, want);

		char *end;
		EXPECT_EQ(simple_strtoull(s.c_str(), &end, call_base), want);
		EXPECT_EQ(end, s.c_str() + (host_end - s.c_str()));
	}
}

} // namespace

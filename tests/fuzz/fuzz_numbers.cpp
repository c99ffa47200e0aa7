// Fuzz target: the number parsers (atou, simple_strtoull, simple_strtol,
// kstrtoull, boot_kstrtoul) on random text in every base they take. The
// text lies in a block of exactly its length and NUL (ASan sees any read
// past it); results are checked against a model that counts the digits
// and the value with 128-bit arithmetic, and valid numbers against the
// host's strtoull.
//
// Input: byte 0 selects the base (0 or 2 to 16), the rest is the text.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boot.h" // last: the stage's names

namespace {

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "fuzz_numbers: %s\n", what);
		abort();
	}
}

unsigned value_of(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 99;
}

struct parsed {
	size_t digits_at, digits; // where the digits start, how many
	unsigned long long value; // modulo 2^64
	bool overflow;            // the exact value exceeds 2^64 - 1
};

// The base choice and the digit run, as the parsers are meant to read them.
parsed model(const char *s, unsigned base)
{
	size_t i = 0;
	bool zero_x = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	if (base == 0)
		base = s[0] != '0' ? 10 : (zero_x && value_of(s[2]) < 16) ? 16 : 8;
	if (base == 16 && zero_x)
		i = 2;
	parsed p{i, 0, 0, false};
	unsigned __int128 exact = 0;
	for (unsigned v; (v = value_of(s[i])) < base; i++, p.digits++) {
		p.value = p.value * base + v;
		exact = exact * base + v;
		if (exact >> 64) {
			p.overflow = true;
			exact = (unsigned __int128)1 << 64; // stays too large
		}
	}
	return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	unsigned base = data[0] % 16;
	base = base == 1 ? 0 : base; // 0, 2 .. 15, and 16 below
	if (data[0] & 0x80)
		base = 16;
	std::unique_ptr<char[]> text(new char[size]); // the rest and a NUL, exactly
	memcpy(text.get(), data + 1, size - 1);
	text[size - 1] = 0;
	const char *s = text.get();

	// simple_strtoull: value modulo 2^64, end after the digits.
	parsed p = model(s, base);
	char *end = nullptr;
	unsigned long long v = simple_strtoull(s, &end, base);
	check(v == p.value, "simple_strtoull: value");
	check(end == s + p.digits_at + p.digits, "simple_strtoull: end");

	// simple_strtol: the same, with a minus, in 32 bits.
	long l = simple_strtol(s, &end, base);
	if (s[0] == '-') {
		parsed m = model(s + 1, base);
		check(l == (int32_t)(uint32_t)(0 - m.value), "simple_strtol: negative value");
		check(end == s + 1 + m.digits_at + m.digits, "simple_strtol: end");
	} else {
		check(l == (int32_t)(uint32_t)p.value, "simple_strtol: value");
	}

	// atou: decimal digits modulo 2^32.
	unsigned a = 0;
	for (const char *q = s; *q >= '0' && *q <= '9'; q++)
		a = a * 10 + (*q - '0');
	check(atou(s) == a, "atou");

	// kstrtoull: one '+', the digits, one line feed at most, the NUL.
	const char *k = s[0] == '+' ? s + 1 : s;
	parsed kp = model(k, base);
	const char *rest = k + kp.digits_at + kp.digits;
	int want = kp.overflow ? -34 : kp.digits == 0 ? -22 : (strcmp(rest, "") && strcmp(rest, "\n")) ? -22 : 0;
	unsigned long long res = 0x5a5a;
	int st = kstrtoull(s, base, &res);
	check(st == want, "kstrtoull: status");
	check(res == (st == 0 ? kp.value : 0x5a5a), "kstrtoull: result stored on success only");
	if (st == 0) {
		errno = 0;
		unsigned long long host = strtoull(k, nullptr, base);
		check(errno == 0 && host == res, "kstrtoull: differs from strtoull");
	}

	unsigned long ul = 0xa5a5;
	int st32 = boot_kstrtoul(s, base, &ul);
	int want32 = st != 0 ? st : kp.value > 0xffffffffull ? -34 : 0;
	check(st32 == want32, "boot_kstrtoul: status");
	check(ul == (st32 == 0 ? kp.value : 0xa5a5), "boot_kstrtoul: result stored on success only");
	return 0;
}

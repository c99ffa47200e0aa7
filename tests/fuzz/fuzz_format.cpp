// Fuzz target: the formatter on random formats with arguments of the
// right kinds. A small model walks the format as the language reads it,
// to hand each conversion an argument of its kind (an int, a string, a
// place for %n) and to bound the output; the buffer is a block of exactly
// that bound plus the NUL, so ASan sees any write past it. The count must
// be where the NUL is, every %n must store a count in order, and printf
// must put out the same text, cut at 1023 characters.
//
// Input: up to 16 argument words of 4 bytes, then a 0xFF byte, then the
// format. Widths and precisions take every int value: runs of digits of
// any length (wrapping as the formatter reads them) and * arguments from
// the whole word or, half the time, from -999 to 999. A format whose
// output could pass 64 KiB goes to printf alone, which cuts it at 1023
// characters; the sanitizers watch every sum on the way.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "seam.h"

#include "boot.h" // last: the stage's names

namespace {

constexpr int max_slots = 16;
constexpr size_t max_format = 512;
constexpr size_t max_sprintf = 0x10000; // a larger bound: printf only

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "fuzz_format: %s\n", what);
		abort();
	}
}

const char *const strings[] = {"", "a", "abc", "hello, world", "\xe9\xff", "0123456789abcdefghij"};

struct plan {
	uintptr_t slots[max_slots] = {};
	int used = 0;
	uint64_t bound = 0; // no output can be longer
	int counts[max_slots]; // %n targets
	int n_count = 0;
};

// Walks the format: returns false for a format this target does not try
// (too many arguments).
bool make_plan(const std::string &f, const std::vector<uint32_t> &words, plan &p)
{
	size_t w = 0;
	auto next_word = [&]() { return words.empty() ? 0u : words[w++ % words.size()]; };
	auto take = [&](uintptr_t v) {
		if (p.used == max_slots)
			return false;
		p.slots[p.used++] = v;
		return true;
	};
	// A * argument: the whole word when its bit 30 is set, else a small value.
	auto star = [&]() {
		uint32_t v = next_word();
		return v & 0x40000000 ? (int32_t)v : (int32_t)(v % 1999) - 999;
	};
	// A run of digits as the formatter reads it: modulo 2^32, as an int.
	auto number = [&](size_t &i) {
		uint32_t v = 0;
		while (f[i] >= '0' && f[i] <= '9')
			v = v * 10 + (f[i++] - '0');
		return (int32_t)v;
	};

	for (size_t i = 0; i < f.size(); i++) {
		if (f[i] != '%') {
			p.bound++;
			continue;
		}
		i++;
		while (f[i] && strchr("-+ #0", f[i]))
			i++;
		// Only a positive width pads, and only a positive precision adds
		// zeros: the bound counts nothing for the others.
		int64_t width = 0, prec = 0;
		if (f[i] == '*') {
			i++;
			int32_t v = star();
			width = v == INT32_MIN ? 0 : v < 0 ? -v : v; // INT_MIN has no absolute value: none
			if (!take((uintptr_t)(intptr_t)v))
				return false;
		} else {
			width = number(i);
		}
		if (width < 0)
			width = 0;
		if (f[i] == '.') {
			i++;
			if (f[i] == '*') {
				i++;
				int32_t v = star();
				prec = v;
				if (!take((uintptr_t)(intptr_t)v))
					return false;
			} else {
				prec = number(i);
			}
		}
		if (prec < 0)
			prec = 0;
		if (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')
			i++;
		char conv = f[i];
		uint64_t widest = width;
		switch (conv) {
		case 'c':
			if (!take((next_word() & 0xff) | 1)) // never the NUL: the count check reads the text
				return false;
			p.bound += widest > 1 ? widest : 1;
			break;
		case 's': {
			const char *s = strings[next_word() % 6];
			if (!take((uintptr_t)s))
				return false;
			p.bound += widest > strlen(s) ? widest : strlen(s);
			break;
		}
		case 'n':
			if (p.n_count == max_slots || !take((uintptr_t)&p.counts[p.n_count++]))
				return false;
			break;
		case 'p': case 'o': case 'x': case 'X': case 'd': case 'i': case 'u': {
			if (!take(next_word()))
				return false;
			uint64_t digits = (uint64_t)(prec > 11 ? prec : 11) + 3; // sign and prefix
			p.bound += widest > digits ? widest : digits;
			break;
		}
		case '%':
			p.bound += 1;
			break;
		case '\0':
			p.bound += 1;
			i--; // the loop ends here
			break;
		default:
			p.bound += 2;
			break;
		}
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint32_t> words;
	size_t i = 0;
	while (i + 4 <= size && data[i] != 0xff && words.size() < max_slots) {
		uint32_t v;
		memcpy(&v, data + i, 4);
		words.push_back(v);
		i += 4;
	}
	if (i < size && data[i] == 0xff)
		i++;
	std::string f(reinterpret_cast<const char *>(data + i), size - i);
	f = f.substr(0, strnlen(f.c_str(), max_format)); // up to its first NUL

	plan p;
	for (int &c : p.counts)
		c = -1;
	if (!make_plan(f, words, p))
		return 0;

	const uintptr_t *a = p.slots;
	auto check_counts = [&](int n) {
		int last = 0;
		for (int k = 0; k < p.n_count; k++) {
			check(p.counts[k] >= last && p.counts[k] <= n, "%n out of order or beyond the count");
			last = p.counts[k];
		}
	};

	if (p.bound > max_sprintf) {
		// Too long to lay out: printf alone, whose count is what it wrote
		// (cut at 1023) while %n counts what was formatted.
		fuzz_seam::console.clear();
		int printed = printf(f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
				     a[10], a[11], a[12], a[13], a[14], a[15]);
		check(printed >= 0 && printed <= 1023, "printf count beyond its buffer");
		check(fuzz_seam::console.size() == (size_t)printed, "printf text is not its count");
		if (p.bound <= INT32_MAX)
			check_counts((int)p.bound);
		return 0;
	}

	std::unique_ptr<char[]> buf(new char[p.bound + 1]);
	int n = sprintf(buf.get(), f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
			a[10], a[11], a[12], a[13], a[14], a[15]);
	check(n >= 0 && (size_t)n <= p.bound, "count beyond the bound");
	check(buf[n] == '\0' && strlen(buf.get()) == (size_t)n, "the NUL is not at the count");
	check_counts(n);
	std::string text(buf.get(), n);

	fuzz_seam::console.clear();
	int printed = printf(f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
			     a[10], a[11], a[12], a[13], a[14], a[15]);
	check(printed == (n < 1023 ? n : 1023), "printf count is not the text, cut at 1023");
	check(fuzz_seam::console == text.substr(0, printed), "printf text differs from sprintf's");
	return 0;
}

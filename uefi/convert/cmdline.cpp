// The command line's conversion; see cmdline.h for the rules.
#include "cmdline.h"

namespace uefi {

namespace {

// Encode code point c (below 0x110000) as UTF-8; the number of bytes.
uint32_t utf8(uint32_t c, char *b)
{
	if (c < 0x80) {
		b[0] = static_cast<char>(c);
		return 1;
	}
	if (c < 0x800) {
		b[0] = static_cast<char>(0xC0 | (c >> 6));
		b[1] = static_cast<char>(0x80 | (c & 0x3F));
		return 2;
	}
	if (c < 0x10000) {
		b[0] = static_cast<char>(0xE0 | (c >> 12));
		b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
		b[2] = static_cast<char>(0x80 | (c & 0x3F));
		return 3;
	}
	b[0] = static_cast<char>(0xF0 | (c >> 18));
	b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
	b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
	b[3] = static_cast<char>(0x80 | (c & 0x3F));
	return 4;
}

bool blank(uint16_t u) { return u == ' ' || u == '\t'; }

uint16_t lower(uint16_t u) { return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u; }

} // namespace

cmdline_result convert_cmdline(const void *load_options, uint32_t options_size, char *out,
                               uint32_t out_size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(load_options);
	uint32_t units = load_options ? options_size / 2 : 0;
	auto unit = [bytes](uint32_t i) -> uint16_t {
		return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
	};
	for (uint32_t i = 0; i < units; i++) {
		if (unit(i) == 0) {
			units = i;
			break;
		}
	}

	// The shell's first word: the program's own path, quoted or not.
	uint32_t i = 0;
	uint32_t w = 0;
	while (w < units && blank(unit(w)))
		w++;
	uint32_t word = w, word_end, after;
	if (w < units && unit(w) == '"') {
		word = w + 1;
		word_end = word;
		while (word_end < units && unit(word_end) != '"')
			word_end++;
		after = word_end < units ? word_end + 1 : word_end;
	} else {
		word_end = w;
		while (word_end < units && !blank(unit(word_end)))
			word_end++;
		after = word_end;
	}
	if (word_end - word >= 4 && unit(word_end - 4) == '.' && lower(unit(word_end - 3)) == 'e' &&
	    lower(unit(word_end - 2)) == 'f' && lower(unit(word_end - 1)) == 'i') {
		i = after;
		while (i < units && blank(unit(i)))
			i++;
	}

	cmdline_result res = {true, 0, 0, nullptr};
	auto fail = [&](uint32_t at, const char *why) {
		res = {false, 0, at, why};
		if (out_size)
			out[0] = 0;
		return res;
	};
	if (out_size == 0)
		return fail(i, "longer than the kernel's cmdline_size");
	uint32_t len = 0;
	for (; i < units; i++) {
		const uint32_t at = i;
		uint32_t c = unit(i);
		if (c == '\t') {
			c = ' ';
		} else if (c < 0x20 || c == 0x7F) {
			return fail(at, "a control character");
		} else if (c >= 0xDC00 && c <= 0xDFFF) {
			return fail(at, "a lone surrogate");
		} else if (c >= 0xD800 && c <= 0xDBFF) {
			if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF)
				return fail(at, "a lone surrogate");
			c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
			i++;
		}
		char b[4];
		const uint32_t n = utf8(c, b);
		if (n > out_size - 1 - len)
			return fail(at, "longer than the kernel's cmdline_size");
		for (uint32_t k = 0; k < n; k++)
			out[len++] = b[k];
	}
	out[len] = 0;
	res.length = len;
	return res;
}

} // namespace uefi

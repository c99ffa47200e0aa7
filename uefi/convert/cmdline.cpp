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

// Units [from, to) of the options.
struct span {
	const uint8_t *bytes;
	uint32_t from, to;
	uint16_t operator[](uint32_t i) const
	{
		return static_cast<uint16_t>(bytes[2 * (from + i)] | (bytes[2 * (from + i) + 1] << 8));
	}
	uint32_t size() const { return to - from; }
};

span units_of(const uint8_t *bytes, uint32_t from, uint32_t to) { return {bytes, from, to}; }

// Where a path's file name begins: behind its last backslash, '/' or ':'.
template <typename At>
uint32_t name_start(At at, uint32_t n)
{
	uint32_t s = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (at(i) == '\\' || at(i) == '/' || at(i) == ':')
			s = i + 1;
	}
	return s;
}

// Whether the word typed names the file of the shell's path: the same file
// name, ignoring case, the word's with or without the path's ".efi".
bool same_file(span word, const uint16_t *path)
{
	uint32_t plen = 0;
	while (path[plen])
		plen++;
	const uint32_t w0 = name_start([&](uint32_t i) { return word[i]; }, word.size());
	const uint32_t p0 = name_start([&](uint32_t i) { return path[i]; }, plen);
	const uint32_t wn = word.size() - w0, pn = plen - p0;
	if (wn == 0 || (pn != wn && pn != wn + 4))
		return false;
	for (uint32_t k = 0; k < wn; k++) {
		if (lower(word[w0 + k]) != lower(path[p0 + k]))
			return false;
	}
	static constexpr char efi[] = ".efi";
	for (uint32_t k = wn; k < pn; k++) {
		if (lower(path[p0 + k]) != efi[k - wn])
			return false;
	}
	return true;
}

// A unit whose two bytes are both printable ASCII: two characters of 8-bit
// text read as one of UTF-16.
bool packed_ascii(uint16_t u)
{
	const uint8_t lo = static_cast<uint8_t>(u), hi = static_cast<uint8_t>(u >> 8);
	return lo >= 0x20 && lo <= 0x7E && hi >= 0x20 && hi <= 0x7E;
}

} // namespace

cmdline_result convert_cmdline(const void *load_options, uint32_t options_size, const uint16_t *program_word,
                               char *out, uint32_t out_size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(load_options);
	if (!load_options)
		options_size = 0;
	uint32_t units = options_size / 2;
	auto unit = [bytes](uint32_t i) -> uint16_t {
		return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
	};

	cmdline_result res = {true, 0, 0, nullptr};
	auto fail = [&](uint32_t at, const char *why) {
		res = {false, 0, at, why};
		if (out_size)
			out[0] = 0;
		return res;
	};

	// UTF-16 text or not (cmdline.h): the size, what follows the
	// terminator, packed pairs of ASCII bytes.
	if (options_size % 2)
		return fail(units, "not UTF-16 text: an odd number of bytes");
	for (uint32_t i = 0; i < units; i++) {
		if (unit(i) != 0)
			continue;
		for (uint32_t b = 2 * i + 2; b < options_size; b++) {
			if (bytes[b] != 0)
				return fail(i, "not UTF-16 text: data behind a NUL");
		}
		units = i;
		break;
	}
	uint32_t packed = 0, first_packed = 0;
	for (uint32_t i = 0; i < units; i++) {
		if (packed_ascii(unit(i)) && packed++ == 0)
			first_packed = i;
	}
	if (packed && 2 * packed >= units)
		return fail(first_packed, "not UTF-16 text: 8-bit text");

	// The program's own word: the shell's argv[0] where it is known, else
	// a first word ending in .efi, quoted or not.
	uint32_t i = 0;
	uint32_t w = 0;
	while (w < units && blank(unit(w)))
		w++;
	const bool quoted = w < units && unit(w) == '"';
	const uint32_t word = quoted ? w + 1 : w;
	uint32_t word_end = word;
	while (word_end < units && (quoted ? unit(word_end) != '"' : !blank(unit(word_end))))
		word_end++;
	const uint32_t after = quoted && word_end < units ? word_end + 1 : word_end;
	bool program;
	if (program_word) {
		program = (!quoted || word_end < units) && same_file(units_of(bytes, word, word_end), program_word);
	} else {
		program = word_end - word >= 4 && unit(word_end - 4) == '.' && lower(unit(word_end - 3)) == 'e' &&
		          lower(unit(word_end - 2)) == 'f' && lower(unit(word_end - 1)) == 'i';
	}
	if (program)
		i = after;
	while (i > 0 && i < units && blank(unit(i)))
		i++;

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

// The command line's conversion; see cmdline.h for the rules.
#include "cmdline.h"

#include "efi.h" // the device path's nodes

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

// The options as text: UTF-16 units (little-endian pairs of bytes) or 8-bit
// bytes (ASCII or UTF-8), one position each, positions [from, to).
struct text {
	const uint8_t *bytes;
	bool wide;
	uint32_t from, to;
	uint16_t operator[](uint32_t i) const
	{
		const uint32_t p = from + i;
		return wide ? static_cast<uint16_t>(bytes[2 * p] | (bytes[2 * p + 1] << 8)) : bytes[p];
	}
	uint32_t size() const { return to - from; }
	text part(uint32_t a, uint32_t b) const { return {bytes, wide, from + a, from + b}; }
};

// The text of a NUL-terminated UTF-16 string.
text wide_string(const uint16_t *s)
{
	uint32_t n = 0;
	while (s[n])
		n++;
	return {reinterpret_cast<const uint8_t *>(s), true, 0, n};
}

// Where a path's file name begins: behind its last backslash, '/' or ':'.
uint32_t name_start(text path)
{
	uint32_t s = 0;
	for (uint32_t i = 0; i < path.size(); i++) {
		if (path[i] == '\\' || path[i] == '/' || path[i] == ':')
			s = i + 1;
	}
	return s;
}

// Whether the text holds the character c.
bool holds(text t, uint16_t c)
{
	for (uint32_t k = 0; k < t.size(); k++) {
		if (t[k] == c)
			return true;
	}
	return false;
}

// Whether the word names the file of the program's path: the same file
// name, ignoring case; with typed, the word's with or without the path's
// ".efi", as the shell resolves a word typed.
bool same_file(text word, text path, bool typed)
{
	const uint32_t w0 = name_start(word), p0 = name_start(path);
	const uint32_t wn = word.size() - w0, pn = path.size() - p0;
	if (wn == 0 || (pn != wn && (!typed || pn != wn + 4)))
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

// Whether a word is the program's own where nothing names its file: it
// ends in ".efi" (any case) and holds no '=', which makes it an option
// ("initrd=\rd.efi").
bool program_by_name(text word)
{
	const uint32_t n = word.size();
	return !holds(word, '=') && n >= 4 && word[n - 4] == '.' && lower(word[n - 3]) == 'e' &&
	       lower(word[n - 2]) == 'f' && lower(word[n - 1]) == 'i';
}

// The bytes of a device path walked at most: a node's length has 16 bits,
// and a loaded image's file path is a node or a few.
constexpr uint32_t DEVICE_PATH_WALKED = 0x10000;
constexpr uint32_t NODE_HEADER = sizeof(efi_device_path);

// The program's file name from the loaded image's file path (a device
// path): the text of its last file-path media node up to the node's NUL,
// behind the last '\', '/' or ':' (a path may be split over several nodes,
// the file's name in the last). Empty when the path holds no such node or
// is malformed: no end node within DEVICE_PATH_WALKED bytes, or a node
// shorter than its header. The nodes are read byte by byte, as the
// firmware need not align them.
text image_file_name(const void *file_path)
{
	const text none = {nullptr, true, 0, 0};
	text name = none;
	const uint8_t *node = static_cast<const uint8_t *>(file_path);
	if (!node)
		return none;
	for (uint32_t walked = 0; walked < DEVICE_PATH_WALKED;) {
		const uint32_t length = node[2] | node[3] << 8;
		if (node[0] == DEVICE_PATH_END)
			return name;
		if (length < NODE_HEADER)
			return none;
		if (node[0] == DEVICE_PATH_MEDIA && node[1] == DEVICE_PATH_MEDIA_FILE_PATH) {
			text t = {node + NODE_HEADER, true, 0, (length - NODE_HEADER) / 2};
			uint32_t n = 0;
			while (n < t.size() && t[n])
				n++;
			t.to = n;
			name = t.part(name_start(t), n);
		}
		node += length;
		walked += length;
	}
	return none;
}

// A unit whose two bytes are both printable ASCII: two characters of 8-bit
// text read as one of UTF-16.
bool packed_ascii(uint16_t u)
{
	const uint8_t lo = static_cast<uint8_t>(u), hi = static_cast<uint8_t>(u >> 8);
	return lo >= 0x20 && lo <= 0x7E && hi >= 0x20 && hi <= 0x7E;
}

// The length of the UTF-8 sequence at b[i] (n bytes in all), or 0 when none
// starts there: a stray continuation byte, a sequence cut short, a longer
// form than the code point needs, a surrogate, or beyond U+10FFFF.
uint32_t utf8_length(const uint8_t *b, uint32_t i, uint32_t n)
{
	const uint8_t c = b[i];
	if (c < 0x80)
		return 1;
	const uint32_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
	if (len == 0 || len > n - i)
		return 0;
	uint32_t cp = c & (0x7F >> len);
	for (uint32_t k = 1; k < len; k++) {
		if ((b[i + k] & 0xC0) != 0x80)
			return 0;
		cp = (cp << 6) | (b[i + k] & 0x3F);
	}
	static constexpr uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
	if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
		return 0;
	return len;
}

// The first byte of b (n bytes) that starts no UTF-8 sequence, or n.
uint32_t first_bad_utf8(const uint8_t *b, uint32_t n)
{
	for (uint32_t i = 0; i < n;) {
		const uint32_t len = utf8_length(b, i, n);
		if (len == 0)
			return i;
		i += len;
	}
	return n;
}

} // namespace

cmdline_result convert_cmdline(const void *load_options, uint32_t options_size, const uint16_t *program_word,
                               const void *image_path, char *out, uint32_t out_size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(load_options);
	if (!load_options)
		options_size = 0;

	cmdline_result res = {true, 0, 0, nullptr};
	auto fail = [&](uint32_t at, const char *why) {
		res = {false, 0, at, why};
		if (out_size)
			out[0] = 0;
		return res;
	};

	// The options as UTF-16: the text ends at its first NUL unit; what
	// follows it must be zero padding. Units of two printable ASCII bytes
	// are counted.
	const uint32_t units_all = options_size / 2;
	uint32_t units = units_all;
	for (uint32_t i = 0; i < units_all; i++) {
		if ((bytes[2 * i] | bytes[2 * i + 1]) == 0) {
			units = i;
			break;
		}
	}
	uint32_t packed = 0;
	for (uint32_t i = 0; i < units; i++)
		packed += packed_ascii(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));

	// The options as 8-bit text: it ends at its first NUL byte, with only
	// NUL bytes behind it.
	uint32_t narrow = 0;
	while (narrow < options_size && bytes[narrow])
		narrow++;
	bool nuls_behind = true;
	for (uint32_t b = narrow; b < options_size; b++)
		nuls_behind &= bytes[b] == 0;

	// Which of the two (cmdline.h): 8-bit text when it looks so (an odd
	// size, or half the units packed ASCII) and reads so (one NUL byte
	// run at its end at most, valid UTF-8); else UTF-16.
	const bool looks_narrow = options_size % 2 || (packed && 2 * packed >= units);
	bool wide = true;
	if (looks_narrow && nuls_behind) {
		const uint32_t bad = first_bad_utf8(bytes, narrow);
		if (bad < narrow)
			return fail(bad, "8-bit text that is not UTF-8");
		wide = false;
	} else if (options_size % 2) {
		return fail(units_all, "not UTF-16 text: an odd number of bytes");
	} else {
		for (uint32_t b = 2 * units + 2; b < options_size; b++) {
			if (bytes[b] != 0)
				return fail(units, "not UTF-16 text: data behind a NUL");
		}
	}
	const text t = {bytes, wide, 0, wide ? units : narrow};
	const uint32_t n = t.size();

	// A byte order mark first is no character of the line: U+FEFF as a
	// unit, or its three bytes in UTF-8.
	uint32_t i = 0;
	if (wide && n && t[0] == 0xFEFF)
		i = 1;
	else if (!wide && n >= 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF)
		i = 3;

	// The program's own word: the first, quoted or not, when it names the
	// file of the shell's argv[0] or of the loaded image (then holding no
	// '=', as an option does); where neither is known, when it ends in .efi
	// without '='.
	uint32_t w = i;
	while (w < n && blank(t[w]))
		w++;
	const bool quoted = w < n && t[w] == '"';
	const uint32_t word = quoted ? w + 1 : w;
	uint32_t word_end = word;
	while (word_end < n && (quoted ? t[word_end] != '"' : !blank(t[word_end])))
		word_end++;
	const uint32_t after = quoted && word_end < n ? word_end + 1 : word_end;
	const text first = t.part(word, word_end);
	const bool closed = !quoted || word_end < n;
	const text image_name = image_file_name(image_path);
	bool program;
	if (program_word)
		program = closed && same_file(first, wide_string(program_word), true);
	else if (image_name.size())
		program = closed && !holds(first, '=') && same_file(first, image_name, false);
	else
		program = program_by_name(first);
	if (program) {
		i = after;
		while (i < n && blank(t[i]))
			i++;
	}

	if (out_size == 0)
		return fail(i, "longer than the kernel's cmdline_size");
	uint32_t len = 0;
	for (; i < n; i++) {
		const uint32_t at = i;
		uint32_t c = t[i];
		char b[4];
		uint32_t k = 0;
		if (c == '\t') {
			b[k++] = ' ';
		} else if (c < 0x20 || c == 0x7F) {
			return fail(at, "a control character");
		} else if (!wide) {
			// Valid UTF-8 (checked above): its bytes as they are.
			const uint32_t seq = utf8_length(bytes, i, n);
			for (; k < seq; k++)
				b[k] = static_cast<char>(bytes[i + k]);
			i += seq - 1;
		} else if (c >= 0xDC00 && c <= 0xDFFF) {
			return fail(at, "a lone surrogate");
		} else {
			if (c >= 0xD800 && c <= 0xDBFF) {
				if (i + 1 >= n || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF)
					return fail(at, "a lone surrogate");
				c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
				i++;
			}
			k = utf8(c, b);
		}
		if (k > out_size - 1 - len)
			return fail(at, "longer than the kernel's cmdline_size");
		for (uint32_t m = 0; m < k; m++)
			out[len++] = b[m];
	}
	out[len] = 0;
	res.length = len;
	return res;
}

} // namespace uefi

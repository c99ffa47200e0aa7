// Fuzz target: the two command-line scanners on random lines that run up
// to the end of their 64 KiB segment, with and without a NUL, for random
// options and buffer sizes. Every read is checked by the seam (never past
// offset 0xFFFF, never before the line), every write by ASan (the buffer
// is a block of exactly bufsize bytes), and both results against a plain
// model of words and values.
//
// Input: byte 0 = mode (bit 0: NUL-terminated; bit 1: the data ends at the
// segment end; bits 4-7: the line's offset in its paragraph), byte 1 =
// bufsize, byte 2 = option length (low 4 bits), then the option, then the
// line.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "seam.h"

#include "boot.h" // last: the stage's names

namespace {

constexpr uint32_t seg_end = 0x10000;
constexpr uint16_t line_seg = 0x2000;

bool separator(uint8_t c)
{
	return c >= 0x01 && c <= 0x20;
}

struct word {
	size_t start, len; // in the line
	bool ended;        // by a separator or the NUL, not by the segment end
};

// The line as the scanners see it: words up to its NUL or the segment end.
std::vector<word> words_of(const uint8_t *seg, size_t room)
{
	std::vector<word> words;
	size_t i = 0;
	while (i < room && seg[i] != 0) {
		if (separator(seg[i])) {
			i++;
			continue;
		}
		size_t start = i;
		while (i < room && seg[i] != 0 && !separator(seg[i]))
			i++;
		words.push_back({start, i - start, i < room});
	}
	return words;
}

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "fuzz_cmdline: %s\n", what);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	bool terminated = data[0] & 1;
	bool at_end = data[0] & 2;
	uint32_t start = data[0] >> 4;
	int bufsize = data[1] % 80;
	size_t optlen = data[2] & 15;
	data += 3, size -= 3;
	if (size < optlen)
		return 0;
	std::string option(reinterpret_cast<const char *>(data), optlen);
	for (char &c : option) {
		if (c == 0)
			c = '='; // a C string; '=' inside a name is worth trying
	}
	data += optlen, size -= optlen;

	// The segment from the line's start to its end, exactly: the line,
	// then its NUL (or none), then bytes a scanner must never take in.
	const size_t room = seg_end - start;
	std::unique_ptr<uint8_t[]> mem(new uint8_t[room]);
	uint8_t *seg = mem.get();
	size_t text_len = size < room - terminated ? size : room - terminated;
	size_t line_len = text_len;
	if (at_end || !terminated) {
		// The data repeated in front, so that the line ends at the segment
		// end (or its NUL in the last byte).
		line_len = room - terminated;
		size_t pad = line_len - text_len;
		for (size_t i = 0; i < pad; i++)
			seg[i] = text_len ? data[i % text_len] : "x "[i % 2];
	}
	memcpy(seg + line_len - text_len, data, text_len);
	if (terminated)
		seg[line_len] = 0;
	const std::string after = " debug " + option + " " + option + "=after";
	for (size_t i = line_len + terminated; i < room; i++)
		seg[i] = after[i % after.size()];

	fuzz_seam::map_segment(line_seg, start, seg);
	const unsigned long ptr = ((unsigned long)line_seg << 4) + start;
	std::vector<word> words = words_of(seg, room);
	auto text_of = [&](const word &w) { return std::string(seg + w.start, seg + w.start + w.len); };

	// Value scanner: the last word "option=...", its full length, and
	// bufsize - 1 bytes of it with a NUL.
	int want_len = -1;
	std::string want_value;
	const std::string prefix = option + "=";
	for (const word &w : words) {
		if (w.len >= prefix.size() && memcmp(seg + w.start, prefix.data(), prefix.size()) == 0) {
			want_value = text_of(w).substr(prefix.size());
			want_len = (int)want_value.size();
		}
	}
	// Exactly bufsize bytes, where ASan sees one more; with bufsize 0 one
	// byte that must stay as it is.
	std::unique_ptr<char[]> buf(new char[bufsize ? bufsize : 1]);
	memset(buf.get(), 0x7e, bufsize ? bufsize : 1);
	int len = __cmdline_find_option(ptr, option.c_str(), buf.get(), bufsize);
	check(len == want_len, "value scanner: length differs from the model");
	if (bufsize > 0) {
		std::string kept = want_value.substr(0, bufsize - 1);
		check(memcmp(buf.get(), kept.c_str(), kept.size() + 1) == 0,
		      "value scanner: buffer differs from the model");
	} else {
		check(buf[0] == 0x7e, "value scanner: wrote to a buffer of size 0");
	}
	check(fuzz_seam::fs_value() == line_seg, "value scanner: FS not at the line's paragraph");

	// Word scanner: the first word equal to the option and ended before the
	// segment end, as a position from 1.
	int want_pos = 0;
	for (const word &w : words) {
		if (w.ended && w.len == option.size() && memcmp(seg + w.start, option.data(), w.len) == 0) {
			want_pos = (int)w.start + 1;
			break;
		}
	}
	int pos = __cmdline_find_option_bool(ptr, option.c_str());
	check(pos == want_pos, "word scanner: position differs from the model");

	fuzz_seam::unmap_segment();
	return 0;
}

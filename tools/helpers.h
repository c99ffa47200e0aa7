// Small helpers shared by every part of mkboot: the byte types, text
// formatting for messages and reports, rounding, and the bounds-checked
// reading of a packed record out of a file's bytes.
#ifndef MKBOOT_HELPERS_H
#define MKBOOT_HELPERS_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkboot {

static_assert(std::endian::native == std::endian::little,
	      "the records are little-endian and are copied as they lie in memory");

using bytes = std::vector<uint8_t>;
using byte_view = std::span<const uint8_t>;

// printf into a std::string, of any length.
[[gnu::format(printf, 1, 2)]] std::string strf(const char* fmt, ...);

// A number as the messages show it: "0x1f".
std::string hex(uint64_t v);

// `v` rounded up to a multiple of `unit`, a power of two.
constexpr uint64_t round_up(uint64_t v, uint64_t unit)
{
	return (v + unit - 1) & ~(unit - 1);
}

// `v` rounded down to a multiple of `unit`, a power of two.
constexpr uint64_t round_down(uint64_t v, uint64_t unit)
{
	return v & ~(unit - 1);
}

// True if [off, off + len) lies inside a file of `size` bytes.
constexpr bool in_file(uint64_t off, uint64_t len, uint64_t size)
{
	return off <= size && len <= size - off;
}

// A packed record copied out of `file` at `off`, or nothing when it does
// not lie wholly in the file: no offset taken from a file indexes it
// unchecked.
template <typename T>
std::optional<T> read_at(byte_view file, uint64_t off)
{
	if (!in_file(off, sizeof(T), file.size()))
		return std::nullopt;
	T v;
	std::memcpy(&v, file.data() + off, sizeof v);
	return v;
}

} // namespace mkboot

#endif

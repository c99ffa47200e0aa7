// The UEFI start program's console lines; see console.h.
#include "console.h"

extern "C" {
// stop.cpp (the host tests put their own in its place)
[[noreturn]] void uefi_stop(const char* text, size_t length);
}

namespace uefi {

namespace {

// Matches on the code with the error bit masked off. A null result tells line::status to print the
// raw value instead.
const char* status_name(efi_status s)
{
	switch (s & ~EFI_ERROR_BIT) {
	case 1: return "Load Error";
	case 2: return "Invalid Parameter";
	case 3: return "Unsupported";
	case 5: return "Buffer Too Small";
	case 7: return "Device Error";
	case 9: return "Out of Resources";
	case 10: return "Volume Corrupted";
	case 12: return "No Media";
	case 14: return "Not Found";
	case 15: return "Access Denied";
	default: return nullptr;
	}
}

} // namespace

line& line::text(const char* s)
{
	while (*s)
		put(static_cast<uint8_t>(*s++));
	return *this;
}

line& line::wide(const char16* s)
{
	while (*s)
		put(*s++);
	return *this;
}

line& line::hex(uint64_t v)
{
	text("0x");
	// Starts at the top digit and skips zeros, but stops at shift 0 so that 0 still prints as 0x0.
	// For 0x1f00 the shift falls from 60 to 12 and four digits follow.
	int shift = 60;
	while (shift > 0 && ((v >> shift) & 0xF) == 0)
		shift -= 4;
	for (; shift >= 0; shift -= 4)
		put(static_cast<char16>("0123456789abcdef"[(v >> shift) & 0xF]));
	return *this;
}

line& line::number(uint64_t v)
{
	// The largest 64-bit value has 20 decimal digits. They come out lowest first, so the second
	// loop puts them in reverse.
	char d[21];
	int n = 0;
	do
		d[n++] = static_cast<char>('0' + v % 10);
	while ((v /= 10) != 0);
	while (n)
		put(static_cast<uint8_t>(d[--n]));
	return *this;
}

line& line::status(efi_status s)
{
	if (const char* name = status_name(s))
		return text(name);
	return text("status ").hex(s);
}

void line::send(efi_system_table* st)
{
	// put() stops at CAP, so even a full line has its last three units free for CR, LF and the
	// null. That room serves one send per line.
	buf_[n_++] = '\r';
	buf_[n_++] = '\n';
	buf_[n_] = 0;
	if (st->con_out)
		st->con_out->output_string(st->con_out, buf_);
}

void line::stop() const
{
	char out[CAP + 2];
	size_t n = 0;
	for (size_t i = 0; i < n_; i++)
		out[n++] = buf_[i] < 0x80 ? static_cast<char>(buf_[i]) : '?';
	out[n++] = '\r';
	out[n++] = '\n';
	uefi_stop(out, n);
}

void line::put(char16 c)
{
	if (n_ < CAP)
		buf_[n_++] = c;
}

line say() { return line().text("rmsetup: "); }

} // namespace uefi

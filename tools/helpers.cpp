// The formatting helpers of mkboot; see helpers.h.
#include "helpers.h"

#include <cstdarg>
#include <cstdio>

namespace mkboot {

std::string strf(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n < 0)
		return {};
	if (static_cast<size_t>(n) < sizeof buf)
		return std::string(buf, static_cast<size_t>(n));
	// The first pass consumed the argument list, so it is started again. The string gets n + 1
	// bytes for vsnprintf's closing NUL, which resize drops: 300 characters are written into 301
	// bytes.
	std::string s(static_cast<size_t>(n) + 1, '\0');
	va_start(ap, fmt);
	std::vsnprintf(s.data(), s.size(), fmt, ap);
	va_end(ap);
	s.resize(static_cast<size_t>(n));
	return s;
}

std::string hex(uint64_t v)
{
	return strf("0x%llx", static_cast<unsigned long long>(v));
}

} // namespace mkboot

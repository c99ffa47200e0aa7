// The library routines the compiler may call for copies and clears in the
// UEFI start program, which has no library. Only the program's own build
// has them: the host tests use the host's.
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n)
{
	auto* d = static_cast<uint8_t*>(dst);
	auto* s = static_cast<const uint8_t*>(src);
	while (n--)
		*d++ = *s++;
	return dst;
}
void* memset(void* dst, int c, size_t n)
{
	auto* d = static_cast<uint8_t*>(dst);
	while (n--)
		*d++ = static_cast<uint8_t>(c);
	return dst;
}
void* memmove(void* dst, const void* src, size_t n)
{
	auto* d = static_cast<uint8_t*>(dst);
	auto* s = static_cast<const uint8_t*>(src);
	if (d < s)
		while (n--)
			*d++ = *s++;
	else
		while (n--)
			d[n] = s[n];
	return dst;
}
int memcmp(const void* a, const void* b, size_t n)
{
	auto* x = static_cast<const uint8_t*>(a);
	auto* y = static_cast<const uint8_t*>(b);
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

}

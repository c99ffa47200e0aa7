// The library routines the compiler may call for copies and clears in the
// UEFI start program, which has no library. Only the program's own build
// has them: the host tests use the host's.
#include <stddef.h>
#include <stdint.h>

extern "C" {
// Copies and clears move eight bytes a step with the string instructions
// (the firmware's calling convention leaves the direction flag clear), the
// last few bytes one at a time: the kernel's copy and its zeroed memory are
// most of the bytes the program moves.
void* memcpy(void* dst, const void* src, size_t n)
{
	void* d = dst;
	size_t words = n / 8, rest = n % 8;
	asm volatile("rep movsq\n\tmov %[rest], %%rcx\n\trep movsb"
		     : "+D"(d), "+S"(src), "+c"(words)
		     : [rest] "r"(rest)
		     : "memory");
	return dst;
}
void* memset(void* dst, int c, size_t n)
{
	void* d = dst;
	size_t words = n / 8, rest = n % 8;
	const uint64_t pattern = static_cast<uint8_t>(c) * 0x0101010101010101ull;
	asm volatile("rep stosq\n\tmov %[rest], %%rcx\n\trep stosb"
		     : "+D"(d), "+c"(words)
		     : "a"(pattern), [rest] "r"(rest)
		     : "memory");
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

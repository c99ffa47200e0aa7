// String and number routines: the stage's whole string library.

#include "boot.h"

int memcmp(const void *s1, const void *s2, size_t len)
{
	const u8 *p1 = (const u8 *)s1;
	const u8 *p2 = (const u8 *)s2;

	while (len--) {
		if (*p1++ != *p2++)
			return 1;
	}
	return 0;
}

int bcmp(const void *s1, const void *s2, size_t len)
{
	return memcmp(s1, s2, len);
}

int strcmp(const char *str1, const char *str2)
{
	const u8 *s1 = (const u8 *)str1;
	const u8 *s2 = (const u8 *)str2;

	while (*s1 || *s2) {
		int delta = *s1++ - *s2++;
		if (delta)
			return delta;
	}
	return 0;
}

int strncmp(const char *cs, const char *ct, size_t count)
{
	while (count--) {
		u8 c1 = *cs++;
		u8 c2 = *ct++;

		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

size_t strlen(const char *s)
{
	const char *es = s;

	while (*es)
		es++;
	return es - s;
}

size_t strnlen(const char *s, size_t maxlen)
{
	const char *es = s;

	while (maxlen-- && *es) // the limit first: no read at s + maxlen
		es++;
	return es - s;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l1, l2;

	l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	l1 = strlen(s1);
	while (l1 >= l2) {
		l1--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return NULL;
}

char *strchr(const char *s, int c)
{
	while (*s != (char)c) {
		if (*s++ == '\0')
			return NULL;
	}
	return (char *)s;
}

// ---- Numbers ------------------------------------------------------------

/*
 * A 64-by-32-bit division without a 64-bit division routine: the high
 * word first, then its remainder and the low word in one divl, which
 * cannot overflow because that remainder is below the divisor.
 */
static u64 __div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	u32 hi = dividend >> 32;
	u32 lo = (u32)dividend;
	u32 qhi = hi / divisor;

	hi %= divisor;
	asm("divl %2" : "=a"(lo), "=d"(*remainder) : "rm"(divisor), "0"(lo), "1"(hi));
	return (u64)qhi << 32 | lo;
}

static u64 __div_u64(u64 dividend, u32 divisor)
{
	u32 remainder;

	return __div_u64_rem(dividend, divisor, &remainder);
}

#define NOT_A_DIGIT (~0u) // at or above every base: ends the digits

// '0' to '9' and 'a' to 'f' in either case, as 0 to 15.
static unsigned int digit_value(char c)
{
	if (isdigit(c))
		return c - '0';
	c = _tolower(c);
	if ((unsigned int)(c - 'a') <= 5)
		return c - 'a' + 10;
	return NOT_A_DIGIT;
}

/*
 * The base choice of every parser (simple_guess_base and
 * _parse_integer_fixup_radix in one): base 0 becomes 16 for "0x" and a
 * hex digit, 8 for any other leading 0, else 10; in base 16 a leading
 * "0x" (or "0X") is skipped, with or without a digit after it. Returns
 * where the digits start.
 */
static const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	bool zero_x = s[0] == '0' && _tolower(s[1]) == 'x';

	if (*base == 0) {
		if (s[0] != '0')
			*base = 10;
		else if (zero_x && isxdigit(s[2]))
			*base = 16;
		else
			*base = 8;
	}
	if (*base == 16 && zero_x)
		s += 2;
	return s;
}

#define KSTRTOX_OVERFLOW (1u << 31) // in the digit count: the value overflowed

/*
 * Digits in the given base into *p; returns their count, with
 * KSTRTOX_OVERFLOW set if the value passed 2^64 - 1. Below 2^60, res * 16
 * + 15 cannot overflow, so the division runs only on the last few digits.
 */
static __attribute__((noinline)) unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	unsigned long long res = 0;
	unsigned int rv = 0;
	unsigned int val;

	while ((val = digit_value(*s)) < base) {
		if (res >> 60) {
			if (res > __div_u64(~0ull - val, base))
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int atou(const char *s)
{
	unsigned int i = 0;

	while (isdigit(*s))
		i = i * 10 + (*s++ - '0');
	return i;
}

// The same digit loop as the strict parser; its overflow mark is ignored.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(cp, &base);
	rv = _parse_integer(cp, base, &result);
	if (endp)
		*endp = (char *)cp + (rv & ~KSTRTOX_OVERFLOW);
	return result;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	// The conversions keep the low 32 bits, which is what long holds here.
	if (*cp == '-')
		return (s32)-simple_strtoull(cp + 1, endp, base);
	return (s32)simple_strtoull(cp, endp, base);
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	unsigned int rv;

	if (s[0] == '+')
		s++;
	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -STR_ERANGE;
	if (rv == 0)
		return -STR_EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -STR_EINVAL;
	*res = value;
	return 0;
}

int boot_kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv;

	rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp > 0xffffffffull) // unsigned long is 32 bits in the stage
		return -STR_ERANGE;
	*res = (u32)tmp;
	return 0;
}

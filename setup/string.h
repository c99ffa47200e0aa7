/*
 * The stage's string and number routines (string.cpp). The stage has no C
 * library: this is all of it, and each routine keeps its own result
 * convention, stated beside it.
 *
 * Only boot.h includes this file. In the host build, a system header that
 * asks for <string.h> through an include path holding setup/ is handed
 * the C library's own header instead; the stage's names are renamed for
 * the host by sim_names.h.
 */
#if defined(SETUP_HOST) && !defined(SETUP_BOOT_H)
#include_next <string.h>
#elif !defined(SETUP_STRING_H)
#define SETUP_STRING_H

// Status codes of the strict parsers, returned negated.
constexpr int STR_EINVAL = 22; // no digits, or more after them than one line feed
constexpr int STR_ERANGE = 34; // the value does not fit the result

// 0 when the len bytes are equal, 1 when any differ (no order). len < 65536.
int memcmp(const void *s1, const void *s2, size_t len);
int bcmp(const void *s1, const void *s2, size_t len);
// The difference of the first differing bytes, taken unsigned (-255 to 255); 0 if equal.
int strcmp(const char *str1, const char *str2);
// -1, 0 or +1 over at most count bytes.
int strncmp(const char *cs, const char *ct, size_t count);
size_t strlen(const char *s);
// Reads no byte at or beyond s + maxlen.
size_t strnlen(const char *s, size_t maxlen);
// The leftmost occurrence of s2 in s1; s1 itself when s2 is empty; else null.
char *strstr(const char *s1, const char *s2);
// The first byte equal to the low byte of c; strchr(s, 0) finds the NUL.
char *strchr(const char *s, int c);

// Decimal digits, no sign, wrapping modulo 2^32.
unsigned int atou(const char *s);
/*
 * No sign, no leading blanks, wrapping modulo 2^64. Base 0 chooses: "0x"
 * and a hex digit give 16, a leading 0 gives 8, else 10. Base 16 skips a
 * leading "0x". The base must be 0 or 2 to 16. *endp (if endp) gets the
 * first byte not consumed.
 */
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
// As simple_strtoull with an optional '-', truncated to 32 bits.
long simple_strtol(const char *cp, char **endp, unsigned int base);
/*
 * Strict: an optional '+', digits as above, at most one line feed, then
 * the NUL. 0, -STR_EINVAL or -STR_ERANGE; *res is written on success only.
 */
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
// As kstrtoull, with -STR_ERANGE above 2^32 - 1.
int boot_kstrtoul(const char *s, unsigned int base, unsigned long *res);

#endif

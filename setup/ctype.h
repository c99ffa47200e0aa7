/*
 * The character tests of the text routines, inline: they are a compare or
 * two each. Only boot.h includes this file (see string.h for why a host
 * header may land here instead of its own <ctype.h>).
 */
#if defined(SETUP_HOST) && !defined(SETUP_BOOT_H)
#include_next <ctype.h>
#elif !defined(SETUP_CTYPE_H)
#define SETUP_CTYPE_H

// '0' to '9'. One unsigned compare: anything below '0' wraps to a large value.
static inline int isdigit(int ch)
{
	return (unsigned int)(ch - '0') <= 9;
}

// '0' to '9', 'a' to 'f', 'A' to 'F'. Clearing bit 5 folds 'a'..'f' onto 'A'..'F'.
static inline int isxdigit(int ch)
{
	if (isdigit(ch))
		return 1;
	return (unsigned int)((ch & ~0x20) - 'A') <= 5;
}

// Lower case for a letter only: sets bit 5, which turns other bytes into
// something else. Applied only where a letter is expected.
static inline char _tolower(char c)
{
	return c | 0x20;
}

#endif

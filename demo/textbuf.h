/*
 * A short text built in a fixed buffer, for text that is placed rather than
 * printed (the demo kernel's status row, the test picture's captions).
 */
#ifndef DEMO_TEXTBUF_H
#define DEMO_TEXTBUF_H

#include <stddef.h>

struct text_buf {
	char data[80];
	size_t len; /* characters held; data[len] is a NUL */
};

/* Append s; what does not fit is dropped. */
inline void append(text_buf &t, const char *s)
{
	while (*s && t.len + 1 < sizeof t.data)
		t.data[t.len++] = *s++;
	t.data[t.len] = '\0';
}

/* Append v in decimal. */
inline void append_uint(text_buf &t, unsigned v)
{
	char digits[12];
	char *p = digits + sizeof digits;
	*--p = '\0';
	do {
		*--p = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	append(t, p);
}

#endif

// The command-line scanners: the kernel command line is read in place,
// one byte at a time through FS, never copied.
//
// Words are separated by any byte from 0x01 to 0x20; the NUL ends the
// line. There is no quoting: a '"' is an ordinary byte. Option names match
// byte for byte, case included, and only at the start of a word.

#include "boot.h"

#define CMDLINE_SEG_END 0x10000 // offsets run up to 0xFFFF in the line's segment

// Tab, carriage return and line feed separate words just as a blank does.
static inline bool myisspace(u8 c)
{
	return c <= ' ';
}

enum state {
	st_wordstart, // between words
	st_wordcmp,   // matching the word against the option; opptr is the next byte to match
	st_wordskip,  // the word is not the option: skip to its end
	st_bufcpy,    // copying the value after "option=" (value scanner only)
};

/*
 * The value of the last "option=value" on the line. Returns -1 when there
 * is no line or no such word, else the full length of the value; buffer
 * gets at most bufsize - 1 of its bytes and a NUL (nothing when bufsize is
 * 0). A result of bufsize or more means the value was cut.
 */
int __cmdline_find_option(unsigned long cmdline_ptr, const char *option, char *buffer, int bufsize)
{
	addr_t cptr;
	u8 c;
	int len = -1;
	const char *opptr = NULL;
	char *bufptr = buffer;
	enum state state = st_wordstart;

	if (!cmdline_ptr)
		return -1; // no command line

	cptr = cmdline_ptr & 0xf;
	set_fs(cmdline_ptr >> 4);

	while (cptr < CMDLINE_SEG_END && (c = rdfs8(cptr++))) {
		switch (state) {
		case st_wordstart:
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];

		case st_wordcmp:
			if (c == '=' && !*opptr) {
				// A later occurrence starts the copy again: the last one wins.
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
			} else if (myisspace(c)) {
				state = st_wordstart;
			} else if (c != (u8)*opptr++) {
				state = st_wordskip;
			}
			break;

		case st_wordskip:
			if (myisspace(c))
				state = st_wordstart;
			break;

		case st_bufcpy:
			if (myisspace(c)) {
				state = st_wordstart;
			} else {
				if (len < bufsize - 1)
					*bufptr++ = c;
				len++;
			}
			break;
		}
	}

	if (bufsize)
		*bufptr = '\0';
	return len;
}

/*
 * Whether "option" stands on the line as a word of its own. Returns -1
 * when there is no line, 0 when the word is absent (or the line runs to
 * the end of the segment without a NUL), else the position, counted from
 * 1, of the first byte of its first occurrence.
 */
int __cmdline_find_option_bool(unsigned long cmdline_ptr, const char *option)
{
	addr_t cptr;
	u8 c;
	int pos = 0, wstart = 0;
	const char *opptr = NULL;
	enum state state = st_wordstart;

	if (!cmdline_ptr)
		return -1; // no command line

	cptr = cmdline_ptr & 0xf;
	set_fs(cmdline_ptr >> 4);

	while (cptr < CMDLINE_SEG_END) {
		c = rdfs8(cptr++);
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			else if (myisspace(c))
				break;

			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];

		case st_wordcmp:
			if (!*opptr) {
				// The whole name matched: the word must end here.
				if (myisspace(c)) // the NUL too
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (myisspace(c)) {
				state = st_wordstart;
			} else if (c != (u8)*opptr++) {
				state = st_wordskip;
			}
			break;

		case st_wordskip:
			if (!c)
				return 0;
			else if (myisspace(c))
				state = st_wordstart;
			break;

		default: // st_bufcpy: not used here
			break;
		}
	}

	return 0;
}

// Formatted output: vsprintf, sprintf and printf over 32-bit arguments.
//
// The language: flags "-+ #0", a width (digits or *), a precision (. and
// digits or *), one qualifier (h, l or L) and the conversions c s p n % o
// x X d i u. No floating point, no 64-bit integers.

#include "boot.h"

#define FILL_ZEROS 1   // '0': pad with zeros after the sign and prefix
#define SIGNED_CONV 2  // d, i: the value is signed
#define SHOW_PLUS 4    // '+': non-negative signed values get '+'
#define SHOW_BLANK 8   // ' ': non-negative signed values get a blank
#define ALIGN_LEFT 16  // '-': pad on the right; beats FILL_ZEROS
#define LOWER_HEX 32   // x: lower-case digits and prefix (the bit that lower-cases)
#define BASE_PREFIX 64 // '#': "0" in base 8, "0x"/"0X" in base 16

#define PRINTF_BUF_SIZE 1024 // one printf message and its NUL

// The output of the running call: a buffer with room for limit
// characters before the NUL. Characters past the room are counted but not
// stored. One record for all calls: the stage has one thread and the
// formatter calls nothing that formats.
static struct {
	char *buf;
	size_t len;   // characters produced so far
	size_t limit; // characters that fit
} out;

static void emit(char c)
{
	if (out.len < out.limit)
		out.buf[out.len] = c;
	out.len++;
}

// n copies of c (none for n <= 0). Past the room they are only counted:
// a width or precision of up to INT_MAX must not walk that far for a
// message cut at its buffer's end.
static void emit_n(char c, int n)
{
	while (n > 0 && out.len < out.limit) {
		emit(c);
		n--;
	}
	if (n > 0)
		out.len += n;
}

// A run of decimal digits; wraps on absurd lengths rather than checking.
static __attribute__((noinline)) int skip_atoi(const char **s)
{
	unsigned int i = 0;

	while (isdigit(**s))
		i = i * 10 + (*(*s)++ - '0');
	return i;
}

static void number(u32 num, int base, int size, int precision, int type)
{
	char tmp[12]; // 32 bits take at most 11 digits (base 8)
	char c, sign, locase;
	int i;

	locase = type & LOWER_HEX;
	if (type & ALIGN_LEFT)
		type &= ~FILL_ZEROS;
	c = (type & FILL_ZEROS) ? '0' : ' ';
	sign = 0;
	if (type & SIGNED_CONV) {
		if ((s32)num < 0) {
			sign = '-';
			num = -num;
			size--;
		} else if (type & SHOW_PLUS) {
			sign = '+';
			size--;
		} else if (type & SHOW_BLANK) {
			sign = ' ';
			size--;
		}
	}
	if (type & BASE_PREFIX) {
		if (base == 16)
			size -= 2;
		else if (base == 8)
			size--;
	}

	// Least significant first; OR-ing 0x20 lower-cases A to F only.
	i = 0;
	do {
		tmp[i++] = "0123456789ABCDEF"[num % base] | locase;
		num /= base;
	} while (num);

	if (i > precision)
		precision = i;
	// Only a positive size pads: from 0 or more, taking a precision of
	// up to INT_MAX cannot overflow.
	if (size < 0)
		size = 0;
	size -= precision;
	if (!(type & (FILL_ZEROS | ALIGN_LEFT))) {
		emit_n(' ', size);
		size = 0;
	}
	if (sign)
		emit(sign);
	if (type & BASE_PREFIX) {
		if (base != 10)
			emit('0');
		if (base == 16)
			emit('X' | locase);
	}
	if (!(type & ALIGN_LEFT)) {
		emit_n(c, size);
		size = 0;
	}
	emit_n('0', precision - i);
	while (i-- > 0)
		emit(tmp[i]);
	emit_n(' ', size);
}

// Formats into buf, storing at most limit characters and the NUL; returns
// the number stored before the NUL.
static int format(char *buf, size_t limit, const char *fmt, va_list args)
{
	int flags, field_width, precision, qualifier, base, len;
	const char *s;
	char c;
	u32 num;

	out.buf = buf;
	out.len = 0;
	out.limit = limit;

	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			emit(*fmt);
			continue;
		}

		flags = 0;
	repeat:
		++fmt; // also skips the '%'
		switch (*fmt) {
		case '-': flags |= ALIGN_LEFT; goto repeat;
		case '+': flags |= SHOW_PLUS; goto repeat;
		case ' ': flags |= SHOW_BLANK; goto repeat;
		case '#': flags |= BASE_PREFIX; goto repeat;
		case '0': flags |= FILL_ZEROS; goto repeat;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			field_width = va_arg(args, int);
			if (field_width < 0) {
				field_width = -(unsigned int)field_width;
				flags |= ALIGN_LEFT;
			}
		}
		// A width that came out negative (a run of digits past INT_MAX
		// wraps, and a * of INT_MIN has no absolute value) is no width:
		// the sums of number and of the string padding cannot overflow.
		if (field_width < -1)
			field_width = -1;

		precision = -1;
		if (*fmt == '.') {
			++fmt;
			if (*fmt == '*') {
				++fmt;
				precision = va_arg(args, int);
			} else {
				precision = skip_atoi(&fmt); // no digits: 0
			}
			if (precision < 0)
				precision = 0;
		}

		qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
			qualifier = *fmt;
			++fmt;
		}

		base = 10;
		switch (*fmt) {
		case 'c':
			// A string of one byte: the same padding, and no precision.
			c = (char)va_arg(args, int);
			s = &c;
			len = 1;
			goto string;

		case 's':
			s = va_arg(args, char *);
			len = strnlen(s, precision); // -1: no limit
		string:
			if (!(flags & ALIGN_LEFT))
				emit_n(' ', field_width - len);
			for (int i = 0; i < len; ++i)
				emit(*s++);
			if (flags & ALIGN_LEFT)
				emit_n(' ', field_width - len);
			continue;

		case 'p':
			if (field_width == -1) {
				field_width = 8; // a 32-bit value in full
				flags |= FILL_ZEROS;
			}
			base = 16;
			num = (u32)(uintptr_t)va_arg(args, void *);
			goto integer; // upper case, and no qualifier

		case 'n':
			// int and long are both 32 bits: one store serves %n and %ln.
			*va_arg(args, int *) = out.len;
			continue;

		case '%':
			emit('%');
			continue;

		case 'o':
			base = 8;
			break;

		case 'x':
			flags |= LOWER_HEX;
			[[fallthrough]];
		case 'X':
			base = 16;
			break;

		case 'd':
		case 'i':
			flags |= SIGNED_CONV;
			break;

		case 'u':
			break;

		default:
			// Echoed with its '%'; a '%' at the very end is written alone.
			emit('%');
			if (*fmt)
				emit(*fmt);
			else
				--fmt;
			continue;
		}

		num = va_arg(args, unsigned int);
		if (qualifier == 'h') {
			num = (u16)num;
			if (flags & SIGNED_CONV)
				num = (s16)num;
		}
	integer:
		number(num, base, field_width, precision, flags);
	}

	if (out.len > out.limit)
		out.len = out.limit;
	out.buf[out.len] = '\0';
	return out.len;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return format(buf, (size_t)-1, fmt, args); // the caller sized buf
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsprintf(buf, fmt, args);
	va_end(args);
	return i;
}

// The message buffer is static, not on the stack: the stack has only
// STACK_SIZE (1 KiB) above the heap or the data, and a 1 KiB frame would
// run over them. The stage runs one printf at a time. format ends what it
// writes with a NUL, so the buffer need not start cleared.
NOINIT_DATA static char printf_buf[PRINTF_BUF_SIZE];

// One message of at most PRINTF_BUF_SIZE - 1 characters: a longer one is
// cut there. Returns the characters written, not counting the carriage
// returns puts adds before line feeds.
int printf(const char *fmt, ...)
{
	va_list args;
	int printed;

	va_start(args, fmt);
	printed = format(printf_buf, sizeof(printf_buf) - 1, fmt, args);
	va_end(args);

	puts(printf_buf);
	return printed;
}

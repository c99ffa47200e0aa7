/* The runtime (rt.h): port I/O helpers, serial port, text screen, formatted output, strings, exit. */
#include "rt.h"

/* ---- Block memory: the compiler may call these even in freestanding code ---- */

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
	void *d = dst;
	asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
	return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dst);
	const unsigned char *s = static_cast<const unsigned char *>(src);
	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	/* Overlapping with dst above src: copy from the end down. */
	const unsigned char *s_end = s + n - 1;
	unsigned char *d_end = d + n - 1;
	asm volatile("std; rep movsb; cld" : "+D"(d_end), "+S"(s_end), "+c"(n) : : "memory");
	return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
	void *d = dst;
	asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
	return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(a);
	const unsigned char *q = static_cast<const unsigned char *>(b);
	for (size_t i = 0; i < n; i++)
		if (p[i] != q[i])
			return p[i] < q[i] ? -1 : 1;
	return 0;
}

/* ---- Processor ---- */

void halt_forever()
{
	for (;;)
		asm volatile("cli; hlt");
}

namespace {

/* One entry per byte value: the remainder of that byte shifted through
   eight steps of the polynomial. */
struct crc32_table {
	uint32_t v[256];
};
constexpr crc32_table CRC32_TABLE = [] {
	crc32_table t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t.v[i] = c;
	}
	return t;
}();

} // namespace

uint32_t crc32(uint32_t addr, uint32_t n)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr));
	uint32_t c = 0xFFFFFFFFu;
	for (uint32_t i = 0; i < n; i++)
		c = CRC32_TABLE.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
	return ~c;
}

uint64_t peek64(uint32_t addr)
{
	return static_cast<uint64_t>(peek32(addr + 4)) << 32 | peek32(addr);
}

int a20_enabled()
{
	/* With A20 off, bit 20 of every address is forced to 0 and the two
	   probe addresses are one memory cell: what is written through the
	   high one shows through the low one. */
	constexpr uint32_t pattern = 0x5AA5C33Cu;
	const uint32_t saved_low = peek32(A20_PROBE_LOW);
	const uint32_t saved_high = peek32(A20_PROBE_HIGH);
	poke32(A20_PROBE_LOW, pattern);
	poke32(A20_PROBE_HIGH, ~pattern);
	const int on = peek32(A20_PROBE_LOW) == pattern;
	/* High first: when the two alias, the low value (equal to the high one) is what stays. */
	poke32(A20_PROBE_HIGH, saved_high);
	poke32(A20_PROBE_LOW, saved_low);
	return on;
}

/* ---- Serial port ---- */

namespace {

/* 16550 registers, offsets from the base port (National Semiconductor data sheet). */
constexpr uint16_t UART_THR = 0; /* transmit holding (write); divisor low with DLAB */
constexpr uint16_t UART_IER = 1; /* interrupt enable; divisor high with DLAB */
constexpr uint16_t UART_FCR = 2; /* FIFO control (write) */
constexpr uint16_t UART_LCR = 3; /* line control */
constexpr uint16_t UART_MCR = 4; /* modem control */
constexpr uint16_t UART_LSR = 5; /* line status */
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;              /* divisor latch access */
constexpr uint8_t FCR_ENABLE_CLEAR = 0x07;      /* FIFOs on, both cleared */
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr uint8_t LSR_THRE = 1u << 5;           /* room for a character */
constexpr uint8_t LSR_TEMT = 1u << 6;           /* transmitter completely empty */
constexpr uint32_t UART_CLOCK_BAUD = 115200;    /* 1.8432 MHz input clock / 16 */
/* Bound on every wait for the UART. A missing UART reads 0xFF and never
   waits; a stuck one costs a fraction of a second per character at most. */
constexpr unsigned UART_WAIT_LOOPS = 200000;

uint16_t serial_base;   /* 0: no serial port programmed */

bool serial_wait(uint8_t lsr_bits)
{
	for (unsigned i = 0; i < UART_WAIT_LOOPS; i++)
		if ((inb(serial_base + UART_LSR) & lsr_bits) == lsr_bits)
			return true;
	return false;
}

} // namespace

void serial_init(uint16_t base, uint32_t baud)
{
	const uint32_t divisor = baud ? UART_CLOCK_BAUD / baud : 1;
	outb(base + UART_IER, 0);
	outb(base + UART_LCR, LCR_DLAB);
	outb(base + UART_THR, divisor & 0xFF);
	outb(base + UART_IER, (divisor >> 8) & 0xFF);
	outb(base + UART_LCR, LCR_8N1);
	outb(base + UART_FCR, FCR_ENABLE_CLEAR);
	outb(base + UART_MCR, MCR_DTR_RTS);
	serial_base = base;
}

void serial_putc(char c)
{
	if (!serial_base)
		return;
	serial_wait(LSR_THRE);
	outb(serial_base + UART_THR, static_cast<uint8_t>(c));
}

void serial_flush()
{
	if (serial_base)
		serial_wait(LSR_THRE | LSR_TEMT);
}

/* ---- Text screen ---- */

namespace {

constexpr uint8_t CRTC_CURSOR_HIGH = 0x0E;
constexpr uint8_t CRTC_CURSOR_LOW = 0x0F;

struct text_screen {
	volatile uint16_t *cells;
	uint16_t crtc_port;
	unsigned cols, rows;
	unsigned row, col;
	unsigned kept_rows; /* rows at the top that scrolling leaves in place */
	uint8_t attr;
};

text_screen screen;

void screen_clear_row(unsigned row)
{
	const uint16_t blank = static_cast<uint16_t>(screen.attr << 8 | ' ');
	for (unsigned c = 0; c < screen.cols; c++)
		screen.cells[row * screen.cols + c] = blank;
}

void screen_newline()
{
	screen.col = 0;
	if (screen.row + 1 < screen.rows) {
		screen.row++;
		return;
	}
	for (unsigned i = screen.kept_rows * screen.cols; i < (screen.rows - 1) * screen.cols; i++)
		screen.cells[i] = screen.cells[i + screen.cols];
	screen_clear_row(screen.rows - 1);
}

} // namespace

void screen_init(uint32_t buffer, uint16_t crtc_port, unsigned cols, unsigned rows)
{
	screen.cells = reinterpret_cast<volatile uint16_t *>(buffer);
	screen.crtc_port = crtc_port;
	screen.cols = cols;
	screen.rows = rows;
	screen.row = screen.col = 0;
	screen.kept_rows = 0;
	screen.attr = vga_attr(VGA_LIGHT_GREY);
	for (unsigned r = 0; r < rows; r++)
		screen_clear_row(r);
}

void screen_keep_rows()
{
	/* At least one row must stay free to scroll. */
	if (screen.cells)
		screen.kept_rows = screen.row < screen.rows - 1 ? screen.row : screen.rows - 1;
}

void screen_set_attr(uint8_t attr)
{
	screen.attr = attr;
}

void screen_putc(char c)
{
	if (!screen.cells)
		return;
	switch (c) {
	case '\n':
		screen_newline();
		return;
	case '\r':
		screen.col = 0;
		return;
	case '\t':
		do
			screen_putc(' ');
		while (screen.col % 8);
		return;
	}
	if (screen.col == screen.cols)
		screen_newline();
	screen.cells[screen.row * screen.cols + screen.col] =
		static_cast<uint16_t>(screen.attr << 8 | static_cast<uint8_t>(c));
	screen.col++;
}

void screen_sync_cursor()
{
	if (!screen.cells)
		return;
	const unsigned col = screen.col < screen.cols ? screen.col : screen.cols - 1;
	const unsigned pos = screen.row * screen.cols + col;
	outb(screen.crtc_port, CRTC_CURSOR_HIGH);
	outb(screen.crtc_port + 1, (pos >> 8) & 0xFF);
	outb(screen.crtc_port, CRTC_CURSOR_LOW);
	outb(screen.crtc_port + 1, pos & 0xFF);
}

/* ---- Output ---- */

namespace {
unsigned enabled_sinks;
}

void set_outputs(unsigned sinks)
{
	enabled_sinks = sinks;
}

unsigned outputs()
{
	return enabled_sinks;
}

void put_char(char c)
{
	if (enabled_sinks & OUT_SERIAL) {
		if (c == '\n')
			serial_putc('\r');
		serial_putc(c);
	}
	if (enabled_sinks & OUT_DEBUGCON)
		outb(DEBUGCON_PORT, static_cast<uint8_t>(c));
	if (enabled_sinks & OUT_SCREEN)
		screen_putc(c);
}

void put_str(const char *s)
{
	while (*s)
		put_char(*s++);
}

uint64_t udivmod64(uint64_t n, uint32_t d, uint32_t *rem)
{
	/* Long division in two steps of divl (EDX:EAX / d): the high word
	   first, then its remainder with the low word, whose quotient fits in
	   32 bits because that remainder is below d. */
	const uint32_t hi = static_cast<uint32_t>(n >> 32);
	const uint32_t q_hi = hi / d;
	uint32_t r = hi % d;
	uint32_t q_lo;
	asm("divl %4" : "=a"(q_lo), "=d"(r) : "a"(static_cast<uint32_t>(n)), "d"(r), "rm"(d));
	if (rem)
		*rem = r;
	return static_cast<uint64_t>(q_hi) << 32 | q_lo;
}

namespace {

/* Digits of v in base (10 or 16) into the end of buf; returns the first digit. */
char *format_unsigned(char *end, uint64_t v, unsigned base, bool upper)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char *p = end;
	do {
		uint32_t digit;
		v = udivmod64(v, base, &digit);
		*--p = digits[digit];
	} while (v);
	return p;
}

struct field_format {
	bool left;      /* '-': pad on the right */
	bool zero;      /* '0': pad numbers with zeros */
	unsigned width;
};

int put_padded(const char *s, size_t len, const field_format &ff, bool numeric)
{
	int n = 0;
	const size_t pad = ff.width > len ? ff.width - len : 0;
	const char pad_char = ff.zero && numeric && !ff.left ? '0' : ' ';
	/* Zero padding goes after a sign. */
	if (pad_char == '0' && len && *s == '-') {
		put_char('-');
		n++;
		s++;
		len--;
	}
	if (!ff.left)
		for (size_t i = 0; i < pad; i++, n++)
			put_char(pad_char);
	for (size_t i = 0; i < len; i++, n++)
		put_char(s[i]);
	if (ff.left)
		for (size_t i = 0; i < pad; i++, n++)
			put_char(' ');
	return n;
}

} // namespace

int vprint(const char *fmt, va_list ap)
{
	int n = 0;
	while (*fmt) {
		if (*fmt != '%') {
			put_char(*fmt++);
			n++;
			continue;
		}
		fmt++;
		field_format ff{};
		for (;; fmt++) {
			if (*fmt == '-')
				ff.left = true;
			else if (*fmt == '0')
				ff.zero = true;
			else
				break;
		}
		if (*fmt == '*') {
			const int w = va_arg(ap, int);
			ff.width = w < 0 ? 0 : static_cast<unsigned>(w);
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			ff.width = ff.width * 10 + static_cast<unsigned>(*fmt++ - '0');
		int longs = 0;
		while (*fmt == 'l' || *fmt == 'h' || *fmt == 'z') {
			if (*fmt == 'l')
				longs++;
			fmt++;
		}
		char buf[24];
		char *const end = buf + sizeof buf;
		const char conv = *fmt ? *fmt++ : '\0';
		switch (conv) {
		case 'd':
		case 'i': {
			const int64_t v = longs >= 2 ? va_arg(ap, long long) : va_arg(ap, long);
			const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
			char *p = format_unsigned(end, mag, 10, false);
			if (v < 0)
				*--p = '-';
			n += put_padded(p, static_cast<size_t>(end - p), ff, true);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			const uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned long);
			char *p = format_unsigned(end, v, conv == 'u' ? 10 : 16, conv == 'X');
			n += put_padded(p, static_cast<size_t>(end - p), ff, true);
			break;
		}
		case 'p': {
			const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
			char *p = format_unsigned(end, v, 16, false);
			while (end - p < 8)
				*--p = '0';
			*--p = 'x';
			*--p = '0';
			n += put_padded(p, static_cast<size_t>(end - p), ff, false);
			break;
		}
		case 'c': {
			const char c = static_cast<char>(va_arg(ap, int));
			n += put_padded(&c, 1, ff, false);
			break;
		}
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			n += put_padded(s, str_nlen(s, 0xFFFFFFFFu), ff, false);
			break;
		}
		case '%':
			put_char('%');
			n++;
			break;
		default: /* unknown conversion: show it as written */
			put_char('%');
			n++;
			if (conv) {
				put_char(conv);
				n++;
			}
			break;
		}
	}
	return n;
}

int print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = vprint(fmt, ap);
	va_end(ap);
	return n;
}

const char *format_size(char *buf, uint64_t bytes)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	unsigned u = 0;
	while (u + 1 < sizeof units / sizeof units[0] && bytes >> (10 * (u + 1)))
		u++;
	const unsigned shift = 10 * u;
	const uint64_t whole = bytes >> shift;
	/* One decimal, truncated: (remainder * 10) >> shift, computed on the top
	   bits so that the product cannot overflow. */
	unsigned tenths = 0;
	if (shift) {
		const uint64_t rem = bytes & ((uint64_t{1} << shift) - 1);
		tenths = static_cast<unsigned>(((rem >> (shift - 10)) * 10) >> 10);
	}
	char digits[24];
	char *const end = digits + sizeof digits;
	const char *p = format_unsigned(end, whole, 10, false);
	char *o = buf;
	while (p < end)
		*o++ = *p++;
	if (tenths) {
		*o++ = '.';
		*o++ = static_cast<char>('0' + tenths);
	}
	*o++ = ' ';
	for (const char *s = units[u]; *s;)
		*o++ = *s++;
	*o = '\0';
	return buf;
}

/* ---- Strings and the command line ---- */

size_t str_nlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

bool cmdline_find(const char *cmdline, size_t len, const char *name, const char **value,
		  size_t *value_len)
{
	bool found = false;
	size_t i = 0;
	const size_t name_len = str_nlen(name, 256);
	while (i < len && cmdline[i]) {
		while (i < len && is_cmdline_space(cmdline[i]))
			i++;
		const size_t start = i;
		while (i < len && cmdline[i] && !is_cmdline_space(cmdline[i]))
			i++;
		const size_t word_len = i - start;
		const char *word = cmdline + start;
		if (word_len < name_len || memcmp(word, name, name_len) != 0)
			continue;
		if (word_len == name_len) {
			found = true;
			*value = nullptr;
			*value_len = 0;
		} else if (word[name_len] == '=') {
			found = true;
			*value = word + name_len + 1;
			*value_len = word_len - name_len - 1;
		}
	}
	return found;
}

bool parse_u32(const char *s, size_t len, uint32_t *out)
{
	unsigned base = 10;
	if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s += 2;
		len -= 2;
	}
	if (len == 0)
		return false;
	uint64_t v = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned digit;
		const char c = s[i];
		if (c >= '0' && c <= '9')
			digit = static_cast<unsigned>(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			digit = static_cast<unsigned>(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F')
			digit = static_cast<unsigned>(c - 'A' + 10);
		else
			return false;
		v = v * base + digit;
		if (v > 0xFFFFFFFFu)
			return false;
	}
	*out = static_cast<uint32_t>(v);
	return true;
}

/* ---- Ending an emulator run ---- */

void emulator_exit(uint8_t value)
{
	serial_flush();
	outb(QEMU_DEBUG_EXIT_PORT, value);
	for (const char *s = "Shutdown"; *s; s++)
		outb(BOCHS_SHUTDOWN_PORT, static_cast<uint8_t>(*s));
	halt_forever();
}

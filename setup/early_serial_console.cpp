// The early serial console: "earlyprintk" or "console" on the command line
// names a UART, which is programmed here; from then on putchar (tty.cpp)
// mirrors every character to it.

#include "boot.h"

// 8250/16550 registers, as offsets from the base port (the data sheet's layout).
constexpr int UART_DLL = 0; // divisor latch low byte (while LCR_DLAB is set)
constexpr int UART_DLH = 1; // divisor latch high byte (while LCR_DLAB is set)
constexpr int UART_IER = 1; // interrupt enable
constexpr int UART_FCR = 2; // FIFO control (write only)
constexpr int UART_LCR = 3; // line control
constexpr int UART_MCR = 4; // modem control

constexpr u8 LCR_8N1 = 0x03;  // 8 data bits, no parity, 1 stop bit
constexpr u8 LCR_DLAB = 0x80; // divisor latch access
constexpr u8 MCR_DTR_RTS = 0x03; // DTR and RTS on; OUT2 off keeps the interrupt line quiet

constexpr int DEFAULT_SERIAL_PORT = 0x3f8; // COM1
constexpr int DEFAULT_BAUD = 9600;
constexpr int BASE_BAUD = 115200; // the speed for divisor 1: the UART clock / 16

// The line set-up, written in this order before the divisor (a table is
// smaller than four calls).
struct uart_write {
	u8 reg, value;
};
static const uart_write line_setup[] = {
	{UART_LCR, LCR_8N1},     // 8N1, divisor latch access off
	{UART_IER, 0},           // no UART interrupts
	{UART_FCR, 0},           // FIFOs off
	{UART_MCR, MCR_DTR_RTS},
};

u32 early_serial_baud;

// The ports that ttyS0 and ttyS1 name.
static const int bases[2] = {0x3f8, 0x2f8};

/*
 * A port number from the command line, or -1 for one past the 16-bit
 * port space: cut to 16 bits it would name the DMA controller's ports or
 * another device's, so it names no serial console.
 */
static __attribute__((noinline)) int port_number(const char *s, char **e, int base)
{
	unsigned long long port = simple_strtoull(s, e, base);

	return port > 0xffff ? -1 : (int)port;
}

/*
 * Program the UART at port for baud and make it the console. Registers
 * are written in a fixed order, none is read back for checking, and the
 * UART is not tested for presence. A speed of 0 names no divisor (the
 * division below would fault): the console then stays off and no port is
 * touched.
 */
static void early_serial_init(int port, int baud)
{
	if (baud == 0)
		return;

	for (const uart_write &w : line_setup)
		outb(w.value, port + w.reg);

	int divisor = BASE_BAUD / baud; // 32-bit signed: above 115200 gives 0

	u8 c = inb(port + UART_LCR);
	outb(c | LCR_DLAB, port + UART_LCR);
	outb(divisor & 0xff, port + UART_DLL);
	outb((divisor >> 8) & 0xff, port + UART_DLH);
	outb(c & ~LCR_DLAB, port + UART_LCR);

	early_serial_base = port;
	early_serial_baud = divisor ? BASE_BAUD / divisor : 0;
}

/*
 * earlyprintk=[serial[,0xPORT|,ttySn]|ttySn][,BAUD]: "serial" alone is
 * COM1; a port in hex is taken only after "serial,"; ttyS1 is COM2 and
 * any other ttyS digit COM1. A speed that is missing or 0 is 9600. A
 * value that names no port (earlyprintk=vga), or a port past 0xffff,
 * configures nothing.
 */
static void parse_earlyprintk(void)
{
	char arg[32];
	char *e;
	int pos = 0;
	int port = 0;

	if (cmdline_find_option("earlyprintk", arg, sizeof(arg)) <= 0)
		return;

	if (!strncmp(arg, "serial", 6)) {
		port = DEFAULT_SERIAL_PORT;
		pos = 6;
	}
	if (arg[pos] == ',')
		pos++;

	if (pos == 7 && !strncmp(arg + pos, "0x", 2)) {
		port = port_number(arg + pos, &e, 16);
		if (port < 0)
			return;
		if (port == 0 || e == arg + pos)
			port = DEFAULT_SERIAL_PORT; // "0x" with no digits: COM1, and the text stays for the speed
		else
			pos = e - arg;
	} else if (!strncmp(arg + pos, "ttyS", 4)) {
		pos += 4;
		port = bases[arg[pos] == '1'];
		// The unit digit is skipped, but never the terminator: the
		// bytes past it are not part of the value.
		if (arg[pos])
			pos++;
	}
	if (arg[pos] == ',')
		pos++;

	int baud = (int)simple_strtoull(arg + pos, &e, 0);
	if (baud == 0 || e == arg + pos)
		baud = DEFAULT_BAUD;

	if (port)
		early_serial_init(port, baud);
}

/*
 * The speed the UART is programmed for now, as its divisor latch says. A
 * latch of 0 gives no speed: 0, which leaves the console off.
 */
static unsigned int probe_baud(int port)
{
	u8 lcr = inb(port + UART_LCR);
	outb(lcr | LCR_DLAB, port + UART_LCR);
	u8 dll = inb(port + UART_DLL);
	u8 dlh = inb(port + UART_DLH);
	outb(lcr, port + UART_LCR);

	unsigned int quot = (dlh << 8) | dll;
	if (quot == 0)
		return 0;
	return (unsigned int)BASE_BAUD / quot;
}

/*
 * console=uart8250,io,PORT[,BAUD] or console=uart,io,PORT[,BAUD], numbers
 * in C notation. Without a speed the UART keeps the one it was left with.
 * Port 0 (or no number), or a port past 0xffff, configures nothing and
 * touches no port; a speed of 0, given or read from a divisor latch of 0,
 * leaves the console off.
 */
static void parse_console_uart8250(void)
{
	char optstr[64];
	char *options;
	int port;
	int baud;

	if (cmdline_find_option("console", optstr, sizeof(optstr)) <= 0)
		return;

	if (!strncmp(optstr, "uart8250,io,", 12))
		port = port_number(optstr + 12, &options, 0);
	else if (!strncmp(optstr, "uart,io,", 8))
		port = port_number(optstr + 8, &options, 0);
	else
		return;

	if (port <= 0) // 0 or past 0xffff: none
		return;

	if (*options == ',')
		baud = (int)simple_strtoull(options + 1, &options, 0);
	else
		baud = (int)probe_baud(port);

	early_serial_init(port, baud);
}

// At most one serial port: "earlyprintk" wins over "console".
void console_init(void)
{
	parse_earlyprintk();

	if (!early_serial_base)
		parse_console_uart8250();
}

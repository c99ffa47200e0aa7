// Console character I/O: the firmware's teletype, an optional serial port,
// and keyboard reads with a time-out.

#include "boot.h"

int early_serial_base; // 0: no serial console

#define UART_TX 0        // transmit holding register (written)
#define UART_LSR 5       // line status register
#define UART_LSR_THRE 0x20 // transmit holding register empty

// putchar and puts, with what they call, lie in the first sectors: the
// entry code prints its bad-signature message with them.

static INIT_TEXT void serial_putchar(int ch)
{
	unsigned timeout = 0xffff;

	// A UART that never reports ready still gets the character, late.
	while ((inb(early_serial_base + UART_LSR) & UART_LSR_THRE) == 0 && --timeout)
		cpu_relax();

	outb(ch, early_serial_base + UART_TX);
}

static INIT_TEXT void bios_putchar(int ch)
{
	struct biosregs ireg;

	initregs(&ireg);
	ireg.bx = 0x0007; // page 0, colour 7
	ireg.cx = 0x0001;
	ireg.ah = 0x0e;   // teletype output
	ireg.al = ch;
	intcall(0x10, &ireg, NULL);
}

INIT_TEXT void putchar(int ch)
{
	if (ch == '\n')
		putchar('\r'); // to both sinks, before the line feed

	bios_putchar(ch);

	if (early_serial_base != 0)
		serial_putchar(ch);
}

INIT_TEXT void puts(const char *str)
{
	while (*str)
		putchar(*str++);
}

// A keystroke waiting? It stays in the firmware's buffer.
static int kbd_pending(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x01;
	intcall(0x16, &ireg, &oreg);

	return !(oreg.eflags & X86_EFLAGS_ZF);
}

int getchar(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg); // AH 0: wait for a key and take it
	intcall(0x16, &ireg, &oreg);

	return oreg.al;
}

void kbd_flush(void)
{
	while (kbd_pending())
		getchar();
}

// Seconds of the real-time clock, in BCD; only compared for change.
static u8 gettime(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x02;
	intcall(0x1a, &ireg, &oreg);

	return oreg.dh;
}

// A key, or 0 after 30 changes of the clock's seconds. The keyboard is
// polled first, so a key already waiting is returned at once. A clock that
// never changes means waiting for a key forever.
int getchar_timeout(void)
{
	int cnt = 30;
	u8 t0, t1;

	t0 = gettime();

	while (cnt) {
		if (kbd_pending())
			return getchar();

		t1 = gettime();
		if (t0 != t1) {
			cnt--;
			t0 = t1;
		}
	}

	return 0;
}

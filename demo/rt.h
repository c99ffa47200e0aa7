/*
 * The small freestanding runtime of the programs entered at a hand-over:
 * the 32-bit demo kernel and emulator test payload (rt32, rt32.h) and the
 * 64-bit demo kernel (rt64, demo64/). Built from the same sources for
 * either mode.
 *
 * They run with flat segments and either paging off (32-bit) or the first
 * 4 GiB identity-mapped (64-bit), so a physical address below 4 GiB is a
 * pointer and can be read without a fault. There is no interrupt table:
 * nothing here enables interrupts or may raise an exception, and every wait
 * on a device is a bounded loop.
 */
#ifndef DEMO_RT_H
#define DEMO_RT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "x86.h" /* the EFLAGS and CR0 bits the programs look at */

/* ---- Port I/O ---- */

inline uint8_t inb(uint16_t port)
{
	uint8_t v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

inline void outb(uint16_t port, uint8_t v)
{
	asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

inline void outw(uint16_t port, uint16_t v)
{
	asm volatile("outw %0, %1" : : "a"(v), "Nd"(port));
}

/* Interrupt controller mask registers, read back through the data ports (8259A). */
constexpr uint16_t PIC1_DATA_PORT = 0x21;
constexpr uint16_t PIC2_DATA_PORT = 0xA1;

/* Stop the processor for good: interrupts stay off, so hlt never returns
   except on a non-maskable interrupt, after which it halts again. */
[[noreturn]] void halt_forever();

/* ---- Physical memory below 4 GiB (a physical address is a pointer) ---- */

inline uint8_t peek8(uint32_t addr)
{
	return *reinterpret_cast<const volatile uint8_t *>(addr);
}

inline uint32_t peek32(uint32_t addr)
{
	return *reinterpret_cast<const volatile uint32_t *>(addr);
}

inline void poke32(uint32_t addr, uint32_t v)
{
	*reinterpret_cast<volatile uint32_t *>(addr) = v;
}

/* Little-endian 64-bit value at any address (no alignment needed). */
uint64_t peek64(uint32_t addr);

/* CRC-32 of n bytes from addr: the reflected polynomial 0xEDB88320 with
   all-ones start and end, the checksum of zlib, gzip and Ethernet. */
uint32_t crc32(uint32_t addr, uint32_t n);

/* The two addresses of the A20 probe: they differ in bit 20 only, lie above
   the program (which must end below A20_PROBE_LOW) and exist on any machine
   with at least 4 MiB. */
constexpr uint32_t A20_PROBE_LOW = 0x200000;
constexpr uint32_t A20_PROBE_HIGH = A20_PROBE_LOW | (1u << 20);

/* 1 when the A20 line is on (the probe addresses are distinct memory), 0
   when they alias. Restores the memory it writes. */
int a20_enabled();

/* ---- Serial port (8250/16550 register layout) ---- */

constexpr uint16_t COM1_PORT = 0x3F8;
constexpr uint32_t DEFAULT_BAUD = 115200;

/* Program the UART at base for baud, 8 data bits, no parity, 1 stop bit,
   FIFOs on, no interrupts; later output goes to it. */
void serial_init(uint16_t base, uint32_t baud);
void serial_putc(char c);
/* Wait (bounded) until the transmitter has sent its last bit, so that an
   emulator that stops right after does not lose the tail. */
void serial_flush();

/* ---- Debug console: QEMU's -debugcon and Bochs's port_e9_hack ---- */

constexpr uint16_t DEBUGCON_PORT = 0xE9;

/* ---- Text screen ---- */

constexpr uint32_t VGA_COLOR_TEXT_BUFFER = 0xB8000;
constexpr uint32_t VGA_MONO_TEXT_BUFFER = 0xB0000;
constexpr uint16_t VGA_COLOR_CRTC_PORT = 0x3D4; /* index; data at +1 */
constexpr uint16_t VGA_MONO_CRTC_PORT = 0x3B4;

/* Attribute byte: background << 4 | foreground. */
enum vga_color : uint8_t {
	VGA_BLACK = 0x0,
	VGA_BLUE = 0x1,
	VGA_GREEN = 0x2,
	VGA_CYAN = 0x3,
	VGA_RED = 0x4,
	VGA_LIGHT_GREY = 0x7,
	VGA_DARK_GREY = 0x8,
	VGA_LIGHT_GREEN = 0xA,
	VGA_LIGHT_CYAN = 0xB,
	VGA_LIGHT_RED = 0xC,
	VGA_YELLOW = 0xE,
	VGA_WHITE = 0xF,
};

constexpr uint8_t vga_attr(vga_color fg, vga_color bg = VGA_BLACK)
{
	return static_cast<uint8_t>(bg << 4 | fg);
}

/* Take over a text screen of cols x rows cells at buffer, with its CRT
   controller at crtc_port, and clear it. Output then starts at the top left;
   when the last row is full the screen scrolls up by one row. */
void screen_init(uint32_t buffer, uint16_t crtc_port, unsigned cols, unsigned rows);
/* From now on scrolling leaves the rows above the current one in place. */
void screen_keep_rows();
void screen_set_attr(uint8_t attr);
void screen_putc(char c);
/* Move the hardware cursor to where the next character would go. */
void screen_sync_cursor();

/* ---- Output to the enabled sinks ---- */

enum output_sink : unsigned {
	OUT_SERIAL = 1u << 0,
	OUT_DEBUGCON = 1u << 1,
	OUT_SCREEN = 1u << 2,
};

void set_outputs(unsigned sinks);
unsigned outputs();

/* One character to every enabled sink; '\n' becomes "\r\n" on the serial port. */
void put_char(char c);
void put_str(const char *s);

/* printf subset: %d %i %u %x %X %c %s %p %%, flags '-' and '0', a width
   (or '*'), length modifiers l and ll. Returns the characters written. */
int print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprint(const char *fmt, va_list ap);

/* Human size: "0 B", "512 B", "639 KiB", "255.6 MiB", "4 GiB" (binary units,
   one decimal truncated, dropped when it is 0). buf holds at least 16 bytes. */
constexpr size_t SIZE_TEXT_MAX = 16;
const char *format_size(char *buf, uint64_t bytes);

/* n / d and n % d for a 64-bit n, without the compiler's helper library.
   d must not be 0 (that would raise a divide error, with no handler). */
uint64_t udivmod64(uint64_t n, uint32_t d, uint32_t *rem);

/* ---- Strings and the command line ---- */

/* Length of the NUL-terminated text at s, reading at most max bytes. */
size_t str_nlen(const char *s, size_t max);

/* Words of a kernel command line are separated by the bytes 0x01 to 0x20. */
constexpr bool is_cmdline_space(char c)
{
	return c != 0 && static_cast<unsigned char>(c) <= 0x20;
}

/* Find the word name or name=value in the first len bytes of cmdline (it
   also ends at a NUL). On a match returns true and sets *value to the text
   after '=' (or nullptr for a bare word) and *value_len to its length.
   The last match wins, as with kernel options. */
bool cmdline_find(const char *cmdline, size_t len, const char *name, const char **value,
		  size_t *value_len);

/* Parse an unsigned number: decimal, or hexadecimal after "0x". False on an
   empty text, a stray character or a value above 0xFFFFFFFF. */
bool parse_u32(const char *s, size_t len, uint32_t *out);

/* ---- Ending an emulator run ---- */

constexpr uint16_t QEMU_DEBUG_EXIT_PORT = 0xF4;    /* isa-debug-exit: status (v << 1) | 1 */
constexpr uint16_t BOCHS_SHUTDOWN_PORT = 0x8900;   /* the text "Shutdown" ends Bochs */

/* Flush the serial port, end QEMU with status (value << 1) | 1 and Bochs
   through its shutdown port; on a machine with neither, halt. */
[[noreturn]] void emulator_exit(uint8_t value);

#endif

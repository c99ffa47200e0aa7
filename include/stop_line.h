/*
 * The last words of a boot that cannot go on and may no longer call any
 * firmware: one line on the debug port 0xE9 and on COM1, then a halt with
 * interrupts off, for good. COM1 is programmed as the setup stage's early
 * serial console programs it (115200 baud, 8N1, no interrupts, no FIFOs,
 * DTR and RTS) and polled, with a bounded wait per character, so that a
 * port that never empties cannot hold the stop up.
 *
 * The long-mode entry (32-bit) and the UEFI start program (64-bit) both
 * end this way; the caller writes the text, "rmsetup: " first, and ends
 * the line. Freestanding C++: port I/O only, no data, any position.
 */
#ifndef BOOT_STOP_LINE_H
#define BOOT_STOP_LINE_H

#include <stddef.h>
#include <stdint.h>

namespace stop_line {

constexpr uint16_t DEBUG_PORT = 0xE9;
constexpr uint16_t COM1 = 0x3F8;
// The UART's registers, from its base port.
constexpr uint16_t UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLH = 1, UART_FCR = 2, UART_LCR = 3,
		   UART_MCR = 4, UART_LSR = 5;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80, MCR_DTR_RTS = 0x03, LSR_THRE = 0x20;
constexpr uint8_t DIVISOR_115200 = 1;
constexpr uint32_t UART_WAIT = 0x10000; // polls of the line status before a character goes anyway

inline void outb(uint16_t port, uint8_t v)
{
	asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

inline uint8_t inb(uint16_t port)
{
	uint8_t v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Interrupts off, and COM1 ready for the line.
inline void begin()
{
	asm volatile("cli");
	outb(COM1 + UART_LCR, LCR_8N1);
	outb(COM1 + UART_IER, 0);
	outb(COM1 + UART_FCR, 0);
	outb(COM1 + UART_MCR, MCR_DTR_RTS);
	outb(COM1 + UART_LCR, LCR_8N1 | LCR_DLAB);
	outb(COM1 + UART_DLL, DIVISOR_115200);
	outb(COM1 + UART_DLH, 0);
	outb(COM1 + UART_LCR, LCR_8N1);
}

inline void put(char c)
{
	outb(DEBUG_PORT, static_cast<uint8_t>(c));
	for (uint32_t n = UART_WAIT; n && !(inb(COM1 + UART_LSR) & LSR_THRE); n--)
		asm volatile("pause");
	outb(COM1 + UART_TX, static_cast<uint8_t>(c));
}

inline void put(const char* s)
{
	while (*s)
		put(*s++);
}

inline void put(const char* s, size_t n)
{
	while (n--)
		put(*s++);
}

// 0x and eight hex digits, sixteen for a value at or above 4 GiB.
inline void put_hex(uint64_t v)
{
	put("0x");
	for (int shift = v >> 32 ? 60 : 28; shift >= 0; shift -= 4)
		put("0123456789abcdef"[(v >> shift) & 0xF]);
}

[[noreturn]] inline void halt()
{
	for (;;)
		asm volatile("cli; hlt");
}

// The line's end, and the halt.
[[noreturn]] inline void end()
{
	put("\r\n");
	halt();
}

} // namespace stop_line

#endif

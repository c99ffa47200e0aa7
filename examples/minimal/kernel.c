/*
 * A minimal kernel for the setup stage. The stage enters _start in 32-bit
 * protected mode with the zero page's address in ESI; this kernel takes a
 * stack of its own, clears its bss, and writes one line to COM1 and to the
 * screen (text mode, 0xB8000) with what the zero page holds. Then it ends
 * QEMU through its isa-debug-exit device (port 0xf4); where there is none,
 * it halts.
 */
#include <stdint.h>
#include "bootparam.h"

__asm__(".section .text.entry, \"ax\"\n"
        ".globl _start\n"
        "_start:\n"
        "\tmovl $__bss_start, %edi\n" /* clear the bss: ESI is kept */
        "\tmovl $__bss_end, %ecx\n"
        "\tsubl %edi, %ecx\n"
        "\txorl %eax, %eax\n"
        "\tcld\n"
        "\trep stosb\n"
        "\tmovl $stack + 16384, %esp\n" /* our own stack, in the bss */
        "\tpushl %esi\n"                /* kernel_main(zero page) */
        "\tcall kernel_main\n"
        "1:\tcli\n"
        "\thlt\n"
        "\tjmp 1b\n");

uint8_t stack[16384] __attribute__((aligned(16)));
static volatile uint16_t *screen;

static inline void outb(uint16_t port, uint8_t value)
{
	__asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
	uint8_t value;
	__asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
	return value;
}

static void put(char c)
{
	while (!(inb(0x3F8 + 5) & 0x20)) /* COM1: wait for room to send */
		;
	outb(0x3F8, c);
	if (c != '\n')
		*screen++ = 0x0700 | (uint8_t)c; /* grey on black */
}

static void print(const char *s)
{
	while (*s)
		put(*s++);
}

static void print_number(uint32_t n)
{
	char digits[10];
	int i = 0;

	do
		digits[i++] = '0' + n % 10;
	while (n /= 10);
	while (i > 0)
		put(digits[--i]);
}

void kernel_main(const struct boot_params *zero_page)
{
	const struct screen_info *si = &zero_page->screen_info;
	const char *cmdline = (const char *)zero_page->hdr.cmd_line_ptr;

	/* Start on the row below the setup stage's last line. */
	screen = (volatile uint16_t *)0xB8000 + (si->orig_y + 1) * si->orig_video_cols;

	outb(0x3F8 + 3, 0x80); /* COM1 at 115200 baud, 8 bits, no parity */
	outb(0x3F8 + 0, 1);
	outb(0x3F8 + 1, 0);
	outb(0x3F8 + 3, 0x03);

	print("Hello from the minimal kernel: ");
	print_number(zero_page->e820_entries);
	print(" memory map entries, command line \"");
	print(cmdline ? cmdline : "");
	print("\"\n");

	outb(0xf4, 0x10); /* isa-debug-exit ends QEMU with status 0x10 * 2 + 1 = 33 */
}

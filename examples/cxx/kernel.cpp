/*
 * A C++ kernel for the setup stage. The stage enters _start in 32-bit
 * protected mode with the zero page's address in ESI; _start clears the
 * bss, takes a stack of its own, runs the constructors of the global
 * objects (the table .init_array that kernel.ld gathers: here COM1's,
 * which sets the line up) and calls kernel_main with the zero page.
 * kernel_main writes one line on COM1 with what the zero page holds, then
 * ends QEMU through its isa-debug-exit device (port 0xf4); where there is
 * none, _start halts.
 *
 * Nothing of the C++ run-time library is there: no exceptions, no
 * run-time type information, no operator new, no destructors at exit.
 */
#include <stdint.h>
#include "bootparam.h"

extern "C" {
extern void (*const __init_array_start[])();
extern void (*const __init_array_end[])();
uint8_t stack[16384] __attribute__((aligned(16)));
void run_constructors();
void kernel_main(const boot_params *zero_page);
}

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
        "\tpushl %esi\n"                /* kernel_main's argument: the zero page */
        "\tcall run_constructors\n"
        "\tcall kernel_main\n"
        "1:\tcli\n"
        "\thlt\n"
        "\tjmp 1b\n");

void run_constructors()
{
	for (auto constructor = __init_array_start; constructor != __init_array_end; ++constructor)
		(*constructor)();
}

namespace {

inline void outb(uint16_t port, uint8_t value)
{
	__asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t inb(uint16_t port)
{
	uint8_t value;
	__asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
	return value;
}

// A serial port as an output stream, at 115200 baud, 8 bits, no parity.
class SerialPort
{
public:
	explicit SerialPort(uint16_t base) : base_(base)
	{
		outb(base_ + 3, 0x80); // the divisor latch: 1, for 115200 baud
		outb(base_ + 0, 1);
		outb(base_ + 1, 0);
		outb(base_ + 3, 0x03); // 8 bits, no parity, one stop bit
	}

	SerialPort &operator<<(char c)
	{
		while (!(inb(base_ + 5) & 0x20)) // wait for room to send
			;
		outb(base_, c);
		return *this;
	}

	SerialPort &operator<<(const char *s)
	{
		while (*s)
			*this << *s++;
		return *this;
	}

	SerialPort &operator<<(uint32_t n)
	{
		char digits[10];
		int i = 0;

		do
			digits[i++] = '0' + n % 10;
		while (n /= 10);
		while (i > 0)
			*this << digits[--i];
		return *this;
	}

private:
	uint16_t base_;
};

// Set up by its constructor, which _start runs before kernel_main. Until
// then its port number is 0 (the bss): the line on COM1 shows that it ran.
SerialPort com1(0x3F8);

// The entries of an array in memory, for a range-based for.
template <typename T>
class Span
{
public:
	Span(const T *first, uint32_t count) : first_(first), count_(count)
	{
	}
	const T *begin() const
	{
		return first_;
	}
	const T *end() const
	{
		return first_ + count_;
	}
	uint32_t size() const
	{
		return count_;
	}

private:
	const T *first_;
	uint32_t count_;
};

enum class MemoryType : uint32_t { usable = 1, reserved = 2 };

} // namespace

void kernel_main(const boot_params *zero_page)
{
	Span<boot_e820_entry> memory_map(zero_page->e820_table, zero_page->e820_entries);
	uint64_t usable = 0;
	for (const boot_e820_entry &entry : memory_map)
		if (MemoryType(entry.type) == MemoryType::usable)
			usable += entry.size;
	auto cmdline = reinterpret_cast<const char *>(zero_page->hdr.cmd_line_ptr);

	com1 << "Hello from the C++ kernel: " << memory_map.size() << " memory map entries, "
	     << uint32_t(usable >> 10) << " KiB usable, command line \"" << (cmdline ? cmdline : "")
	     << "\"\n";

	outb(0xf4, 0x10); // isa-debug-exit ends QEMU with status 0x10 * 2 + 1 = 33
}

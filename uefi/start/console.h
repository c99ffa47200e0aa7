// The UEFI start program's console lines: one line for the firmware's text
// console, put together piece by piece (text, the firmware's own UTF-16,
// numbers, a firmware status by its name), and sent in one call; or, once
// the firmware may no longer be called, written on the serial and debug
// ports before the machine stops.
#ifndef UEFI_START_CONSOLE_H
#define UEFI_START_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace uefi {

// One line for the firmware's console; what does not fit is left out.
class line
{
public:
	line& text(const char* s);
	line& wide(const char16* s);
	line& hex(uint64_t v);    // 0x and lower-case digits, no leading zeros
	line& number(uint64_t v); // decimal
	line& status(efi_status s); // the status's name, or "status 0x..."
	// The line, ended by CR LF, to the firmware's console (when it has one).
	void send(efi_system_table* st);
	// The line, ended by CR LF, on COM1 and the debug port 0xE9 (a
	// character beyond ASCII as '?'), then the machine halted with
	// interrupts off (stop.cpp, uefi_stop): for a failure after
	// ExitBootServices was called, when no console may be used.
	[[noreturn]] void stop() const;

private:
	static constexpr size_t CAP = 240;
	void put(char16 c);
	char16 buf_[CAP + 3];
	size_t n_ = 0;
};

// A line that begins with the program's name, as every line it prints does.
line say();

} // namespace uefi

#endif

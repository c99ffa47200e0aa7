// The stop after ExitBootServices was called, when no firmware service may
// be called any more: the line on the debug port and COM1, then the halt
// (stop_line.h). Only the program's own build has it: the host tests put a
// stand-in in its place, as they do for entry.S.
#include <stddef.h>

#include "stop_line.h"

extern "C" [[noreturn]] void uefi_stop(const char* text, size_t length)
{
	stop_line::begin();
	stop_line::put(text, length);
	stop_line::halt(); // the text ends the line
}

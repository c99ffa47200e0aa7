// The UEFI start program (first version): says that it cannot start the
// kernel yet and returns to the firmware.
#include "efi.h"

using namespace uefi;

namespace {

void say(efi_system_table* st, const char* text)
{
	if (!st || !st->con_out)
		return;
	char16 line[160];
	size_t n = 0;
	for (; text[n] && n < 157; n++)
		line[n] = static_cast<uint8_t>(text[n]);
	line[n++] = '\r';
	line[n++] = '\n';
	line[n] = 0;
	st->con_out->output_string(st->con_out, line);
}

} // namespace

extern "C" efi_status EFIAPI efi_start(efi_handle, efi_system_table* st)
{
	say(st, "rmsetup: the UEFI start program cannot start the kernel yet");
	return EFI_UNSUPPORTED;
}

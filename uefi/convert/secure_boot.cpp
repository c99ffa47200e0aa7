// Secure Boot's state; see secure_boot.h.
#include "secure_boot.h"

namespace uefi {

uint8_t secure_boot_state(firmware_flag secure_boot, firmware_flag setup_mode)
{
	// An unread flag matches neither value, so when one variable could not be read the other alone
	// can still give disabled.
	auto is = [](firmware_flag f, uint8_t v) { return f.read && f.value == v; };
	if (is(secure_boot, 1) && is(setup_mode, 0))
		return SECURE_BOOT_ENABLED;
	if (is(secure_boot, 0) || is(setup_mode, 1))
		return SECURE_BOOT_DISABLED;
	return SECURE_BOOT_UNKNOWN;
}

} // namespace uefi

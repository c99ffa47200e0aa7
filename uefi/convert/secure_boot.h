// Secure Boot: the firmware's SecureBoot and SetupMode variables converted
// into the zero page's secure_boot, as kernels read it. One of the UEFI
// start's pure conversions (see uefi/sources.cmake).
#ifndef UEFI_CONVERT_SECURE_BOOT_H
#define UEFI_CONVERT_SECURE_BOOT_H

#include <stdint.h>

namespace uefi {

// boot_params.secure_boot: 0 when no loader said, else what the firmware's
// variables say.
constexpr uint8_t SECURE_BOOT_UNKNOWN = 1;
constexpr uint8_t SECURE_BOOT_DISABLED = 2;
constexpr uint8_t SECURE_BOOT_ENABLED = 3;

// One of the firmware's one-byte variables, as GetVariable answered it:
// read is false when the call failed or gave another size than 1.
struct firmware_flag {
	bool read;
	uint8_t value;
};

// Enabled when SecureBoot is 1 and SetupMode 0; disabled when SecureBoot
// is 0 or SetupMode is 1 (in setup mode no key is enrolled, so nothing is
// checked), whichever of the two could be read; unknown otherwise, also
// for values other than 0 and 1.
uint8_t secure_boot_state(firmware_flag secure_boot, firmware_flag setup_mode);

} // namespace uefi

#endif

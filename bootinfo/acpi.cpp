// The ACPI root and its tables (acpi.h): what is not a template.
#include "acpi.h"

namespace bootinfo {

acpi_pm_timer pm_timer_from(const fadt_timer_fields &f)
{
	if (f.flags & acpi::FADT_HW_REDUCED)
		return {};
	uint64_t port = 0;
	// The 64-bit field supersedes the 32-bit one where it is given; a
	// timer in memory space is one this code cannot read with port
	// instructions, so the 32-bit field is used then, if the firmware
	// filled it too.
	if (f.x_address && f.x_space == acpi::GAS_SYSTEM_IO)
		port = f.x_address;
	else
		port = f.pm_tmr_blk;
	if (!port || port > 0xFFFC)
		return {};
	return {uint16_t(port), (f.flags & acpi::FADT_TMR_VAL_EXT) != 0};
}

} // namespace bootinfo

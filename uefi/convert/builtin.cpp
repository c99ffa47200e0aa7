// The built-in command line and ramdisk; see builtin.h.
#include "convert/builtin.h"

#include "convert/secure_boot.h" // SECURE_BOOT_ENABLED

namespace uefi {

const builtin_record* find_builtin(const uint8_t* kernel, uint64_t avail, const setup_header& hdr)
{
	const uint64_t at = BUILTIN_OFFSET(hdr.init_size);
	// The order matters: avail - at is unsigned and would wrap if avail were below at.
	if (!kernel || avail < at || avail - at < sizeof(builtin_record))
		return nullptr;
	const auto* r = reinterpret_cast<const builtin_record*>(kernel + at);
	// section_size is measured from the record, not from the kernel's first byte, so its limit is
	// what remains behind at.
	if (!builtin_record_ok(*r) || r->section_size > avail - at)
		return nullptr;
	return r;
}

cmdline_source choose_cmdline(bool loader_gave_one, const builtin_record* builtin, uint8_t secure_boot)
{
	if (!builtin || !builtin->cmdline_offset)
		return cmdline_source::loader;
	if (!loader_gave_one)
		return cmdline_source::builtin;
	// Any value but SECURE_BOOT_ENABLED lets the loader's line win.
	return secure_boot == SECURE_BOOT_ENABLED ? cmdline_source::builtin_signed : cmdline_source::loader;
}

bool gives_words(const char* line, uint64_t bytes)
{
	static const char own[] = "BOOT_IMAGE=";
	constexpr uint64_t own_length = sizeof own - 1;
	if (!line)
		return false;
	for (uint64_t i = 0; i < bytes && line[i];) {
		if (line[i] == ' ' || line[i] == '\t' || line[i] == '\n') {
			i++;
			continue;
		}
		uint64_t k = 0;
		while (k < own_length && i + k < bytes && line[i + k] == own[k])
			k++;
		// A partial match is the user's word: "BOOT_IMAGE" without '=' stops at k = 10 of 11. In
		// "BOOT_IMAGE=/k quiet" the first word matches and is skipped, then "quiet" stops at k =
		// 0.
		if (k < own_length)
			return true;
		while (i < bytes && line[i] && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
			i++;
	}
	return false;
}

} // namespace uefi

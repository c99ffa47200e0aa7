// Every builder instantiated as the setup stage would use it, its reads
// through FS as setup/boot.h makes them: compiled with the stage's code
// generation by bootinfo_stage_build.cmake, which checks that nothing
// calls a routine the stage does not have.
#include "acpi.h"
#include "clock.h"
#include "regions.h"
#include "smbios.h"
#include "writer.h"

namespace {

inline uint8_t rdfs8(uint32_t a)
{
	uint8_t v;
	asm volatile("movb %%fs:(%1),%0" : "=q"(v) : "r"(a) : "memory");
	return v;
}
inline uint32_t rdfs32(uint32_t a)
{
	uint32_t v;
	asm volatile("movl %%fs:(%1),%0" : "=r"(v) : "r"(a) : "memory");
	return v;
}

struct fs_reader {
	uint32_t base;
	uint8_t read8(uint64_t p) { return rdfs8(uint32_t(p) - base); }
	uint32_t read32(uint64_t p) { return rdfs32(uint32_t(p) - base); }
	bool readable(uint64_t p, uint32_t n) { return p >= base && p + n <= base + 0x10000; }
};

} // namespace

bootinfo::acpi_root probe_rsdp(uint32_t base)
{
	fs_reader r{base};
	return bootinfo::scan_rsdp(r, base, base + 0x10000);
}

bootinfo::acpi_pm_timer probe_pm_timer(uint64_t rsdp)
{
	fs_reader r{0};
	return bootinfo::find_pm_timer(r, bootinfo::check_rsdp(r, rsdp));
}

bool probe_smbios(uint64_t sm2, uint64_t sm3)
{
	fs_reader r{0xF0000};
	const bootinfo::smbios_entries e = bootinfo::scan_smbios(r, 0xF0000, 0x100000);
	return e.sm2 || bootinfo::check_smbios2(r, sm2) || bootinfo::check_smbios3(r, sm3);
}

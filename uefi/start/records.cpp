// The boot-information records; see records.h.
#include "records.h"

#include "clock.h"
#include "convert/secure_boot.h" // SECURE_BOOT_ENABLED
#include "handover.h"   // LOW_CMDLINE
#include "memory_map.h"
#include "processor.h"
#include "regions.h"
#include "writer.h"

namespace uefi {

namespace {

// Descriptors the map may gain between the records' allocation and the
// final map: the records' own pages, the map's buffer, the firmware's own
// work meanwhile.
constexpr uint32_t MAP_SLACK = 16;
// The regions written beside one per module: the low block, the zero
// page, the command line, the kernel, the records, the firmware's map.
constexpr uint32_t OWN_REGIONS = 6;

constexpr uint32_t CPUID_RDRAND = 1u << 30;  // leaf 1, ECX
constexpr uint32_t CPUID_RDSEED = 1u << 18;  // leaf 7, EBX
constexpr uint32_t CPUID_TSC_LEAF = 0x15;
constexpr uint32_t CPUID_FREQ_LEAF = 0x16;
constexpr uint32_t CPUID_EXT_LEAF = 7;
// Tries for each 8 bytes: RDRAND fails only when its pool is drained for
// a moment (ten tries are the documented rule); RDSEED, which waits on
// the entropy source itself, more often.
constexpr int RDRAND_TRIES = 10;
constexpr int RDSEED_TRIES = 64;

struct cpuid_regs {
	uint32_t r[4]; // EAX, EBX, ECX, EDX
};

cpuid_regs cpuid(uint32_t leaf, uint32_t sub = 0)
{
	cpuid_regs c{};
	uefi_cpuid(leaf, sub, c.r);
	return c;
}

void set_frequency(bootinfo_time* t, const bootinfo::tsc_freq& f)
{
	t->tsc_source = f.source;
	t->tsc_hz = f.hz;
	t->tsc_error_ppm = f.error_ppm;
}

// The counter's frequency as CPUID gives it (leaf 0x15, else 0x16): true
// when it did.
bool frequency_from_cpuid(bootinfo_time* t)
{
	const uint32_t top = cpuid(0).r[0];
	bootinfo::tsc_freq f{};
	if (top >= CPUID_TSC_LEAF) {
		const cpuid_regs c = cpuid(CPUID_TSC_LEAF);
		f = bootinfo::tsc_from_cpuid15(c.r[0], c.r[1], c.r[2]);
	}
	if (!f.source && top >= CPUID_FREQ_LEAF)
		f = bootinfo::tsc_from_cpuid16(cpuid(CPUID_FREQ_LEAF).r[0]);
	set_frequency(t, f);
	return f.source != BOOTINFO_SOURCE_NONE;
}

// 32 bytes from RDSEED (seed) or RDRAND, each 8 with its tries and the
// carry checked: false when one of them could not be had.
bool seed_from_instructions(bool seed, uint8_t* out)
{
	for (uint32_t i = 0; i < BOOTINFO_SEED_BYTES; i += 8) {
		uint64_t v = 0;
		int tries = seed ? RDSEED_TRIES : RDRAND_TRIES;
		while (tries-- > 0 && !uefi_random64(seed, &v)) {
		}
		if (tries < 0)
			return false;
		__builtin_memcpy(out + i, &v, sizeof v);
	}
	return true;
}

// The seed: the firmware's RNG protocol, else RDSEED, else RDRAND; none
// (zeros) when none of them gives one.
void gather_seed(efi_system_table* st, bootinfo_entropy* e)
{
	efi_rng* rng = nullptr;
	efi_status s = st->boot_services->locate_protocol(&RNG_PROTOCOL_GUID, nullptr,
							  reinterpret_cast<void**>(&rng));
	if (!efi_failed(s) && rng && rng->get_rng &&
	    !efi_failed(rng->get_rng(rng, nullptr, BOOTINFO_SEED_BYTES, e->seed))) {
		e->source = BOOTINFO_SEED_UEFI_RNG;
		e->bytes = BOOTINFO_SEED_BYTES;
		return;
	}
	const bool rdrand = cpuid(1).r[2] & CPUID_RDRAND;
	const bool rdseed = cpuid(0).r[0] >= CPUID_EXT_LEAF && (cpuid(CPUID_EXT_LEAF).r[1] & CPUID_RDSEED);
	if (rdseed && seed_from_instructions(true, e->seed))
		e->source = BOOTINFO_SEED_RDSEED;
	else if (rdrand && seed_from_instructions(false, e->seed))
		e->source = BOOTINFO_SEED_RDRAND;
	if (e->source) {
		e->bytes = BOOTINFO_SEED_BYTES;
		return;
	}
	*e = bootinfo_entropy{};
}

// The command line's bytes with its NUL, as the kernel reads it: at most
// its cmdline_size and the NUL.
uint64_t cmdline_bytes(const boot_params* zp)
{
	const char* line = reinterpret_cast<const char*>(uintptr_t{zp->hdr.cmd_line_ptr});
	if (!line)
		return 0;
	uint64_t n = 0;
	const uint64_t most = zp->hdr.cmdline_size ? zp->hdr.cmdline_size : 255;
	while (n < most && line[n])
		n++;
	return n + 1;
}

} // namespace

record_facts* new_record_facts(efi_system_table* st)
{
	// Every field's start is zero (records.h), so zero bytes are the
	// facts: no copy of them is made on the stack.
	static_assert(__is_trivially_copyable(record_facts), "the facts are plain bytes");
	void* p = nullptr;
	const efi_status s = st->boot_services->allocate_pool(EFI_LOADER_DATA, sizeof(record_facts), &p);
	if (efi_failed(s) || !p) {
		line l = say().text("no room for the boot records' facts (").number(sizeof(record_facts));
		l.text(" bytes): ").status(efi_failed(s) ? s : EFI_OUT_OF_RESOURCES).send(st);
		return nullptr;
	}
	__builtin_memset(p, 0, sizeof(record_facts));
	return static_cast<record_facts*>(p);
}

void free_record_facts(efi_system_table* st, record_facts* r)
{
	if (r)
		st->boot_services->free_pool(r);
}

void note_entry(efi_system_table* st, record_facts* r)
{
	r->tsc_at_start = uefi_rdtsc();
	const firmware_tables t = find_firmware_tables(st->configuration_table, st->number_of_table_entries);
	r->firmware.kind = BOOTINFO_FW_UEFI64;
	r->firmware.acpi_rsdp = t.acpi_rsdp;
	r->firmware.acpi_revision = t.acpi_revision;
	r->firmware.smbios = t.smbios;
	r->firmware.smbios3 = t.smbios3;
	r->firmware.efi_system_table = reinterpret_cast<uintptr_t>(st);
	r->time.tsc_at_start = r->tsc_at_start;
	if (frequency_from_cpuid(&r->time))
		return;
	// Else measured against the PM timer over the program's run: its
	// first sample here, its last just before the firmware is left.
	r->pm = find_pm_timer(t.acpi_rsdp);
	if (r->pm.port) {
		r->tsc_pm_start = uefi_rdtsc();
		r->pm_start = uefi_inl(r->pm.port);
	}
}

void gather_records(efi_system_table* st, record_facts* r, uint8_t secure_boot)
{
	if (secure_boot == SECURE_BOOT_ENABLED)
		r->firmware.flags |= BOOTINFO_FW_SECURE_BOOT;
	efi_runtime_services* rt = st->runtime_services;
	efi_time now{};
	if (rt && rt->get_time && !efi_failed(rt->get_time(&now, nullptr)))
		convert_time(now, &r->time);
	gather_seed(st, &r->entropy);
}

efi_status allocate_records(efi_system_table* st, holdings& h, record_facts* r)
{
	efi_boot_services* bs = st->boot_services;
	// The map's size as it is now, without reading it.
	uint64_t need = 0, key = 0, desc_size = 0;
	uint32_t version = 0;
	const efi_status q = bs->get_memory_map(&need, nullptr, &key, &desc_size, &version);
	const uint64_t descriptors = q == EFI_BUFFER_TOO_SMALL && desc_size ? need / desc_size : 0;
	r->map_room = static_cast<uint32_t>(descriptors) + MAP_SLACK;
	const uint32_t bytes = records_size(r->map_room, OWN_REGIONS + r->modules.count, r->modules);
	uint64_t at = BELOW_4G_LAST;
	const efi_status s = bs->allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(bytes), &at);
	if (efi_failed(s)) {
		line l = say().text("no room below 4 GiB for the boot records (").number(bytes);
		l.text(" bytes): ").status(s);
		return fail(st, h, l, s);
	}
	h.records = at;
	h.records_pages = pages_for(bytes);
	return s;
}

void note_last_sample(record_facts* r)
{
	if (!r->pm.port)
		return;
	r->tsc_pm_end = uefi_rdtsc();
	r->pm_end = uefi_inl(r->pm.port);
}

void write_boot_records(const holdings& h, record_facts* r, boot_params* zp, const memory_map& m)
{
	if (r->pm.port)
		set_frequency(&r->time, bootinfo::tsc_from_pm_timer(r->tsc_pm_start, r->pm_start, r->tsc_pm_end,
								     r->pm_end, r->pm.wide));

	const uint64_t zero_page = reinterpret_cast<uintptr_t>(zp);
	region regions[OWN_REGIONS + module_list::MAX];
	uint32_t n = 0;
	regions[n++] = {h.low, h.low_pages * EFI_PAGE_SIZE, BOOTINFO_REGION_START, BOOTINFO_REGION_RECLAIMABLE};
	regions[n++] = {zero_page, sizeof(boot_params), BOOTINFO_REGION_ZERO_PAGE, BOOTINFO_REGION_RECLAIMABLE};
	regions[n++] = {zp->hdr.cmd_line_ptr, cmdline_bytes(zp), BOOTINFO_REGION_CMDLINE,
			BOOTINFO_REGION_RECLAIMABLE};
	regions[n++] = {r->kernel_at, r->kernel_memory, BOOTINFO_REGION_KERNEL, 0};
	for (uint32_t i = 0; i < r->modules.count; i++)
		regions[n++] = {r->modules.files[i].at, r->modules.files[i].size, BOOTINFO_REGION_MODULE, 0};
	regions[n++] = {h.records, h.records_pages * EFI_PAGE_SIZE, BOOTINFO_REGION_RECORDS,
			BOOTINFO_REGION_RECLAIMABLE};
	// The firmware's map, which the zero page's efi_info names.
	regions[n++] = {reinterpret_cast<uintptr_t>(m.buf), m.cap, BOOTINFO_REGION_RECORDS,
			BOOTINFO_REGION_RECLAIMABLE};

	record_inputs in;
	in.firmware = r->firmware;
	in.time = r->time;
	in.entropy = r->entropy;
	in.map = m.buf;
	in.map_size = m.size;
	in.desc_size = m.desc_size;
	in.map_room = r->map_room;
	in.regions = regions;
	in.region_count = n;
	in.modules = &r->modules;

	bootinfo::writer w;
	bootinfo::begin(w, reinterpret_cast<void*>(h.records), h.records,
			static_cast<uint32_t>(h.records_pages * EFI_PAGE_SIZE));
	write_records(w, in, &r->written_time);
	uint64_t head = zp->hdr.setup_data;
	bootinfo::link(w, head);
	zp->hdr.setup_data = head;
}

void stamp_kernel_entry(record_facts* r)
{
	if (r->written_time)
		r->written_time->tsc_at_kernel = uefi_rdtsc();
}

} // namespace uefi

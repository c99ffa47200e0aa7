// The boot-information records the start program hands over; see bootinfo.h.
#include "bootinfo.h"

#include "acpi.h"
#include "clock.h" // set_date
#include "e820.h"   // e820_type_of
#include "fw_map.h" // count_of, LAST_PAGE_END
#include "regions.h"
#include "smbios.h"

namespace uefi {

namespace {

// The firmware's tables read where they lie: under boot services all of
// memory is mapped one to one, so any address that does not wrap may be
// read.
struct direct_reader {
	uint8_t read8(uint64_t p) { return *reinterpret_cast<const volatile uint8_t*>(p); }
	uint32_t read32(uint64_t p)
	{
		uint32_t v;
		__builtin_memcpy(&v, reinterpret_cast<const void*>(p), sizeof v);
		return v;
	}
	bool readable(uint64_t p, uint32_t n) { return p && p + n > p; }
};

// A descriptor read where it lies, at whatever alignment.
struct packed_descriptor {
	uint32_t type;
	uint32_t pad;
	uint64_t physical_start;
	uint64_t virtual_start;
	uint64_t number_of_pages;
	uint64_t attribute;
} __attribute__((packed));
static_assert(sizeof(packed_descriptor) == sizeof(efi_memory_descriptor), "the firmware's descriptor");

bool same_guid(const efi_guid& a, const efi_guid& b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

constexpr int16_t MAX_ZONE = 1440; // minutes: a day either way

uint32_t module_len(const module_file& f) { return BOOTINFO_MODULE_HEAD_SIZE + f.name_length + 1; }

// Room for each record but the modules' and the regions' entries.
constexpr uint32_t FIXED_RECORDS = BOOTINFO_FIRMWARE_SIZE + BOOTINFO_TIME_SIZE + BOOTINFO_ENTROPY_SIZE +
				   BOOTINFO_CONSOLE_SIZE + BOOTINFO_MAP_HEAD_SIZE +
				   BOOTINFO_REGIONS_HEAD_SIZE;
constexpr uint32_t FIXED_COUNT = 6; // records whose heads and padding FIXED_RECORDS leaves out

} // namespace

// ---------------------------------------------------------------- the firmware's tables

firmware_tables find_firmware_tables(const efi_configuration_table* tables, uint64_t count)
{
	firmware_tables f;
	direct_reader rd;
	bootinfo::acpi_root acpi1{};
	for (uint64_t i = 0; tables && i < count; i++) {
		const efi_configuration_table& t = tables[i];
		const uint64_t at = reinterpret_cast<uintptr_t>(t.vendor_table);
		if (same_guid(t.vendor_guid, ACPI_20_TABLE_GUID) && !f.acpi_rsdp) {
			const bootinfo::acpi_root r = bootinfo::check_rsdp(rd, at);
			if (r.addr) {
				f.acpi_rsdp = r.addr;
				f.acpi_revision = r.revision;
			}
		} else if (same_guid(t.vendor_guid, ACPI_10_TABLE_GUID) && !acpi1.addr) {
			acpi1 = bootinfo::check_rsdp(rd, at);
		} else if (same_guid(t.vendor_guid, SMBIOS_TABLE_GUID) && !f.smbios) {
			f.smbios = bootinfo::check_smbios2(rd, at) ? at : 0;
		} else if (same_guid(t.vendor_guid, SMBIOS3_TABLE_GUID) && !f.smbios3) {
			f.smbios3 = bootinfo::check_smbios3(rd, at) ? at : 0;
		}
	}
	if (!f.acpi_rsdp && acpi1.addr) {
		f.acpi_rsdp = acpi1.addr;
		f.acpi_revision = acpi1.revision;
	}
	return f;
}

pm_timer find_pm_timer(uint64_t acpi_rsdp)
{
	if (!acpi_rsdp)
		return {};
	direct_reader rd;
	const bootinfo::acpi_root root = bootinfo::check_rsdp(rd, acpi_rsdp);
	if (!root.addr)
		return {};
	const bootinfo::acpi_pm_timer t = bootinfo::find_pm_timer(rd, root);
	return {t.port, t.ext32};
}

// ---------------------------------------------------------------- the clock

bool convert_time(const efi_time& t, bootinfo_time* out)
{
	if (!bootinfo::set_date(*out, t.year, t.month, t.day, t.hour, t.minute, t.second))
		return false;
	out->clock_source = BOOTINFO_CLOCK_UEFI;
	out->utc_offset = t.time_zone >= -MAX_ZONE && t.time_zone <= MAX_ZONE ? t.time_zone
									      : int16_t{BOOTINFO_TZ_UNKNOWN};
	out->daylight = t.daylight;
	return true;
}

// ---------------------------------------------------------------- the modules

void module_list::add(const module_file& f)
{
	if (count < MAX) {
		files[count++] = f;
		return;
	}
	// The last record grows over this file too: joined, and no name fits
	// them all.
	module_file& last = files[MAX - 1];
	const uint64_t end = f.at + f.size > last.at + last.size ? f.at + f.size : last.at + last.size;
	last.size = end - last.at;
	last.name = nullptr;
	last.name_length = 0;
	last.flags |= BOOTINFO_MODULE_JOINED;
}

uint32_t module_list::name_bytes() const
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < count; i++)
		n += files[i].name_length;
	return n;
}

void builtin_modules(const builtin_record* builtin, uint64_t at, uint32_t size, module_list* out)
{
	const uint8_t* record = reinterpret_cast<const uint8_t*>(builtin);
	uint32_t given = 0;
	for (uint32_t i = 0; builtin->files_offset && i < builtin->file_count; i++) {
		builtin_file f;
		__builtin_memcpy(&f, record + builtin->files_offset + i * sizeof f, sizeof f);
		if (f.offset > size || f.size > size - f.offset)
			continue; // a table entry outside the ramdisk names nothing
		// The table's copy of the name, in the section: it stays with
		// the image, which the firmware keeps loaded up to the jump.
		const char* name = reinterpret_cast<const char*>(record + builtin->files_offset + i * sizeof f +
								 __builtin_offsetof(builtin_file, name));
		uint32_t n = 0;
		while (n < BUILTIN_NAME_SIZE && name[n])
			n++;
		out->add({at + f.offset, f.size, n ? name : nullptr, n, BOOTINFO_MODULE_BUILTIN});
		given++;
	}
	if (!given && size)
		out->add({at, size, nullptr, 0, BOOTINFO_MODULE_BUILTIN});
}

// ---------------------------------------------------------------- the records

uint32_t records_size(uint32_t map_room, uint32_t regions, const module_list& modules)
{
	uint32_t n = FIXED_RECORDS + (FIXED_COUNT + modules.count) * (BOOTINFO_HEAD_SIZE + BOOTINFO_ALIGN);
	n += map_room * BOOTINFO_MAP_ENTRY_SIZE;
	n += regions_capacity(regions) * BOOTINFO_REGION_ENTRY_SIZE;
	for (uint32_t i = 0; i < modules.count; i++)
		n += module_len(modules.files[i]);
	return n;
}

uint32_t fill_memory_map_record(bootinfo_memory_map* r, uint32_t room, const void* map,
				uint64_t map_size, uint64_t desc_size)
{
	auto* entries = reinterpret_cast<bootinfo_memory_entry*>(reinterpret_cast<uint8_t*>(r) +
								 BOOTINFO_MAP_HEAD_SIZE);
	r->entry_size = BOOTINFO_MAP_ENTRY_SIZE;
	r->count = 0;
	r->flags = BOOTINFO_MAP_UEFI;
	r->firmware_count = 0;
	// Read and written field by field, in place: the map is long and this
	// runs in every boot (a whole descriptor's copy costs a library call).
	const uint64_t n = count_of(map, map_size, desc_size);
	const auto* at = static_cast<const uint8_t*>(map);
	for (uint64_t i = 0; i < n; i++, at += desc_size) {
		const auto* d = reinterpret_cast<const packed_descriptor*>(at);
		if (d->number_of_pages == 0 || d->physical_start >= LAST_PAGE_END)
			continue;
		r->firmware_count++;
		if (r->count == room) {
			r->flags |= BOOTINFO_MAP_TRUNCATED;
			continue;
		}
		// A run whose end would pass 2^64 is cut at the last page below it.
		const uint64_t pages_left = (LAST_PAGE_END - d->physical_start) >> EFI_PAGE_SHIFT;
		bootinfo_memory_entry& e = entries[r->count++];
		e.addr = d->physical_start;
		e.size = (d->number_of_pages > pages_left ? pages_left : d->number_of_pages) << EFI_PAGE_SHIFT;
		e.type = e820_type_of(d->type, d->attribute);
		e.firmware_type = d->type;
		e.attributes = d->attribute;
	}
	return BOOTINFO_MAP_HEAD_SIZE + r->count * BOOTINFO_MAP_ENTRY_SIZE;
}

bool write_records(bootinfo::writer& w, const record_inputs& in, bootinfo_time** time)
{
	void* fw = bootinfo::add(w, BOOTINFO_FIRMWARE, BOOTINFO_FIRMWARE_SIZE);
	if (fw)
		__builtin_memcpy(fw, &in.firmware, sizeof in.firmware);

	auto* map = static_cast<bootinfo_memory_map*>(
		bootinfo::add(w, BOOTINFO_MEMORY_MAP,
			      BOOTINFO_MAP_HEAD_SIZE + in.map_room * BOOTINFO_MAP_ENTRY_SIZE));
	if (map)
		bootinfo::shrink_last(w, fill_memory_map_record(map, in.map_room, in.map, in.map_size,
								 in.desc_size));

	// The regions keep their whole room: the long-mode entry adds its own.
	const uint32_t capacity = regions_capacity(in.region_count);
	auto* regions = static_cast<bootinfo_regions*>(
		bootinfo::add(w, BOOTINFO_REGIONS, bootinfo::regions_len(capacity)));
	bool ok = regions != nullptr;
	if (regions) {
		regions->entry_size = BOOTINFO_REGION_ENTRY_SIZE;
		for (uint32_t i = 0; i < in.region_count; i++) {
			const region& g = in.regions[i];
			ok &= bootinfo::add_region(regions, capacity, g.addr, g.size, g.kind, g.flags);
		}
	}

	for (uint32_t i = 0; in.modules && i < in.modules->count; i++) {
		const module_file& f = in.modules->files[i];
		auto* m = static_cast<uint8_t*>(bootinfo::add(w, BOOTINFO_MODULE, module_len(f)));
		if (!m)
			break;
		bootinfo_module head;
		head.addr = f.at;
		head.size = f.size;
		head.flags = f.flags;
		head.name_length = f.name_length;
		__builtin_memcpy(m, &head, sizeof head);
		if (f.name_length)
			__builtin_memcpy(m + BOOTINFO_MODULE_HEAD_SIZE, f.name, f.name_length);
	}

	void* t = bootinfo::add(w, BOOTINFO_TIME, BOOTINFO_TIME_SIZE);
	if (t)
		__builtin_memcpy(t, &in.time, sizeof in.time);
	if (time)
		*time = static_cast<bootinfo_time*>(t);
	void* e = bootinfo::add(w, BOOTINFO_ENTROPY, BOOTINFO_ENTROPY_SIZE);
	if (e)
		__builtin_memcpy(e, &in.entropy, sizeof in.entropy);
	void* c = bootinfo::add(w, BOOTINFO_CONSOLE, BOOTINFO_CONSOLE_SIZE);
	if (c)
		__builtin_memcpy(c, &in.console, sizeof in.console);
	return ok && !w.full;
}

} // namespace uefi

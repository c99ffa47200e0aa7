/* The boot-information records as the demo kernels find them; see records.h. */
#include "records.h"

#include <cpuid.h> /* __get_cpuid, the compiler's own */

#include "report.h"
#include "rt.h"

namespace {

constexpr uint64_t ADDRESS_4G = 0x100000000ull;
constexpr uint32_t NAME_SHOW_MAX = 80;

/* Plausible frequencies of a time-stamp counter, and the widest bound
   taken as an estimate at all (10 %). */
constexpr uint64_t TSC_HZ_MIN = 20000000ull;      /* 20 MHz */
constexpr uint64_t TSC_HZ_MAX = 20000000000ull;   /* 20 GHz */
constexpr uint32_t TSC_ERROR_PPM_MAX = 100000;
constexpr uint16_t YEAR_MIN = 2020;
constexpr uint16_t YEAR_MAX = 2200;

/* The ACPI root (RSDP) and the SMBIOS entry points, as the firmware
   lays them out. */
constexpr uint32_t RSDP_V1_LENGTH = 20;
constexpr uint32_t RSDP_V2_LENGTH = 36;
constexpr uint32_t RSDP_LENGTH_MAX = 4096;
constexpr uint32_t RSDP_REVISION_AT = 15;
constexpr uint32_t RSDP_LENGTH_AT = 20;
constexpr uint32_t SMBIOS2_LENGTH_AT = 5;
constexpr uint32_t SMBIOS2_DMI_AT = 0x10;
constexpr uint32_t SMBIOS2_DMI_LENGTH = 15;
constexpr uint32_t SMBIOS3_LENGTH_AT = 6;
constexpr uint32_t SMBIOS_LENGTH_MIN = 0x10;

inline const volatile uint8_t *phys(uint64_t addr)
{
	return reinterpret_cast<const volatile uint8_t *>(static_cast<uintptr_t>(addr));
}

void copy_in(void *to, size_t size, const record_ref &ref)
{
	uint8_t *out = static_cast<uint8_t *>(to);
	const volatile uint8_t *from = phys(ref.at + BOOTINFO_HEAD_SIZE);
	for (size_t i = 0; i < size; i++)
		out[i] = i < ref.len ? from[i] : 0;
}

template <typename T> bool take(T *to, const record_ref &ref)
{
	copy_in(to, sizeof *to, ref);
	return true;
}

bool is_ours(uint32_t type)
{
	return type >= BOOTINFO_TYPE_BASE && type <= BOOTINFO_TYPE_LAST;
}

/* Whether [addr, addr + size) lies below 4 GiB (size 0: addr does). */
bool below_4g(uint64_t addr, uint64_t size)
{
	return addr < ADDRESS_4G && size <= ADDRESS_4G - addr;
}

uint8_t sum_bytes(uint64_t addr, uint32_t n)
{
	uint8_t s = 0;
	for (uint32_t i = 0; i < n; i++)
		s = static_cast<uint8_t>(s + phys(addr)[i]);
	return s;
}

bool bytes_are(uint64_t addr, const char *text)
{
	for (uint32_t i = 0; text[i]; i++)
		if (phys(addr)[i] != static_cast<uint8_t>(text[i]))
			return false;
	return true;
}

uint32_t read32(uint64_t addr)
{
	return peek32(static_cast<uint32_t>(addr));
}

/* The ACPI root at addr: 0 when good, else what is wrong with it. */
enum acpi_fault : uint8_t { ACPI_GOOD, ACPI_NONE, ACPI_SIGNATURE, ACPI_CHECKSUM, ACPI_EXTENDED, ACPI_REVISION };

acpi_fault acpi_root_fault(const bootinfo_firmware &fw)
{
	const uint64_t at = fw.acpi_rsdp;
	if (!at || !below_4g(at, RSDP_V2_LENGTH))
		return ACPI_NONE;
	if (!bytes_are(at, "RSD PTR "))
		return ACPI_SIGNATURE;
	if (sum_bytes(at, RSDP_V1_LENGTH))
		return ACPI_CHECKSUM;
	const uint8_t revision = phys(at)[RSDP_REVISION_AT];
	if (revision >= 2) {
		const uint32_t length = read32(at + RSDP_LENGTH_AT);
		if (length < RSDP_V2_LENGTH || length > RSDP_LENGTH_MAX || sum_bytes(at, length))
			return ACPI_EXTENDED;
	}
	return revision == fw.acpi_revision ? ACPI_GOOD : ACPI_REVISION;
}

enum smbios_fault : uint8_t { SMBIOS_GOOD, SMBIOS_NONE, SMBIOS2_BAD, SMBIOS2_DMI_BAD, SMBIOS3_BAD };

bool smbios2_good(uint64_t at)
{
	if (!below_4g(at, 0x100) || !bytes_are(at, "_SM_"))
		return false;
	const uint8_t length = phys(at)[SMBIOS2_LENGTH_AT];
	return length >= SMBIOS_LENGTH_MIN + SMBIOS2_DMI_LENGTH && !sum_bytes(at, length);
}

bool smbios2_dmi_good(uint64_t at)
{
	return bytes_are(at + SMBIOS2_DMI_AT, "_DMI_") && !sum_bytes(at + SMBIOS2_DMI_AT, SMBIOS2_DMI_LENGTH);
}

bool smbios3_good(uint64_t at)
{
	if (!below_4g(at, 0x100) || !bytes_are(at, "_SM3_"))
		return false;
	const uint8_t length = phys(at)[SMBIOS3_LENGTH_AT];
	return length >= SMBIOS_LENGTH_MIN && !sum_bytes(at, length);
}

smbios_fault smbios_fault_of(const bootinfo_firmware &fw)
{
	if (!fw.smbios && !fw.smbios3)
		return SMBIOS_NONE;
	if (fw.smbios && !smbios2_good(fw.smbios))
		return SMBIOS2_BAD;
	if (fw.smbios && !smbios2_dmi_good(fw.smbios))
		return SMBIOS2_DMI_BAD;
	if (fw.smbios3 && !smbios3_good(fw.smbios3))
		return SMBIOS3_BAD;
	return SMBIOS_GOOD;
}

/* The map record's entries: how many its len holds, and its step. */
unsigned map_capacity(const records_found &r, uint32_t *step)
{
	if (!r.has_map || r.map.len < BOOTINFO_MAP_HEAD_SIZE)
		return 0;
	bootinfo_memory_map head{};
	copy_in(&head, sizeof head, r.map);
	*step = head.entry_size;
	if (head.entry_size < BOOTINFO_MAP_ENTRY_SIZE)
		return 0;
	const uint32_t room = (r.map.len - BOOTINFO_MAP_HEAD_SIZE) / head.entry_size;
	return head.count < room ? head.count : room;
}

bootinfo_memory_map map_head(const records_found &r)
{
	bootinfo_memory_map head{};
	if (r.has_map)
		copy_in(&head, sizeof head, r.map);
	return head;
}

/* A BOOTINFO_REGIONS record's entries its len holds, and its step. */
unsigned regions_capacity(const record_ref &ref, uint32_t *step)
{
	if (ref.len < BOOTINFO_REGIONS_HEAD_SIZE)
		return 0;
	bootinfo_regions head{};
	copy_in(&head, sizeof head, ref);
	*step = head.entry_size;
	if (head.entry_size < BOOTINFO_REGION_ENTRY_SIZE)
		return 0;
	const uint32_t room = (ref.len - BOOTINFO_REGIONS_HEAD_SIZE) / head.entry_size;
	return head.count < room ? head.count : room;
}

unsigned regions_total(const records_found &r)
{
	unsigned n = 0;
	for (unsigned k = 0; k < r.regions_count; k++) {
		uint32_t step;
		n += regions_capacity(r.regions[k], &step);
	}
	return n;
}

/* Whether the ranges of `in(i)` (i below n, those with `take(i)`)
   together cover [addr, addr + size): a range may be split over several
   that touch. */
template <typename Range> bool covered(unsigned n, Range range, uint64_t addr, uint64_t size)
{
	if (!size)
		return true;
	uint64_t at = addr;
	const uint64_t end = addr + size;
	/* Each pass moves `at` to the end of a range holding it; n passes at most. */
	for (unsigned pass = 0; pass <= n && at < end; pass++) {
		bool moved = false;
		for (unsigned i = 0; i < n; i++) {
			uint64_t a, s;
			if (!range(i, &a, &s) || !s)
				continue;
			if (a <= at && at - a < s) {
				at = a + s;
				moved = true;
				break;
			}
		}
		if (!moved)
			return false;
	}
	return at >= end;
}

const char *region_kind_name(uint32_t kind)
{
	static const char *const names[] = {nullptr, "kernel", "zero page", "command line", "module",
					    "records", "setup", "start program", "entry", "page tables",
					    "stack", "direct map tables", "parked processors"};
	return kind < sizeof names / sizeof names[0] ? names[kind] : nullptr;
}

const char *map_type_name(uint32_t type)
{
	const char *name = e820_type_name(type);
	return name ? name : "other";
}

/* The name as text that shows on any terminal. */
void put_name(const char *name)
{
	for (const char *p = name; *p; p++) {
		const unsigned char c = static_cast<unsigned char>(*p);
		put_char(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
	}
}

/* A frequency in MHz with three decimals. */
void put_mhz(uint64_t hz)
{
	uint32_t rem;
	const uint64_t khz = udivmod64(hz, 1000, &rem);
	const uint64_t mhz = udivmod64(khz, 1000, &rem);
	print("%llu.%03u MHz", static_cast<unsigned long long>(mhz), rem);
}

void put_hex_bytes(const uint8_t *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		print("%02x", b[i]);
}

/* Checks of the regions: the first overlapping pair (i << 8 | j) + 1, or 0. */
uint64_t regions_overlap(const records_found &r)
{
	const unsigned n = regions_total(r);
	for (unsigned i = 0; i < n; i++) {
		bootinfo_region a;
		region_entry(r, i, &a);
		for (unsigned j = i + 1; j < n; j++) {
			bootinfo_region b;
			region_entry(r, j, &b);
			if (a.size && b.size && a.addr < b.addr + b.size && b.addr < a.addr + a.size)
				return (uint64_t{i} << 8 | j) + 1;
		}
	}
	return 0;
}

/* The first region (index + 1) that no RAM run of the map holds, or 0;
   with no regions at all, ~0. */
uint64_t regions_outside_ram(const records_found &r, const boot_params &zp)
{
	const unsigned n = regions_total(r);
	if (!n)
		return ~0ull;
	for (unsigned i = 0; i < n; i++) {
		bootinfo_region g;
		region_entry(r, i, &g);
		if (!ram_covers(r, zp, g.addr, g.size))
			return i + 1;
	}
	return 0;
}

/* What of the boot's own data no region of its kind holds: 0 when all are
   held, else the first missing (COVER_*). */
enum cover_fault : uint8_t {
	COVER_GOOD,
	COVER_ZERO_PAGE,
	COVER_CMDLINE,
	COVER_RECORD,
	COVER_KERNEL,
	COVER_MODULE,
	COVER_STAGE, /* no SETUP region (BIOS) or START region (UEFI) */
};

uint64_t cover_fault_of(const records_found &r, const records_context &k)
{
	const boot_params &zp = *k.zp;
	if (!regions_cover(r, BOOTINFO_REGION_ZERO_PAGE, reinterpret_cast<uintptr_t>(&zp), sizeof zp))
		return COVER_ZERO_PAGE;
	if (zp.hdr.cmd_line_ptr) {
		const char *line = reinterpret_cast<const char *>(static_cast<uintptr_t>(zp.hdr.cmd_line_ptr));
		if (!regions_cover(r, BOOTINFO_REGION_CMDLINE, zp.hdr.cmd_line_ptr, str_nlen(line, 4096) + 1))
			return COVER_CMDLINE;
	}
	for (unsigned i = 0; i < r.count; i++)
		if (is_ours(r.list[i].type) &&
		    !regions_cover(r, BOOTINFO_REGION_RECORDS, r.list[i].at, BOOTINFO_HEAD_SIZE + r.list[i].len))
			return COVER_RECORD;
	if (!regions_cover(r, BOOTINFO_REGION_KERNEL, k.kernel_start, k.kernel_end - k.kernel_start))
		return COVER_KERNEL;
	for (unsigned i = 0; i < r.module_count && i < RECORDS_MODULES_MAX; i++) {
		const bootinfo_module m = module_at(r, i, nullptr, 0);
		if (!regions_cover(r, BOOTINFO_REGION_MODULE, m.addr, m.size))
			return COVER_MODULE;
	}
	const uint32_t stage = k.uefi ? BOOTINFO_REGION_START : BOOTINFO_REGION_SETUP;
	const unsigned n = regions_total(r);
	bool seen = false;
	for (unsigned i = 0; i < n && !seen; i++) {
		bootinfo_region g;
		region_entry(r, i, &g);
		seen = g.kind == stage && g.size;
	}
	return seen ? COVER_GOOD : COVER_STAGE;
}

/* The modules against the zero page's ramdisk: 0 when there is none and no
   module, or when there is one and every module lies inside it (in order,
   without overlap); else 1 (none given for a ramdisk), 2 (a module outside
   it), 3 (modules overlap or out of order), 4 (modules and no ramdisk). */
uint64_t modules_fault(const records_found &r, const boot_params &zp)
{
	const uint64_t addr = uint64_t{zp.ext_ramdisk_image} << 32 | zp.hdr.ramdisk_image;
	const uint64_t size = uint64_t{zp.ext_ramdisk_size} << 32 | zp.hdr.ramdisk_size;
	if (!size)
		return r.module_count ? 4 : 0;
	if (!r.module_count)
		return 1;
	uint64_t next = addr;
	for (unsigned i = 0; i < r.module_count && i < RECORDS_MODULES_MAX; i++) {
		const bootinfo_module m = module_at(r, i, nullptr, 0);
		if (m.addr < addr || m.size > size || m.addr - addr > size - m.size)
			return 2;
		if (m.addr < next)
			return 3;
		next = m.addr + m.size;
	}
	return 0;
}

/* The full map: 0 when good, else 1 (none), 2 (a step shorter than an
   entry), 3 + i (entry i of 0 bytes), or ~0 (fewer entries than the
   firmware reported without the TRUNCATED flag, or more than the record's
   len holds). */
uint64_t map_fault(const records_found &r)
{
	if (!r.has_map)
		return 1;
	const bootinfo_memory_map head = map_head(r);
	uint32_t step = 0;
	const unsigned n = map_capacity(r, &step);
	if (head.entry_size < BOOTINFO_MAP_ENTRY_SIZE)
		return 2;
	for (unsigned i = 0; i < n; i++) {
		bootinfo_memory_entry e;
		map_entry(r, i, &e);
		if (!e.size)
			return 3 + i;
	}
	if (n != head.count || (!(head.flags & BOOTINFO_MAP_TRUNCATED) && head.count != head.firmware_count))
		return ~0ull;
	return 0;
}

bool date_valid(const bootinfo_time &t)
{
	return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 &&
	       t.second < 61;
}

/* 0 when the date is possible, in YEAR_MIN or later, or when no clock
   gave one and every field is 0 (qboot, for one, has no clock service);
   else the year read (or 1 for fields out of range, 2 for a date without
   a clock). */
uint64_t date_fault(const bootinfo_time &t)
{
	if (t.clock_source == BOOTINFO_SOURCE_NONE)
		return t.year || t.month || t.day || t.hour || t.minute || t.second ? 2 : 0;
	if (!date_valid(t))
		return 1;
	return t.year >= YEAR_MIN && t.year < YEAR_MAX ? 0 : t.year;
}

/* 0 when the counter's frequency is plausible and bounded, or when none
   could be had and the fields are 0; else 1 (a frequency without a
   source), 2 (out of range), 3 (no bound, or one too wide for an
   estimate). Whether a path measures it is the emulator tests' to say
   (the PIT on BIOS, the PM timer or CPUID on UEFI). */
uint64_t tsc_fault(const bootinfo_time &t)
{
	if (t.tsc_source == BOOTINFO_SOURCE_NONE)
		return t.tsc_hz || t.tsc_error_ppm ? 1 : 0;
	if (t.tsc_hz < TSC_HZ_MIN || t.tsc_hz > TSC_HZ_MAX)
		return 2;
	/* A measured frequency has a bound; CPUID's are exact by their rule. */
	const bool measured = t.tsc_source == BOOTINFO_TSC_PM_TIMER || t.tsc_source == BOOTINFO_TSC_PIT;
	if ((measured && !t.tsc_error_ppm) || t.tsc_error_ppm > TSC_ERROR_PPM_MAX)
		return 3;
	return 0;
}

/* 0 when 0 < tsc_at_start < tsc_at_kernel <= the counter now, else which
   comparison fails (1 to 3), or 4 without a counter to read. */
uint64_t tsc_order_fault(const bootinfo_time &t, const records_context &k)
{
	if (!k.has_tsc)
		return 4;
	if (!t.tsc_at_start)
		return 1;
	if (t.tsc_at_kernel <= t.tsc_at_start)
		return 2;
	if (t.tsc_at_kernel > k.tsc_now)
		return 3;
	return 0;
}

/* 0 when the seed is as its source says: none and all zeros, or 32 bytes
   not all equal; else 1 (a source and a dull seed), 2 (no source but
   bytes), 3 (a source unknown). */
uint64_t entropy_fault(const bootinfo_entropy &e)
{
	bool zero = true, same = true;
	for (unsigned i = 0; i < BOOTINFO_SEED_BYTES; i++) {
		zero = zero && !e.seed[i];
		same = same && e.seed[i] == e.seed[0];
	}
	if (e.source == BOOTINFO_SOURCE_NONE)
		return zero && !e.bytes ? 0 : 2;
	if (e.source > BOOTINFO_SEED_UEFI_RNG)
		return 3;
	return e.bytes == BOOTINFO_SEED_BYTES && !same ? 0 : 1;
}

/* 0 when the console is none (all zeros) or a UART with sound settings;
   else 1 (a kind unknown), 2 (settings of a UART out of range), 3 (no kind
   but settings). */
uint64_t console_fault(const bootinfo_console &c)
{
	if (c.kind == 0)
		return c.port || c.baud || c.data_bits ? 3 : 0;
	if (c.kind != BOOTINFO_CONSOLE_UART_IO)
		return 1;
	const bool parity = c.parity == 'n' || c.parity == 'e' || c.parity == 'o';
	if (!c.port || !c.baud || c.baud > 115200 * 8 || c.data_bits < 5 || c.data_bits > 8 || !parity ||
	    c.stop_bits < 1 || c.stop_bits > 2)
		return 2;
	return 0;
}

void show_firmware(const records_found &r)
{
	const bootinfo_firmware &fw = r.firmware;
	print(" firmware: %s, flags %x%s%s\n",
	      fw.kind == BOOTINFO_FW_BIOS ? "BIOS" : fw.kind == BOOTINFO_FW_UEFI64 ? "64-bit UEFI" : "unknown",
	      fw.flags, fw.flags & BOOTINFO_FW_SECURE_BOOT ? " (Secure Boot)" : "",
	      fw.flags & BOOTINFO_FW_RSDP_SCANNED ? " (ACPI root found by a scan)" : "");
	const acpi_fault a = acpi_root_fault(fw);
	static const char *const acpi_says[] = {"checksums good", "none", "no signature", "bad checksum",
						"bad extended checksum", "revision differs"};
	print("  ACPI root 0x%08llx revision %u: %s\n", static_cast<unsigned long long>(fw.acpi_rsdp),
	      fw.acpi_revision, acpi_says[a]);
	print("  SMBIOS 0x%08llx%s  SMBIOS3 0x%08llx%s\n", static_cast<unsigned long long>(fw.smbios),
	      !fw.smbios ? "" : smbios2_good(fw.smbios) && smbios2_dmi_good(fw.smbios) ? " (good)" : " (BAD)",
	      static_cast<unsigned long long>(fw.smbios3),
	      !fw.smbios3 ? "" : smbios3_good(fw.smbios3) ? " (good)" : " (BAD)");
	if (fw.efi_system_table)
		print("  EFI system table 0x%llx\n", static_cast<unsigned long long>(fw.efi_system_table));
}

void show_map(const records_found &r)
{
	const bootinfo_memory_map head = map_head(r);
	uint32_t step = 0;
	const unsigned n = map_capacity(r, &step);
	print(" memory map: %u runs (the firmware reported %u)%s%s\n", head.count, head.firmware_count,
	      head.flags & BOOTINFO_MAP_UEFI ? ", UEFI" : ", E820",
	      head.flags & BOOTINFO_MAP_TRUNCATED ? ", TRUNCATED" : "");
	char size_text[SIZE_TEXT_MAX];
	for (unsigned i = 0; i < n; i++) {
		bootinfo_memory_entry e;
		map_entry(r, i, &e);
		print("  %016llx-%016llx %10s  %s (firmware type %u, attributes %llx)\n",
		      static_cast<unsigned long long>(e.addr), static_cast<unsigned long long>(e.addr + e.size - 1),
		      format_size(size_text, e.size), map_type_name(e.type), e.firmware_type,
		      static_cast<unsigned long long>(e.attributes));
	}
}

void show_regions(const records_found &r, const record_ref &ref)
{
	uint32_t step = 0;
	const unsigned n = regions_capacity(ref, &step);
	bootinfo_regions head{};
	copy_in(&head, sizeof head, ref);
	const unsigned room = step >= BOOTINFO_REGION_ENTRY_SIZE && ref.len >= BOOTINFO_REGIONS_HEAD_SIZE
				      ? (ref.len - BOOTINFO_REGIONS_HEAD_SIZE) / step
				      : 0;
	print(" regions: %u of room for %u\n", head.count, room);
	char size_text[SIZE_TEXT_MAX];
	for (unsigned i = 0; i < n; i++) {
		bootinfo_region g;
		copy_in(&g, sizeof g, {ref.at + BOOTINFO_REGIONS_HEAD_SIZE + i * step, 0, sizeof g});
		const char *name = region_kind_name(g.kind);
		print("  %016llx-%016llx %10s  ", static_cast<unsigned long long>(g.addr),
		      static_cast<unsigned long long>(g.addr + g.size - 1), format_size(size_text, g.size));
		if (name)
			put_str(name);
		else
			print("kind %u", g.kind);
		put_str(g.flags & BOOTINFO_REGION_RECLAIMABLE	     ? ", reclaimable\n"
			: g.flags & BOOTINFO_REGION_AFTER_PROCESSORS ? ", once the processors have left\n"
								     : "\n");
	}
	(void)r;
}

void show_module(const records_found &r, unsigned i)
{
	char name[NAME_SHOW_MAX + 1];
	const bootinfo_module m = module_at(r, i, name, sizeof name);
	print(" module 0x%08llx size %llu", static_cast<unsigned long long>(m.addr),
	      static_cast<unsigned long long>(m.size));
	if (below_4g(m.addr, m.size))
		print(" crc32 0x%08x", crc32(static_cast<uint32_t>(m.addr), static_cast<uint32_t>(m.size)));
	else
		put_str(" not read: ends past 4 GiB");
	print(" flags %x%s%s name \"", m.flags, m.flags & BOOTINFO_MODULE_JOINED ? " (joined)" : "",
	      m.flags & BOOTINFO_MODULE_BUILTIN ? " (built in)" : "");
	put_name(name);
	put_str(m.name_length > NAME_SHOW_MAX ? "...\"\n" : "\"\n");
}

void show_time(const records_found &r)
{
	const bootinfo_time &t = r.time;
	static const char *const clocks[] = {"none", "RTC", "UEFI GetTime"};
	static const char *const tscs[] = {"none", "CPUID 0x15", "CPUID 0x16", "PM timer", "PIT"};
	print(" time: %04u-%02u-%02u %02u:%02u:%02u (%s", t.year, t.month, t.day, t.hour, t.minute, t.second,
	      t.clock_source < 3 ? clocks[t.clock_source] : "unknown");
	if (t.utc_offset != BOOTINFO_TZ_UNKNOWN)
		print(", UTC%s%d min", t.utc_offset < 0 ? "-" : "+", t.utc_offset < 0 ? -t.utc_offset : t.utc_offset);
	print("), TSC ");
	put_mhz(t.tsc_hz);
	print(" +- %u ppm (%s)\n", t.tsc_error_ppm, t.tsc_source < 5 ? tscs[t.tsc_source] : "unknown");
	print("  TSC at start %llu, at the kernel %llu\n", static_cast<unsigned long long>(t.tsc_at_start),
	      static_cast<unsigned long long>(t.tsc_at_kernel));
}

void show_entropy(const records_found &r)
{
	const bootinfo_entropy &e = r.entropy;
	static const char *const sources[] = {"none", "RDSEED", "RDRAND", "UEFI RNG"};
	print(" entropy: %s, %u bytes ", e.source < 4 ? sources[e.source] : "unknown", e.bytes);
	put_hex_bytes(e.seed, BOOTINFO_SEED_BYTES);
	put_char('\n');
}

void show_console(const records_found &r)
{
	const bootinfo_console &c = r.console;
	if (c.kind != BOOTINFO_CONSOLE_UART_IO) {
		print(" console: none (kind %u)\n", c.kind);
		return;
	}
	print(" console: UART at port 0x%x, %u baud, %u%c%u\n", c.port, c.baud, c.data_bits,
	      c.parity ? c.parity : '?', c.stop_bits);
}

void show_paging(const records_found &r)
{
	const bootinfo_paging &p = r.paging;
	print(" paging: %u levels, flags %x, direct map at %016llx, %llu MiB in %u MiB pages, stack %u KiB\n",
	      p.levels, p.flags, static_cast<unsigned long long>(p.direct_map_offset),
	      static_cast<unsigned long long>(p.direct_map_size >> 20), p.direct_map_page >> 20,
	      p.stack_size >> 10);
	print("  PAT %016llx  CR3 %08llx\n", static_cast<unsigned long long>(p.pat),
	      static_cast<unsigned long long>(p.cr3));
}

} // namespace

bool tsc_read(uint64_t *out)
{
	unsigned a, b, c, d;
	if (!__get_cpuid(X86_CPUID_FEATURES, &a, &b, &c, &d) || !(d & (1u << 4)))
		return false;
	uint32_t lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	*out = uint64_t{hi} << 32 | lo;
	return true;
}

void records_walk(const boot_params &zp, records_found *out)
{
	records_found &r = *out;
	r = records_found{};
	r.head = zp.hdr.setup_data;
	uint64_t link = r.head;
	while (link) {
		if (r.count == RECORDS_WALK_MAX) {
			r.end = WALK_TOO_LONG;
			r.bad_link = link;
			return;
		}
		if (link & (BOOTINFO_ALIGN - 1)) {
			r.end = WALK_MISALIGNED;
			r.bad_link = link;
			return;
		}
		if (!below_4g(link, BOOTINFO_HEAD_SIZE)) {
			r.end = WALK_HIGH;
			r.bad_link = link;
			return;
		}
		const uint32_t at = static_cast<uint32_t>(link);
		const uint32_t type = peek32(at + 8);
		const uint32_t len = peek32(at + 12);
		if (!below_4g(at + uint64_t{BOOTINFO_HEAD_SIZE}, len)) {
			r.end = WALK_HIGH;
			r.bad_link = link;
			return;
		}
		const record_ref ref{at, type, len};
		r.list[r.count++] = ref;
		if (is_ours(type))
			r.ours++;
		switch (type) {
		case BOOTINFO_FIRMWARE:
			r.has_firmware = take(&r.firmware, ref);
			break;
		case BOOTINFO_MEMORY_MAP:
			r.has_map = true;
			r.map = ref;
			break;
		case BOOTINFO_REGIONS:
			if (r.regions_count < RECORDS_REGIONS_MAX)
				r.regions[r.regions_count++] = ref;
			break;
		case BOOTINFO_MODULE:
			if (r.module_count < RECORDS_MODULES_MAX)
				r.modules[r.module_count] = ref;
			r.module_count++;
			break;
		case BOOTINFO_TIME:
			r.has_time = take(&r.time, ref);
			break;
		case BOOTINFO_ENTROPY:
			r.has_entropy = take(&r.entropy, ref);
			break;
		case BOOTINFO_CONSOLE:
			r.has_console = take(&r.console, ref);
			break;
		case BOOTINFO_PAGING:
			r.has_paging = take(&r.paging, ref);
			break;
		}
		link = peek64(at);
	}
	r.end = WALK_END;
}

bool map_entry(const records_found &r, unsigned i, bootinfo_memory_entry *out)
{
	uint32_t step = 0;
	if (i >= map_capacity(r, &step))
		return false;
	copy_in(out, sizeof *out, {r.map.at + BOOTINFO_MAP_HEAD_SIZE + i * step, 0, sizeof *out});
	return true;
}

unsigned map_count(const records_found &r, const boot_params &zp)
{
	if (r.has_map) {
		uint32_t step;
		return map_capacity(r, &step);
	}
	return zp.e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? zp.e820_entries : E820_MAX_ENTRIES_ZEROPAGE;
}

bool any_map_entry(const records_found &r, const boot_params &zp, unsigned i, bootinfo_memory_entry *out)
{
	if (r.has_map)
		return map_entry(r, i, out);
	if (i >= map_count(r, zp))
		return false;
	const boot_e820_entry &m = zp.e820_table[i];
	*out = bootinfo_memory_entry{m.addr, m.size, m.type, m.type, 0};
	return true;
}

bool region_entry(const records_found &r, unsigned i, bootinfo_region *out)
{
	for (unsigned k = 0; k < r.regions_count; k++) {
		uint32_t step = 0;
		const unsigned n = regions_capacity(r.regions[k], &step);
		if (i < n) {
			copy_in(out, sizeof *out,
				{r.regions[k].at + BOOTINFO_REGIONS_HEAD_SIZE + i * step, 0, sizeof *out});
			return true;
		}
		i -= n;
	}
	return false;
}

bool regions_cover(const records_found &r, uint32_t kind, uint64_t addr, uint64_t size)
{
	return covered(
		regions_total(r),
		[&](unsigned i, uint64_t *a, uint64_t *s) {
			bootinfo_region g;
			if (!region_entry(r, i, &g) || g.kind != kind)
				return false;
			*a = g.addr;
			*s = g.size;
			return true;
		},
		addr, size);
}

bool ram_covers(const records_found &r, const boot_params &zp, uint64_t addr, uint64_t size)
{
	return covered(
		map_count(r, zp),
		[&](unsigned i, uint64_t *a, uint64_t *s) {
			bootinfo_memory_entry e;
			if (!any_map_entry(r, zp, i, &e) || e.type != E820_TYPE_RAM)
				return false;
			*a = e.addr;
			*s = e.size;
			return true;
		},
		addr, size);
}

bootinfo_module module_at(const records_found &r, unsigned i, char *name, size_t name_max)
{
	bootinfo_module m{};
	if (i >= r.module_count || i >= RECORDS_MODULES_MAX)
		return m;
	const record_ref &ref = r.modules[i];
	copy_in(&m, sizeof m, ref);
	if (name && name_max) {
		const uint32_t room = ref.len > BOOTINFO_MODULE_HEAD_SIZE ? ref.len - BOOTINFO_MODULE_HEAD_SIZE : 0;
		uint32_t n = m.name_length < room ? m.name_length : room;
		if (n > name_max - 1)
			n = static_cast<uint32_t>(name_max - 1);
		for (uint32_t j = 0; j < n; j++)
			name[j] = static_cast<char>(phys(ref.at + BOOTINFO_HEAD_SIZE + BOOTINFO_MODULE_HEAD_SIZE)[j]);
		name[n] = 0;
	}
	return m;
}

void records_check(check_list &c, const records_found &r, const records_context &k)
{
	const boot_params &zp = *k.zp;
	const bool fw = r.has_firmware, time = r.has_time;
	c.add("bi.list", r.end, WALK_END, CHECK_EQUAL);
	c.add("bi.firmware.kind", fw ? r.firmware.kind : 0, k.uefi ? BOOTINFO_FW_UEFI64 : BOOTINFO_FW_BIOS,
	      CHECK_EQUAL);
	c.add("bi.acpi", fw ? acpi_root_fault(r.firmware) : ACPI_NONE, ACPI_GOOD, CHECK_EQUAL);
	c.add("bi.smbios", fw ? smbios_fault_of(r.firmware) : SMBIOS_NONE, SMBIOS_GOOD, CHECK_EQUAL);
	c.add("bi.map", map_fault(r), 0, CHECK_EQUAL);
	/* Every run the firmware gave: no fewer than the zero page's table. */
	c.add("bi.map.count", r.has_map ? map_head(r).count : 0, zp.e820_entries, CHECK_AT_LEAST);
	c.add("bi.regions.disjoint", regions_overlap(r), 0, CHECK_EQUAL);
	c.add("bi.regions.in_ram", regions_outside_ram(r, zp), 0, CHECK_EQUAL);
	c.add("bi.regions.cover", cover_fault_of(r, k), COVER_GOOD, CHECK_EQUAL);
	c.add("bi.modules", modules_fault(r, zp), 0, CHECK_EQUAL);
	c.add("bi.time.date", time ? date_fault(r.time) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.time.tsc", time ? tsc_fault(r.time) : 1, 0, CHECK_EQUAL);
	c.add("bi.time.tsc_order", time ? tsc_order_fault(r.time, k) : 1, 0, CHECK_EQUAL);
	c.add("bi.entropy", r.has_entropy ? entropy_fault(r.entropy) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.console", r.has_console ? console_fault(r.console) : ~0ull, 0, CHECK_EQUAL);
}

void records_show(const records_found &r, const boot_params &zp)
{
	report_heading("Boot records");
	print(" from 0x%08llx: %u on the list, %u of ours", static_cast<unsigned long long>(r.head), r.count,
	      r.ours);
	static const char *const ends[] = {"", ", stopped: too many links", ", stopped: a link above 4 GiB",
					   ", stopped: a link not 8-byte aligned"};
	print("%s", ends[r.end]);
	if (r.end != WALK_END)
		print(" (0x%llx)", static_cast<unsigned long long>(r.bad_link));
	put_char('\n');
	unsigned module = 0, regions = 0;
	for (unsigned i = 0; i < r.count; i++) {
		const record_ref &ref = r.list[i];
		switch (ref.type) {
		case BOOTINFO_FIRMWARE:
			show_firmware(r);
			break;
		case BOOTINFO_MEMORY_MAP:
			show_map(r);
			break;
		case BOOTINFO_REGIONS:
			if (regions < r.regions_count)
				show_regions(r, r.regions[regions++]);
			break;
		case BOOTINFO_MODULE:
			if (module < RECORDS_MODULES_MAX)
				show_module(r, module);
			module++;
			break;
		case BOOTINFO_TIME:
			show_time(r);
			break;
		case BOOTINFO_ENTROPY:
			show_entropy(r);
			break;
		case BOOTINFO_CONSOLE:
			show_console(r);
			break;
		case BOOTINFO_PAGING:
			show_paging(r);
			break;
		default:
			print(" %s record type %u, len %u\n", is_ours(ref.type) ? "unknown" : "other",
			      is_ours(ref.type) ? ref.type - BOOTINFO_TYPE_BASE : ref.type, ref.len);
		}
	}
	(void)zp;
}

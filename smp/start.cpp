// The application processors' start-up as the long-mode entry runs it
// (start.h): 32-bit protected mode, paging off, a physical address is a
// pointer (everything used lies below 4 GiB).
#include "start.h"

#include <cpuid.h> // __cpuid, __cpuid_count: the compiler's own

#include "acpi.h"    // bootinfo: the ACPI root, tables by signature
#include "machine.h"
#include "madt.h"
#include "regions.h" // bootinfo::add_region
#include "startup.h"
#include "stop_line.h"
#include "trampoline_fill.h"
#include "writer.h"
#include "x86.h" // X86_PAGE_SIZE

// trampoline.S: the code copied to the page, and its parts' offsets;
// hidden, so that they are reached relative to the code (the flat entry
// has no table of addresses to fill).
extern "C" {
[[gnu::visibility("hidden")]] extern const uint8_t smp_trampoline[];
[[gnu::visibility("hidden")]] extern const uint8_t smp_trampoline_end[];
[[gnu::visibility("hidden")]] extern const smp::tramp_offsets smp_tramp_offsets;
}

namespace smp {

namespace {

constexpr uint32_t MSR_APIC_BASE = 0x1B;
constexpr uint32_t APIC_BASE_EXTD = 1u << 10; // x2APIC mode
constexpr uint32_t APIC_BASE_EN = 1u << 11;   // the local APIC on
constexpr uint32_t APIC_BASE_ADDRESS = 0xFFFFF000u;
constexpr uint32_t MSR_PAT = 0x277;
constexpr uint32_t CPUID1_ECX_MONITOR = 1u << 3, CPUID1_ECX_X2APIC = 1u << 21;
constexpr uint32_t CPUID1_EDX_MTRR = 1u << 12;
constexpr uint32_t CPUID_TOPOLOGY = 0xB;
constexpr uint64_t G4 = 0x100000000ull;
constexpr uint32_t MIB = 0x100000;
constexpr uint32_t LIST_LINKS_MAX = 64;  // records walked on the setup_data list at most
constexpr uint32_t BDA_EBDA_SEGMENT = 0x40E, BDA_BASE_KIB = 0x413;
constexpr uint32_t EBDA_LOWEST = 0x80000; // a BIOS's EBDA or base-memory size below this is no such thing
constexpr uint32_t STAGE_SEGMENT = 0x10000;   // the setup stage's segment: code, data, heap, stack
constexpr uint32_t OWN_REGIONS = 3;       // the records, the page, the block (each clear of every
					  // region already marked, so none is split)
constexpr uint32_t AVOID_MAX = 16 + LIST_LINKS_MAX;

struct phys_reader {
	uint8_t read8(uint64_t p) { return *reinterpret_cast<const volatile uint8_t *>(uint32_t(p)); }
	uint32_t read32(uint64_t p)
	{
		return read8(p) | uint32_t(read8(p + 1)) << 8 | uint32_t(read8(p + 2)) << 16 |
		       uint32_t(read8(p + 3)) << 24;
	}
	bool readable(uint64_t p, uint32_t n) { return p < G4 && G4 - p >= n; }
};

// A word of the BIOS data area: read through asm, since the compiler takes
// a pointer to its low addresses as out of any object's bounds.
uint32_t bda16(uint32_t at)
{
	uint32_t v;
	asm volatile("movzwl (%1), %0" : "=r"(v) : "r"(at) : "memory");
	return v;
}

uint64_t rdmsr(uint32_t msr)
{
	uint32_t lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return uint64_t(hi) << 32 | lo;
}

void wrmsr(uint32_t msr, uint64_t v)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(v)), "d"(uint32_t(v >> 32)) : "memory");
}

// The boot processor's APIC ID: CPUID leaf 0xB's x2APIC ID where the leaf
// is there, else leaf 1's 8-bit initial APIC ID.
uint32_t own_apic_id()
{
	unsigned a, b, c, d;
	__cpuid(0, a, b, c, d);
	if (a >= CPUID_TOPOLOGY) {
		unsigned ta, tb, tc, td;
		__cpuid_count(CPUID_TOPOLOGY, 0, ta, tb, tc, td);
		if (tb)
			return td;
	}
	__cpuid(1, a, b, c, d);
	return b >> 24;
}

// 64 by 32 bits, by hand: the entry has no division helper.
uint64_t divide(uint64_t n, uint32_t d)
{
	uint64_t q = 0, r = 0;
	for (int i = 63; i >= 0; i--) {
		r = r << 1 | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= 1ull << i;
		}
	}
	return q;
}

// The first record of `type` on the list, walking at most LIST_LINKS_MAX
// links, each below 4 GiB; its data and length, or nullptr.
uint8_t *find_record(const boot_params *zp, uint32_t type, uint32_t &len)
{
	uint64_t at = zp->hdr.setup_data;
	for (uint32_t n = 0; at && at < G4 - BOOTINFO_HEAD_SIZE && n < LIST_LINKS_MAX; n++) {
		const auto *h = reinterpret_cast<const bootinfo_head *>(uint32_t(at));
		if (h->type == type && h->len < G4 - at - BOOTINFO_HEAD_SIZE) {
			len = h->len;
			return reinterpret_cast<uint8_t *>(uint32_t(at)) + BOOTINFO_HEAD_SIZE;
		}
		at = h->next;
	}
	return nullptr;
}

// The ACPI root: the firmware record's (the stage's or the start
// program's, verified there), else the zero page's acpi_rsdp_addr where a
// loader set it, else a scan where the BIOS puts it (the EBDA's first KiB,
// 0xE0000 to 0xFFFFF).
bootinfo::acpi_root find_root(const boot_params *zp, phys_reader &rd)
{
	uint32_t len = 0;
	const auto *fw = reinterpret_cast<const bootinfo_firmware *>(find_record(zp, BOOTINFO_FIRMWARE, len));
	if (fw && len >= 16 && fw->acpi_rsdp) {
		const bootinfo::acpi_root r = bootinfo::check_rsdp(rd, fw->acpi_rsdp);
		if (r.addr)
			return r;
	}
	if (zp->acpi_rsdp_addr) {
		const bootinfo::acpi_root r = bootinfo::check_rsdp(rd, zp->acpi_rsdp_addr);
		if (r.addr)
			return r;
	}
	const uint32_t ebda = bda16(BDA_EBDA_SEGMENT) << 4;
	if (ebda >= EBDA_LOWEST && ebda < LOW_MEMORY_END) {
		const bootinfo::acpi_root r = bootinfo::scan_rsdp(rd, ebda, ebda + 0x400);
		if (r.addr)
			return r;
	}
	return bootinfo::scan_rsdp(rd, 0xE0000, MIB);
}

// The TSC's ticks a microsecond, from the time record; 0 where it has none.
uint32_t tsc_ticks_per_us(const boot_params *zp)
{
	uint32_t len = 0;
	const auto *t = reinterpret_cast<const bootinfo_time *>(find_record(zp, BOOTINFO_TIME, len));
	if (!t || len < 0x18 || t->tsc_source == BOOTINFO_SOURCE_NONE || t->tsc_hz < 1000000)
		return 0;
	return uint32_t(divide(t->tsc_hz, 1000000));
}

// ---- Lines on the debug port and COM1 (the boot goes on behind them) ----

[[gnu::noinline]] void put(const char *s)
{
	stop_line::put(s);
}

[[gnu::noinline]] void put_dec(uint32_t v)
{
	char d[11];
	int n = 0;
	do {
		d[n++] = char('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		stop_line::put(d[--n]);
}

[[gnu::noinline]] void put_hex(uint32_t v)
{
	stop_line::put_hex(v);
}

[[gnu::noinline]] void end_line()
{
	stop_line::put("\r\n");
}

// The memory the boot still uses, which nothing of ours may take.
struct avoid_list {
	range r[AVOID_MAX];
	uint32_t n = 0;
	void add(uint64_t addr, uint64_t size)
	{
		if (size && n < AVOID_MAX)
			r[n++] = {addr, size};
	}
};

void note_busy(avoid_list &a, const start_request &rq)
{
	const boot_params *zp = rq.zp;
	a.add(reinterpret_cast<uint32_t>(zp), sizeof(boot_params));
	if (zp->hdr.cmd_line_ptr)
		a.add(zp->hdr.cmd_line_ptr | uint64_t(zp->ext_cmd_line_ptr) << 32, uint64_t(zp->hdr.cmdline_size) + 1);
	a.add(zp->hdr.ramdisk_image | uint64_t(zp->ext_ramdisk_image) << 32,
	      zp->hdr.ramdisk_size | uint64_t(zp->ext_ramdisk_size) << 32);
	uint64_t at = zp->hdr.setup_data;
	for (uint32_t n = 0; at && at < G4 - BOOTINFO_HEAD_SIZE && n < LIST_LINKS_MAX; n++) {
		const auto *h = reinterpret_cast<const bootinfo_head *>(uint32_t(at));
		a.add(at, uint64_t(BOOTINFO_HEAD_SIZE) + h->len);
		at = h->next;
	}
	for (uint32_t i = 0; i < rq.busy_count; i++)
		a.add(rq.busy[i].addr, rq.busy[i].size);
}

// The regions records on the list (the stage's or the start program's,
// the entry's): what they mark is in use, the stage's segment bounds the
// trampoline's page, and the first with room takes the regions added here.
struct regions_seen {
	bool earlier = false;               // a record of the stage's or the start program's (it marks
					    // their own memory: SETUP, START)
	uint32_t setup = 0;                 // the lowest SETUP region's first byte, 0: none
	bootinfo_regions *room = nullptr;   // a record with room for OWN_REGIONS more entries
	uint32_t room_capacity = 0;
};

regions_seen note_regions(const boot_params *zp, avoid_list &a)
{
	regions_seen seen;
	uint64_t at = zp->hdr.setup_data;
	for (uint32_t n = 0; at && at < G4 - BOOTINFO_HEAD_SIZE && n < LIST_LINKS_MAX; n++) {
		const auto *h = reinterpret_cast<const bootinfo_head *>(uint32_t(at));
		at = h->next;
		if (h->type != BOOTINFO_REGIONS || h->len < BOOTINFO_REGIONS_HEAD_SIZE)
			continue;
		auto *r = reinterpret_cast<bootinfo_regions *>(const_cast<bootinfo_head *>(h) + 1);
		const uint32_t capacity = (h->len - BOOTINFO_REGIONS_HEAD_SIZE) / BOOTINFO_REGION_ENTRY_SIZE;
		if (r->entry_size != BOOTINFO_REGION_ENTRY_SIZE || r->count > capacity)
			continue;
		const bootinfo_region *e = bootinfo::region_entries(r);
		for (uint32_t i = 0; i < r->count; i++) {
			a.add(e[i].addr, e[i].size);
			seen.earlier = seen.earlier || e[i].kind == BOOTINFO_REGION_SETUP || e[i].kind == BOOTINFO_REGION_START;
			if (e[i].kind == BOOTINFO_REGION_SETUP && e[i].addr < MIB && (!seen.setup || e[i].addr < seen.setup))
				seen.setup = uint32_t(e[i].addr);
		}
		if (!seen.room && capacity - r->count >= OWN_REGIONS) {
			seen.room = r;
			seen.room_capacity = capacity;
		}
	}
	return seen;
}

// The entry's page tables and its copy (with the descriptor table) in
// every regions record on the list: in use by the parked processors too.
void hold_for_processors(const boot_params *zp)
{
	uint64_t at = zp->hdr.setup_data;
	for (uint32_t n = 0; at && at < G4 - BOOTINFO_HEAD_SIZE && n < LIST_LINKS_MAX; n++) {
		auto *h = reinterpret_cast<bootinfo_head *>(uint32_t(at));
		at = h->next;
		if (h->type != BOOTINFO_REGIONS || h->len < BOOTINFO_REGIONS_HEAD_SIZE)
			continue;
		auto *r = reinterpret_cast<bootinfo_regions *>(h + 1);
		const uint32_t capacity = (h->len - BOOTINFO_REGIONS_HEAD_SIZE) / BOOTINFO_REGION_ENTRY_SIZE;
		if (r->entry_size != BOOTINFO_REGION_ENTRY_SIZE || r->count > capacity)
			continue;
		bootinfo_region *e = bootinfo::region_entries(r);
		for (uint32_t i = 0; i < r->count; i++)
			if (e[i].kind == BOOTINFO_REGION_PAGE_TABLES || e[i].kind == BOOTINFO_REGION_ENTRY)
				e[i].flags = BOOTINFO_REGION_AFTER_PROCESSORS;
	}
}

// Where the trampoline's page may go: below the stage (its segment, where
// a record marks it; else 64 KiB below the zero page, which lies in it),
// below the BIOS's base memory and its EBDA.
uint32_t low_limit(const boot_params *zp, const regions_seen &seen)
{
	uint32_t below = LOW_MEMORY_END;
	const uint32_t zpa = reinterpret_cast<uint32_t>(zp);
	if (seen.setup)
		below = seen.setup;
	else if (zpa < below)
		below = zpa > STAGE_SEGMENT ? zpa - STAGE_SEGMENT : 0;
	const uint32_t base = bda16(BDA_BASE_KIB) << 10;
	if (base >= EBDA_LOWEST && base < below)
		below = base;
	const uint32_t ebda = bda16(BDA_EBDA_SEGMENT) << 4;
	if (ebda >= EBDA_LOWEST && ebda < below)
		below = ebda;
	return below;
}

} // namespace

uint32_t start_for_kernel(const start_request &rq)
{
	boot_params *zp = rq.zp;
	uint32_t stack = rq.stack_size ? rq.stack_size : DEFAULT_STACK_SIZE;
	if (stack > STACK_SIZE_MAX)
		stack = STACK_SIZE_MAX;
	const uint32_t entries = zp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? zp->e820_entries : E820_MAX_ENTRIES_ZEROPAGE;
	phys_reader rd;

	// The processors the MADT lists.
	const bootinfo::acpi_root root = find_root(zp, rd);
	const uint64_t madt = root.addr ? bootinfo::find_acpi_table(rd, root, bootinfo::sig32("APIC")) : 0;
	const uint32_t madt_len = madt ? rd.read32(madt + 4) : 0;
	uint32_t capacity = madt_len > MADT_HEADER_SIZE ? (madt_len - MADT_HEADER_SIZE) / MADT_LOCAL_APIC_SIZE + 1 : 1;
	if (capacity > BOOTINFO_CPUS_MAX)
		capacity = BOOTINFO_CPUS_MAX;

	// Memory for the records: the processor record, and a regions record
	// of its own where the caller has none to add to.
	avoid_list avoid;
	note_busy(avoid, rq);
	const regions_seen seen = note_regions(zp, avoid);
	const uint32_t rec_len = BOOTINFO_PROCESSORS_SIZE + capacity * BOOTINFO_CPU_ENTRY_SIZE;
	const uint32_t buf_size = (2 * BOOTINFO_HEAD_SIZE + rec_len + bootinfo::regions_len(OWN_REGIONS) + 0xFFF) & ~0xFFFu;
	const uint64_t buf = choose_range(zp->e820_table, entries, avoid.r, avoid.n, buf_size, X86_PAGE_SIZE, MIB, G4);
	if (!buf) {
		put("rmsetup: no memory for the processor record: the kernel runs on the boot processor alone");
		end_line();
		return 0;
	}
	avoid.add(buf, buf_size);
	bootinfo::writer w;
	bootinfo::begin(w, reinterpret_cast<void *>(uint32_t(buf)), buf, buf_size);
	bootinfo_regions *regions = rq.regions ? rq.regions : seen.room;
	uint32_t regions_capacity = rq.regions ? rq.regions_capacity : seen.room_capacity;
	if (!regions) {
		regions = static_cast<bootinfo_regions *>(bootinfo::add(w, BOOTINFO_REGIONS, bootinfo::regions_len(OWN_REGIONS)));
		regions->entry_size = BOOTINFO_REGION_ENTRY_SIZE;
		regions_capacity = OWN_REGIONS;
	}
	auto *rec = static_cast<bootinfo_processors *>(bootinfo::add(w, BOOTINFO_PROCESSORS, rec_len));
	auto *cpus = reinterpret_cast<bootinfo_cpu *>(reinterpret_cast<uint8_t *>(rec) + BOOTINFO_PROCESSORS_SIZE);
	const uint32_t boot_id = own_apic_id();
	rec->entry_size = BOOTINFO_CPU_ENTRY_SIZE;
	rec->boot_apic_id = boot_id;
	rec->stack_size = stack;
	rec->madt = madt;

	// One entry is kept for a boot processor the table does not list.
	const madt_result m = read_madt(reinterpret_cast<const uint8_t *>(uint32_t(madt)), madt_len, boot_id, cpus,
					capacity - 1);
	rec->madt_status = madt ? m.status : uint32_t(BOOTINFO_MADT_MISSING);
	rec->madt_offset = m.offset;
	if (!madt)
		rec->flags |= BOOTINFO_CPUS_NO_MADT;
	else if (m.status != MADT_OK)
		rec->flags |= BOOTINFO_CPUS_MADT_FAULT;
	uint32_t count = m.count;
	if (m.boot_index == NO_BOOT)
		cpus[count++] = {boot_id, 0, BOOTINFO_CPU_BOOT, 0, 0};
	rec->count = count;
	bootinfo::shrink_last(w, BOOTINFO_PROCESSORS_SIZE + count * BOOTINFO_CPU_ENTRY_SIZE);

	unsigned a, b, c, d;
	__cpuid(1, a, b, c, d);
	const uint64_t apic_msr = rdmsr(MSR_APIC_BASE);
	bool x2apic = apic_msr & APIC_BASE_EXTD;
	bool high = false;
	for (uint32_t i = 0; i < count; i++)
		high = high || (cpus[i].state != BOOTINFO_CPU_BOOT && cpus[i].apic_id > XAPIC_MAX_ID);
	const char *why_not = nullptr;
	uint32_t tried = 0;
	if (rq.off) {
		rec->flags |= BOOTINFO_CPUS_OFF;
	} else if (count > 1) {
		// An ID only the x2APIC reaches: the boot processor's turned on
		// (from xAPIC mode that is one write), the others follow.
		if (!x2apic && high && (c & CPUID1_ECX_X2APIC) && (apic_msr & APIC_BASE_EN)) {
			wrmsr(MSR_APIC_BASE, apic_msr | APIC_BASE_EXTD);
			x2apic = true;
		}
		if (x2apic)
			rec->flags |= BOOTINFO_CPUS_X2APIC;
		if (!(apic_msr & APIC_BASE_EN))
			why_not = "the local APIC is off";
		else if (!x2apic && (apic_msr >> 32))
			why_not = "the local APIC's registers lie above 4 GiB";
		else if (zp->efi_info.efi_loader_signature && !seen.earlier)
			why_not = "the UEFI start program marked no memory in use below 1 MiB";
		const uint32_t page = why_not ? 0 : choose_low_page(zp->e820_table, entries, avoid.r, avoid.n,
								    low_limit(zp, seen));
		avoid.add(page, SMP_TRAMP_PAGE);
		const park_layout l = plan_parking(count, stack);
		const uint64_t block =
			page ? choose_range(zp->e820_table, entries, avoid.r, avoid.n, l.size, X86_PAGE_SIZE, MIB, G4) : 0;
		if (!why_not && !page)
			why_not = "no free page below 1 MiB for the trampoline";
		else if (!why_not && !block)
			why_not = "no memory for the processors' stacks";
		smp_tramp_msr mtrrs[SMP_TRAMP_MTRRS_MAX];
		if (!why_not) {
			auto *mem = reinterpret_cast<uint8_t *>(uint32_t(block));
			tried = fill_parking(mem, uint32_t(block), l, cpus, count, x2apic);
			tramp_state ts{rq.k.cr0, rq.k.cr3, rq.k.cr4, rq.k.efer, rq.k.pat, rq.k.cs, rq.k.ds,
				       rq.k.gdt_limit, rq.k.idt_limit, rq.k.gdt_base, rq.k.idt_base,
				       (x2apic ? uint32_t(SMP_TRAMP_F_X2APIC) : 0u) | ((c & CPUID1_ECX_MONITOR) ? uint32_t(SMP_TRAMP_F_MWAIT) : 0u),
				       uint32_t(block), tried, mtrrs, 0};
			ts.mtrr_count = collect_mtrrs(rdmsr, d & CPUID1_EDX_MTRR, mtrrs);
			const uint8_t vector = fill_trampoline(reinterpret_cast<uint8_t *>(page), page, smp_trampoline,
							       uint32_t(smp_trampoline_end - smp_trampoline),
							       smp_tramp_offsets, ts);
			pc machine{uint32_t(apic_msr) & APIC_BASE_ADDRESS, tsc_ticks_per_us(zp)};
			const start_result sr = start_processors(machine, x2apic, vector,
								 reinterpret_cast<smp_tramp_cpu *>(mem), tried);
			rec->started = settle_parking(cpus, count, reinterpret_cast<smp_tramp_cpu *>(mem), tried);
			rec->start_ticks = sr.ticks;
			// The page and the block, in use until every processor has
			// left; the page tables and the descriptor table they run on
			// as well.
			bootinfo::add_region(regions, regions_capacity, page, SMP_TRAMP_PAGE, BOOTINFO_REGION_PROCESSORS,
					     BOOTINFO_REGION_AFTER_PROCESSORS);
			bootinfo::add_region(regions, regions_capacity, block, l.size, BOOTINFO_REGION_PROCESSORS,
					     BOOTINFO_REGION_AFTER_PROCESSORS);
			if (rec->started)
				hold_for_processors(zp);
		}
	}
	bootinfo::add_region(regions, regions_capacity, buf, buf_size, BOOTINFO_REGION_RECORDS,
			     BOOTINFO_REGION_RECLAIMABLE);
	uint64_t head = zp->hdr.setup_data;
	bootinfo::link(w, head);
	zp->hdr.setup_data = head;

	// A line where the kernel gets fewer processors than the machine has.
	const uint32_t at = uint32_t(bootinfo::phys_of(w, rec)) - BOOTINFO_HEAD_SIZE;
	if (rq.off)
		return at;
	if (!madt) {
		put(root.addr ? "rmsetup: the ACPI tables have no MADT" : "rmsetup: no ACPI tables (no MADT)");
		put(": the kernel runs on the boot processor alone");
		end_line();
	} else if (m.status != MADT_OK) {
		put("rmsetup: the ACPI MADT is ");
		put(madt_status_text(m.status));
		if (m.offset) {
			put(" at offset ");
			put_hex(m.offset);
		}
		put(": ");
		put_dec(count);
		put(" processors taken from before it");
		end_line();
	}
	if (why_not) {
		put("rmsetup: ");
		put(why_not);
		put(": the kernel runs on the boot processor alone");
		end_line();
	} else if (rec->started != count - 1) {
		put("rmsetup: ");
		put_dec(count - 1 - rec->started);
		put(" of ");
		put_dec(count);
		put(" processors were not started");
		put(tried != count - 1 ? " (some need the x2APIC, which this processor lacks)" : " (no answer to STARTUP)");
		end_line();
	}
	return at;
}

} // namespace smp

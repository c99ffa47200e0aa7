/*
 * The 64-bit demo kernel: a higher-half (or, in its second build,
 * identity-mapped) x86-64 kernel that mkboot enters through its long-mode
 * entry. It checks the state it was handed against the README's table
 * "What your 64-bit kernel is handed" (include/boot64.h): the mode, the
 * selectors and descriptor tables, the registers, the stack's alignment and
 * place, its own mapping walked through CR3 (from the physical base the
 * zero page gives in hdr.code32_start: 0x100000, or wherever a movable
 * build was placed), and a zero bss (a 4 MiB zero-filled tail the entry
 * must clear). Then it shows the same report as
 * the 32-bit demo kernel (demo/report.h: command line, memory map,
 * keyboard, video, and its command-line words).
 */
#include <cpuid.h> // __get_cpuid, the compiler's own

#include "boot64.h" // with x86.h
#include "bootparam.h"
#include "checks.h"
#include "demo64_decl.h"
#include "entry64_layout.h"
#include "fb.h"
#include "layout_check.h"
#include "pagewalk.h" // tests/host: the walk the host tests make
#include "records.h"
#include "report.h"
#include "rt.h"

namespace {

struct [[gnu::packed]] descriptor_table_reg64 {
	uint16_t limit;
	uint64_t base;
};

struct [[gnu::packed]] entry64_regs {
	uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
	uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
	uint64_t rip, rflags, cr0, cr3, cr4, efer;
	uint16_t cs, ds, es, fs, gs, ss, tr, ldtr;
	descriptor_table_reg64 gdtr, idtr;
};

BOOT_CHECK_OFFSET(entry64_regs, rax, E64_RAX);
BOOT_CHECK_OFFSET(entry64_regs, rsi, E64_RSI);
BOOT_CHECK_OFFSET(entry64_regs, rsp, E64_RSP);
BOOT_CHECK_OFFSET(entry64_regs, r8, E64_R8);
BOOT_CHECK_OFFSET(entry64_regs, r15, E64_R15);
BOOT_CHECK_OFFSET(entry64_regs, rip, E64_RIP);
BOOT_CHECK_OFFSET(entry64_regs, rflags, E64_RFLAGS);
BOOT_CHECK_OFFSET(entry64_regs, cr0, E64_CR0);
BOOT_CHECK_OFFSET(entry64_regs, cr3, E64_CR3);
BOOT_CHECK_OFFSET(entry64_regs, cr4, E64_CR4);
BOOT_CHECK_OFFSET(entry64_regs, efer, E64_EFER);
BOOT_CHECK_OFFSET(entry64_regs, cs, E64_CS);
BOOT_CHECK_OFFSET(entry64_regs, ss, E64_SS);
BOOT_CHECK_OFFSET(entry64_regs, tr, E64_TR);
BOOT_CHECK_OFFSET(entry64_regs, ldtr, E64_LDTR);
BOOT_CHECK_OFFSET(entry64_regs, gdtr, E64_GDTR);
BOOT_CHECK_OFFSET(entry64_regs, idtr, E64_IDTR);
BOOT_CHECK_SIZE(entry64_regs, E64_SIZE);

constexpr uint64_t TAIL_SIZE = 4 << 20;
constexpr uint32_t FIRST_MIB = 0x100000;
constexpr uint64_t TSS_ACCESS_SHIFT = 40;

// The zero-filled tail: as stored, the long-mode entry lies in it.
[[gnu::used, gnu::aligned(4096)]] uint8_t zero_tail[TAIL_SIZE];

bool has_nx()
{
	unsigned a, b, c, d;
	return __get_cpuid(BOOT64_CPUID_NX_LEAF, &a, &b, &c, &d) && (d & BOOT64_CPUID_NX_EDX);
}

// 0 when [from, to) holds only zeros, else the offset of the first
// non-zero eight bytes plus one.
uint64_t first_nonzero(const volatile uint64_t *from, const volatile uint64_t *to)
{
	for (const volatile uint64_t *p = from; p < to; p++)
		if (*p)
			return static_cast<uint64_t>(p - from) * 8 + 1;
	return 0;
}

constexpr uint64_t CR4_LA57 = 1u << 12;    // five-level paging
constexpr unsigned CPUID_LA57_ECX = 1u << 16; // leaf 7, subleaf 0
constexpr uint32_t MSR_PAT = 0x277;
constexpr unsigned PAT_WRITE_COMBINING = 5; // BOOTINFO_PAT_VALUE's index for WC
constexpr uint64_t GIB = 1ull << 30, MIB2 = 2ull << 20;
constexpr uint64_t ADDRESS_4G = 1ull << 32;

// The translation through the tables CR3 names, with as many levels as
// CR4.LA57 says.
longmode::leaf_translation translate(uint64_t cr3, uint64_t va, unsigned levels)
{
	return longmode::walk_levels(cr3 & BOOT64_PTE_ADDRESS, va, levels, [](uint64_t table, uint64_t index) {
		return *reinterpret_cast<const volatile uint64_t *>(table + index * 8);
	});
}

unsigned levels_of(uint64_t cr4)
{
	return cr4 & CR4_LA57 ? 5 : 4;
}

bool has_la57()
{
	unsigned a, b, c, d;
	return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & CPUID_LA57_ECX);
}

uint64_t read_msr(uint32_t msr)
{
	uint32_t lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return uint64_t{hi} << 32 | lo;
}

// A translation as one number for the check: the physical page, bit 1 for
// writable, bit 0 for executable; all ones when not mapped.
uint64_t mapping_code(const longmode::leaf_translation &t)
{
	if (!t.present)
		return ~0ull;
	return (t.pa & ~0xFFFull) | (t.write ? 2 : 0) | (t.exec ? 1 : 0);
}
uint64_t mapping_want(uint64_t pa, bool write, bool exec)
{
	return (pa & ~0xFFFull) | (write ? 2 : 0) | (exec ? 1 : 0);
}

} // namespace

extern "C" {
extern entry64_regs entry64_state; // filled by entry64.S
extern char _start[], __rodata_start[], __data_start[], __data_end[], __bss_start[], __bss_end[], _end[];
[[noreturn]] void kernel_main64();
}

namespace {

struct facts64 {
	const boot_params *zp;
	uint64_t base; // the kernel's physical base: where its first byte lies
	bool nx;
	uint64_t bss_dirty; // first_nonzero over the bss
	uint8_t pic1, pic2;
	int a20;
	uint64_t gdt[BOOT64_GDT_ENTRIES];
	uint16_t tss_iomap; // the I/O-map base of the task state segment TR names
};

// The base of the 64-bit TSS descriptor in gdt[4] and gdt[5].
uint64_t tss_base(const uint64_t *gdt)
{
	const uint64_t d = gdt[BOOT64_TSS_SELECTOR / 8];
	return (d >> 16 & 0xFFFFFF) | (d >> 56) << 24 | (gdt[BOOT64_TSS_SELECTOR / 8 + 1] & 0xFFFFFFFF) << 32;
}

void check_mapping(check_list &c, const entry64_regs &e, const facts64 &f)
{
	// The kernel's physical address from its virtual one: linked at
	// KERNEL_VMA + 0x100000, its first byte at the base the zero page gives.
	const uint64_t vma = reinterpret_cast<uint64_t>(_start) - f.base;
	const bool nx = f.nx;
	struct {
		const char *name;
		uint64_t va;
		uint64_t want;
	} probes[] = {
		{"map.text", reinterpret_cast<uint64_t>(_start), mapping_want(f.base, false, true)},
		{"map.rodata", reinterpret_cast<uint64_t>(__rodata_start),
		 mapping_want(reinterpret_cast<uint64_t>(__rodata_start) - vma, false, !nx)},
		{"map.data", reinterpret_cast<uint64_t>(__data_start),
		 mapping_want(reinterpret_cast<uint64_t>(__data_start) - vma, true, !nx)},
		{"map.bss_end", reinterpret_cast<uint64_t>(__bss_end) - 1,
		 mapping_want(reinterpret_cast<uint64_t>(__bss_end) - 1 - vma, true, !nx)},
		{"map.stack", e.rsp - 8, mapping_want(e.rsp - 8, true, true)},
		{"map.zero_page", e.rsi, mapping_want(e.rsi, true, true)},
		{"map.top_below_4g", BOOT64_IDENTITY_LIMIT - 1, mapping_want(BOOT64_IDENTITY_LIMIT - 1, true, true)},
		{"map.4g", BOOT64_IDENTITY_LIMIT, ~0ull},
	};
	for (const auto &p : probes)
		c.add(p.name, mapping_code(translate(e.cr3, p.va, levels_of(e.cr4))), p.want, CHECK_EQUAL);
}

size_t check_entry(const entry64_regs &e, const facts64 &f, handover_check *out)
{
	check_list c{out, 0};
	c.add_selectors(BOOT64_CODE_SELECTOR, BOOT64_DATA_SELECTOR, e.cs, e.ds, e.es, e.fs, e.gs, e.ss);
	c.add("tr", e.tr, BOOT64_TSS_SELECTOR, CHECK_EQUAL);
	c.add("ldtr", e.ldtr, 0, CHECK_EQUAL);
	const struct {
		const char *name;
		uint64_t v;
	} zero_regs[] = {{"rax", e.rax}, {"rbx", e.rbx}, {"rcx", e.rcx}, {"rdx", e.rdx}, {"rdi", e.rdi},
			 {"rbp", e.rbp}, {"r8", e.r8},   {"r9", e.r9},   {"r10", e.r10}, {"r11", e.r11},
			 {"r12", e.r12}, {"r13", e.r13}, {"r14", e.r14}, {"r15", e.r15}};
	for (const auto &r : zero_regs)
		c.add(r.name, r.v, 0, CHECK_EQUAL);
	c.add("rip", e.rip, reinterpret_cast<uint64_t>(_start), CHECK_EQUAL);
	/* The zero page lies in the setup segment, below 1 MiB. */
	c.add("rsi", e.rsi, FIRST_MIB - sizeof(boot_params) + 1, CHECK_BELOW);
	c.add("zp.hdr.header", f.zp->hdr.header, SETUP_HDR_MAGIC, CHECK_EQUAL);
	c.add("zp.hdr.boot_flag", f.zp->hdr.boot_flag, SETUP_BOOT_FLAG, CHECK_EQUAL);
	/* The stack's top is 16-byte aligned and ends the memory init_size reserves. */
	c.add("rsp.align", e.rsp & 15, 0, CHECK_EQUAL);
	c.add("rsp.top", e.rsp, f.base + f.zp->hdr.init_size, CHECK_EQUAL);
	c.add("rflags", e.rflags, X86_EFLAGS_FIXED, CHECK_EQUAL);
	c.add("cr0.pe_pg_wp", e.cr0, BOOT64_CR0_PE | BOOT64_CR0_PG | BOOT64_CR0_WP, CHECK_BITS_SET);
	c.add("cr0.em_ts", e.cr0, X86_CR0_EM | X86_CR0_TS, CHECK_BITS_CLEAR);
	/* Five levels where the kernel declared them and the processor has them. */
	c.add("cr4", e.cr4, BOOT64_CR4_PAE | (demo64_declared.five_level && has_la57() ? CR4_LA57 : 0),
	      CHECK_EQUAL);
	c.add("efer.lme_lma", e.efer, BOOT64_EFER_LME | BOOT64_EFER_LMA, CHECK_BITS_SET);
	c.add("efer.nxe", !!(e.efer & BOOT64_EFER_NXE), f.nx, CHECK_EQUAL);
	c.add("gdtr.limit", e.gdtr.limit, BOOT64_GDT_LIMIT, CHECK_EQUAL);
	c.add("gdt[2]", f.gdt[2], BOOT64_GDT_CODE, CHECK_EQUAL);
	c.add("gdt[3]", f.gdt[3], BOOT64_GDT_DATA, CHECK_EQUAL);
	c.add("gdt[4].access", (f.gdt[4] >> TSS_ACCESS_SHIFT) & 0xFF, BOOT64_GDT_TSS_ACCESS, CHECK_EQUAL);
	c.add("tss.iomap", f.tss_iomap, BOOT64_TSS_IOMAP_BASE, CHECK_EQUAL);
	c.add("idtr.base", e.idtr.base, 0, CHECK_EQUAL);
	c.add("idtr.limit", e.idtr.limit, 0, CHECK_EQUAL);
	c.add("pic1", f.pic1, HANDOVER_PIC1_MASK, CHECK_EQUAL);
	c.add("pic2", f.pic2, HANDOVER_PIC2_MASK, CHECK_EQUAL);
	c.add("a20", static_cast<uint64_t>(f.a20), 1, CHECK_EQUAL);
	c.add("bss.zero", f.bss_dirty, 0, CHECK_EQUAL);
	check_mapping(c, e, f);
	return c.count;
}

records_found records;

// Where the direct map puts physical address pa.
uint64_t direct(const bootinfo_paging &p, uint64_t pa)
{
	return p.direct_map_offset + pa;
}

// Whether the direct map translates va to pa, walked through CR3.
bool direct_maps(const entry64_regs &e, const bootinfo_paging &p, uint64_t pa)
{
	const longmode::leaf_translation t = translate(e.cr3, direct(p, pa), levels_of(e.cr4));
	return t.present && t.write && t.pa == pa;
}

// The record's own fields: 0 when as the entry promises, else the first
// that is not (1 to 5).
uint64_t paging_fault(const entry64_regs &e, const bootinfo_paging &p)
{
	if (!(p.flags & BOOTINFO_PAGING_DIRECT_MAP) || p.direct_map_offset != demo64_declared.direct_map_offset)
		return 1;
	if (p.direct_map_page != GIB && p.direct_map_page != MIB2)
		return 2;
	if (p.pat != BOOTINFO_PAT_VALUE)
		return 3;
	if (p.stack_size != demo64_declared.stack_size)
		return 4;
	if ((p.cr3 & BOOT64_PTE_ADDRESS) != (e.cr3 & BOOT64_PTE_ADDRESS))
		return 5;
	return 0;
}

// The direct map reads the bytes the identity map does, at a few
// addresses below 4 GiB: 0 when it does, else the probe's number + 1.
uint64_t direct_same_fault(const entry64_regs &e, const facts64 &f, const bootinfo_paging &p)
{
	const uint64_t probes[] = {e.rsi, f.base, f.base + 0x1000, records.head,
				   records.has_firmware ? records.firmware.acpi_rsdp : 0, e.rsp - 8};
	for (unsigned i = 0; i < sizeof probes / sizeof probes[0]; i++) {
		const uint64_t pa = probes[i] & ~7ull;
		if (!pa)
			continue;
		if (!direct_maps(e, p, pa))
			return i + 1;
		const uint64_t ident = *reinterpret_cast<const volatile uint64_t *>(pa);
		const uint64_t dm = *reinterpret_cast<const volatile uint64_t *>(direct(p, pa));
		if (ident != dm)
			return 0x100 + i + 1;
	}
	return 0;
}

// The memory the direct map must cover: every run of RAM, ACPI and NVS in
// the full map, reserved runs below the end of RAM or 4 GiB (every one
// where the record says runs above direct_map_size are mapped on their
// own), and the frame buffer; each run's first and last byte walked. 0
// when covered, else the run's number + 1 (0xFFFF: the frame buffer).
uint64_t direct_size_fault(const entry64_regs &e, const boot_params &zp, const bootinfo_paging &p)
{
	const bool runs_above = p.flags & BOOTINFO_PAGING_RUNS_ABOVE;
	const uint64_t mapped_end = runs_above ? p.direct_map_end : p.direct_map_size;
	const unsigned n = map_count(records, zp);
	uint64_t ram_end = ADDRESS_4G;
	for (unsigned i = 0; i < n; i++) {
		bootinfo_memory_entry m;
		if (any_map_entry(records, zp, i, &m) && m.type == E820_TYPE_RAM && m.addr + m.size > ram_end)
			ram_end = m.addr + m.size;
	}
	for (unsigned i = 0; i < n; i++) {
		bootinfo_memory_entry m;
		if (!any_map_entry(records, zp, i, &m) || !m.size)
			continue;
		const bool wanted = m.type == E820_TYPE_RAM || m.type == E820_TYPE_ACPI || m.type == E820_TYPE_NVS ||
				    (m.type == E820_TYPE_RESERVED && (runs_above || m.addr + m.size <= ram_end));
		if (!wanted)
			continue;
		if (m.addr + m.size > mapped_end || !direct_maps(e, p, m.addr & ~0xFFFull) ||
		    !direct_maps(e, p, (m.addr + m.size - 1) & ~0xFFFull))
			return i + 1;
	}
	const screen_info &si = zp.screen_info;
	if (fb_mode(si)) {
		const uint64_t base = fb_base(si), end = base + uint64_t{si.lfb_linelength} * si.lfb_height;
		if (end > p.direct_map_size || !direct_maps(e, p, base))
			return 0xFFFF;
	}
	return 0;
}

// RAM above 4 GiB, where the map has some, reached through the direct
// map: a pattern written in the last 8 bytes of the highest run and read
// back (the bytes restored), its translation walked first. 0 when so, or
// when there is no such RAM; else 1 (not mapped there), 2 (read back
// otherwise).
uint64_t direct_high_fault(const entry64_regs &e, const boot_params &zp, const bootinfo_paging &p,
			   uint64_t *probed)
{
	const unsigned n = map_count(records, zp);
	uint64_t at = 0;
	for (unsigned i = 0; i < n; i++) {
		bootinfo_memory_entry m;
		if (any_map_entry(records, zp, i, &m) && m.type == E820_TYPE_RAM && m.size >= 8 &&
		    m.addr + m.size > ADDRESS_4G && m.addr + m.size - 8 > at)
			at = (m.addr + m.size - 8) & ~7ull;
	}
	*probed = at;
	if (!at)
		return 0;
	if (at >= p.direct_map_size || !direct_maps(e, p, at))
		return 1;
	volatile uint64_t *word = reinterpret_cast<volatile uint64_t *>(direct(p, at));
	const uint64_t keep = *word;
	const uint64_t pattern = 0x5A17C0DEull << 32 ^ at;
	*word = pattern;
	const bool same = *word == pattern;
	*word = keep;
	return same ? 0 : 2;
}

// The frame buffer's page in the direct map: write-combining (PAT index 5)
// when the record says so, and it must say so when there is a frame buffer.
uint64_t fb_wc_got(const entry64_regs &e, const boot_params &zp, const bootinfo_paging &p)
{
	const screen_info &si = zp.screen_info;
	if (!fb_mode(si))
		return p.flags & BOOTINFO_PAGING_FB_WC ? 0xFE : PAT_WRITE_COMBINING;
	if (!(p.flags & BOOTINFO_PAGING_FB_WC))
		return 0xFF;
	const longmode::leaf_translation t = translate(e.cr3, direct(p, fb_base(si)), levels_of(e.cr4));
	return t.present ? t.pat_index : 0xFD;
}

// The long-mode entry's own regions: its stack, its top-level table, its
// copy and the direct map's tables; 0 when each is marked, else 1 to 4.
uint64_t entry_regions_fault(const entry64_regs &e)
{
	if (!regions_cover(records, BOOTINFO_REGION_STACK, e.rsp - 8, 8))
		return 1;
	if (!regions_cover(records, BOOTINFO_REGION_PAGE_TABLES, e.cr3 & BOOT64_PTE_ADDRESS, 0x1000))
		return 2;
	bool entry = false, dm = false;
	bootinfo_region g;
	for (unsigned i = 0; region_entry(records, i, &g); i++) {
		entry = entry || (g.kind == BOOTINFO_REGION_ENTRY && g.size);
		dm = dm || (g.kind == BOOTINFO_REGION_DIRECT_MAP && g.size);
	}
	return !entry ? 3 : !dm ? 4 : 0;
}

uint64_t high_probe; // the address direct_high_fault wrote at, for the report

void check_records64(check_list &c, const entry64_regs &e, const facts64 &f)
{
	const bool present = records.has_paging;
	const bootinfo_paging &p = records.paging;
	const bool five = demo64_declared.five_level && has_la57();
	c.add("bi.paging", present ? paging_fault(e, p) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.paging.levels", present ? p.levels | (p.flags & BOOTINFO_PAGING_LA57 ? 0x100 : 0) : 0,
	      five ? 0x105 : 4, CHECK_EQUAL);
	c.add("bi.paging.pat_msr", read_msr(MSR_PAT), BOOTINFO_PAT_VALUE, CHECK_EQUAL);
	c.add("bi.direct_map.same", present ? direct_same_fault(e, f, p) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.direct_map.size", present ? direct_size_fault(e, *f.zp, p) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.direct_map.high", present ? direct_high_fault(e, *f.zp, p, &high_probe) : ~0ull, 0, CHECK_EQUAL);
	c.add("bi.direct_map.fb_wc", present ? fb_wc_got(e, *f.zp, p) : 0, PAT_WRITE_COMBINING, CHECK_EQUAL);
	c.add("bi.regions.entry", present ? entry_regions_fault(e) : ~0ull, 0, CHECK_EQUAL);
}


void show_processor(const entry64_regs &e, const facts64 &f, const records_context &k)
{
	report_heading("Processor at entry (64-bit mode)\n");
	print(" CS %04x  DS %04x  ES %04x  FS %04x  GS %04x  SS %04x   TR %04x  LDTR %04x\n", e.cs, e.ds,
	      e.es, e.fs, e.gs, e.ss, e.tr, e.ldtr);
	print(" RIP %016lx  RSP %016lx  RSI %016lx\n", e.rip, e.rsp, e.rsi);
	print(" RAX %lx RBX %lx RCX %lx RDX %lx RDI %lx RBP %lx R8-R15 %lx %lx %lx %lx %lx %lx %lx %lx\n",
	      e.rax, e.rbx, e.rcx, e.rdx, e.rdi, e.rbp, e.r8, e.r9, e.r10, e.r11, e.r12, e.r13, e.r14, e.r15);
	print(" RFLAGS %lx  CR0 %08lx  CR3 %08lx  CR4 %08lx  EFER %lx (LME %d LMA %d NXE %d)\n", e.rflags,
	      e.cr0, e.cr3, e.cr4, e.efer, !!(e.efer & BOOT64_EFER_LME), !!(e.efer & BOOT64_EFER_LMA),
	      !!(e.efer & BOOT64_EFER_NXE));
	print(" GDTR %08lx/%04x  IDTR %08lx/%04x  GDT[2..4] %016lx %016lx %016lx\n", e.gdtr.base,
	      e.gdtr.limit, e.idtr.base, e.idtr.limit, f.gdt[2], f.gdt[3], f.gdt[4]);
	print(" Kernel at %016lx (physical base %08lx), bss %016lx to %016lx (%lu MiB)\n",
	      reinterpret_cast<uint64_t>(_start), f.base, reinterpret_cast<uint64_t>(__bss_start),
	      reinterpret_cast<uint64_t>(__bss_end),
	      (reinterpret_cast<uint64_t>(__bss_end) - reinterpret_cast<uint64_t>(__bss_start)) >> 20);
	print(" PIC masks 21h %02x A1h %02x   A20 %s   ", f.pic1, f.pic2, f.a20 ? "on" : "OFF");
	handover_check checks[HANDOVER_CHECKS_MAX];
	check_list c{checks, check_entry(e, f, checks)};
	records_check(c, records, k);
	check_records64(c, e, f);
	report_check(checks, c.count);
	if (high_probe)
		print(" Direct map: RAM above 4 GiB written and read back at %016lx (physical %lx)\n",
		      direct(records.paging, high_probe), high_probe);
}

} // namespace

void show_processors(const boot_params &zp);

extern "C" void kernel_main64()
{
	const entry64_regs &e = entry64_state;
	records_context k{};
	k.has_tsc = tsc_read(&k.tsc_now);
	facts64 f{};
	f.zp = reinterpret_cast<const boot_params *>(e.rsi);
	f.base = f.zp->hdr.code32_start;
	f.nx = has_nx();
	// The data segment's zero-filled tail (where the long-mode entry lay
	// as stored), before anything of it is written.
	f.bss_dirty = first_nonzero(reinterpret_cast<const uint64_t *>(__data_end),
				    reinterpret_cast<const uint64_t *>(__bss_end));
	f.pic1 = inb(PIC1_DATA_PORT);
	f.pic2 = inb(PIC2_DATA_PORT);
	f.a20 = a20_enabled();
	for (unsigned i = 0; i < BOOT64_GDT_ENTRIES && i * 8 < e.gdtr.limit; i++)
		f.gdt[i] = *reinterpret_cast<const volatile uint64_t *>(e.gdtr.base + i * 8);
	f.tss_iomap = *reinterpret_cast<const volatile uint16_t *>(tss_base(f.gdt) + X86_TSS64_IOMAP);

	/* The kernel runs at its link address; it lies from its physical base. */
	const uint64_t vma = reinterpret_cast<uint64_t>(_start) - f.base;
	const kernel_span span{static_cast<uint32_t>(f.base),
			       static_cast<uint32_t>(reinterpret_cast<uint64_t>(_end) - vma)};
	records_walk(*f.zp, &records);
	k.zp = f.zp;
	k.kernel_start = span.start;
	k.kernel_end = span.end;
	k.uefi = started_from_uefi(*f.zp);

	report_open(*f.zp);
	report_title(" Demo kernel (64-bit): entered at %016lx in long mode, zero page at %08lx", e.rip, e.rsi);
	show_processor(e, f, k);
	report_body(*f.zp, span, records);
	show_processors(*f.zp); // processors64.cpp
	report_close(*f.zp);
}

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
#include "entry64_layout.h"
#include "layout_check.h"
#include "pagewalk.h" // tests/host: the walk the host tests make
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

longmode::translation translate(uint64_t cr3, uint64_t va)
{
	return longmode::walk(cr3 & BOOT64_PTE_ADDRESS, va, [](uint64_t table, uint64_t index) {
		return *reinterpret_cast<const volatile uint64_t *>(table + index * 8);
	});
}

// A translation as one number for the check: the physical page, bit 1 for
// writable, bit 0 for executable; all ones when not mapped.
uint64_t mapping_code(const longmode::translation &t)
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
		c.add(p.name, mapping_code(translate(e.cr3, p.va)), p.want, CHECK_EQUAL);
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
	c.add("cr4", e.cr4, BOOT64_CR4_PAE, CHECK_EQUAL);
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

void show_processor(const entry64_regs &e, const facts64 &f)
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
	report_check(checks, check_entry(e, f, checks));
}

} // namespace

void show_processors(const boot_params &zp);

extern "C" void kernel_main64()
{
	const entry64_regs &e = entry64_state;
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

	report_open(*f.zp);
	report_title(" Demo kernel (64-bit): entered at %016lx in long mode, zero page at %08lx", e.rip, e.rsi);
	show_processor(e, f);
	/* The kernel runs at its link address; it lies from its physical base. */
	const uint64_t vma = reinterpret_cast<uint64_t>(_start) - f.base;
	report_body(*f.zp, {static_cast<uint32_t>(f.base),
			    static_cast<uint32_t>(reinterpret_cast<uint64_t>(_end) - vma)});
	show_processors(*f.zp); // processors64.cpp
	report_close(*f.zp);
}

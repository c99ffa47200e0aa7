/* Reading the hand-over facts and checking them against the expected state. */
#include "handover.h"

#include <cpuid.h> /* __get_cpuid, the compiler's own: it checks that CPUID exists */

namespace {

/* EFER exists where the processor has MSRs and long mode or no-execute;
   reading it elsewhere would fault. */
bool read_efer(uint64_t *efer)
{
	unsigned a, b, c, d;
	if (!__get_cpuid(X86_CPUID_FEATURES, &a, &b, &c, &d) || !(d & X86_CPUID_EDX_MSR))
		return false;
	if (!__get_cpuid(X86_CPUID_EXT_SIGNATURE, &a, &b, &c, &d) ||
	    !(d & (X86_CPUID_EXT_EDX_LM | X86_CPUID_EXT_EDX_NX)))
		return false;
	uint32_t lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(X86_MSR_EFER));
	*efer = uint64_t{hi} << 32 | lo;
	return true;
}

/* The end of the usable region of the memory map that holds addr, or 0 when
   none does. */
uint64_t usable_end(const boot_params &zp, uint64_t addr)
{
	const unsigned n = zp.e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? zp.e820_entries
									: E820_MAX_ENTRIES_ZEROPAGE;
	for (unsigned i = 0; i < n; i++) {
		const boot_e820_entry &m = zp.e820_table[i];
		if (m.type == E820_TYPE_RAM && addr >= m.addr && addr - m.addr < m.size)
			return m.addr + m.size;
	}
	return 0;
}

/* A bound for a CHECK_BELOW on addr: the n bytes from addr lie in one
   usable region when addr is below it. */
uint64_t usable_bound(const boot_params &zp, uint64_t addr, uint64_t n)
{
	const uint64_t end = usable_end(zp, addr);
	return end >= n ? end - n + 1 : 0;
}

} // namespace

void read_handover_facts(const entry_state &entry, handover_facts *facts)
{
	facts->pic1_mask = inb(PIC1_DATA_PORT);
	facts->pic2_mask = inb(PIC2_DATA_PORT);
	facts->a20 = a20_enabled();
	facts->zero_page = reinterpret_cast<const boot_params *>(entry.esi);
	const unsigned in_table = (static_cast<unsigned>(entry.gdtr.limit) + 1) / 8;
	facts->gdt_count = in_table < HANDOVER_GDT_READ_MAX ? in_table : HANDOVER_GDT_READ_MAX;
	for (unsigned i = 0; i < facts->gdt_count; i++)
		facts->gdt[i] = peek64(entry.gdtr.base + 8 * i);
	/* Nothing before this changes EFER: it is as the entry found it. */
	facts->efer = 0;
	facts->has_efer = read_efer(&facts->efer);
}

size_t check_handover(const entry_state &e, const handover_facts &f, handover_check *out)
{
	static const char *const gdt_names[HANDOVER_GDT_ENTRIES] = {"gdt[0]", "gdt[1]", "gdt[2]",
								    "gdt[3]", "gdt[4]"};
	check_list c{out, 0};
	c.add_selectors(HANDOVER_CODE_SELECTOR, HANDOVER_DATA_SELECTOR, e.cs, e.ds, e.es, e.fs, e.gs, e.ss);
	/* EAX holds the entry address, which is where this program starts. */
	c.add("eax", e.eax, reinterpret_cast<uint32_t>(_start), CHECK_EQUAL);
	c.add("ebx", e.ebx, 0, CHECK_EQUAL);
	c.add("ecx", e.ecx, 0, CHECK_EQUAL);
	c.add("edx", e.edx, 0, CHECK_EQUAL);
	c.add("ebp", e.ebp, 0, CHECK_EQUAL);
	c.add("edi", e.edi, 0, CHECK_EQUAL);
	const boot_params *zp = f.zero_page;
	const bool uefi = started_from_uefi(*zp);
	/* The zero page and the stack lie in the setup segment, below 1 MiB; from
	   UEFI in usable memory (the stack's top may be the region's end). */
	if (uefi) {
		c.add("esi", e.esi, usable_bound(*zp, e.esi, sizeof(boot_params)), CHECK_BELOW);
		c.add("esp", e.esp, e.esp ? usable_end(*zp, e.esp - 1u) + 1 : 0, CHECK_BELOW);
	} else {
		c.add("esi", e.esi, FIRST_MIB - sizeof(boot_params) + 1, CHECK_BELOW);
		c.add("esp", e.esp, FIRST_MIB + 1, CHECK_BELOW);
	}
	c.add("eflags.if", e.eflags, X86_EFLAGS_IF, CHECK_BITS_CLEAR);
	c.add("eflags.df", e.eflags, X86_EFLAGS_DF, CHECK_BITS_CLEAR);
	c.add("cr0.pe", e.cr0, X86_CR0_PE, CHECK_BITS_SET);
	c.add("cr0.em_ts_pg", e.cr0, X86_CR0_EM | X86_CR0_TS | X86_CR0_PG, CHECK_BITS_CLEAR);
	/* No long mode, no no-execute: a processor without EFER has it as 0. */
	c.add("efer", f.efer, 0, CHECK_EQUAL);
	c.add("gdtr.limit", e.gdtr.limit, HANDOVER_GDT_LIMIT, CHECK_EQUAL);
	if (uefi)
		c.add("gdtr.base", e.gdtr.base, usable_bound(*zp, e.gdtr.base, HANDOVER_GDT_LIMIT + 1),
		      CHECK_BELOW);
	else
		c.add("gdtr.base", e.gdtr.base, FIRST_MIB, CHECK_BELOW);
	for (unsigned i = 0; i < HANDOVER_GDT_ENTRIES; i++) {
		const uint64_t got = i < f.gdt_count ? f.gdt[i] : ~0ull;
		uint64_t want = HANDOVER_GDT_AT_ENTRY[i];
		/* From UEFI the task state segment lies in memory the start
		   program took: any base whose 104 bytes lie in one usable
		   region. */
		if (uefi && i == HANDOVER_TSS_SELECTOR / 8) {
			const uint32_t base = static_cast<uint32_t>((got >> 16 & 0xFFFFFF) | (got >> 56) << 24);
			if (base < usable_bound(*zp, base, HANDOVER_TSS_LIMIT + 1))
				want = x86::busy(x86::descriptor(X86_SEG_TSS, base, HANDOVER_TSS_LIMIT));
		}
		c.add(gdt_names[i], got, want, CHECK_EQUAL);
	}
	c.add("idtr.base", e.idtr.base, 0, CHECK_EQUAL);
	c.add("idtr.limit", e.idtr.limit, 0, CHECK_EQUAL);
	c.add("tr", e.tr, HANDOVER_TSS_SELECTOR, CHECK_EQUAL);
	c.add("ldtr", e.ldtr, 0, CHECK_EQUAL);
	c.add("pic1", f.pic1_mask, HANDOVER_PIC1_MASK, CHECK_EQUAL);
	c.add("pic2", f.pic2_mask, HANDOVER_PIC2_MASK, CHECK_EQUAL);
	c.add("a20", static_cast<uint64_t>(f.a20), 1, CHECK_EQUAL);
	/* ESI really names a zero page: the copied header carries its magic,
	   and EAX is the entry address recorded there. */
	c.add("zp.hdr.header", zp->hdr.header, SETUP_HDR_MAGIC, CHECK_EQUAL);
	c.add("zp.hdr.boot_flag", zp->hdr.boot_flag, SETUP_BOOT_FLAG, CHECK_EQUAL);
	c.add("zp.hdr.code32_start", zp->hdr.code32_start, e.eax, CHECK_EQUAL);
	c.add("zp.e820_entries", zp->e820_entries, E820_MAX_ENTRIES_ZEROPAGE + 1, CHECK_BELOW);
	return c.count;
}

/*
 * The demo kernel: the default 32-bit program of the boot image. Entered in
 * the hand-over state, it shows at a glance what it received (processor
 * state, command line, memory map and sizes, keyboard, video) on COM1 and
 * on the text screen, then halts, or ends the emulator run when the command
 * line holds the word demo.exit. The report and its command-line words:
 * report.h.
 */
#include "bootparam.h"
#include "handover.h"
#include "records.h"
#include "report.h"
#include "rt32.h"

extern "C" char _end[]; /* the end of the bss (kernel32.ld) */

namespace {

records_found records;

void show_processor(const entry_state &e, const handover_facts &f, const records_context &k)
{
	report_heading("Processor at entry\n");
	print(" CS %04x  DS %04x  ES %04x  FS %04x  GS %04x  SS %04x   TR %04x  LDTR %04x\n", e.cs,
	      e.ds, e.es, e.fs, e.gs, e.ss, e.tr, e.ldtr);
	print(" EAX %08x  EBX %08x  ECX %08x  EDX %08x  ESI %08x\n", e.eax, e.ebx, e.ecx, e.edx,
	      e.esi);
	print(" EDI %08x  EBP %08x  ESP %08x  EFLAGS %08x (IF %d, DF %d)", e.edi, e.ebp, e.esp,
	      e.eflags, !!(e.eflags & X86_EFLAGS_IF), !!(e.eflags & X86_EFLAGS_DF));
	if (f.has_efer)
		print("  EFER: %llx\n", f.efer);
	else
		print("  EFER: none\n");
	print(" CR0 %08x (PE %d EM %d TS %d PG %d)  GDTR %08x/%04x  IDTR %08x/%04x\n", e.cr0,
	      !!(e.cr0 & X86_CR0_PE), !!(e.cr0 & X86_CR0_EM), !!(e.cr0 & X86_CR0_TS),
	      !!(e.cr0 & X86_CR0_PG), e.gdtr.base, e.gdtr.limit, e.idtr.base, e.idtr.limit);
	print(" PIC masks 21h %02x A1h %02x   A20 %s   ", f.pic1_mask, f.pic2_mask,
	      f.a20 ? "on" : "OFF");

	handover_check checks[HANDOVER_CHECKS_MAX];
	check_list c{checks, check_handover(e, f, checks)};
	records_check(c, records, k);
	report_check(checks, c.count);

	/* Descriptors 2 to 4 (0 and 1 are zero): code, data, task state. */
	print(" GDT[2..]");
	for (unsigned i = 2; i < f.gdt_count && i < HANDOVER_GDT_ENTRIES; i++)
		print(" %016llx", f.gdt[i]);
	put_char('\n');
}

} // namespace

extern "C" void kernel_main()
{
	const entry_state &e = boot_entry_state;
	records_context k{};
	k.has_tsc = tsc_read(&k.tsc_now);
	handover_facts facts;
	read_handover_facts(e, &facts);
	const boot_params &zp = *facts.zero_page;
	records_walk(zp, &records);
	/* Paging is off: the link addresses are the physical ones. */
	const kernel_span span{reinterpret_cast<uint32_t>(_start), reinterpret_cast<uint32_t>(_end)};
	k.zp = &zp;
	k.kernel_start = span.start;
	k.kernel_end = span.end;
	k.uefi = started_from_uefi(zp);

	report_open(zp);
	report_title(" Demo kernel: hand-over received at %08x, zero page at %08x", e.eax, e.esi);
	show_processor(e, facts, k);
	report_body(zp, span, records);
	report_close(zp);
}

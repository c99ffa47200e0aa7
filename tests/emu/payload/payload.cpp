/*
 * Emulator test payload: the 32-bit program that the emulator tests boot in
 * place of a kernel. Entered in the hand-over state, it prints what it
 * received as lines a harness parses, on COM1 (115200 8N1, "\r\n" line ends)
 * and on the debug console port 0xE9 ("\n" line ends; complete even where an
 * emulator drops the last serial bytes):
 *
 *   PAYLOAD START
 *   HANDOVER cs=0x0010 ds=0x0018 es=0x0018 fs=0x0018 gs=0x0018 ss=0x0018
 *            eax=0x... ebx=0x... ecx=0x... edx=0x... esi=0x... edi=0x...
 *            ebp=0x... esp=0x... eflags=0x... cr0=0x... gdtr.base=0x...
 *            gdtr.limit=0x0027 idtr.base=0x... idtr.limit=0x0000 tr=0x0020
 *            ldtr=0x0000 pic1=0xfb pic2=0xff a20=1          (one line)
 *   GDT <index> 0x<16 hex digits>       one per descriptor, (limit+1)/8 of
 *                                       them, at most 16, read at gdtr.base
 *   CMDINFO ptr=0x<8 hex> len=<decimal> nul=<0|1>
 *                                       hdr.cmd_line_ptr, the text's length,
 *                                       nul=0: no NUL in the first 4096 bytes
 *   CMDLINE <text>                      only when cmd_line_ptr is not 0: the
 *                                       text after one space, to the end of
 *                                       the line; bytes 0x20..0x7e as they
 *                                       are except '\', written "\\", others
 *                                       as "\xNN"
 *   SCREEN <row> <text>                 the text screen as the stage left
 *                                       it (0xB8000; columns and rows from
 *                                       screen_info, 80x25 when unset), one
 *                                       line per row with trailing blanks
 *                                       dropped, escaped like CMDLINE
 *   ZP 0x<4 hex offset> <128 hex digits>  the zero page at ESI, 64 bytes a
 *                                       line, offsets 0x0000 to 0x0fc0
 *   CHECK FAIL <name> got=0x... want<op>0x...   one per item of the built-in
 *                                       hand-over check that failed; <op> is
 *                                       "=" (equal), "<" (below), "&~" (these
 *                                       bits clear) or "&" (these bits set)
 *   CHECK ok=<n> failed=<n>
 *   END
 *
 * Then it waits for the UART to empty and ends the run: QEMU through
 * isa-debug-exit with PAYLOAD_EXIT_VALUE (exit status 33), Bochs through
 * its shutdown port. Hex numbers are lower case with the widths shown. All
 * memory reads are bounded and cannot fault (flat segments, paging off).
 */
#include "bootparam.h"
#include "handover.h"
#include "rt32.h"

namespace {

constexpr uint8_t PAYLOAD_EXIT_VALUE = 0x10;  /* QEMU status (0x10 << 1) | 1 = 33 */
constexpr size_t CMDLINE_READ_MAX = 4096;
constexpr unsigned ZP_LINE_BYTES = 64;

void print_handover(const entry_state &e, const handover_facts &f)
{
	print("HANDOVER cs=0x%04x ds=0x%04x es=0x%04x fs=0x%04x gs=0x%04x ss=0x%04x", e.cs, e.ds, e.es,
	      e.fs, e.gs, e.ss);
	print(" eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x esi=0x%08x edi=0x%08x ebp=0x%08x esp=0x%08x",
	      e.eax, e.ebx, e.ecx, e.edx, e.esi, e.edi, e.ebp, e.esp);
	print(" eflags=0x%08x cr0=0x%08x", e.eflags, e.cr0);
	print(" gdtr.base=0x%08x gdtr.limit=0x%04x idtr.base=0x%08x idtr.limit=0x%04x", e.gdtr.base,
	      e.gdtr.limit, e.idtr.base, e.idtr.limit);
	print(" tr=0x%04x ldtr=0x%04x pic1=0x%02x pic2=0x%02x a20=%d\n", e.tr, e.ldtr, f.pic1_mask,
	      f.pic2_mask, f.a20);
	for (unsigned i = 0; i < f.gdt_count; i++)
		print("GDT %u 0x%016llx\n", i, f.gdt[i]);
}

void put_escaped(unsigned char c)
{
	if (c == '\\')
		put_str("\\\\");
	else if (c >= 0x20 && c < 0x7F)
		put_char(static_cast<char>(c));
	else
		print("\\x%02x", c);
}

void print_cmdline(uint32_t ptr)
{
	const char *text = reinterpret_cast<const char *>(ptr);
	const size_t len = ptr ? str_nlen(text, CMDLINE_READ_MAX) : 0;
	print("CMDINFO ptr=0x%08x len=%u nul=%d\n", ptr, static_cast<unsigned>(len),
	      len < CMDLINE_READ_MAX);
	if (!ptr)
		return;
	put_str("CMDLINE ");
	for (size_t i = 0; i < len; i++)
		put_escaped(static_cast<unsigned char>(text[i]));
	put_char('\n');
}

// The text the setup stage left on the screen: what its messages wrote.
void print_screen(const boot_params &bp)
{
	constexpr uint32_t TEXT_BUFFER = 0xB8000;
	const unsigned cols = bp.screen_info.orig_video_cols ? bp.screen_info.orig_video_cols : 80;
	const unsigned rows = bp.screen_info.orig_video_lines ? bp.screen_info.orig_video_lines : 25;
	for (unsigned r = 0; r < rows && r < 64; r++) {
		const uint32_t row = TEXT_BUFFER + 2 * cols * r;
		unsigned len = cols;
		while (len > 0 && (peek8(row + 2 * (len - 1)) == ' ' || peek8(row + 2 * (len - 1)) == 0))
			len--;
		print("SCREEN %02u ", r);
		for (unsigned i = 0; i < len; i++)
			put_escaped(peek8(row + 2 * i));
		put_char('\n');
	}
}

void print_zero_page(uint32_t base)
{
	for (unsigned off = 0; off < sizeof(boot_params); off += ZP_LINE_BYTES) {
		print("ZP 0x%04x ", off);
		for (unsigned i = 0; i < ZP_LINE_BYTES; i++)
			print("%02x", peek8(base + off + i));
		put_char('\n');
	}
}

void print_checks(const entry_state &e, const handover_facts &f)
{
	handover_check checks[HANDOVER_CHECKS_MAX];
	const size_t n = check_handover(e, f, checks);
	unsigned failed = 0;
	for (size_t i = 0; i < n; i++) {
		const handover_check &c = checks[i];
		if (c.ok)
			continue;
		failed++;
		static const char *const ops[] = {"=", "<", "&~", "&"};
		print("CHECK FAIL %s got=0x%llx want%s0x%llx\n", c.name, c.got, ops[c.kind], c.want);
	}
	print("CHECK ok=%u failed=%u\n", static_cast<unsigned>(n) - failed, failed);
}

} // namespace

extern "C" void kernel_main()
{
	const entry_state &e = boot_entry_state;
	handover_facts facts;
	read_handover_facts(e, &facts);

	serial_init(COM1_PORT, DEFAULT_BAUD);
	set_outputs(OUT_SERIAL | OUT_DEBUGCON);
	put_str("\nPAYLOAD START\n");
	print_handover(e, facts);
	print_cmdline(facts.zero_page->hdr.cmd_line_ptr);
	print_screen(*facts.zero_page);
	print_zero_page(e.esi);
	print_checks(e, facts);
	put_str("END\n");
	emulator_exit(PAYLOAD_EXIT_VALUE);
}

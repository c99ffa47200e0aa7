/*
 * A 64-bit higher-half kernel for the setup stage, behind mkboot's
 * long-mode entry: entry.S hands kernel_main the zero page, in long mode,
 * paging on, the kernel mapped at its link address (0xFFFFFFFF80100000)
 * and the first 4 GiB identity-mapped, so that the zero page (below
 * 1 MiB) and the command line are read where they are. kernel_main writes
 * on COM1 what it was handed, then ends QEMU through its isa-debug-exit
 * device (port 0xf4); where there is none, entry.S halts.
 *
 * Behind the memory map it walks the boot records on the zero page's
 * setup_data list (bootinfo.h): the paging record gives the direct map,
 * where every physical address, also above 4 GiB, is read at
 * direct_map_offset + address; each module record gives a ramdisk file,
 * whose first bytes it reads through the direct map.
 *
 * The kernel declares itself movable: it never takes a virtual address
 * less a constant for a physical one, but reads its physical base (where
 * its first byte lies) from the zero page's code32_start. BIOS loaders put
 * it at 0x100000; from UEFI it goes where the firmware has room, on a
 * multiple of 2 MiB, when 0x100000 has none.
 */
#include <stdint.h>
#include "bootinfo.h"
#include "bootparam.h"
#include "mkboot_decl.h"

extern char _start[]; /* the entry stub, at the link address */

/* For mkboot, which reads it from the file: nothing refers to it. */
__attribute__((section(".mkboot"), used, retain, aligned(4)))
static const struct mkboot_decl decl = { MKBOOT_DECL_HEAD(MKBOOT_DECL_MOVABLE) };

static inline void outb(uint16_t port, uint8_t value)
{
	__asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
	uint8_t value;
	__asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
	return value;
}

static void put(char c)
{
	while (!(inb(0x3F8 + 5) & 0x20)) /* COM1: wait for room to send */
		;
	outb(0x3F8, c);
}

static void print(const char *s)
{
	while (*s)
		put(*s++);
}

static void print_number(uint64_t n)
{
	char digits[20];
	int i = 0;

	do
		digits[i++] = '0' + n % 10;
	while (n /= 10);
	while (i > 0)
		put(digits[--i]);
}

static void print_hex(uint64_t n, int digits)
{
	print("0x");
	while (digits-- > 0)
		put("0123456789abcdef"[(n >> (4 * digits)) & 0xF]);
}

static const char *memory_kind(uint32_t type)
{
	static const char *const kinds[] = {
		"other", "usable", "reserved", "ACPI data", "ACPI NVS", "unusable",
	};

	return type < sizeof(kinds) / sizeof(kinds[0]) ? kinds[type] : kinds[0];
}

/* The first record of `type` on the list behind `after` (NULL: from the
   list's start). At most 64 links, each 8-byte aligned and below 4 GiB,
   where the identity map reaches: a bad link ends the walk. */
static const struct bootinfo_head *find_record(const struct boot_params *zero_page,
					       const struct bootinfo_head *after, uint32_t type)
{
	uint64_t link = zero_page->hdr.setup_data;
	int passed = after == 0;

	for (int steps = 0; link && steps < 64; steps++) {
		if (link & 7 || link >= 0x100000000ull - sizeof(struct bootinfo_head))
			return 0;
		const struct bootinfo_head *h = (const struct bootinfo_head *)(uintptr_t)link;
		if (passed && h->type == type)
			return h;
		if (h == after)
			passed = 1;
		link = h->next;
	}
	return 0;
}

/* A record's data, behind its head. */
static const void *record_data(const struct bootinfo_head *h)
{
	return h + 1;
}

static void show_modules(const struct boot_params *zero_page)
{
	const struct bootinfo_head *p = find_record(zero_page, 0, BOOTINFO_PAGING);
	const struct bootinfo_paging *paging = p ? record_data(p) : 0;

	if (!paging || !(paging->flags & BOOTINFO_PAGING_DIRECT_MAP)) {
		print("no direct map\n");
		return;
	}
	print("direct map: physical 0 at ");
	print_hex(paging->direct_map_offset, 16);
	print(", ");
	print_number(paging->direct_map_size >> 20);
	print(" MiB mapped whole, ");
	print_number(paging->levels);
	print(" levels\n");
	for (const struct bootinfo_head *h = find_record(zero_page, 0, BOOTINFO_MODULE); h;
	     h = find_record(zero_page, h, BOOTINFO_MODULE)) {
		const struct bootinfo_module *m = record_data(h);
		const char *name = (const char *)(m + 1);
		/* The module's bytes, through the direct map: where it lies
		   need not be mapped otherwise. */
		const volatile char *bytes = (const volatile char *)(uintptr_t)(paging->direct_map_offset + m->addr);

		print("module \"");
		print(m->name_length ? name : "");
		print("\", ");
		print_number(m->size);
		print(" bytes at ");
		print_hex(m->addr, 8);
		print(", read at ");
		print_hex((uintptr_t)bytes, 16);
		print(": \"");
		for (uint64_t i = 0; i < m->size && i < 16; i++)
			put(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
		print("\"\n");
	}
}

void kernel_main(const struct boot_params *zero_page)
{
	const struct setup_header *hdr = &zero_page->hdr;
	const char *cmdline = (const char *)(uintptr_t)hdr->cmd_line_ptr;

	outb(0x3F8 + 3, 0x80); /* COM1 at 115200 baud, 8 bits, no parity */
	outb(0x3F8 + 0, 1);
	outb(0x3F8 + 1, 0);
	outb(0x3F8 + 3, 0x03);

	print("Hello from the higher-half kernel at ");
	print_hex((uintptr_t)_start, 16);
	print(", physical ");
	print_hex(hdr->code32_start, 8);
	print("\nboot protocol ");
	print_number(hdr->version >> 8);
	put('.');
	print_number(hdr->version & 0xFF);
	print(", loader type ");
	print_hex(hdr->type_of_loader, 2);
	print(", screen ");
	print_number(zero_page->screen_info.orig_video_cols);
	put('x');
	print_number(zero_page->screen_info.orig_video_lines);
	print(", ramdisk of ");
	print_number(hdr->ramdisk_size);
	print(" bytes\ncommand line \"");
	print(cmdline ? cmdline : "");
	print("\"\nmemory map, ");
	print_number(zero_page->e820_entries);
	print(" entries:\n");
	for (int i = 0; i < zero_page->e820_entries; i++) {
		const struct boot_e820_entry *e = &zero_page->e820_table[i];

		print("  ");
		print_hex(e->addr, 16);
		put('-');
		print_hex(e->addr + e->size - 1, 16);
		put(' ');
		print(memory_kind(e->type));
		put('\n');
	}
	show_modules(zero_page);

	/* isa-debug-exit ends QEMU with status 0x10 * 2 + 1 = 33. */
	outb(0xf4, 0x10);
}

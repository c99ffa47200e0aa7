// The image's built-in command line and ramdisk (mkboot --cmdline,
// --initrd), for a loader that gives none.
//
// A BIOS loader loads every byte behind the setup sectors at 0x100000, so
// the built-in record (../include/builtin.h) lies at 0x100000 plus
// init_size rounded up to 4 KiB: behind the kernel's memory, where the
// ramdisk can stay as it is. Real mode does not reach it: the record and
// the command line are fetched with the firmware's block move (INT 15h
// AH 87h), the line into a buffer of the setup segment, where the
// command-line scanner and the kernel read it.

#include "boot.h"
#include "../include/builtin.h"

#define BUILTIN_CMDLINE_MAX 2048 /* the header's cmdline_size + 1 */

// Filled by the fetch and ended with a NUL before anything reads it.
NOINIT_DATA static char builtin_cmdline[BUILTIN_CMDLINE_MAX];

u32 builtin_ramdisk, builtin_files, builtin_file_count;

// The firmware's block move: a descriptor table of six entries, the
// source and destination as 64 KiB data segments at the linear addresses.
struct move_gdt {
	u8 unused[16];
	struct {
		u16 limit;
		u16 base_lo;
		u8 base_mid;
		u8 access;
		u8 limit_hi;
		u8 base_hi;
	} __attribute__((packed)) seg[2];
	u8 bios[16];
} __attribute__((packed));
BOOT_CHECK_SIZE(move_gdt, 48);

#define MOVE_ACCESS 0x93 /* present, data, writable, accessed */

static LATE_TEXT void set_move_seg(struct move_gdt *g, int i, u32 base)
{
	g->seg[i].limit = 0xffff;
	g->seg[i].base_lo = (u16)base;
	g->seg[i].base_mid = (u8)(base >> 16);
	g->seg[i].access = MOVE_ACCESS;
	g->seg[i].limit_hi = 0;
	g->seg[i].base_hi = (u8)(base >> 24);
}

// Copy `bytes` (even, at most 64 KiB) from linear `from` into the setup
// segment at `to`; 0 when the firmware did it.
LATE_TEXT int fetch_high(u32 from, void *to, u16 bytes)
{
	struct move_gdt g;
	struct biosregs ireg, oreg;

	memset(&g, 0, sizeof g);
	set_move_seg(&g, 0, from);
	set_move_seg(&g, 1, ((u32)ds() << 4) + ds_ofs(to));
	initregs(&ireg);
	ireg.ah = 0x87;
	ireg.cx = bytes / 2;
	ireg.si = ds_ofs(&g);
	intcall(0x15, &ireg, &oreg);
	return (oreg.eflags & X86_EFLAGS_CF) || oreg.ah ? -1 : 0;
}

// A command line the loader gave: a pointer, and a word in it other than
// the loader's own BOOT_IMAGE= (QEMU names an empty line when given none;
// SYSLINUX and GRUB's linux16 always give BOOT_IMAGE=PATH, which is no
// line of the user's).
static LATE_TEXT bool loader_gave_cmdline(void)
{
	static const char own[] = "BOOT_IMAGE=";
	u32 p = boot_params.hdr.cmd_line_ptr;
	u32 end = p + boot_params.hdr.cmdline_size;
	bool in_own = false;

	if (!p)
		return false;
	if (p >= CMDLINE_LIMIT)
		return true;
	if (end > CMDLINE_LIMIT)
		end = CMDLINE_LIMIT;
	for (u32 i = p; i < end; i++) {
		set_fs(i >> 4);
		char c = (char)rdfs8(i & 0xf);
		if (!c)
			return false;
		if (c == ' ' || c == '\t' || c == '\n') {
			in_own = false;
			continue;
		}
		if (in_own)
			continue;
		// A word starts here: the loader's own, or one of the user's.
		u32 k = 0;
		while (own[k] && i + k < end) {
			set_fs((i + k) >> 4);
			if (rdfs8((i + k) & 0xf) != (u8)own[k])
				break;
			k++;
		}
		if (own[k])
			return true;
		in_own = true;
		i += k - 1;
	}
	return false;
}

// Code behind the data (LATE_TEXT): the page before .pecompat is full.
LATE_TEXT void use_builtin(void)
{
	const struct setup_header *h = &boot_params.hdr;
	struct builtin_record r;

	// An image without the section costs no firmware call at all.
	if (pe_section_count <= PE_SECTIONS_PLAIN || !(h->loadflags & LOADED_HIGH))
		return;
	u32 at = KERNEL_LOAD_ADDR + (u32)BUILTIN_OFFSET(h->init_size);
	if (fetch_high(at, &r, sizeof r) || r.magic != BUILTIN_MAGIC || r.version != BUILTIN_VERSION)
		return;

	if (r.cmdline_offset && r.cmdline_length < sizeof builtin_cmdline && !loader_gave_cmdline()) {
		u16 n = (u16)((r.cmdline_length + 2) & ~1u);
		if (!fetch_high(at + r.cmdline_offset, builtin_cmdline, n)) {
			builtin_cmdline[r.cmdline_length] = 0;
			boot_params.hdr.cmd_line_ptr = ((u32)ds() << 4) + ds_ofs(builtin_cmdline);
		}
	}

	if (r.ramdisk_offset && !h->ramdisk_image && !h->ramdisk_size) {
		// mkboot put it below initrd_addr_max from 0x100000.
		boot_params.hdr.ramdisk_image = at + r.ramdisk_offset;
		boot_params.hdr.ramdisk_size = r.ramdisk_size;
		builtin_ramdisk = at + r.ramdisk_offset;
		builtin_files = at + r.files_offset;
		builtin_file_count = r.files_offset ? r.file_count : 0;
	}
}

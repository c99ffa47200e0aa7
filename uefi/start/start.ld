/*
 * Link map of the UEFI start program: one flat, position-independent piece
 * linked at 0, code and data together and nothing the firmware must
 * relocate. Its first bytes are fixed (start_params.h, placed by entry.S):
 * the firmware's entry at 0, the parameter block at 0x10, the hand-over
 * entry at 0x200. mkboot stores the program behind the kernel's code, fills
 * the block, and names the first byte as the image's entry point and the
 * program's offset as handover_offset.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(uefi_entry)

SECTIONS
{
	. = 0;
	.start : {
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.got .got.plt .igot.plt)
		/* Zero-initialised data is stored too: the firmware loads the
		   image's bytes as they are. */
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
	}
	uefi_start_end = .;

	.rela.dyn : { *(.rela.*) }
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash .gnu.hash) }
	.interp : { *(.interp) }

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
	}
}

ASSERT(uefi_entry == 0, "the entry must be the first byte")
ASSERT(uefi_params == 0x10, "the parameter block must lie at START_PARAMS_OFFSET")
ASSERT(uefi_handover_entry == 0x200, "the hand-over entry must lie at START_HANDOVER_ENTRY")
ASSERT(SIZEOF(.rela.dyn) == 0, "the UEFI start program must need no relocation")

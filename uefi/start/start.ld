/*
 * Link map of the UEFI start program: one flat, position-independent piece
 * linked at 0, its first byte the entry (entry.S), code and data together
 * and nothing the firmware must relocate. mkboot stores it as it is, behind
 * the kernel's code, and names its first byte as the image's entry point.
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
ASSERT(SIZEOF(.rela.dyn) == 0, "the UEFI start program must need no relocation")

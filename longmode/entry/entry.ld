/*
 * Link map of the long-mode entry: one flat, position-independent piece
 * linked at 0, its first byte the entry (entry.S), code and data together
 * and nothing the loader must relocate. mkboot stores it as it is.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(lm_entry)

SECTIONS
{
	. = 0;
	.entry : {
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.got .got.plt .igot.plt)
		/* Zero-initialised data is stored too: the copy at reserve_base
		   brings it along. */
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
	}
	lm_entry_end = .;

	.rel.dyn : { *(.rel.*) }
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

ASSERT(lm_entry == 0, "the entry must be the first byte")
ASSERT(SIZEOF(.rel.dyn) == 0, "the long-mode entry must need no relocation")
ASSERT(lm_entry_end - lm_entry <= 0x8000, "the long-mode entry outgrows LM_ENTRY_PAGES (8 pages)")
/* 32 vectors (LM_FAULT_VECTORS) of LM_FAULT_STUB_SIZE (16) bytes each. */
ASSERT(lm_fault_stubs_end - lm_fault_stubs == 32 * 16, "a fault report stub outgrows its slot")

/*
 * Link map of the 32-bit programs entered at the hand-over (demo kernel,
 * emulator test payload): one loadable segment at 0x100000, the entry stub
 * at its first byte, then code, read-only data, data, and the bss that the
 * entry stub clears.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
EXTERN(_start)   /* pulls the entry stub out of the runtime library */

LOAD_ADDRESS = 0x100000;   /* where the boot image's protected-mode part is loaded */
A20_PROBE_LOW = 0x200000;  /* the program must end below the A20 probe (rt32.h) */

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = LOAD_ADDRESS;

	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	} :image

	.rodata : {
		*(.rodata .rodata.*)
		/* Static constructors would never run: there must be none. */
		__init_array_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__init_array_end = .;
	} :image

	.data : {
		*(.data .data.*)
		. = ALIGN(4);
	} :image

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_end = .;
	} :image

	_end = .;

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.fini_array .fini_array.* .dtors .dtors.*)
	}
}

ASSERT(_start == LOAD_ADDRESS, "the entry stub must be the first byte of the program")
ASSERT(__init_array_end == __init_array_start, "static constructors are not supported")
ASSERT(_end <= A20_PROBE_LOW, "the program must end below the A20 probe address")
ASSERT(__bss_start % 4 == 0, "the bss must be 4-byte aligned for the entry stub")

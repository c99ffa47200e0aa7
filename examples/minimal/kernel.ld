/*
 * Link map of the minimal kernel: linked and loaded at 0x100000 (1 MiB),
 * where the boot loader puts the protected-mode part of the image, with
 * the entry (_start) at the first byte. Code and read-only data come
 * first; data and bss start on a page of their own, so that no part of
 * the kernel is both writable and executable.
 */
OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)

SECTIONS
{
	. = 0x100000;
	.text : { *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	. = ALIGN(4096);
	.data : { *(.data .data.*) }
	.bss : {
		__bss_start = .;
		*(.bss .bss.*) *(COMMON)
		__bss_end = .;
	}
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}

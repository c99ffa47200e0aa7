/*
 * Link map of the C++ kernel: linked and loaded at 0x100000 (1 MiB), the
 * entry (_start) at the first byte. Code and read-only data first; then,
 * on a page of their own, the table of the constructors of global objects
 * (.init_array, which _start runs: __init_array_start to
 * __init_array_end), the data and the bss.
 */
OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)

SECTIONS
{
	. = 0x100000;
	.text : { *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	. = ALIGN(4096);
	.init_array : {
		__init_array_start = .;
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
		__init_array_end = .;
	}
	.data : { *(.data .data.*) }
	.bss : {
		__bss_start = .;
		*(.bss .bss.*) *(COMMON)
		__bss_end = .;
	}
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) *(.fini_array .fini_array.*) }
}

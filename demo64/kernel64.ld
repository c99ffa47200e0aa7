/*
 * Link map of the 64-bit demo kernel: loaded at 0x100000 (physical), and
 * run at KERNEL_VMA + that (KERNEL_VMA from the command line: 0 for the
 * identity-mapped build, 0xFFFFFFFF80000000 for the higher-half one). Three
 * loadable segments with their own permissions (code, read-only data,
 * data and bss), each starting on a 4 KiB page, so that the long-mode
 * entry's mapping can be checked page by page. The bss holds a large
 * zero-filled tail that the long-mode entry must clear.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

LOAD_ADDRESS = 0x100000;

PHDRS
{
	text PT_LOAD FLAGS(5);    /* R X */
	rodata PT_LOAD FLAGS(4);  /* R */
	data PT_LOAD FLAGS(6);    /* R W */
}

SECTIONS
{
	. = KERNEL_VMA + LOAD_ADDRESS;
	__text_start = .;
	.text : AT(ADDR(.text) - KERNEL_VMA) {
		KEEP(*(.text.entry))
		*(.text .text.*)
	} :text

	. = ALIGN(4096);
	__rodata_start = .;
	.rodata : AT(ADDR(.rodata) - KERNEL_VMA) {
		*(.rodata .rodata.*)
		__init_array_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__init_array_end = .;
	} :rodata

	. = ALIGN(4096);
	__data_start = .;
	.data : AT(ADDR(.data) - KERNEL_VMA) {
		*(.data .data.*)
		*(.got .got.plt)
		. = ALIGN(8);
		__data_end = .;  /* the segment's zero-filled tail starts here */
	} :data
	.bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VMA) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_end = .;
	} :data
	_end = .;

	/* Not loaded: mkboot reads it from the file. */
	.mkboot 0 (INFO) : { KEEP(*(.mkboot)) }

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.fini_array .fini_array.* .dtors .dtors.*)
		*(.interp .dynsym .dynstr .hash .gnu.hash .dynamic)
	}
}

ASSERT(_start == KERNEL_VMA + LOAD_ADDRESS, "the entry stub must be the first byte of the program")
ASSERT(__init_array_end == __init_array_start, "static constructors are not supported")

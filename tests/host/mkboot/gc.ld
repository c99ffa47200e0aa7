/* gc_kernel.c's link: .mkboot as any other section, dropped by
   --gc-sections unless the record has the retain attribute. */
ENTRY(_start)
SECTIONS
{
	. = 0x100000;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.mkboot : { *(.mkboot) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) }
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}

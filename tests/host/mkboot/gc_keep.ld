/* gc_kernel.c's link with .mkboot kept: KEEP holds it through
   --gc-sections, whatever attributes the record has. */
ENTRY(_start)
SECTIONS
{
	. = 0x100000;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.mkboot : { KEEP(*(.mkboot)) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) }
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}

/* The peer kernel: its header and code in one segment at 1 MiB, where the
 * test payload's kernel runs too. */
ENTRY(_start)
SECTIONS
{
	. = 0x100000;
	.text : { KEEP(*(.multiboot)) *(.text) }
	/DISCARD/ : { *(*) }
}

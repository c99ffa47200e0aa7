/*
 * The test boot loader as one flat image at 0x7C00: the boot sector first,
 * then the rest, all of it before the scenario record.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

LOADER_BASE = 0x7C00;
RECORD_OFFSET = 0x1000;   /* the scenario record follows the loader here */

SECTIONS
{
	. = LOADER_BASE;
	.boot : { KEEP(*(.boot)) }
	.text : { *(.text) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data) }
	.bss : { *(.bss) }
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}

ASSERT(SIZEOF(.boot) == 512, "the boot sector must be exactly one sector")
ASSERT(. <= LOADER_BASE + RECORD_OFFSET, "the loader must end before the scenario record")

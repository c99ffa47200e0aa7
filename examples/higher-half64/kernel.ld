/*
 * Link map of the higher-half kernel: linked at 0xFFFFFFFF80100000, in the
 * top 2 GiB of the address space (what -mcmodel=kernel addresses), and
 * laid out from 0x100000 (1 MiB, where BIOS loaders load it): each AT()
 * gives the load address, the virtual one less 0xFFFFFFFF80000000. The
 * entry stub comes first; code, read-only data and data each start on a
 * page of their own, so that the long-mode entry can map them with their
 * own rights. The declaration record is not loaded: mkboot reads it from
 * the file.
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(_start)

KERNEL_BASE = 0xFFFFFFFF80000000;

SECTIONS
{
	. = KERNEL_BASE + 0x100000;
	.text : AT(ADDR(.text) - KERNEL_BASE) { *(.text.entry) *(.text .text.*) }
	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - KERNEL_BASE) { *(.rodata .rodata.*) }
	. = ALIGN(4096);
	.data : AT(ADDR(.data) - KERNEL_BASE) { *(.data .data.*) }
	.bss : AT(ADDR(.bss) - KERNEL_BASE) { *(.bss .bss.*) *(COMMON) }
	.mkboot 0 (INFO) : { KEEP(*(.mkboot)) }
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
}

/* Addresses of the fixture kernel; see kernel.S. */
ENTRY(_start)
SECTIONS
{
	. = 0x100000;
	.text : { *(.text) }
	.mkboot 0x100080 : { *(.mkboot) }
	.data 0x101000 : { *(.data) }
	.bss 0x102000 : { *(.bss) }
	_end = .;
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}

/*
 * A tiny protected-mode kernel built with the real toolchain, so that mkboot
 * is tried on what a linker actually writes: an ELF with a ".mkboot" section,
 * and (through objcopy) the flat binary of the same kernel. kernel.ld pins
 * every address; mkboot_test.cpp expects them.
 */
#include "mkboot_decl.h"

	.code32
	.section .text, "ax"
	.globl begin
begin:	jmp	_start          /* 0x100000: the flat binary's entry */
	.org	0x10
	.globl _start
_start:	cli                     /* 0x100010: the ELF entry */
1:	hlt
	jmp	1b
	.org	0x40
kernel_info:                    /* 0x100040: an information record */
	.ascii	"INFO"

	.section .mkboot, "a"   /* 0x100080 */
	.balign	4
	.long	MKBOOT_DECL_MAGIC0, MKBOOT_DECL_MAGIC1
	.short	1, MKBOOT_DECL_V1_SIZE   /* version 1: still read as it was */
	.long	MKBOOT_DECL_INIT_SIZE | MKBOOT_DECL_KERNEL_INFO_OFFSET
	.long	0, 0, 0                 /* payload_offset, payload_length, handover_offset */
	.long	kernel_info - begin     /* kernel_info_offset */
	.long	_end - 0x100000          /* init_size: through the bss */
	.long	0                       /* kernel_alignment */
	.quad	0                       /* pref_address */
	.byte	0, 0                    /* relocatable_kernel, min_alignment */
	.short	0                       /* xloadflags */
	.long	0, 0, 0                 /* efi64_entry, compat32_entry, reserved */

	.section .data, "aw"    /* 0x101000 */
	.long	0x11223344

	.section .bss, "aw", @nobits    /* 0x102000 */
	.space	0x4800

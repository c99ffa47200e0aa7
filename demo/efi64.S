/*
 * A 64-bit firmware entry for the demo kernel, and the declaration record that
 * names it for mkboot, which makes it the entry point of the boot image's
 * PE/COFF header.
 *
 * The entry runs only when UEFI firmware on x86-64 starts the boot image as
 * a PE application; a BIOS boot loader never reaches it. The firmware may
 * load the image at any address and the image carries no relocations, so
 * the code reaches its data relative to RIP only. It is 64-bit code inside
 * the 32-bit program, in a .text.* section of its own.
 *
 * Linked only into build/demo/demo-efi64.img: the demo image itself declares
 * no entry and gets mkboot's start program, which hands over to the kernel's
 * 32-bit entry as a BIOS loader's boot does.
 */
#include "mkboot_decl.h"

	.set	KERNEL_BASE, 0x100000	/* where the program is linked (kernel32.ld) */

	/* EFI_SYSTEM_TABLE and EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, as the
	   published UEFI interface lays them out for x86-64. */
	.set	EFI_SYSTEM_TABLE_FIRMWARE_VENDOR, 24	/* CHAR16 * */
	.set	EFI_SYSTEM_TABLE_CON_OUT, 64		/* EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * */
	.set	EFI_TEXT_OUTPUT_STRING, 8		/* OutputString(This, String) */
	.set	EFI_SUCCESS, 0
	.set	SHADOW_SPACE, 32	/* the callee's home for its four register arguments */
	.set	HEX_DIGITS, 16

	.section .text.efi64, "ax"
	.code64

/*
 * efi64_entry: the application entry point.
 * In:  64-bit mode, paging on with memory identity-mapped, interrupts as the
 *      firmware keeps them; the firmware's calling convention (MS x64):
 *      RCX = image handle, RDX = EFI_SYSTEM_TABLE *, RSP = 8 mod 16.
 * Does: writes one line through SystemTable->ConOut: the firmware vendor and
 *      where the entry point was loaded.
 * Out: RAX = EFI_SUCCESS; back to the firmware.
 * Clobbers: the volatile registers (RAX, RCX, RDX, R8 to R11); RBX, RSI and
 *      RDI are saved and restored.
 */
	.globl	efi64_entry
	.type	efi64_entry, @function
efi64_entry:
	pushq	%rbx
	pushq	%rsi
	pushq	%rdi
	/* RSP is now 0 mod 16: shadow space and a text buffer keep it so. */
	subq	$SHADOW_SPACE + 48, %rsp
	movq	EFI_SYSTEM_TABLE_CON_OUT(%rdx), %rbx
	movq	EFI_SYSTEM_TABLE_FIRMWARE_VENDOR(%rdx), %rsi
	testq	%rbx, %rbx
	jz	9f			/* no console: nothing to say */

	leaq	efi_text_start(%rip), %rdx
	call	con_out
	testq	%rsi, %rsi
	jz	1f
	movq	%rsi, %rdx
	call	con_out
1:	leaq	efi_text_loaded(%rip), %rdx
	call	con_out

	/* The entry's own address in hexadecimal, UCS-2, in the buffer. */
	leaq	efi64_entry(%rip), %rax
	leaq	SHADOW_SPACE + 2 * HEX_DIGITS(%rsp), %rdi
	movw	$0, (%rdi)
	movl	$HEX_DIGITS, %ecx
2:	movl	%eax, %edx
	andl	$0xf, %edx
	addl	$'0', %edx
	cmpl	$'9', %edx
	jbe	3f
	addl	$'A' - '9' - 1, %edx
3:	subq	$2, %rdi
	movw	%dx, (%rdi)
	shrq	$4, %rax
	decl	%ecx
	jnz	2b
	movq	%rdi, %rdx
	call	con_out
	leaq	efi_text_end(%rip), %rdx
	call	con_out

9:	movl	$EFI_SUCCESS, %eax
	addq	$SHADOW_SPACE + 48, %rsp
	popq	%rdi
	popq	%rsi
	popq	%rbx
	ret
	.size	efi64_entry, . - efi64_entry

/*
 * con_out: ConOut->OutputString(ConOut, text).
 * In: RBX = ConOut, RDX = NUL-terminated UCS-2 text; RSP = 8 mod 16.
 * Clobbers: the volatile registers.
 */
	.type	con_out, @function
con_out:
	subq	$SHADOW_SPACE + 8, %rsp
	movq	%rbx, %rcx
	call	*EFI_TEXT_OUTPUT_STRING(%rbx)
	addq	$SHADOW_SPACE + 8, %rsp
	ret
	.size	con_out, . - con_out

	/* The text, UCS-2, beside the code so that RIP reaches it. */
	.balign	2
efi_text_start:
	.string16 "Demo kernel: started by UEFI firmware ("
efi_text_loaded:
	.string16 ") as a PE application, entry at 0x"
efi_text_end:
	.string16 ".\r\n"

	.code32

/*
 * The declaration record: the firmware entry point, as an offset from the
 * program's first byte. Not loaded: mkboot reads it from the ELF file.
 */
	.section .mkboot, "", @progbits
	.balign	4
decl:
	.long	MKBOOT_DECL_MAGIC0, MKBOOT_DECL_MAGIC1
	.short	MKBOOT_DECL_VERSION, MKBOOT_DECL_SIZE
	.long	MKBOOT_DECL_EFI64_ENTRY
	.org	decl + MKBOOT_DECL_OFF_EFI64_ENTRY, 0
	.long	efi64_entry - KERNEL_BASE
	.org	decl + MKBOOT_DECL_SIZE, 0

	.section .note.GNU-stack, "", @progbits

/*
 * The UEFI start program's entry and its way out of 64-bit mode.
 *
 * uefi_entry is the image's entry point, the program's first byte: the
 * firmware calls it as an application (RCX the image handle, RDX the system
 * table); it goes on in efi_start (start.cpp), which returns to the
 * firmware only on failure.
 *
 * uefi_switch and the trampoline leave the firmware's 64-bit mode for the
 * 32-bit hand-over state, once boot services have ended:
 *
 *   uefi_switch(gdt_pointer, trampoline, zero_page, code32_start, stack_top)
 *     (the System V convention: RDI, RSI, RDX, ECX, R8D), 64-bit mode.
 *     gdt_pointer: the 10-byte table pointer of the hand-over descriptor
 *     table; trampoline: where uefi_trampoline32 was copied; all of them in
 *     identity-mapped memory below 4 GiB. Disables interrupts, loads the
 *     table and returns far into the trampoline's copy through selector 0x10
 *     (a 32-bit code segment: compatibility mode). Never returns.
 *
 *   uefi_trampoline32 .. uefi_trampoline32_end: 32-bit code, position-
 *     independent, copied to low memory by the caller. In: EBX = the entry
 *     address, EBP = the stack top, ESI = the zero page. Turns paging off
 *     (leaving long mode), clears EFER.LME and CR4, leaves in CR0 only PE,
 *     ET and the cache bits as the firmware had them, loads the data
 *     selector 0x18, the stack, an empty interrupt table, the task register
 *     0x20 and an empty local table, masks the interrupt controllers (primary
 *     0xFB, secondary 0xFF) and the NMI (port 0x70), resets the x87 unit,
 *     and jumps to the entry with EAX = the entry, ESI = the zero page,
 *     EBX ECX EDX EBP EDI = 0 and EFLAGS = 0x2.
 */
#include "x86.h"

	.section .text.entry, "ax"
	.code64
	.globl	uefi_entry
	.type	uefi_entry, @function
uefi_entry:
	jmp	efi_start

	.text
	.globl	uefi_switch
	.type	uefi_switch, @function
uefi_switch:
	cli
	cld
	lgdt	(%rdi)
	movl	%ecx, %ebx		/* the entry */
	movl	%r8d, %ebp		/* the stack top */
	movq	%rsi, %rax		/* the trampoline */
	movq	%rdx, %rsi		/* the zero page */
	pushq	$HANDOVER_CODE_SELECTOR
	pushq	%rax
	lretq

	.code32
	.globl	uefi_trampoline32
	.globl	uefi_trampoline32_end
uefi_trampoline32:
	movl	$HANDOVER_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	/* Paging off leaves long mode: this code is identity-mapped. */
	movl	%cr0, %eax
	andl	$~X86_CR0_PG, %eax
	movl	%eax, %cr0
	movl	$X86_MSR_EFER, %ecx
	rdmsr
	andl	$~X86_EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	movl	%eax, %cr4
	movl	%eax, %cr3
	movl	%cr0, %eax
	andl	$(X86_CR0_CD | X86_CR0_NW), %eax
	orl	$(X86_CR0_PE | X86_CR0_ET), %eax
	movl	%eax, %cr0
	movl	$HANDOVER_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	%ebp, %esp
	/* An empty interrupt table, from six zero bytes on the stack. */
	xorl	%eax, %eax
	pushl	%eax
	pushl	%eax
	lidt	2(%esp)
	popl	%eax
	popl	%eax
	movl	$HANDOVER_TSS_SELECTOR, %eax
	ltr	%ax
	xorl	%eax, %eax
	lldt	%ax
	/* The interrupt controllers and the NMI as the BIOS path leaves them. */
	movb	$0xFF, %al
	outb	%al, $0xA1
	outb	%al, $0x80
	movb	$0xFB, %al
	outb	%al, $0x21
	outb	%al, $0x80
	movb	$0x80, %al
	outb	%al, $0x70
	outb	%al, $0x80
	fninit
	pushl	$0x2
	popfl
	movl	%ebx, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	jmp	*%eax
uefi_trampoline32_end:
	.section .note.GNU-stack, "", @progbits

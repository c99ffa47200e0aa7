/*
 * The UEFI start program's entries and its way out of 64-bit mode.
 *
 * The program's first bytes (start_params.h; placed with .org here, their
 * addresses checked by start.ld):
 *
 *   uefi_entry, the program's first byte: the image's PE entry point. The
 *     firmware calls it as an application (RCX the image handle, RDX the
 *     system table); it goes on in efi_start (start.cpp), which returns to
 *     the firmware only on failure.
 *
 *   uefi_params at START_PARAMS_OFFSET: the parameter block, zeros until
 *     mkboot fills it.
 *
 *   uefi_handover_entry at START_HANDOVER_ENTRY: the EFI hand-over entry. A
 *     loader that has loaded the bytes behind the setup sectors and filled a
 *     zero page calls it in 64-bit mode, System V convention (RDI the image
 *     handle, RSI the system table, RDX the zero page), interrupts off, boot
 *     services up. It goes on in efi_handover (handover_entry.cpp) with the
 *     program's own address in RCX, on a 16-byte aligned stack, and returns
 *     to the loader only on failure.
 *
 * uefi_in_copy(copy, fn, arg) (System V), 64-bit mode: fn(arg) run in a
 *   copy of the program at `copy` (the function at the same offset from the
 *   copy's first byte as fn from this program's); returns what it returns.
 *
 * uefi_read_processor(state) (System V), 64-bit mode: the descriptor table
 *   registers (sgdt, sidt) and the caller's stack pointer stored at `state`
 *   (processor.h).
 *
 * uefi_rdtsc(), uefi_cpuid(leaf, subleaf, regs), uefi_random64(seed,
 *   value), uefi_inl(port) (System V), 64-bit mode: the time-stamp
 *   counter; CPUID's four registers stored at regs; one RDSEED (seed
 *   non-zero) or RDRAND stored at value, the carry flag returned; a 32-bit
 *   IN from the port (processor.h).
 *
 * uefi_switch and the trampoline leave the firmware's 64-bit mode for the
 * 32-bit hand-over state, once boot services have ended:
 *
 *   uefi_switch(gdt_pointer, trampoline, zero_page, code32_start, stack_top)
 *     (System V: RDI, RSI, RDX, ECX, R8D), 64-bit mode. gdt_pointer: the
 *     10-byte table pointer of the hand-over descriptor table; trampoline:
 *     where uefi_trampoline32 was copied; all of them in identity-mapped
 *     memory below 4 GiB. Disables interrupts and masks the NMI (port 0x70)
 *     and the interrupt controllers (primary 0xFB, secondary 0xFF) as the
 *     BIOS path does, before any descriptor table changes; then loads the
 *     table and returns far into the trampoline's copy through selector
 *     0x10 (a 32-bit code segment: compatibility mode). Never returns.
 *
 *   uefi_trampoline32 .. uefi_trampoline32_end: 32-bit code, position-
 *     independent, copied to low memory by the caller. In: EBX = the entry
 *     address, EBP = the stack top, ESI = the zero page. Clears CR4.PCIDE
 *     while paging is still on (clearing CR0.PG with it set faults), turns
 *     paging off (leaving long mode), writes EFER as 0 (no LME, NXE or SCE
 *     left: the kernel finds EFER as a BIOS loader leaves it), CR4 and CR3
 *     as 0, leaves in CR0 only PE, ET and the cache bits as the firmware
 *     had them, loads the data selector 0x18, the stack, an empty interrupt
 *     table, the task register 0x20 (the low block's task state segment)
 *     and an empty local table, resets the
 *     x87 unit, and jumps to the entry with EAX = the entry, ESI = the zero
 *     page, EBX ECX EDX EBP EDI = 0 and EFLAGS = 0x2.
 */
#include "handover.h"     /* the low block's layout */
#include "processor.h"
#include "start_params.h"
#include "x86.h"

#define CMOS_INDEX	0x70	/* bit 7 of the index masks the NMI */
#define CMOS_NMI_OFF	0x80
#define PIC1_IMR	0x21
#define PIC2_IMR	0xA1
#define IO_DELAY_PORT	0x80

	.section .text.entry, "ax"
	.code64
	.globl	uefi_entry
	.type	uefi_entry, @function
uefi_entry:
	jmp	efi_start

	.org	START_PARAMS_OFFSET, 0xCC
	.globl	uefi_params
	.type	uefi_params, @object
uefi_params:
	.fill	START_PARAMS_SIZE, 1, 0
	.size	uefi_params, . - uefi_params

	.org	START_HANDOVER_ENTRY, 0xCC
	.globl	uefi_handover_entry
	.type	uefi_handover_entry, @function
uefi_handover_entry:
	cld
	leaq	uefi_entry(%rip), %rcx	/* the program as it runs */
	pushq	%rbp
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	efi_handover
	leave
	ret

	.text
	.globl	uefi_in_copy
	.type	uefi_in_copy, @function
uefi_in_copy:
	leaq	uefi_entry(%rip), %rax
	subq	%rax, %rsi		/* fn's offset in the program */
	addq	%rdi, %rsi		/* fn in the copy */
	movq	%rdx, %rdi
	jmp	*%rsi

	.globl	uefi_read_processor
	.type	uefi_read_processor, @function
uefi_read_processor:
	sgdt	PROCESSOR_GDTR(%rdi)
	sidt	PROCESSOR_IDTR(%rdi)
	leaq	8(%rsp), %rax		/* the caller's, before its call pushed */
	movq	%rax, PROCESSOR_SP(%rdi)
	ret

	.globl	uefi_rdtsc
	.type	uefi_rdtsc, @function
uefi_rdtsc:
	rdtsc
	shlq	$32, %rdx
	orq	%rdx, %rax
	ret

	.globl	uefi_cpuid
	.type	uefi_cpuid, @function
uefi_cpuid:
	pushq	%rbx
	movq	%rdx, %r8
	movl	%edi, %eax
	movl	%esi, %ecx
	cpuid
	movl	%eax, 0(%r8)
	movl	%ebx, 4(%r8)
	movl	%ecx, 8(%r8)
	movl	%edx, 12(%r8)
	popq	%rbx
	ret

	.globl	uefi_random64
	.type	uefi_random64, @function
uefi_random64:
	xorl	%eax, %eax
	testl	%edi, %edi
	jz	1f
	rdseed	%rdx
	jmp	2f
1:	rdrand	%rdx
2:	setc	%al			/* the jump leaves the flags as they were */
	movq	%rdx, (%rsi)
	ret

	.globl	uefi_inl
	.type	uefi_inl, @function
uefi_inl:
	movl	%edi, %edx
	inl	%dx, %eax
	ret

	.globl	uefi_switch
	.type	uefi_switch, @function
uefi_switch:
	cli
	movb	$CMOS_NMI_OFF, %al
	outb	%al, $CMOS_INDEX
	outb	%al, $IO_DELAY_PORT
	movb	$HANDOVER_PIC2_MASK, %al
	outb	%al, $PIC2_IMR
	outb	%al, $IO_DELAY_PORT
	movb	$HANDOVER_PIC1_MASK, %al
	outb	%al, $PIC1_IMR
	outb	%al, $IO_DELAY_PORT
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
	/* PCIDE off first, still in compatibility mode with paging on. */
	movl	%cr4, %eax
	andl	$~X86_CR4_PCIDE, %eax
	movl	%eax, %cr4
	/* Paging off leaves long mode: this code is identity-mapped. */
	movl	%cr0, %eax
	andl	$~X86_CR0_PG, %eax
	movl	%eax, %cr0
	movl	$X86_MSR_EFER, %ecx
	xorl	%eax, %eax
	xorl	%edx, %edx
	wrmsr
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
	fninit
	pushl	$X86_EFLAGS_FIXED
	popfl
	movl	%ebx, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	jmp	*%eax
uefi_trampoline32_end:
	/* Its copy runs at LOW_TRAMPOLINE of the low block, below the stack. */
	.if uefi_trampoline32_end - uefi_trampoline32 > LOW_STACK_TOP - LOW_STACK_SIZE - LOW_TRAMPOLINE
	.error "the trampoline does not end below its stack in the low block (handover.h)"
	.endif
	.section .note.GNU-stack, "", @progbits

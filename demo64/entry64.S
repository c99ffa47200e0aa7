/*
 * The 64-bit demo kernel's entry stub: the ELF entry point, where mkboot's
 * long-mode entry jumps.
 *
 * Mode: 64-bit long mode, paging on, interrupts off, no interrupt table:
 *   nothing here may fault.
 * In:  RSI = the zero page; RSP = the stack the long-mode entry gives.
 * Does: saves every general register, RIP, RFLAGS, CR0, CR3, CR4, EFER,
 *   the selectors and the descriptor-table registers in entry64_state
 *   before touching any of them, then calls kernel_main64 on the stack it
 *   was given (the kernel checks its alignment and place from the saved
 *   RSP). The bss is not cleared here: the long-mode entry has done that,
 *   and the kernel checks it.
 * Clobbers: everything; kernel_main64 does not return (if it does: halt).
 *
 * entry64_state lives in .data. The code is position-independent, so that
 * the same stub serves the identity-mapped and the higher-half link.
 */
#include "boot64.h"
#include "entry64_layout.h"

#define STATE(field) (entry64_state + E64_##field)(%rip)

	.section .text.entry, "ax"
	.code64
	.globl	_start
	.type	_start, @function
_start:
	movq	%rax, STATE(RAX)
	movq	%rbx, STATE(RBX)
	movq	%rcx, STATE(RCX)
	movq	%rdx, STATE(RDX)
	movq	%rsi, STATE(RSI)
	movq	%rdi, STATE(RDI)
	movq	%rbp, STATE(RBP)
	movq	%rsp, STATE(RSP)
	movq	%r8, STATE(R8)
	movq	%r9, STATE(R9)
	movq	%r10, STATE(R10)
	movq	%r11, STATE(R11)
	movq	%r12, STATE(R12)
	movq	%r13, STATE(R13)
	movq	%r14, STATE(R14)
	movq	%r15, STATE(R15)
	pushfq
	popq	STATE(RFLAGS)
	leaq	_start(%rip), %rax
	movq	%rax, STATE(RIP)
	movq	%cr0, %rax
	movq	%rax, STATE(CR0)
	movq	%cr3, %rax
	movq	%rax, STATE(CR3)
	movq	%cr4, %rax
	movq	%rax, STATE(CR4)
	movl	$BOOT64_MSR_EFER, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, STATE(EFER)
	movw	%cs, STATE(CS)
	movw	%ds, STATE(DS)
	movw	%es, STATE(ES)
	movw	%fs, STATE(FS)
	movw	%gs, STATE(GS)
	movw	%ss, STATE(SS)
	str	STATE(TR)
	sldt	STATE(LDTR)
	sgdt	STATE(GDTR)
	sidt	STATE(IDTR)

	xorl	%ebp, %ebp		/* end of the frame chain for a debugger */
	call	kernel_main64
1:	cli
	hlt
	jmp	1b
	.size	_start, . - _start

	.section .data
	.balign	8
	.globl	entry64_state
	.type	entry64_state, @object
entry64_state:
	.skip	E64_SIZE
	.size	entry64_state, E64_SIZE

	.section .note.GNU-stack, "", @progbits

/*
 * 32-bit entry stub shared by the demo kernel and the emulator test payload.
 *
 * _start is the first byte of the program (linked at 0x100000) and is where
 * the setup stage jumps at the hand-over.
 *
 * On entry: 32-bit protected mode, paging off, flat segments (CS 0x10, data
 *   0x18), interrupts off and no interrupt table: nothing here may fault.
 *   EAX = entry address, ESI = zero page, ESP = the setup stage's stack.
 * Does:     saves every general register, the selectors, EFLAGS, CR0 and the
 *   descriptor-table registers in boot_entry_state before touching any of
 *   them, switches to a stack of its own, clears the bss, calls kernel_main.
 * Clobbers: everything; kernel_main does not return (if it does: halt).
 *
 * boot_entry_state lives in .data, not .bss, because it is written before
 * the bss is cleared. The setup stage's stack is never written: the stack
 * switch comes before the first push.
 */
#include "entry_layout.h"

#define STATE(field) boot_entry_state + ENTRY_STATE_##field

	.section .text.entry, "ax"
	.code32
	.globl	_start
	.type	_start, @function
_start:
	movl	%eax, STATE(EAX)
	movl	%ebx, STATE(EBX)
	movl	%ecx, STATE(ECX)
	movl	%edx, STATE(EDX)
	movl	%esi, STATE(ESI)
	movl	%edi, STATE(EDI)
	movl	%ebp, STATE(EBP)
	movl	%esp, STATE(ESP)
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
	movl	%cr0, %eax
	movl	%eax, STATE(CR0)

	/* Own stack first, so that saving EFLAGS writes nothing of the setup stage's. */
	movl	$rt32_stack_top, %esp
	pushfl
	popl	STATE(EFLAGS)

	/* Clear the bss (4-byte aligned at both ends by the linker script). */
	cld
	movl	$__bss_start, %edi
	movl	$__bss_end, %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl

	xorl	%ebp, %ebp		/* end of the frame chain for a debugger */
	call	kernel_main
1:	cli
	hlt
	jmp	1b
	.size	_start, . - _start

	.section .data
	.balign	4
	.globl	boot_entry_state
	.type	boot_entry_state, @object
boot_entry_state:
	.skip	ENTRY_STATE_SIZE
	.size	boot_entry_state, ENTRY_STATE_SIZE

	.section .bss
	.balign	16
rt32_stack_bottom:
	.skip	RT32_STACK_SIZE
rt32_stack_top:

	.section .note.GNU-stack, "", @progbits

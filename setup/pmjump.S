/*
 * protected_mode_jump: the switch to 32-bit protected mode and the jump
 * to the kernel's 32-bit entry.
 *
 * Mode: 16-bit real mode on entry, CS = DS = ES = SS = setup segment,
 *       interrupts off, the GDT and an empty IDT loaded.
 * In:   EAX = linear address of the 32-bit entry, EDX = linear address
 *       of boot_params. Entered by a near call; never returns.
 * Out:  at the entry (selectors: x86.h): CS = HANDOVER_CODE_SELECTOR,
 *       DS = ES = FS = GS = SS = HANDOVER_DATA_SELECTOR,
 *       TR = HANDOVER_TSS_SELECTOR, LDTR = 0, EAX = entry,
 *       ESI = boot_params, ESP = the same stack as a linear address,
 *       EBX = ECX = EDX = EBP = EDI = 0.
 */

#include "boot.h"

	.code16
	.text
	.globl	protected_mode_jump
	.type	protected_mode_jump, @function
protected_mode_jump:
	movl	%edx, %esi		# the zero page

	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx		# base of the setup segment
	addl	%ebx, 2f		# the far jump's offset becomes linear
	jmp	1f			# fetch the changed instruction afresh
1:
	movw	$HANDOVER_DATA_SELECTOR, %cx
	movw	$HANDOVER_TSS_SELECTOR, %di

	movl	%cr0, %edx
	orb	$X86_CR0_PE, %dl
	movl	%edx, %cr0

	/* Right behind the CR0 write: a far jump with a 32-bit offset. */
	.byte	0x66, 0xea
2:	.long	.Lin_pm32		# setup-segment offset, made linear above
	.word	HANDOVER_CODE_SELECTOR
	.size	protected_mode_jump, . - protected_mode_jump

	.section ".text32", "ax"
	.code32
	.type	.Lin_pm32, @function
.Lin_pm32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		# the same stack, addressed linearly

	ltr	%di

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi

	lldt	%cx			# no local descriptor table

	jmpl	*%eax
	.size	.Lin_pm32, . - .Lin_pm32

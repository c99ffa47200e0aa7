/*
 * intcall: call a firmware interrupt with a complete register image.
 *
 * Mode: 16-bit real mode, CS = DS = ES = SS, DF clear.
 * In:   AL = interrupt number, EDX = const struct biosregs *ireg,
 *       ECX = struct biosregs *oreg (may be null, may equal ireg).
 * Out:  *oreg = the registers and flags as the firmware left them.
 * Keeps: every general register, FS, GS and the flags (IF and DF among
 *       them); DS and ES are set to CS, which equals the data segment.
 */

#include "boot.h"

	.code16
	.section ".inittext", "ax"
	.globl	intcall
	.type	intcall, @function
intcall:
	/*
	 * The INT instruction below carries the last number used. Patch it
	 * when this call needs another one, then jump so that the processor
	 * fetches the changed byte afresh.
	 */
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f
1:
	/* The caller's state. */
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* A copy of *ireg on the stack (DS:SI to ES:DI; ES = SS). */
	subw	$BIOSREGS_SIZE, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$BIOSREGS_WORDS, %cx
	rep	movsl

	/* Load it: general registers, segments, then the flags. */
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			# INT imm8
3:	.byte	0

	/* The output image, in struct biosregs order. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	/* The firmware may leave DF set and the upper half of ESP dirty. */
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* oreg is the caller's ECX, saved by the first pushal. */
	movw	BIOSREGS_SIZE + PUSHAL_ECX(%esp), %di
	andw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$BIOSREGS_WORDS, %cx
	rep	movsl
4:	addw	$BIOSREGS_SIZE, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	intcall, . - intcall

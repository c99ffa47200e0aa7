/*
 * Block copy and fill in the setup segment and to or from the FS segment.
 *
 * Mode: 16-bit real mode, DS = ES = setup segment, DF clear.
 * In:   EAX = first, EDX = second, ECX = third argument; only their low
 *       16 bits count. Out: EAX as stated. Keeps SI, DI and the segments.
 * Clobbers: ECX, EDX.
 */

#include "boot.h"

	.code16
	.text

/* memcpy(dst = AX, src = DX, len = CX): copy DS:src to ES:dst; returns dst. */
	.globl	memcpy
	.type	memcpy, @function
memcpy:
	pushw	%si
	pushw	%di
	movw	%ax, %di
	movw	%dx, %si
	pushw	%cx
	shrw	$2, %cx
	rep	movsl
	popw	%cx
	andw	$3, %cx
	rep	movsb
	popw	%di
	popw	%si
	retl
	.size	memcpy, . - memcpy

/*
 * memset(dst = AX, c = DL, len = CX): fill ES:dst with the byte c.
 * Returns dst as well: the compiler may reuse the result of a memset it emits.
 */
	.globl	memset
	.type	memset, @function
memset:
	pushl	%eax
	pushw	%di
	movw	%ax, %di
	movzbl	%dl, %eax
	imull	$0x01010101, %eax	# the byte in all four lanes
	pushw	%cx
	shrw	$2, %cx
	rep	stosl
	popw	%cx
	andw	$3, %cx
	rep	stosb
	popw	%di
	popl	%eax
	retl
	.size	memset, . - memset

/* copy_from_fs(dst = AX, src = DX, len = CX): FS:src to ES:dst; returns dst. */
	.globl	copy_from_fs
	.type	copy_from_fs, @function
copy_from_fs:
	pushw	%ds
	pushw	%fs
	popw	%ds
	calll	memcpy
	popw	%ds
	retl
	.size	copy_from_fs, . - copy_from_fs

/* copy_to_fs(dst = AX, src = DX, len = CX): DS:src to FS:dst. */
	.globl	copy_to_fs
	.type	copy_to_fs, @function
copy_to_fs:
	pushw	%es
	pushw	%fs
	popw	%es
	calll	memcpy
	popw	%es
	retl
	.size	copy_to_fs, . - copy_to_fs

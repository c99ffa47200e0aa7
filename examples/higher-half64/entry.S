/*
 * The entry stub of the higher-half kernel: the ELF entry point, where
 * mkboot's long-mode entry jumps in 64-bit mode with the zero page's
 * address in RSI and RSP at the top of a 16-byte aligned stack.
 *
 * C takes its first argument in RDI, so a C _start(struct boot_params *)
 * would read 0 there: the stub moves RSI to RDI and calls kernel_main on
 * the stack it was given. The call pushes the return address, so that
 * kernel_main starts with RSP + 8 a multiple of 16, as C code expects.
 * The bss needs no clearing: the long-mode entry has cleared it.
 */
	.section .text.entry, "ax"
	.code64
	.globl	_start
	.type	_start, @function
_start:
	movq	%rsi, %rdi		/* kernel_main(zero page) */
	call	kernel_main
1:	cli				/* should it return */
	hlt
	jmp	1b
	.size	_start, . - _start

	.section .note.GNU-stack, "", @progbits	/* no executable stack */

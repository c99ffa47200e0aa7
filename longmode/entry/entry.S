/*
 * The long-mode entry: 32-bit code that mkboot places behind a 64-bit
 * kernel and names as code32_start. It takes a 32-bit hand-over (the setup
 * stage's, the UEFI start program's, or a loader's that enters
 * code32_start directly) and enters the kernel's 64-bit entry point in
 * long mode.
 *
 * The code is position-independent (mkboot puts it wherever the kernel's
 * stored bytes end) and finds its own address with a call; it reaches its
 * data relative to that address only. The first bytes jump over the
 * parameter block (params.h) that mkboot fills.
 *
 * Mode: 32-bit protected mode, paging off, flat CS and DS ES SS,
 *       interrupts off. Nothing else of the caller's state is used: a
 *       loader that skips the stage may leave its firmware's interrupt
 *       table in IDTR and no stack worth the name in ESP.
 * In:   ESI = the zero page. Its scratch field (4 bytes) is the stack of
 *       the first call.
 * Does: loads its own IDTR (base 0, limit 0) first; on a small stack of
 *       its own as stored, lets lm_check look at the parameter block, find
 *       the kernel's physical base from where the entry runs (and move the
 *       block's physical addresses there, for a movable kernel the loader
 *       put elsewhere than 0x100000), and check the processor (long mode)
 *       and the zero page's memory map (the kernel's memory and the
 *       reserved memory usable RAM), which stops with a line where one
 *       fails; then copies itself to reserve_base (as
 *       stored it may lie inside a segment's zero-filled tail), switches
 *       to the reserved stack, lets lm_prepare clear the tails, build the
 *       page tables, the descriptor table and the task state segment (and
 *       the early fault report's table, ../fault_report.h), and write the
 *       base into the zero page's hdr.code32_start, then enables PAE, long
 *       mode (and no-execute where the processor has it) and paging with
 *       write protection, loads the descriptor table, the task register
 *       and lm_idt_ptr, and jumps to the kernel.
 * Out:  at the kernel's entry, 64-bit mode: CS 0x10, DS ES FS GS SS 0x18,
 *       TR 0x20, IDTR 0/0 (the fault report's table when the command
 *       line holds rmsetup.faults), RSI = the zero page, RSP = the
 *       reserved stack's top (16-byte aligned), RFLAGS = 0x2, every other
 *       general register 0. Never returns; where a check fails, it halts
 *       with interrupts off after one line "rmsetup: ..." on the debug
 *       port 0xE9 and COM1.
 */
#include "params.h" /* with boot64.h and x86.h */

#define AT(sym) (sym - lm_entry)(%ebp)	/* a symbol of the entry, from its base in EBP */

	.section .text.entry, "ax"
	.code32
	.globl	lm_entry
	.type	lm_entry, @function
lm_entry:
	jmp	.Lstart
	.org	LM_PARAMS_OFFSET, 0xcc
	.globl	lm_params_block
lm_params_block:
	.fill	LM_PARAMS_SIZE, 1, 0
.Lstart:
	cld
	leal	(LM_ZP_SCRATCH + 4)(%esi), %esp	/* 4 bytes for the call */
	call	1f
1:	popl	%ebp
	subl	$(1b - lm_entry), %ebp		/* EBP = where the entry runs */
	/* Before anything can fault: a fault now shuts the machine down
	   instead of entering whatever handlers the caller's table names. */
	lidt	AT(lm_idt_none)
	leal	AT(lm_check_stack_top), %esp
	pushl	%ebp				/* where the entry runs: the kernel's base */
	pushl	%esi
	leal	AT(lm_params_block), %eax
	pushl	%eax
	call	lm_check			/* returns only when all is there */
	addl	$4, %esp
	popl	%esi
	addl	$4, %esp

	/* Copy the entry to reserve_base and go on there. */
	movl	%esi, %ebx
	movl	%ebp, %esi
	movl	AT(lm_params_block + LM_PARAMS_OFF_RESERVE_BASE), %edi
	leal	AT(lm_entry_end), %ecx
	subl	%ebp, %ecx			/* the entry's size */
	leal	(.Lcopied - lm_entry)(%edi), %eax
	rep movsb
	movl	%ebx, %esi
	jmp	*%eax
.Lcopied:
	movl	%eax, %ebp
	subl	$(.Lcopied - lm_entry), %ebp	/* EBP = reserve_base */
	movl	%ebp, %esp
	addl	AT(lm_params_block + LM_PARAMS_OFF_RESERVE_SIZE), %esp

	pushl	%esi
	leal	AT(lm_params_block), %eax
	pushl	%eax
	call	lm_prepare			/* EAX = EFER bits to set */
	addl	$4, %esp
	popl	%esi
	movl	%eax, %edi

	movl	AT(lm_cr4), %eax		/* PAE, and LA57 for five levels: */
	movl	%eax, %cr4			/* set while paging is off */
	movl	AT(lm_params_block + LM_PARAMS_OFF_RESERVE_BASE), %eax
	addl	$LM_RESERVE_TABLES, %eax	/* the top-level table */
	movl	%eax, %cr3
	movl	$BOOT64_MSR_EFER, %ecx
	rdmsr
	orl	%edi, %eax
	wrmsr
	lgdt	AT(lm_gdt_ptr)
	movl	%cr0, %eax
	orl	$BOOT64_CR0_PG | BOOT64_CR0_WP, %eax
	movl	%eax, %cr0			/* long mode is active from here */

	/* A far return into the 64-bit code segment. */
	leal	AT(.Lin_long_mode), %eax
	pushl	$BOOT64_CODE_SELECTOR
	pushl	%eax
	lret

	.code64
.Lin_long_mode:
	movl	$BOOT64_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	$BOOT64_TSS_SELECTOR, %eax
	ltr	%ax
	/* The upper halves of the registers are undefined after the switch. */
	movl	%ebp, %ebp
	movl	%esi, %esi
	lidt	(lm_idt_ptr - lm_entry)(%rbp)	/* 0/0, or the early fault report's */
	movl	(lm_params_block + LM_PARAMS_OFF_RESERVE_SIZE - lm_entry)(%rbp), %esp
	addq	%rbp, %rsp			/* the stack's top, 4 KiB aligned */
	pushq	(lm_params_block + LM_PARAMS_OFF_ENTRY - lm_entry)(%rbp)
	pushq	$X86_EFLAGS_FIXED		/* RFLAGS, loaded behind the last xor */
	movl	(lm_tsc_at_kernel - lm_entry)(%rbp), %ecx
	testl	%ecx, %ecx
	jz	1f
	rdtsc					/* the TIME record's tsc_at_kernel: the */
	movl	%eax, (%rcx)			/* last thing before the jump */
	movl	%edx, 4(%rcx)
1:
	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	popfq
	ret					/* to the kernel; RSP back at the top */

	.size	lm_entry, . - lm_entry

	.section .rodata
	.balign	8
lm_idt_none:					/* IDTR: base 0, limit 0 */
	.word	0
	.long	0

	/* The checks' stack, in the entry as stored: stored with it, so it
	   is memory the loader has put the entry in. */
	.section .bss
	.balign	16
lm_check_stack:
	.skip	LM_CHECK_STACK
	.globl	lm_check_stack_top		/* also the fault report's stack, in the copy */
lm_check_stack_top:

	.section .note.GNU-stack, "", @progbits

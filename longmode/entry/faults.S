/*
 * The early fault report's handlers (../fault_report.h): one stub per
 * exception vector, LM_FAULT_STUB_SIZE bytes apart from lm_fault_stubs on,
 * and the common part that prints the line and halts.
 *
 * Mode: 64-bit mode, entered through an interrupt gate of the entry's
 *       table (interrupts off) on IST1, so on a stack of the entry's own
 *       whatever RSP the kernel had; DF as the kernel left it.
 * In:   the processor's frame: RIP, CS, RFLAGS, RSP, SS, with the error
 *       code below it for the vectors that have one; each stub pushes 0
 *       for a vector without, then the vector.
 * Does: writes one line on the debug port 0xE9 and COM1 (as the stage's
 *       early console or the firmware left the UART, else programmed as
 *       stop_line.h programs it: 115200 8N1), then halts with interrupts
 *       off, for good:
 *         rmsetup: fault #PF (vector 14), error code 0x00000002, RIP 0x..., CR2 0x...
 *       the error code only for the vectors that have one, CR2 only for
 *       a page fault; numbers as stop_line.h writes them, eight hex
 *       digits, sixteen from 4 GiB on.
 * Out:  never returns. Clobbers everything; nothing is left to keep.
 *
 * Position-independent: the data lies in this section, reached relative
 * to RIP.
 */
#include "fault_report.h"

#define DEBUG_PORT   0xE9
#define COM1         0x3F8
#define UART_TX      0 /* registers, from the base port (8250/16550 data sheet) */
#define UART_DLL     0
#define UART_IER     1
#define UART_DLH     1
#define UART_FCR     2
#define UART_LCR     3
#define UART_MCR     4
#define UART_LSR     5
#define LCR_8N1      0x03
#define LCR_DLAB     0x80
#define MCR_DTR_RTS  0x03
#define LSR_THRE     0x20
#define UART_WAIT    0x10000 /* polls of the line status before a character goes anyway */
#define UART_SETUP_END 0xFF /* ends uart_setup's pairs */

/* The vectors for which the processor pushes an error code: 8 (#DF), 10
   to 14 (#TS #NP #SS #GP #PF), 17 (#AC), 21 (#CP), 29 (#VC), 30 (#SX). */
#define ERROR_CODE_VECTORS 0x60227D00
#define VECTOR_PF 14

	.text
	.code64

	.balign	LM_FAULT_STUB_SIZE
	.globl	lm_fault_stubs
lm_fault_stubs:
	.set	vector, 0
	.rept	LM_FAULT_VECTORS
	.balign	LM_FAULT_STUB_SIZE, 0xcc
	.if	((ERROR_CODE_VECTORS >> vector) & 1) == 0
	pushq	$0
	.endif
	pushq	$vector
	jmp	lm_fault
	.set	vector, vector + 1
	.endr
	.balign	LM_FAULT_STUB_SIZE, 0xcc
	.globl	lm_fault_stubs_end	/* entry.ld: every stub within its slot */
lm_fault_stubs_end:

	/* The stack: vector, error code, RIP, CS, RFLAGS, RSP, SS. */
lm_fault:
	cld
	movq	%cr2, %r15
	call	uart_ready
	leaq	text_fault(%rip), %rsi
	call	put_string
	movq	(%rsp), %rbx			/* the vector, 0 to 31 */
	leaq	names(%rip), %rsi
	leaq	(%rsi,%rbx,4), %rsi
	cmpb	$0, (%rsi)
	je	1f
	call	put_string			/* "#PF" */
	movb	$' ', %al
	call	put_char
1:	leaq	text_vector(%rip), %rsi
	call	put_string
	movl	%ebx, %eax			/* in decimal */
	movb	$10, %cl
	divb	%cl				/* AL tens, AH ones */
	pushq	%rax
	testb	%al, %al
	jz	2f
	addb	$'0', %al
	call	put_char
2:	popq	%rax
	movb	%ah, %al
	addb	$'0', %al
	call	put_char
	movb	$')', %al
	call	put_char

	movl	$ERROR_CODE_VECTORS, %eax
	btl	%ebx, %eax
	jnc	3f
	leaq	text_error(%rip), %rsi
	call	put_string
	movq	8(%rsp), %rax
	call	put_hex
3:	leaq	text_rip(%rip), %rsi
	call	put_string
	movq	16(%rsp), %rax
	call	put_hex
	cmpl	$VECTOR_PF, %ebx
	jne	4f
	leaq	text_cr2(%rip), %rsi
	call	put_string
	movq	%r15, %rax
	call	put_hex
4:	leaq	text_end(%rip), %rsi
	call	put_string
5:	cli
	hlt
	jmp	5b

/* COM1 as found when the line control register says someone set it up
   (the stage's early console, the firmware); else 115200 8N1, polled.
   Clobbers: RAX, RDX, RSI. */
uart_ready:
	movw	$(COM1 + UART_LCR), %dx
	inb	%dx, %al
	testb	%al, %al
	jnz	2f
	leaq	uart_setup(%rip), %rsi
1:	lodsw					/* AL the register, AH its value */
	cmpb	$UART_SETUP_END, %al
	je	2f
	movzbl	%al, %edx
	addw	$COM1, %dx
	movb	%ah, %al
	outb	%al, %dx
	jmp	1b
2:	ret

/* The character in AL on the debug port and COM1. Clobbers: RAX, RCX, RDX. */
put_char:
	outb	%al, $DEBUG_PORT
	movb	%al, %ah
	movw	$(COM1 + UART_LSR), %dx
	movl	$UART_WAIT, %ecx
1:	inb	%dx, %al
	testb	$LSR_THRE, %al
	jnz	2f
	pause
	decl	%ecx
	jnz	1b
2:	movw	$(COM1 + UART_TX), %dx
	movb	%ah, %al
	outb	%al, %dx
	ret

/* The NUL-terminated text at RSI. Clobbers: RAX, RCX, RDX, RSI. */
put_string:
	lodsb
	testb	%al, %al
	jz	1f
	call	put_char
	jmp	put_string
1:	ret

/* RAX as 0x and eight hex digits, sixteen from 4 GiB on. Clobbers: RAX,
   RCX, RDX, RSI, RDI, RBP. */
put_hex:
	movq	%rax, %rbp
	movb	$'0', %al
	call	put_char
	movb	$'x', %al
	call	put_char
	movl	$32, %edi			/* bits to print */
	movq	%rbp, %rax
	shrq	$32, %rax
	jz	1f
	movl	$64, %edi
1:	subl	$4, %edi
	movq	%rbp, %rax
	movl	%edi, %ecx
	shrq	%cl, %rax
	andl	$0xF, %eax
	leaq	digits(%rip), %rsi
	movb	(%rsi,%rax), %al
	call	put_char
	testl	%edi, %edi
	jnz	1b
	ret

/* The UART's set-up, as stop_line.h writes it: register and value pairs,
   up to the register UART_SETUP_END. */
uart_setup:
	.byte	UART_LCR, LCR_8N1
	.byte	UART_IER, 0
	.byte	UART_FCR, 0
	.byte	UART_MCR, MCR_DTR_RTS
	.byte	UART_LCR, LCR_8N1 | LCR_DLAB
	.byte	UART_DLL, 1			/* divisor 1: 115200 baud */
	.byte	UART_DLH, 0
	.byte	UART_LCR, LCR_8N1
	.byte	UART_SETUP_END, 0

text_fault:	.asciz	"rmsetup: fault "
text_vector:	.asciz	"(vector "
text_error:	.asciz	", error code "
text_rip:	.asciz	", RIP "
text_cr2:	.asciz	", CR2 "
text_end:	.asciz	"\r\n"
digits:		.ascii	"0123456789abcdef"

/* Each vector's mnemonic (Intel SDM volume 3A, table 6-1), 4 bytes a
   vector; none for the reserved ones. */
	.balign	4
names:
	.ascii	"#DE\0#DB\0NMI\0#BP\0#OF\0#BR\0#UD\0#NM\0"	/* 0 to 7 */
	.ascii	"#DF\0\0\0\0\0#TS\0#NP\0#SS\0#GP\0#PF\0\0\0\0\0"	/* 8 to 15 */
	.ascii	"#MF\0#AC\0#MC\0#XM\0#VE\0#CP\0\0\0\0\0\0\0\0\0"	/* 16 to 23 */
	.ascii	"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0#HV\0#VC\0#SX\0\0\0\0\0"	/* 24 to 31 */

	.section .note.GNU-stack, "", @progbits

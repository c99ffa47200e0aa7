/*
 * The application processors' trampoline (trampoline.h gives the page's
 * layout): copied to the first bytes of a page below 1 MiB, its data block
 * filled by the boot processor (machine.cpp) before the first STARTUP.
 * Every address it uses is the page's, taken from CS, plus an offset.
 *
 * Mode: 16-bit real mode, CS:IP = (page >> 4):0, every other register
 *       undefined, interrupts off (a processor leaves wait-for-SIPI so).
 * Does: loads the page's descriptor table and enters 32-bit protected
 *       mode; copies the boot processor's MTRRs (with caching off, as the
 *       manuals' update procedure asks: Intel SDM vol. 3A, 12.11.8) and
 *       PAT; turns the x2APIC on where the boot processor has it; loads the
 *       kernel's CR4 (PCIDE only once in long mode), CR3, EFER and CR0,
 *       which enters long mode on the kernel's page tables; loads the
 *       kernel's descriptor table and IDTR and its selectors; finds the
 *       table entry of its own APIC ID (CPUID leaf 0xB's x2APIC ID where
 *       the leaf is there, else leaf 1's initial APIC ID), swaps the
 *       entry's `arrived` from SMP_TRAMP_WAITING to SMP_TRAMP_ARRIVED, and
 *       waits on its park record until goto_address is not 0 (MONITOR and
 *       MWAIT with SMP_TRAMP_F_MWAIT, else a pause loop).
 * Out:  at goto_address, 64-bit mode: RDI = the park record, RSP = its
 *       stack_top (16-byte aligned), RFLAGS = 0x2 (interrupts off), CS and
 *       DS ES FS GS SS the kernel's selectors, TR 0, every other general
 *       register 0. A processor whose APIC ID is not in the table, or
 *       whose entry the boot processor has given up, halts for good with
 *       interrupts off.
 */
#include "trampoline.h"
#include "bootinfo.h" /* BOOTINFO_PARK_OFF_GOTO */
#include "x86.h"

#define X86_MSR_PAT        0x277
#define X86_MSR_MTRR_DEF   0x2FF
#define X86_MSR_APIC_BASE  0x1B
#define X86_APIC_BASE_EXTD (1 << 10) /* x2APIC mode */
#define X86_APIC_BASE_EN   (1 << 11) /* the local APIC on */
#define CPUID_TOPOLOGY     0xB

	.section .rodata.smp_trampoline, "a"
	.balign	16
	.globl	smp_trampoline
	.globl	smp_trampoline_end
	.code16
smp_trampoline:
	cli
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	movzwl	%ax, %ebx
	shll	$4, %ebx			/* EBX = the page, from here on */
	lgdtl	SMP_TRAMP_GDTR			/* the page's own table */
	movl	%cr0, %eax
	orl	$X86_CR0_PE, %eax
	movl	%eax, %cr0
	ljmpl	*SMP_TRAMP_FAR32		/* to .Lpm32 in the page */

	.code32
.Lpm32:
	movl	$SMP_TRAMP_DATA_SEL, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* The MTRRs: caching off and flushed, the MTRRs off, every value
	   written (IA32_MTRR_DEF_TYPE last, which turns them on again),
	   flushed, caching on. Paging is off, so there is no TLB to flush. */
	movl	SMP_TRAMP_MTRR_COUNT(%ebx), %edi
	testl	%edi, %edi
	jz	2f
	movl	%cr0, %eax
	andl	$~X86_CR0_NW, %eax
	orl	$X86_CR0_CD, %eax
	movl	%eax, %cr0
	wbinvd
	movl	$X86_MSR_MTRR_DEF, %ecx
	xorl	%eax, %eax
	xorl	%edx, %edx
	wrmsr
	leal	SMP_TRAMP_MTRRS(%ebx), %esi
1:	movl	(%esi), %ecx
	movl	8(%esi), %eax
	movl	12(%esi), %edx
	wrmsr
	addl	$SMP_TRAMP_MSR_SIZE, %esi
	decl	%edi
	jnz	1b
	wbinvd
	movl	%cr0, %eax
	andl	$~(X86_CR0_CD | X86_CR0_NW), %eax
	movl	%eax, %cr0
2:
	movl	$X86_MSR_PAT, %ecx
	movl	SMP_TRAMP_PAT(%ebx), %eax
	movl	(SMP_TRAMP_PAT + 4)(%ebx), %edx
	wrmsr
	testl	$SMP_TRAMP_F_X2APIC, SMP_TRAMP_FLAGS(%ebx)
	jz	3f
	movl	$X86_MSR_APIC_BASE, %ecx
	rdmsr
	orl	$(X86_APIC_BASE_EN | X86_APIC_BASE_EXTD), %eax
	wrmsr
3:
	/* Long mode on the kernel's tables: PAE (and five levels where the
	   kernel has them) before CR3, LME before paging. */
	movl	SMP_TRAMP_CR4(%ebx), %eax
	andl	$~X86_CR4_PCIDE, %eax
	movl	%eax, %cr4
	movl	SMP_TRAMP_CR3(%ebx), %eax
	movl	%eax, %cr3
	movl	$X86_MSR_EFER, %ecx
	movl	SMP_TRAMP_EFER(%ebx), %eax
	xorl	%edx, %edx
	wrmsr
	movl	SMP_TRAMP_CR0(%ebx), %eax
	movl	%eax, %cr0
	ljmpl	*SMP_TRAMP_FAR64(%ebx)		/* to .Llm64 in the page */

	.code64
.Llm64:
	movl	%ebx, %ebx			/* the upper half is undefined after the switch */
	lgdt	SMP_TRAMP_KGDTR(%rbx)
	lidt	SMP_TRAMP_KIDTR(%rbx)
	movzwl	SMP_TRAMP_KDS(%rbx), %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	ljmpl	*SMP_TRAMP_FARK(%rbx)		/* into the kernel's code selector, at .Lkernel_cs */
.Lkernel_cs:
	movl	SMP_TRAMP_CR4(%rbx), %eax
	movq	%rax, %cr4			/* PCIDE too, now that LMA is set */

	/* Which processor this is. */
	movq	%rbx, %r8			/* CPUID takes EBX: the page in R8 meanwhile */
	xorl	%eax, %eax
	cpuid
	cmpl	$CPUID_TOPOLOGY, %eax
	jb	5f
	movl	$CPUID_TOPOLOGY, %eax
	xorl	%ecx, %ecx
	cpuid
	movl	%edx, %esi
	testl	%ebx, %ebx			/* EBX 0: the leaf is not there */
	jnz	6f
5:	movl	$X86_CPUID_FEATURES, %eax
	cpuid
	shrl	$24, %ebx
	movl	%ebx, %esi
6:	movq	%r8, %rbx
	/* ESI = the APIC ID: its entry in the table. */
	movl	SMP_TRAMP_TABLE(%rbx), %edi
	movl	SMP_TRAMP_COUNT(%rbx), %ecx
7:	testl	%ecx, %ecx
	jz	.Lhalt
	cmpl	%esi, (%rdi)
	je	8f
	addq	$SMP_TRAMP_CPU_SIZE, %rdi
	decl	%ecx
	jmp	7b
8:	movq	SMP_TRAMP_CPU_OFF_PARK(%rdi), %rdx
	movl	$SMP_TRAMP_WAITING, %eax
	movl	$SMP_TRAMP_ARRIVED, %ecx
	lock cmpxchgl %ecx, SMP_TRAMP_CPU_OFF_ARRIVED(%rdi)
	jne	.Lhalt				/* given up: the boot went on without it */
	movq	BOOTINFO_PARK_OFF_STACK(%rdx), %rsp
	movq	%rdx, %rdi			/* RDI = the park record */
	testl	$SMP_TRAMP_F_MWAIT, SMP_TRAMP_FLAGS(%rbx)
	jnz	.Lmwait

.Lpause:
	movq	BOOTINFO_PARK_OFF_GOTO(%rdi), %rax
	testq	%rax, %rax
	jnz	.Lgo
	pause
	jmp	.Lpause

.Lmwait:
	leaq	BOOTINFO_PARK_OFF_GOTO(%rdi), %rax
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	monitor
	movq	BOOTINFO_PARK_OFF_GOTO(%rdi), %rax
	testq	%rax, %rax
	jnz	.Lgo
	xorl	%eax, %eax			/* C1; a write to the line wakes it */
	xorl	%ecx, %ecx
	mwait
	jmp	.Lmwait

.Lgo:
	pushq	$X86_EFLAGS_FIXED
	popfq
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	jmp	*%rax				/* RAX keeps goto_address itself */

.Lhalt:
	cli
	hlt
	jmp	.Lhalt
smp_trampoline_end:

	/* The offsets the boot processor patches into the far pointers. */
	.globl	smp_tramp_offsets
	.section .rodata
	.balign	4
smp_tramp_offsets:				/* struct smp::tramp_offsets */
	.long	.Lpm32 - smp_trampoline
	.long	.Llm64 - smp_trampoline
	.long	.Lkernel_cs - smp_trampoline

	.section .note.GNU-stack, "", @progbits

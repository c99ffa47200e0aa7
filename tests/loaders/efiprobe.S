/*
 * efiprobe: a kernel whose own 64-bit firmware entry (declared for mkboot,
 * which makes it the PE entry point) says what the UEFI program that
 * started it passed, for the loader tests (test_media.py):
 *
 *   efiprobe: options SIZE: UNIT UNIT ...
 *       the loaded image's load options, their size in bytes and each
 *       UTF-16 unit in hex, exactly as the loader left them;
 *   efiprobe: initrd device path: STATUS[, LoadFile STATUS size SIZE]
 *       whether a handle carries the load-file-2 protocol on the initrd
 *       media device path (a vendor media node, the GUID boot loaders
 *       register a kernel's ramdisk under), and if so the size it offers.
 *
 * Then it ends the emulator run (isa-debug-exit, value 0x10) or, without
 * that device, returns success to the firmware. The firmware may load the
 * image anywhere and it carries no relocations: the code reaches its data
 * relative to RIP only. A BIOS loader's boot reaches only _start, which
 * halts.
 */
#include "mkboot_decl.h"

	.set	KERNEL_BASE, 0x100000	/* where the program is linked */

	/* The published UEFI interface's layouts on x86-64. */
	.set	ST_CON_OUT, 64		/* EFI_SYSTEM_TABLE.ConOut */
	.set	ST_BOOT_SERVICES, 96	/* EFI_SYSTEM_TABLE.BootServices */
	.set	BS_HANDLE_PROTOCOL, 152
	.set	BS_LOCATE_DEVICE_PATH, 184
	.set	LI_LOAD_OPTIONS_SIZE, 48	/* EFI_LOADED_IMAGE_PROTOCOL: u32 */
	.set	LI_LOAD_OPTIONS, 56
	.set	TEXT_OUTPUT_STRING, 8	/* OutputString(This, String) */
	.set	LOAD_FILE, 0		/* LoadFile(This, Path, BootPolicy, &Size, Buffer) */
	.set	EXIT_PORT, 0xf4
	.set	EXIT_VALUE, 0x10

	/* The frame: shadow space and a fifth argument, then the locals. */
	.set	SHADOW_SPACE, 32
	.set	ARG5, 32
	.set	LOC_IMAGE, 48		/* loaded image protocol */
	.set	LOC_PATH, 56		/* device path, as LocateDevicePath moves it */
	.set	LOC_HANDLE, 64
	.set	LOC_LOAD_FILE, 72
	.set	LOC_SIZE, 80
	.set	LOC_UNITS, 88		/* options: next unit, units left */
	.set	LOC_LEFT, 96
	.set	LOC_HEX, 104		/* 16 digits and a NUL, UTF-16 */
	.set	FRAME, 160		/* 0 mod 16: with the five pushes, RSP 0 mod 16 at each call */

	.section .text.efiprobe, "ax"
	.code64

/*
 * efiprobe_entry: the application entry point.
 * In:  RCX = image handle, RDX = EFI_SYSTEM_TABLE * (MS x64 convention).
 * Out: RAX = EFI_SUCCESS (when the exit device is absent).
 * Keeps RBX, RBP, RSI, RDI and R12 to R15 (it saves the ones it uses).
 */
	.globl	efiprobe_entry
	.type	efiprobe_entry, @function
efiprobe_entry:
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$FRAME, %rsp
	movq	%rsp, %rbp
	movq	%rcx, %r12
	movq	ST_CON_OUT(%rdx), %r14
	movq	ST_BOOT_SERVICES(%rdx), %r15

	/* The load options. */
	movq	%r12, %rcx
	leaq	loaded_image_guid(%rip), %rdx
	leaq	LOC_IMAGE(%rbp), %r8
	call	*BS_HANDLE_PROTOCOL(%r15)
	leaq	text_options(%rip), %rdx
	call	say
	movq	LOC_IMAGE(%rbp), %rax
	movl	LI_LOAD_OPTIONS_SIZE(%rax), %ecx
	movq	LI_LOAD_OPTIONS(%rax), %rdx
	movq	%rdx, LOC_UNITS(%rbp)
	shrl	$1, %ecx
	movq	%rcx, LOC_LEFT(%rbp)
	movl	LI_LOAD_OPTIONS_SIZE(%rax), %eax
	movl	$8, %ecx
	call	say_hex
	leaq	text_colon(%rip), %rdx
	call	say
1:	cmpq	$0, LOC_LEFT(%rbp)
	je	2f
	leaq	text_space(%rip), %rdx
	call	say
	movq	LOC_UNITS(%rbp), %rax
	movzwl	(%rax), %eax
	addq	$2, LOC_UNITS(%rbp)
	decq	LOC_LEFT(%rbp)
	movl	$4, %ecx
	call	say_hex
	jmp	1b
2:	leaq	text_newline(%rip), %rdx
	call	say

	/* A ramdisk on the initrd media device path. */
	leaq	text_initrd(%rip), %rdx
	call	say
	leaq	initrd_path(%rip), %rax
	movq	%rax, LOC_PATH(%rbp)
	leaq	load_file2_guid(%rip), %rcx
	leaq	LOC_PATH(%rbp), %rdx
	leaq	LOC_HANDLE(%rbp), %r8
	call	*BS_LOCATE_DEVICE_PATH(%r15)
	movl	$16, %ecx
	call	say_hex
	testq	%rax, %rax
	jnz	3f
	movq	LOC_HANDLE(%rbp), %rcx
	leaq	load_file2_guid(%rip), %rdx
	leaq	LOC_LOAD_FILE(%rbp), %r8
	call	*BS_HANDLE_PROTOCOL(%r15)
	testq	%rax, %rax
	jnz	3f
	/* With no buffer the protocol answers with the size it needs. */
	movq	$0, LOC_SIZE(%rbp)
	movq	$0, ARG5(%rsp)
	movq	LOC_LOAD_FILE(%rbp), %rcx
	leaq	initrd_path(%rip), %rdx
	xorl	%r8d, %r8d
	leaq	LOC_SIZE(%rbp), %r9
	call	*LOAD_FILE(%rcx)
	movq	%rax, LOC_HANDLE(%rbp)
	leaq	text_load_file(%rip), %rdx
	call	say
	movq	LOC_HANDLE(%rbp), %rax
	movl	$16, %ecx
	call	say_hex
	leaq	text_size(%rip), %rdx
	call	say
	movq	LOC_SIZE(%rbp), %rax
	movl	$8, %ecx
	call	say_hex
3:	leaq	text_newline(%rip), %rdx
	call	say

	movb	$EXIT_VALUE, %al
	outb	%al, $EXIT_PORT
	xorl	%eax, %eax
	addq	$FRAME, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	ret
	.size	efiprobe_entry, . - efiprobe_entry

/* say: writes the UTF-16 string at RDX to the console. Keeps RAX. */
	.type	say, @function
say:
	pushq	%rax
	subq	$SHADOW_SPACE, %rsp
	movq	%r14, %rcx
	call	*TEXT_OUTPUT_STRING(%r14)
	addq	$SHADOW_SPACE, %rsp
	popq	%rax
	ret
	.size	say, . - say

/* say_hex: writes the low ECX hex digits of RAX (ECX 1 to 16). Keeps RAX. */
	.type	say_hex, @function
say_hex:
	leaq	LOC_HEX + 2 * 16(%rbp), %rdx
	movw	$0, (%rdx)
	movq	%rax, %r8
1:	movl	%r8d, %r9d
	andl	$0xf, %r9d
	addl	$'0', %r9d
	cmpl	$'9', %r9d
	jbe	2f
	addl	$'a' - '9' - 1, %r9d
2:	subq	$2, %rdx
	movw	%r9w, (%rdx)
	shrq	$4, %r8
	decl	%ecx
	jnz	1b
	jmp	say
	.size	say_hex, . - say_hex

	.balign	4
loaded_image_guid:		/* 5b1b31a1-9562-11d2-8e3f-00a0c969723b */
	.long	0x5b1b31a1
	.short	0x9562, 0x11d2
	.byte	0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b
load_file2_guid:		/* 4006c0c1-fcb3-403e-996d-4a6c8724e06d */
	.long	0x4006c0c1
	.short	0xfcb3, 0x403e
	.byte	0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d
initrd_path:			/* a vendor media node, then the end node */
	.byte	4, 3
	.short	20
	.long	0x5568e427	/* 5568e427-68fc-4f3d-ac74-ca555231cc68 */
	.short	0x68fc, 0x4f3d
	.byte	0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68
	.byte	0x7f, 0xff
	.short	4

	.balign	2
text_options:
	.string16 "efiprobe: options 0x"
text_colon:
	.string16 ":"
text_space:
	.string16 " "
text_initrd:
	.string16 "efiprobe: initrd device path: 0x"
text_load_file:
	.string16 ", LoadFile 0x"
text_size:
	.string16 " size 0x"
text_newline:
	.string16 "\r\n"

	.section .text, "ax"
	.code32
/* A BIOS boot's entry: nothing to probe. */
	.globl	_start
_start:
	cli
	hlt
	jmp	_start

	.section .mkboot, "", @progbits
	.balign	4
decl:
	.long	MKBOOT_DECL_MAGIC0, MKBOOT_DECL_MAGIC1
	.short	MKBOOT_DECL_VERSION, MKBOOT_DECL_SIZE
	.long	MKBOOT_DECL_EFI64_ENTRY
	.org	decl + MKBOOT_DECL_OFF_EFI64_ENTRY, 0
	.long	efiprobe_entry - KERNEL_BASE
	.org	decl + MKBOOT_DECL_SIZE, 0

	.section .note.GNU-stack, "", @progbits

/*
 * A small boot loader for the emulator tests: it boots a setup image the
 * way a scenario asks, so that every entry condition a real loader might
 * produce can be tried (a chosen setup segment, stack and entry point,
 * header fields written or left alone, A20 off, a short load).
 *
 * The disk (raw, 512-byte sectors, the firmware's boot drive):
 *   LBA 0                 this boot sector; it loads LBA 1 to
 *                         LOADER_SECTORS - 1 behind itself and goes on there
 *   LBA 1 to 7            the rest of the loader
 *   LBA 8 to 23           the scenario record (RECORD_OFFSET below), written
 *                         by the harness, at linear 0x7C00 + RECORD_OFFSET
 *   record.image_lba ...  the boot image, as mkboot wrote it
 *
 * Scenario record, little-endian, packed (tests/loaders/loaderlib.py
 * writes it; the offsets are the REC_* constants below):
 *   0x00 u32 magic "SCN1"
 *   0x04 u32 image_lba        first sector of the boot image
 *   0x08 u16 setup_load       setup sectors to load; 0: setup_sects + 1
 *   0x0A u16 kernel_sectors   sectors of the protected-mode part, loaded at
 *                             0x100000 from image_lba + setup_sects + 1
 *   0x0C u16 setup_seg        the setup segment
 *   0x0E u16 flags            REC_FLAG_*
 *   0x10 u16 entry_ss         SS at the jump
 *   0x12 u16 entry_sp         SP at the jump (ESP's upper half is not 0)
 *   0x14 u8  a20_off          0: leave A20 on, 1: switch it off through
 *                             the keyboard controller, 2: through port 0x92
 *   0x15 u8  reserved
 *   0x16 u16 writes           number of memory writes that follow
 *   0x18 ...  the writes, each: u32 linear address, u16 length, the bytes,
 *             one pad byte when the length is odd. A write at or above
 *             1 MiB must have an even length (it goes by a block move).
 *
 * Order of work: read the image's first sector into the setup segment (for
 * setup_sects), load the protected-mode part through a bounce buffer and the
 * firmware's block move, load the setup sectors, apply the writes in record
 * order (header fields, command lines, hooks: whatever the harness chose),
 * switch A20 off if asked, report, and jump.
 *
 * The protected-mode part goes above 1 MiB with int 0x15 AH=0x87 (block
 * move): the firmware switches modes and A20 for the copy and restores
 * them, so the loader needs no protected-mode or unreal-mode code of its own,
 * and it is the way real-mode loaders of old did it.
 *
 * Report on the debug console (port 0xE9), one line each:
 *   LOADER ext=<0|1>                       disk reads by LBA (1) or CHS (0)
 *   LOADER jump cs=XXXX ip=XXXX ds=XXXX ss=XXXX sp=XXXX a20=<0|1>
 *   LOADER error <what>                    then a halt
 *   HOOK if=<0|1> a20=<0|1> cs=XXXX ss=XXXX sp=XXXX   from the hook
 *   TRAMPOLINE                             from the code32_start trampoline
 *
 * The entry state: interrupts off, DF set (the stage must clear it), DS =
 * setup segment, ES = FS = GS = 0, SS:SP from the record with 0xDEAD in the
 * upper half of ESP, and filler in the general registers.
 */

#define LOADER_BASE		0x7C00
#define LOADER_SECTORS		24	/* loader code and the record */
#define RECORD_OFFSET		0x1000	/* from LOADER_BASE */
#define RECORD			(LOADER_BASE + RECORD_OFFSET)
#define RECORD_MAGIC		0x314E4353	/* "SCN1" */

#define REC_MAGIC		(RECORD + 0x00)
#define REC_IMAGE_LBA		(RECORD + 0x04)
#define REC_SETUP_LOAD		(RECORD + 0x08)
#define REC_KERNEL_SECTORS	(RECORD + 0x0A)
#define REC_SETUP_SEG		(RECORD + 0x0C)
#define REC_FLAGS		(RECORD + 0x0E)
#define REC_ENTRY_SS		(RECORD + 0x10)
#define REC_ENTRY_SP		(RECORD + 0x12)
#define REC_A20_OFF		(RECORD + 0x14)
#define REC_WRITES		(RECORD + 0x16)
#define REC_FIRST_WRITE		(RECORD + 0x18)

#define REC_FLAG_ENTRY_SEG20	0x0001	/* enter at CS = seg + 0x20, IP = 0 */
#define REC_FLAG_FORCE_CHS	0x0002	/* read by CHS even where LBA works */

#define A20_OFF_KBC		1
#define A20_OFF_PORT92		2

#define DEBUG_PORT		0xE9
#define SECTOR_SIZE		512
#define SECTOR_PARAGRAPHS	(SECTOR_SIZE / 16)

#define HDR_SETUP_SECTS		0x1F1	/* in the setup segment */
#define SETUP_SECTS_OLD_DEFAULT	4	/* setup_sects 0 means 4 */

/* The protected-mode part is read through this buffer, a chunk at a time. */
#define BOUNCE_SEG		0x4000
#define BOUNCE_LINEAR		0x40000
#define CHUNK_SECTORS		64
#define KERNEL_LOAD_ADDR	0x100000
#define FIRST_MIB		0x100000

/* Keyboard controller (8042) and system control port A. */
#define KBC_STATUS		0x64	/* bit 1: input buffer full */
#define KBC_DATA		0x60
#define KBC_CMD_WRITE_OUTPUT	0xD1	/* next data byte: the output port */
#define KBC_OUTPUT_A20_OFF	0xDD	/* output port: A20 (bit 1) off, no reset */
#define PORT_A			0x92	/* bit 1: A20, bit 0: reset */

/* CMOS: the hook leaves this index selected with a marker in its byte. */
#define CMOS_INDEX		0x70
#define CMOS_DATA		0x71
#define HOOK_CMOS_INDEX		0x7E	/* a byte of CMOS RAM the firmware
					   does not use after boot; bit 7
					   clear: the NMI stays enabled */
#define HOOK_CMOS_MARKER	0x5A

#define ESP_HIGH_FILLER		0xDEAD0000
#define REG_FILLER		0x5A5A5A5A

	.code16
	.section .boot, "ax"

/* ---- LBA 0: the boot sector ------------------------------------------- */

/*
 * _start: entered by the firmware at 0000:7C00 (or 07C0:0000).
 * In: DL = boot drive. Out: never returns; goes on in load_and_boot.
 */
	.globl	_start
_start:
	ljmp	$0, $1f			# CS = 0 whatever the firmware used
1:	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$LOADER_BASE, %sp
	cld
	sti
	movb	%dl, boot_drive

	/* Extended (LBA) reads: function 0x41 answers 0xAA55 in BX and bit 0
	   of CX (packet access) when they are there. */
	movb	$0x41, %ah
	movw	$0x55AA, %bx
	int	$0x13
	jc	2f
	cmpw	$0xAA55, %bx
	jne	2f
	testb	$1, %cl
	jz	2f
	movb	$1, use_ext
2:
	/* The geometry, for reads by cylinder, head and sector. */
	movb	$0x08, %ah
	movb	boot_drive, %dl
	xorw	%di, %di
	movw	%di, %es
	int	$0x13
	jc	3f
	andw	$0x3F, %cx
	movw	%cx, geo_sectors
	movzbw	%dh, %dx
	incw	%dx
	movw	%dx, geo_heads
3:
	movl	$1, %eax
	movw	$LOADER_SECTORS - 1, %cx
	movw	$(LOADER_BASE + SECTOR_SIZE) >> 4, %bx
	call	read_sectors
	jmp	load_and_boot

/*
 * read_sectors: read CX sectors from LBA EAX to BX:0000 upward, one
 * sector a call, by LBA where the firmware has it, else by CHS.
 * In: EAX, CX (> 0), BX. Out: EAX and BX past the sectors read, CX = 0.
 * Clobbers: flags.
 * A read error halts with "LOADER error disk".
 */
read_sectors:
	pushw	%es
1:	pushal
	cmpb	$0, use_ext
	je	2f
	movw	%bx, dap_segment
	movl	%eax, dap_lba
	movw	$dap, %si
	movb	$0x42, %ah
	movb	boot_drive, %dl
	int	$0x13
	jmp	3f
2:	/* LBA -> CHS: sector = lba % spt + 1, head = (lba / spt) % heads,
	   cylinder = lba / spt / heads. */
	movw	%bx, %es
	xorl	%edx, %edx
	movzwl	geo_sectors, %ecx
	divl	%ecx
	incw	%dx
	movw	%dx, %cx		# CL = sector
	xorl	%edx, %edx
	movzwl	geo_heads, %ebx
	divl	%ebx
	movb	%dl, %dh		# head
	movb	%al, %ch		# cylinder, low 8 bits
	shlb	$6, %ah
	orb	%ah, %cl		# cylinder bits 8 and 9
	movb	boot_drive, %dl
	xorw	%bx, %bx
	movw	$0x0201, %ax		# read one sector
	int	$0x13
3:	popal				# keeps CF
	jc	disk_error
	incl	%eax
	addw	$SECTOR_PARAGRAPHS, %bx
	loop	1b
	popw	%es
	ret

/* disk_error: says so and halts; it lives here because the rest of the
   loader may be what could not be read. */
disk_error:
	movw	$msg_disk_error, %si
1:	lodsb
	testb	%al, %al
	jz	2f
	outb	%al, $DEBUG_PORT
	jmp	1b
2:	cli
	hlt
	jmp	2b

msg_disk_error:
	.asciz	"LOADER error disk\n"

/* Disk address packet for function 0x42: one sector to dap_segment:0. */
	.balign	4
dap:
	.byte	0x10, 0
	.word	1
	.word	0
dap_segment:
	.word	0
dap_lba:
	.long	0, 0

boot_drive:	.byte	0x80
use_ext:	.byte	0
geo_sectors:	.word	18
geo_heads:	.word	2

	.org	510
	.byte	0x55, 0xAA

/* ---- LBA 1 on: the loader proper -------------------------------------- */

	.section .text, "ax"

/*
 * load_and_boot: everything after the boot sector. Never returns.
 * In: real mode, CS = DS = ES = SS = 0, the record at RECORD.
 */
load_and_boot:
	cmpl	$RECORD_MAGIC, REC_MAGIC
	je	1f
	movw	$msg_record, %bx
	jmp	fatal
1:
	testw	$REC_FLAG_FORCE_CHS, REC_FLAGS
	jz	2f
	movb	$0, use_ext
2:	movw	$msg_ext, %bx
	call	print
	movb	use_ext, %al
	call	print_bit
	call	print_newline

	/* The image's first sector, for setup_sects. */
	movl	REC_IMAGE_LBA, %eax
	movw	$1, %cx
	movw	REC_SETUP_SEG, %bx
	call	read_sectors
	movw	REC_SETUP_SEG, %es
	movzbw	%es:HDR_SETUP_SECTS, %ax
	testw	%ax, %ax
	jnz	3f
	movw	$SETUP_SECTS_OLD_DEFAULT, %ax
3:	incw	%ax
	movw	%ax, setup_total

	/* The protected-mode part, CHUNK_SECTORS at a time through the bounce
	   buffer, then block-moved to 0x100000 upward. */
	movl	REC_IMAGE_LBA, %eax
	movzwl	setup_total, %edx
	addl	%edx, %eax		# its first sector
	movw	REC_KERNEL_SECTORS, %si	# sectors left
	movl	$KERNEL_LOAD_ADDR, %edi	# where the next chunk goes
4:	testw	%si, %si
	jz	6f
	movw	$CHUNK_SECTORS, %cx
	cmpw	%cx, %si
	jae	5f
	movw	%si, %cx
5:	subw	%cx, %si
	pushw	%cx
	movw	$BOUNCE_SEG, %bx
	call	read_sectors		# EAX advances
	popw	%cx
	pushl	%eax
	movl	$BOUNCE_LINEAR, %eax
	movl	%edi, %ebx
	shlw	$8, %cx			# sectors -> words
	call	block_move
	movzwl	%cx, %ecx
	shll	$1, %ecx
	addl	%ecx, %edi
	popl	%eax
	jmp	4b
6:
	/* The setup sectors, the first one again included. */
	movw	REC_SETUP_LOAD, %cx
	testw	%cx, %cx
	jnz	7f
	movw	setup_total, %cx
7:	movl	REC_IMAGE_LBA, %eax
	movw	REC_SETUP_SEG, %bx
	call	read_sectors

	call	apply_writes

	/* A20 off, when asked. */
	cmpb	$A20_OFF_KBC, REC_A20_OFF
	jne	8f
	call	a20_off_kbc
8:	cmpb	$A20_OFF_PORT92, REC_A20_OFF
	jne	9f
	inb	$PORT_A, %al
	andb	$~3, %al		# A20 off; never write the reset bit
	outb	%al, $PORT_A
9:
	/* Where to enter: setup_seg:0x200, or (setup_seg + 0x20):0. */
	movw	REC_SETUP_SEG, %ax
	movw	$0x200, %dx
	testw	$REC_FLAG_ENTRY_SEG20, REC_FLAGS
	jz	10f
	addw	$0x20, %ax
	xorw	%dx, %dx
10:	movw	%ax, jump_cs
	movw	%dx, jump_ip

	movw	$msg_jump_cs, %bx
	call	print
	movw	jump_cs, %ax
	call	print_hex16
	movw	$msg_ip, %bx
	call	print
	movw	jump_ip, %ax
	call	print_hex16
	movw	$msg_ds, %bx
	call	print
	movw	REC_SETUP_SEG, %ax
	call	print_hex16
	movw	$msg_ss, %bx
	call	print
	movw	REC_ENTRY_SS, %ax
	call	print_hex16
	movw	$msg_sp, %bx
	call	print
	movw	REC_ENTRY_SP, %ax
	call	print_hex16
	movw	$msg_a20, %bx
	call	print
	call	a20_test
	call	print_bit
	call	print_newline

	/* The entry state. From the load of SS on, no stack is used: the
	   stage must find its stack untouched. */
	cli
	movw	REC_SETUP_SEG, %ax
	movw	REC_ENTRY_SS, %bx
	movw	REC_ENTRY_SP, %cx
	movl	$ESP_HIGH_FILLER, %edx
	movw	%cx, %dx
	xorw	%cx, %cx
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%bx, %ss
	movl	%edx, %esp
	movw	%ax, %ds
	movl	$REG_FILLER, %eax
	movl	%eax, %ebx
	movl	%eax, %ecx
	movl	%eax, %edx
	movl	%eax, %esi
	movl	%eax, %edi
	movl	%eax, %ebp
	std
	.byte	0xEA			# ljmp jump_cs:jump_ip, filled above
jump_ip:
	.word	0
jump_cs:
	.word	0

/*
 * apply_writes: copy each write of the record to its linear address.
 * In: DS = 0. Clobbers: EAX, EBX, ECX, EDX, ESI, EDI, ES.
 */
apply_writes:
	movw	REC_WRITES, %dx
	movw	$REC_FIRST_WRITE, %si
1:	testw	%dx, %dx
	jz	4f
	movl	(%si), %ebx		# destination
	movzwl	4(%si), %ecx		# length
	addw	$6, %si
	cmpl	$FIRST_MIB, %ebx
	jae	2f
	/* Below 1 MiB: ES:DI = the destination as segment:offset. */
	movl	%ebx, %eax
	shrl	$4, %eax
	movw	%ax, %es
	movw	%bx, %di
	andw	$0xF, %di
	pushw	%cx
	rep	movsb			# SI advances past the bytes
	popw	%cx
	jmp	3f
2:	/* At or above 1 MiB: a block move from the record itself. */
	pushw	%dx
	movzwl	%si, %eax
	pushw	%cx
	shrw	$1, %cx			# words
	call	block_move
	popw	%cx
	addw	%cx, %si
	popw	%dx
3:	testw	$1, %cx			# odd lengths carry a pad byte
	jz	5f
	incw	%si
5:	decw	%dx
	jmp	1b
4:	xorw	%ax, %ax
	movw	%ax, %es
	ret

/*
 * block_move: copy CX words from linear EAX to linear EBX with the
 * firmware's block move (int 0x15, AH = 0x87).
 * In: real mode, DS = 0. Out: CX kept. Clobbers: EAX, EBX, flags.
 * A failed move halts with "LOADER error move".
 */
block_move:
	pushw	%es
	pushw	%si
	pushw	%cx
	movw	%ax, bm_source + 2
	shrl	$16, %eax
	movb	%al, bm_source + 4
	movb	%ah, bm_source + 7
	movw	%bx, bm_dest + 2
	shrl	$16, %ebx
	movb	%bl, bm_dest + 4
	movb	%bh, bm_dest + 7
	xorw	%ax, %ax
	movw	%ax, %es
	movw	$bm_gdt, %si
	movb	$0x87, %ah
	int	$0x15
	popw	%cx
	popw	%si
	popw	%es
	jc	1f
	ret
1:	movw	$msg_move, %bx
	jmp	fatal

/*
 * a20_off_kbc: write the keyboard controller's output port with A20 off.
 * Clobbers: AL, CX, flags.
 */
a20_off_kbc:
	call	kbc_wait
	movb	$KBC_CMD_WRITE_OUTPUT, %al
	outb	%al, $KBC_STATUS
	call	kbc_wait
	movb	$KBC_OUTPUT_A20_OFF, %al
	outb	%al, $KBC_DATA
	call	kbc_wait
	ret

/* kbc_wait: until the controller has taken the last byte (bounded).
   Clobbers: AL, CX, flags. */
kbc_wait:
	movw	$0xFFFF, %cx
1:	inb	$KBC_STATUS, %al
	testb	$2, %al
	loopnz	1b
	ret

/*
 * The routines from here on are also run by the hook, inside the setup
 * stage: they change nothing but AX, BX, CX, DX and the flags (segment
 * registers they load are put back).
 */

/*
 * a20_test: is the A20 line on? Compares the word at 0000:0500 with the
 * one at FFFF:0510, which is the same memory while A20 is off.
 * Out: AL = 1 on, 0 off. Clobbers: AX, BX, CX, flags.
 */
a20_test:
	pushw	%ds
	pushw	%es
	xorw	%ax, %ax
	movw	%ax, %ds
	decw	%ax
	movw	%ax, %es
	movw	0x500, %cx		# saved
	movw	%cx, %bx
	notw	%bx
	movw	%bx, 0x500
	xorb	%al, %al
	cmpw	%es:0x510, %bx
	je	1f
	movb	$1, %al
1:	movw	%cx, 0x500
	popw	%es
	popw	%ds
	ret

/* print: the NUL-terminated text at CS:BX to the debug port.
   Clobbers: AL, BX, flags. */
print:
1:	movb	%cs:(%bx), %al
	testb	%al, %al
	jz	2f
	outb	%al, $DEBUG_PORT
	incw	%bx
	jmp	1b
2:	ret

print_newline:
	movb	$'\n', %al
	outb	%al, $DEBUG_PORT
	ret

/* print_bit: AL (0 or 1) as a digit. Clobbers: AL. */
print_bit:
	addb	$'0', %al
	outb	%al, $DEBUG_PORT
	ret

/* print_hex16: AX as four hex digits. Clobbers: AX, CX, DX, flags. */
print_hex16:
	movw	%ax, %dx
	movw	$4, %cx
1:	rolw	$4, %dx
	movb	%dl, %al
	andb	$0xF, %al
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	2f
	addb	$'a' - '9' - 1, %al
2:	outb	%al, $DEBUG_PORT
	loop	1b
	ret

/* fatal: "LOADER error " and the text at BX, then halt for good. */
fatal:
	pushw	%bx
	movw	$msg_error, %bx
	call	print
	popw	%bx
	call	print
	call	print_newline
1:	cli
	hlt
	jmp	1b

/*
 * hook: a loader hook for realmode_swtch, far-called by the stage in real
 * mode right before its protected-mode switch. It reports what it finds
 * (the interrupt flag as the stage left it, the A20 line, its caller's
 * stack) and marks the CMOS: it selects HOOK_CMOS_INDEX, holding
 * HOOK_CMOS_MARKER, and leaves that index in port 0x70. It deliberately
 * leaves the interrupt flag as it was: the harness then sees, at the
 * hand-over, that the stage touched neither.
 * In: real mode, any CS:IP = 0000:hook, the stage's stack. Out: far return.
 * Clobbers: EAX, EBX, ECX, EDX (as the hook contract allows), flags.
 */
	.globl	hook
hook:
	pushfw
	movw	$msg_hook_if, %bx
	call	print
	popw	%ax
	shrw	$9, %ax
	andb	$1, %al
	call	print_bit
	movw	$msg_a20, %bx
	call	print
	call	a20_test
	call	print_bit
	movw	$msg_cs, %bx
	call	print
	movw	%sp, %bx
	movw	%ss:2(%bx), %ax		# the caller's CS
	call	print_hex16
	movw	$msg_ss, %bx
	call	print
	movw	%ss, %ax
	call	print_hex16
	movw	$msg_sp, %bx
	call	print
	movw	%sp, %ax
	call	print_hex16
	call	print_newline
	movb	$HOOK_CMOS_INDEX, %al
	outb	%al, $CMOS_INDEX
	movb	$HOOK_CMOS_MARKER, %al
	outb	%al, $CMOS_DATA
	lretw

/*
 * trampoline: 32-bit code the harness copies to a moved code32_start. It
 * reports that it ran and goes on to the payload at 0x100000 with every
 * register as the stage handed it (it uses 8 bytes below ESP).
 */
	.code32
	.globl	trampoline, trampoline_end
trampoline:
	pushl	%eax
	pushl	%edx
	movw	$DEBUG_PORT, %dx
	.irp	c, 'T', 'R', 'A', 'M', 'P', 'O', 'L', 'I', 'N', 'E', '\n'
	movb	$\c, %al
	outb	%al, %dx
	.endr
	popl	%edx
	popl	%eax
	ljmp	$0x10, $KERNEL_LOAD_ADDR
trampoline_end:
	.code16

	.section .rodata, "a"
msg_ext:	.asciz	"LOADER ext="
msg_jump_cs:	.asciz	"LOADER jump cs="
msg_ip:		.asciz	" ip="
msg_ds:		.asciz	" ds="
msg_cs:		.asciz	" cs="
msg_ss:		.asciz	" ss="
msg_sp:		.asciz	" sp="
msg_a20:	.asciz	" a20="
msg_hook_if:	.asciz	"HOOK if="
msg_error:	.asciz	"LOADER error "
msg_move:	.asciz	"move"
msg_record:	.asciz	"record"

	.section .data, "aw"
setup_total:	.word	0

/* Descriptors for the block move: the firmware fills entries 1, 4 and 5;
   entries 2 and 3 are the source and the destination (limit 0xFFFF,
   data read/write, base bits 0-23 at +2, 24-31 at +7). */
	.balign	8
bm_gdt:
	.quad	0, 0
bm_source:
	.word	0xFFFF, 0
	.byte	0, 0x93, 0, 0
bm_dest:
	.word	0xFFFF, 0
	.byte	0, 0x93, 0, 0
	.quad	0, 0

	.section .note.GNU-stack, "", @progbits

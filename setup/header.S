/*
 * The first bytes of the boot image: the compatibility header area, the
 * setup header that boot loaders read and fill, and the real-mode entry.
 *
 * Every size and offset in the setup header that follows from the image
 * itself comes from the link (setup.ld); nothing here is typed by hand.
 */

#include "boot.h"

#define BOOT_SECTOR_SIZE 512

	.code16

/* ---- 0x000 to 0x1EE: room for the PE/COFF header ----------------------- */

	.section ".bstext", "a"
	.globl	bootsect_start
bootsect_start:
	.ascii	"MZ"
	.fill	OLD_CL_MAGIC_OFFSET - 2, 1, 0

	/*
	 * The oldest command-line protocol: a boot loader may write a magic
	 * word and the command line's offset here. Zero in the image.
	 */
	.globl	old_cmdline
	.type	old_cmdline, @object
old_cmdline:
	.word	0			# cl_magic
	.word	0			# cl_offset
	.size	old_cmdline, . - old_cmdline

	.fill	0x198 - (. - bootsect_start), 1, 0
	.fill	0x1ef - 0x198, 1, 0xff

/* ---- 0x1EF: the setup header ------------------------------------------- */

	.section ".header", "a"
	.globl	sentinel
sentinel:
	.byte	0xff, 0xff		# not part of hdr, never copied

	.globl	hdr
	.type	hdr, @object
hdr:
	.byte	setup_sects		# from the link: setup_size / 512 - 1
	.word	0x0001			# root_flags
	.long	0			# syssize: filled by mkboot
	.word	0			# ram_size
	.word	MODE_REQ_STANDARD	# vid_mode
	.word	0			# root_dev
	.word	SETUP_BOOT_FLAG		# boot_flag

	/*
	 * Offset 0x200, the entry point: a two-byte short jump over the rest
	 * of the header. The displacement comes from the link.
	 */
	.globl	_start
_start:
	.byte	0xeb
	.byte	start_of_setup - 1f
1:
	.ascii	"HdrS"			# header
	.word	BOOT_PROTOCOL_VERSION	# version
	.globl	realmode_swtch
realmode_swtch:
	.long	0			# realmode_swtch: loader hook
	.word	SYSSEG			# start_sys_seg
	.word	kernel_version - SETUP_ENTRY_OFFSET	# kernel_version
	.byte	0			# type_of_loader
	.globl	loadflags
loadflags:
	.byte	LOADED_HIGH		# loadflags
	.word	0x8000			# setup_move_size
	.long	KERNEL_LOAD_ADDR	# code32_start
	.long	0			# ramdisk_image
	.long	0			# ramdisk_size
	.long	0			# bootsect_kludge
	.globl	heap_end_ptr
heap_end_ptr:
	.word	_end + STACK_SIZE - SETUP_ENTRY_OFFSET	# heap_end_ptr
	.byte	0			# ext_loader_ver
	.byte	0			# ext_loader_type
	.long	0			# cmd_line_ptr
	.long	0x7fffffff		# initrd_addr_max
	.long	0x200000		# kernel_alignment
	.byte	1			# relocatable_kernel
	.byte	21			# min_alignment: 1 << 21 = kernel_alignment
	.word	0x007f			# xloadflags
	.long	2047			# cmdline_size
	.long	0			# hardware_subarch
	.quad	0			# hardware_subarch_data
	.long	0			# payload_offset: filled by mkboot
	.long	0			# payload_length: filled by mkboot
	.quad	0			# setup_data
	.quad	0x1000000		# pref_address
	.long	0			# init_size: filled by mkboot
	.long	0			# handover_offset: filled by mkboot
	.long	0			# kernel_info_offset: filled by mkboot
	.size	hdr, . - hdr
	.globl	hdr_end
hdr_end:

/* ---- 0x26C: the real-mode entry ---------------------------------------- */

	.section ".entrytext", "ax"
/*
 * start_of_setup: entered from _start in real mode.
 * In: DS = setup segment; CS:IP reaches _start by any CS; SS:SP the loader's.
 * Out: never returns. CS = DS = ES = SS = setup segment, ESP a 32-bit
 *      stack pointer with its upper half 0, interrupts on, DF clear, the
 *      zero-initialised data cleared; then main().
 */
	.globl	start_of_setup
	.type	start_of_setup, @function
start_of_setup:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/*
	 * The stack top in DX. A loader that already put SS in our segment
	 * chose its stack: keep SP. Otherwise build one at the end of the
	 * data, or behind the heap when the loader gave us a heap end.
	 */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f

	movw	$_end, %dx
	testb	$CAN_USE_HEAP, loadflags
	jz	1f
	movw	heap_end_ptr, %dx
1:	addw	$STACK_SIZE, %dx
	jnc	2f
	xorw	%dx, %dx		# wrapped past the segment end: the top

2:	andw	$~3, %dx		# keep it dword aligned
	jnz	3f
	movw	$0xfffc, %dx		# 0 is the top of the segment

	/* No interrupt can come between a load of SS and the next instruction. */
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS: a far return to the next instruction. */
	pushw	%ds
	pushw	$6f
	lretw
6:
	/* Was the whole setup image loaded? Its last stored bytes say. */
	cmpl	$SETUP_SIGNATURE, setup_sig
	jne	setup_bad

	/* Clear the zero-initialised data, through _end rounded up to a dword. */
	movw	$__bss_start, %di
	movw	$_end + 3, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep	stosl

	calll	main
	jmp	die

/*
 * setup_bad: the end of the image is missing. Only the first sectors are
 * known to be there, with the data uncleared: the message goes to the
 * screen through the firmware alone, so make sure no serial port is used.
 */
	.globl	setup_bad
	.type	setup_bad, @function
setup_bad:
	movl	$0, early_serial_base
	movl	$setup_corrupt, %eax
	calll	_Z4putsPKc		# puts(const char *)
	/* fall through */

/*
 * die: halt for good.
 * In: any real-mode state. Out: never returns; halts again after every wake-up.
 */
	.globl	die
	.type	die, @function
die:
	hlt
	jmp	die
	.size	die, . - die

	.section ".initdata", "a"
setup_corrupt:
	.byte	7			# bell
	.string	"No setup signature found...\n"

/* ---- Reserved for the PE/COFF compatibility list ------------------------ */

	.section ".pecompat", "a"
	.globl	pecompat_list
pecompat_list:
	.byte	0			# end of the list: no entries yet
	.fill	15, 1, 0

/* ---- The setup signature, the last stored bytes of the image ------------ */

	.section ".signature", "a"
	.globl	setup_sig
	.type	setup_sig, @object
setup_sig:
	.long	SETUP_SIGNATURE
	.size	setup_sig, 4

/*
 * The first bytes of the boot image: the PE/COFF header, the
 * setup header that boot loaders read and fill, and the real-mode entry.
 *
 * Every size and offset in the setup header that follows from the image
 * itself comes from the link (setup.ld); nothing here is typed by hand.
 */

#include "boot.h"

#define BOOT_SECTOR_SIZE 512

	.code16

/* ---- 0x000 to 0x1EE: the PE/COFF header ------------------------------ */

/*
 * The image is also a PE32+ executable (the published PE/COFF format), so
 * that firmware able to start PE applications can start it. File offsets
 * and addresses relative to the image base coincide in every section:
 *   .setup   SizeOfHeaders (0x1000) to pecompat_fstart  the rest of this image
 *   .compat  pecompat_fstart to setup_size             the compatibility list
 *   .text    from setup_size                           the kernel's code
 *   .data    right behind .text                        the kernel's data and bss
 * Values that follow from this image's layout come from the link. The
 * kernel's values (marked "mkboot") are placeholders that describe an empty
 * kernel until mkboot fills them in.
 */
	.set	PE_MACHINE_X86_64, 0x8664
	.set	PE_MACHINE_I386, 0x014c
	.set	PE_SECTION_COUNT, 4
	/* COFF Characteristics: executable image, line numbers and debug information stripped */
	.set	PE_IMAGE_FILE_EXECUTABLE_IMAGE, 0x0002
	.set	PE_IMAGE_FILE_LINE_NUMS_STRIPPED, 0x0004
	.set	PE_IMAGE_FILE_DEBUG_STRIPPED, 0x0200
	.set	image_file_add_flags, 0		# none in this image
	.set	pe_opt_magic, 0x020b		# PE32+
	.set	salign, 0x1000			# SectionAlignment
	.set	falign, 0x200			# FileAlignment
	.set	PE_HEADERS_SIZE, 0x1000		# SizeOfHeaders: where .setup starts
	.set	PE_SUBSYSTEM_EFI_APPLICATION, 10
	.set	PE_DLL_NX_COMPAT, 0x0100	# DllCharacteristics: fine with non-executable data
	.set	PE_DATA_DIRECTORIES, 6		# all empty: no relocations, imports or exports
	/* Section Characteristics */
	.set	PE_SCN_CNT_CODE, 0x00000020
	.set	PE_SCN_CNT_INITIALIZED_DATA, 0x00000040
	.set	PE_SCN_MEM_DISCARDABLE, 0x02000000
	.set	PE_SCN_MEM_EXECUTE, 0x20000000
	.set	PE_SCN_MEM_READ, 0x40000000
	.set	PE_SCN_MEM_WRITE, 0x80000000
	/* Types of the compatibility list's entries */
	.set	PE_COMPAT_END, 0
	.set	PE_COMPAT_ENTRY_POINT, 1	# u16 machine type, u32 entry address

	.section ".bstext", "a"
	.globl	bootsect_start
bootsect_start:
	.ascii	"MZ"				# DOS executable signature
	.fill	OLD_CL_MAGIC_OFFSET - 2, 1, 0	# no DOS program: the rest of the DOS header is 0

	/*
	 * The oldest command-line protocol: a boot loader may write a magic
	 * word and the command line's offset here (in memory; the DOS header
	 * has no use for these bytes). Zero in the image.
	 */
	.globl	old_cmdline
	.type	old_cmdline, @object
old_cmdline:
	.word	0			# cl_magic
	.word	0			# cl_offset
	.size	old_cmdline, . - old_cmdline

	.fill	0x38 - (. - bootsect_start), 1, 0
	.long	BOOT_IMAGE_MAGIC	# marks a boot image of this kind
	.long	pe_header		# e_lfanew: offset of the PE signature

	.globl	pe_header
pe_header:
	.ascii	"PE\0\0"
	.globl	coff_header
coff_header:
	.word	PE_MACHINE_X86_64	# Machine
	.globl	pe_section_count
pe_section_count:
	.word	PE_SECTION_COUNT	# NumberOfSections: mkboot (a fifth, .builtin)
	.long	0			# TimeDateStamp
	.long	0			# PointerToSymbolTable
	.long	1			# NumberOfSymbols
	.word	section_table - optional_header	# SizeOfOptionalHeader
	.word	PE_IMAGE_FILE_EXECUTABLE_IMAGE | PE_IMAGE_FILE_LINE_NUMS_STRIPPED | \
		PE_IMAGE_FILE_DEBUG_STRIPPED | image_file_add_flags	# Characteristics

	.globl	optional_header
optional_header:
	.word	pe_opt_magic		# Magic
	.byte	0x02			# MajorLinkerVersion
	.byte	0x14			# MinorLinkerVersion
	.long	0			# SizeOfCode: mkboot (.text's VirtualSize)
	.long	0			# SizeOfInitializedData: mkboot (.data's VirtualSize)
	.long	0			# SizeOfUninitializedData
	.long	0			# AddressOfEntryPoint: mkboot (in .text)
	.long	setup_size		# BaseOfCode: .text starts behind this image

	.globl	extra_header_fields
extra_header_fields:
	.quad	0			# ImageBase: any address will do
	.long	salign			# SectionAlignment
	.long	falign			# FileAlignment
	.word	0, 0			# Major, MinorOperatingSystemVersion
	.word	3, 0			# Major, MinorImageVersion
	.word	0, 0			# Major, MinorSubsystemVersion
	.long	0			# Win32VersionValue
	.long	setup_size		# SizeOfImage: mkboot (the end of .data)
	.long	PE_HEADERS_SIZE		# SizeOfHeaders
	.long	0			# CheckSum
	.word	PE_SUBSYSTEM_EFI_APPLICATION	# Subsystem
	.word	PE_DLL_NX_COMPAT	# DllCharacteristics
	.quad	0			# SizeOfStackReserve
	.quad	0			# SizeOfStackCommit
	.quad	0			# SizeOfHeapReserve
	.quad	0			# SizeOfHeapCommit
	.long	0			# LoaderFlags
	.long	PE_DATA_DIRECTORIES	# NumberOfRvaAndSizes
	.fill	PE_DATA_DIRECTORIES * 8, 1, 0	# the data directories (address, size), all empty

	/*
	 * The section table: Name, VirtualSize, VirtualAddress, SizeOfRawData,
	 * PointerToRawData, PointerToRelocations, PointerToLinenumbers,
	 * NumberOfRelocations, NumberOfLinenumbers, Characteristics.
	 */
	.globl	section_table
section_table:
	.ascii	".setup\0\0"
	.long	pecompat_fstart - PE_HEADERS_SIZE
	.long	PE_HEADERS_SIZE
	.long	pecompat_fstart - PE_HEADERS_SIZE
	.long	PE_HEADERS_SIZE
	.long	0, 0
	.word	0, 0
	.long	PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_DISCARDABLE | PE_SCN_MEM_READ

	.ascii	".compat\0"
	.long	pecompat_fsize
	.long	pecompat_fstart
	.long	pecompat_fsize
	.long	pecompat_fstart
	.long	0, 0
	.word	0, 0
	.long	PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_DISCARDABLE | PE_SCN_MEM_READ

	/* The kernel's sections: empty here, sized and filled by mkboot. */
	.ascii	".text\0\0\0"
	.long	0			# VirtualSize: mkboot
	.long	setup_size		# VirtualAddress
	.long	0			# SizeOfRawData: mkboot
	.long	setup_size		# PointerToRawData
	.long	0, 0
	.word	0, 0
	.long	PE_SCN_CNT_CODE | PE_SCN_MEM_EXECUTE | PE_SCN_MEM_READ

	.ascii	".data\0\0\0"
	.long	0			# VirtualSize: mkboot
	.long	setup_size		# VirtualAddress: mkboot (behind .text)
	.long	0			# SizeOfRawData: mkboot
	.long	setup_size		# PointerToRawData: mkboot (behind .text)
	.long	0, 0
	.word	0, 0
	.long	PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_READ | PE_SCN_MEM_WRITE
	.globl	section_table_end
section_table_end:

	/* 0xFF up to the setup header, whose two sentinel bytes follow at 0x1EF. */
	.fill	0x1ef - (. - bootsect_start), 1, 0xff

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
	 * chose its stack: keep SP, unless its top lies below _end plus the
	 * stack size, where the stack would run down over our own code or
	 * data. SP = 0 is the segment's top and is kept. Otherwise build one
	 * at the end of the data, or behind the heap when the loader gave
	 * us a heap end (one below the end of the data is no heap).
	 */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	jne	4f
	decw	%dx			# SP = 0 becomes 0xFFFF, above the bound
	cmpw	$_end + STACK_SIZE - 1, %dx
	incw	%dx			# INC leaves CF as the compare set it
	jae	2f

4:	movw	$_end, %dx
	testb	$CAN_USE_HEAP, loadflags
	jz	1f
	cmpw	heap_end_ptr, %dx
	ja	1f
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

/* ---- The PE/COFF compatibility list, at the start of .compat ---------- */

/*
 * Entries of a type byte and a length byte (both counted in the length),
 * ended by a type byte 0. One entry: the kernel's entry point for firmware
 * of the 32-bit x86 machine type. mkboot fills in the address, or ends the
 * list at its first byte for a kernel that declares no such entry.
 */
	.section ".pecompat", "a"
	.globl	pecompat_list
pecompat_list:
	.byte	PE_COMPAT_ENTRY_POINT	# type
	.byte	8			# length
	.word	PE_MACHINE_I386		# machine type
	.long	0			# entry address: mkboot (in .text)
	.byte	PE_COMPAT_END		# end of the list
	.globl	pecompat_list_end
pecompat_list_end:
	.fill	7, 1, 0			# room kept for a second entry

/* ---- The setup signature, the last stored bytes of the image ------------ */

	.section ".signature", "a"
	.globl	setup_sig
	.type	setup_sig, @object
setup_sig:
	.long	SETUP_SIGNATURE
	.size	setup_sig, 4

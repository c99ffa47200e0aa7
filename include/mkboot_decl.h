/*
 * The declaration record: how a protected-mode kernel tells mkboot what it
 * can do and where its entry points and payload lie.
 *
 * mkboot copies a field into the setup header only when the record's
 * `declared` mask has the field's bit; an undeclared field gets a value that
 * claims nothing (see mkboot --help). A kernel without a record is described
 * by those values alone.
 *
 * Where mkboot looks for the record:
 *  - ELF kernel: at the start of the section named ".mkboot" (MKBOOT_DECL_SECTION);
 *    the section need not be loaded. Nothing refers to it, so a link with
 *    --gc-sections drops it unless the record has the retain attribute or
 *    the linker script says KEEP(*(.mkboot)).
 *  - flat binary: the first 4-byte aligned place anywhere in the file that
 *    holds the two magic words.
 *
 * A 64-bit kernel linked in the upper half may declare itself movable
 * (MKBOOT_DECL_MOVABLE, a flag with no field of its own): loaders may then
 * place it at any address that is a multiple of its kernel_alignment (the
 * declared one, else MKBOOT_MOVABLE_ALIGNMENT), and the long-mode entry
 * maps each segment where it is linked from wherever its pages lie. The
 * kernel finds its physical base (where its first byte lies) in the zero
 * page's hdr.code32_start. mkboot --movable[=ALIGN] declares the same for a
 * kernel without a record.
 *
 * A 64-bit kernel may declare how the long-mode entry hands over (version
 * 2's fields): five-level paging (MKBOOT_BOOT_FIVE_LEVEL in boot_flags), the
 * size of the stack it is entered on (stack_size) and where the direct map
 * of physical memory lies (direct_map_offset), and whether the entry
 * starts the other processors and parks them in long mode for it
 * (MKBOOT_BOOT_START_PROCESSORS, each on a stack of ap_stack_size bytes;
 * docs/kernel.md says how they wait). A 32-bit kernel that declares any of
 * them is refused. mkboot --stack-size,
 * --five-level and --direct-map-offset declare the same on the command line.
 *
 * All offsets in the record (payload_offset, handover_offset,
 * kernel_info_offset, efi64_entry, compat32_entry) count from the first byte
 * of the protected-mode part, which is loaded at 0x100000.
 *
 * Usable from C, C++ and assembly (the MKBOOT_DECL_OFF_* numbers give the
 * field offsets for assembly; the record itself is hidden from the assembler).
 */
#ifndef BOOT_MKBOOT_DECL_H
#define BOOT_MKBOOT_DECL_H

#define MKBOOT_DECL_MAGIC0   0x4B424B4D /* bytes "MKBK" */
#define MKBOOT_DECL_MAGIC1   0xD3C1A55E /* no text, no zero byte: unlikely by chance */
#define MKBOOT_DECL_VERSION  2
#define MKBOOT_DECL_SIZE     88          /* sizeof(struct mkboot_decl) for version 2 */
#define MKBOOT_DECL_V1_SIZE  64          /* version 1 ended with initrd_addr_max; still read */
#define MKBOOT_DECL_SECTION  ".mkboot"

/* Bits of `declared`: which fields below hold the kernel's own values. */
#define MKBOOT_DECL_PAYLOAD_OFFSET     (1 << 0)
#define MKBOOT_DECL_PAYLOAD_LENGTH     (1 << 1)
#define MKBOOT_DECL_HANDOVER_OFFSET    (1 << 2)
#define MKBOOT_DECL_KERNEL_INFO_OFFSET (1 << 3)
#define MKBOOT_DECL_INIT_SIZE          (1 << 4)
#define MKBOOT_DECL_RELOCATABLE        (1 << 5)  /* relocatable_kernel */
#define MKBOOT_DECL_KERNEL_ALIGNMENT   (1 << 6)
#define MKBOOT_DECL_MIN_ALIGNMENT      (1 << 7)
#define MKBOOT_DECL_PREF_ADDRESS       (1 << 8)
#define MKBOOT_DECL_XLOADFLAGS         (1 << 9)
#define MKBOOT_DECL_EFI64_ENTRY        (1 << 10) /* 64-bit firmware entry, for the PE/COFF header */
#define MKBOOT_DECL_COMPAT32_ENTRY     (1 << 11) /* 32-bit compat entry, for the PE/COFF header */
#define MKBOOT_DECL_INITRD_ADDR_MAX    (1 << 12) /* the highest address a ramdisk may occupy */
#define MKBOOT_DECL_MOVABLE            (1 << 13) /* a 64-bit upper-half kernel that may lie anywhere
						    (no field: kernel_alignment gives its alignment) */
/* Version 2 (the fields behind initrd_addr_max); a 64-bit kernel's, read only
   for a kernel behind the long-mode entry. */
#define MKBOOT_DECL_BOOT_FLAGS         (1 << 14) /* boot_flags: MKBOOT_BOOT_* */
#define MKBOOT_DECL_STACK_SIZE         (1 << 15) /* the stack the kernel is entered on */
#define MKBOOT_DECL_DIRECT_MAP_OFFSET  (1 << 16) /* where the direct map of physical memory lies */
#define MKBOOT_DECL_AP_STACK_SIZE      (1 << 17) /* each further processor's stack */
#define MKBOOT_DECL_KNOWN_BITS         0x0003FFFF
#define MKBOOT_DECL_V1_BITS            0x00003FFF /* the bits a version 1 record may declare */

/* boot_flags */
#define MKBOOT_BOOT_FIVE_LEVEL         (1 << 0) /* five-level paging where the processor has it
						   (LA57), else four */
#define MKBOOT_BOOT_START_PROCESSORS   (1 << 1) /* start every other processor the ACPI MADT
						   lists and park it in long mode, each on an
						   ap_stack_size stack (BOOTINFO_PROCESSORS) */
#define MKBOOT_BOOT_KNOWN_FLAGS        (MKBOOT_BOOT_FIVE_LEVEL | MKBOOT_BOOT_START_PROCESSORS)

/* ap_stack_size: a multiple of 4 KiB from 4 KiB to 1 MiB; 16 KiB when not
   declared. */
#define MKBOOT_AP_STACK_SIZE_DEFAULT   0x4000
#define MKBOOT_AP_STACK_SIZE_MIN       0x1000
#define MKBOOT_AP_STACK_SIZE_MAX       0x100000

/* stack_size: a multiple of 4 KiB from 4 KiB to 16 MiB; 16 KiB when not
   declared. */
#define MKBOOT_STACK_SIZE_DEFAULT      0x4000
#define MKBOOT_STACK_SIZE_MIN          0x1000
#define MKBOOT_STACK_SIZE_MAX          0x1000000

/* direct_map_offset: the virtual address of physical 0 in the direct map
   (bootinfo.h's BOOTINFO_DIRECT_MAP_DEFAULT when not declared). It lies in
   the upper half of four-level paging on a 1 GiB boundary, and the window
   from it, MKBOOT_DIRECT_MAP_WINDOW bytes (the most the direct map
   covers), holds no kernel segment and ends at or below 2^64. */
#define MKBOOT_DIRECT_MAP_WINDOW       0x400000000000ull /* 64 TiB */
#define MKBOOT_DIRECT_MAP_ALIGN        0x40000000ull     /* 1 GiB */

/* The alignment of a movable kernel that declares no kernel_alignment: a
   large page's (2 MiB), so that a kernel may map itself in large pages. */
#define MKBOOT_MOVABLE_ALIGNMENT       0x200000

/* Field offsets in the record. */
#define MKBOOT_DECL_OFF_MAGIC0             0x00
#define MKBOOT_DECL_OFF_MAGIC1             0x04
#define MKBOOT_DECL_OFF_VERSION            0x08
#define MKBOOT_DECL_OFF_SIZE               0x0A
#define MKBOOT_DECL_OFF_DECLARED           0x0C
#define MKBOOT_DECL_OFF_PAYLOAD_OFFSET     0x10
#define MKBOOT_DECL_OFF_PAYLOAD_LENGTH     0x14
#define MKBOOT_DECL_OFF_HANDOVER_OFFSET    0x18
#define MKBOOT_DECL_OFF_KERNEL_INFO_OFFSET 0x1C
#define MKBOOT_DECL_OFF_INIT_SIZE          0x20
#define MKBOOT_DECL_OFF_KERNEL_ALIGNMENT   0x24
#define MKBOOT_DECL_OFF_PREF_ADDRESS       0x28
#define MKBOOT_DECL_OFF_RELOCATABLE        0x30
#define MKBOOT_DECL_OFF_MIN_ALIGNMENT      0x31
#define MKBOOT_DECL_OFF_XLOADFLAGS         0x32
#define MKBOOT_DECL_OFF_EFI64_ENTRY        0x34
#define MKBOOT_DECL_OFF_COMPAT32_ENTRY     0x38
#define MKBOOT_DECL_OFF_INITRD_ADDR_MAX    0x3C
#define MKBOOT_DECL_OFF_BOOT_FLAGS         0x40
#define MKBOOT_DECL_OFF_STACK_SIZE         0x44
#define MKBOOT_DECL_OFF_DIRECT_MAP_OFFSET  0x48
#define MKBOOT_DECL_OFF_AP_STACK_SIZE      0x50
#define MKBOOT_DECL_OFF_RESERVED2          0x54

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

/* Packed, little-endian, 88 bytes (64 in version 1, which mkboot still
   reads: its fields are the first 64 bytes'); place it 4-byte aligned. */
struct mkboot_decl {
	uint32_t magic0;             /* 0x00 MKBOOT_DECL_MAGIC0 */
	uint32_t magic1;             /* 0x04 MKBOOT_DECL_MAGIC1 */
	uint16_t version;            /* 0x08 MKBOOT_DECL_VERSION */
	uint16_t size;               /* 0x0A MKBOOT_DECL_SIZE */
	uint32_t declared;           /* 0x0C MKBOOT_DECL_* bits */
	uint32_t payload_offset;     /* 0x10 */
	uint32_t payload_length;     /* 0x14 */
	uint32_t handover_offset;    /* 0x18 */
	uint32_t kernel_info_offset; /* 0x1C */
	uint32_t init_size;          /* 0x20 memory the kernel needs from its load address */
	uint32_t kernel_alignment;   /* 0x24 a power of two */
	uint64_t pref_address;       /* 0x28 */
	uint8_t relocatable_kernel;  /* 0x30 0 or 1 */
	uint8_t min_alignment;       /* 0x31 log2 of the least alignment the kernel runs at */
	uint16_t xloadflags;         /* 0x32 XLF_* bits of bootparam.h */
	uint32_t efi64_entry;        /* 0x34 */
	uint32_t compat32_entry;     /* 0x38 */
	uint32_t initrd_addr_max;    /* 0x3C a ramdisk's last byte lies at or below it
	                                (0 in records written before the field existed:
	                                 without its bit it is not read) */
	/* Version 2: */
	uint32_t boot_flags;         /* 0x40 MKBOOT_BOOT_* */
	uint32_t stack_size;         /* 0x44 bytes, see MKBOOT_STACK_SIZE_* */
	uint64_t direct_map_offset;  /* 0x48 see MKBOOT_DIRECT_MAP_* */
	uint32_t ap_stack_size;      /* 0x50 with MKBOOT_BOOT_START_PROCESSORS, see MKBOOT_AP_STACK_SIZE_* */
	uint32_t reserved2;          /* 0x54 0 */
} __attribute__((packed));

#define MKBOOT_DECL_CHECK(field, off) BOOT_CHECK_OFFSET(struct mkboot_decl, field, off)
MKBOOT_DECL_CHECK(magic0, MKBOOT_DECL_OFF_MAGIC0);
MKBOOT_DECL_CHECK(magic1, MKBOOT_DECL_OFF_MAGIC1);
MKBOOT_DECL_CHECK(version, MKBOOT_DECL_OFF_VERSION);
MKBOOT_DECL_CHECK(size, MKBOOT_DECL_OFF_SIZE);
MKBOOT_DECL_CHECK(declared, MKBOOT_DECL_OFF_DECLARED);
MKBOOT_DECL_CHECK(payload_offset, MKBOOT_DECL_OFF_PAYLOAD_OFFSET);
MKBOOT_DECL_CHECK(payload_length, MKBOOT_DECL_OFF_PAYLOAD_LENGTH);
MKBOOT_DECL_CHECK(handover_offset, MKBOOT_DECL_OFF_HANDOVER_OFFSET);
MKBOOT_DECL_CHECK(kernel_info_offset, MKBOOT_DECL_OFF_KERNEL_INFO_OFFSET);
MKBOOT_DECL_CHECK(init_size, MKBOOT_DECL_OFF_INIT_SIZE);
MKBOOT_DECL_CHECK(kernel_alignment, MKBOOT_DECL_OFF_KERNEL_ALIGNMENT);
MKBOOT_DECL_CHECK(pref_address, MKBOOT_DECL_OFF_PREF_ADDRESS);
MKBOOT_DECL_CHECK(relocatable_kernel, MKBOOT_DECL_OFF_RELOCATABLE);
MKBOOT_DECL_CHECK(min_alignment, MKBOOT_DECL_OFF_MIN_ALIGNMENT);
MKBOOT_DECL_CHECK(xloadflags, MKBOOT_DECL_OFF_XLOADFLAGS);
MKBOOT_DECL_CHECK(efi64_entry, MKBOOT_DECL_OFF_EFI64_ENTRY);
MKBOOT_DECL_CHECK(compat32_entry, MKBOOT_DECL_OFF_COMPAT32_ENTRY);
MKBOOT_DECL_CHECK(initrd_addr_max, MKBOOT_DECL_OFF_INITRD_ADDR_MAX);
MKBOOT_DECL_CHECK(boot_flags, MKBOOT_DECL_OFF_BOOT_FLAGS);
MKBOOT_DECL_CHECK(stack_size, MKBOOT_DECL_OFF_STACK_SIZE);
MKBOOT_DECL_CHECK(direct_map_offset, MKBOOT_DECL_OFF_DIRECT_MAP_OFFSET);
MKBOOT_DECL_CHECK(ap_stack_size, MKBOOT_DECL_OFF_AP_STACK_SIZE);
MKBOOT_DECL_CHECK(reserved2, MKBOOT_DECL_OFF_RESERVED2);
#undef MKBOOT_DECL_CHECK
BOOT_CHECK_SIZE(struct mkboot_decl, MKBOOT_DECL_SIZE);
/* The bits are part of the format: each is one field's (MOVABLE a flag's),
   in the order of this list. */
BOOT_STATIC_ASSERT(MKBOOT_DECL_KNOWN_BITS == (MKBOOT_DECL_AP_STACK_SIZE << 1) - 1, "every bit of the mask is known");
BOOT_STATIC_ASSERT(MKBOOT_DECL_V1_BITS == (MKBOOT_DECL_MOVABLE << 1) - 1, "version 1's bits");
BOOT_STATIC_ASSERT(MKBOOT_DECL_V1_SIZE == MKBOOT_DECL_OFF_BOOT_FLAGS, "version 1 ends where version 2's fields start");
BOOT_STATIC_ASSERT(MKBOOT_STACK_SIZE_DEFAULT == 0x4000, "16 KiB, the stack before it could be declared");
BOOT_STATIC_ASSERT(MKBOOT_MOVABLE_ALIGNMENT == 1 << 21, "a 2 MiB page");

/* The fixed start of every record. In C, follow it with the declared fields:
 *   __attribute__((section(".mkboot"), used, retain, aligned(4)))
 *   static const struct mkboot_decl decl = {
 *       MKBOOT_DECL_HEAD(MKBOOT_DECL_INIT_SIZE), .init_size = 0x40000 };
 */
#define MKBOOT_DECL_HEAD(mask) \
	.magic0 = MKBOOT_DECL_MAGIC0, .magic1 = MKBOOT_DECL_MAGIC1, \
	.version = MKBOOT_DECL_VERSION, .size = MKBOOT_DECL_SIZE, .declared = (mask)

#ifdef __cplusplus
/* C++ (where -Wextra warns about members a designated list leaves out):
 *   [[gnu::section(".mkboot"), gnu::used, gnu::retain]] static constexpr mkboot_decl decl = [] {
 *       mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_INIT_SIZE);
 *       d.init_size = 0x40000;
 *       return d;
 *   }();
 */
constexpr mkboot_decl mkboot_decl_head(uint32_t mask)
{
	mkboot_decl d{};
	d.magic0 = MKBOOT_DECL_MAGIC0;
	d.magic1 = MKBOOT_DECL_MAGIC1;
	d.version = MKBOOT_DECL_VERSION;
	d.size = MKBOOT_DECL_SIZE;
	d.declared = mask;
	return d;
}
#endif

#endif /* __ASSEMBLER__ */
#endif

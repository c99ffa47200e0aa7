/*
 * The long-mode entry's parameter block: what mkboot writes into the entry
 * it places behind a 64-bit kernel, and what the entry (and mkboot --info)
 * reads back.
 *
 * The entry is one flat piece of position-independent 32-bit code. Its
 * first bytes jump over a fixed header; at LM_PARAMS_OFFSET lies the
 * parameter block, linked as zeros and filled by mkboot: the kernel's
 * loadable segments, its entry point and the memory reserved behind it.
 *
 * Every physical address in the block (base, the segments' paddr,
 * reserve_base) is where that byte lies with the kernel at 0x100000, as
 * mkboot lays it out. A movable kernel (LM_FLAG_MOVABLE) may lie elsewhere:
 * the entry finds its base from where it runs itself (base + entry_offset)
 * and moves every physical address of the block by the same amount before
 * it uses one (base.h).
 *
 * The reserved memory, from reserve_base (4 KiB aligned, above the
 * kernel's last byte in memory and above the entry as stored), in three
 * parts:
 *
 *   at 0                  the entry, copied there before it clears the
 *                         kernel's zero-filled tails (it may lie inside
 *                         one as stored): LM_ENTRY_PAGES pages
 *   at LM_RESERVE_TABLES  the page tables, table_pages pages; the first
 *                         is the top-level table (CR3)
 *   behind them           the stack, stack_size bytes (the declared
 *                         size, else BOOT64_STACK_SIZE), up to
 *                         reserve_base + LM_RESERVE_SIZE(table_pages,
 *                         stack_size), which is reserve_size
 *
 * The direct map's tables are not reserved here: the entry takes them at
 * boot from usable RAM below 4 GiB, sized for the machine it runs on.
 *
 * Usable from C++ and assembly; little-endian, packed.
 */
#ifndef LONGMODE_PARAMS_H
#define LONGMODE_PARAMS_H

#include "boot64.h" /* BOOT64_STACK_SIZE; X86_PAGE_SIZE through x86.h */

#define LM_PARAMS_OFFSET   0x10        /* the block, from the entry's first byte */
#define LM_PARAMS_MAGIC    0x3436424Du /* "MB64" */
#define LM_PARAMS_VERSION  3           /* 2: base, entry_offset and flags behind the segments;
					  3: stack_size and direct_map_offset behind those */
#define LM_SEGMENTS_MAX    32          /* loadable segments the block has room for */
#define LM_ENTRY_PAGES     8           /* 4 KiB pages the entry's copy may take */
#define LM_PAGE_SIZE       X86_PAGE_SIZE
#define LM_CHECK_STACK     512         /* bytes of stack the checks run on, in the entry as stored */
#define LM_ZP_SCRATCH      0x1E4       /* the zero page's scratch field: 4 bytes of stack for the
					  first call, which finds where the entry runs */

/* The reserved memory's layout (see above): where the tables start, and
   the size of it all. */
#define LM_RESERVE_TABLES (LM_ENTRY_PAGES * LM_PAGE_SIZE)
#define LM_RESERVE_SIZE(table_pages, stack_size) \
	(LM_RESERVE_TABLES + (table_pages) * LM_PAGE_SIZE + (stack_size))

/* Offsets in lm_params, for the assembly. */
#define LM_PARAMS_OFF_MAGIC         0x00
#define LM_PARAMS_OFF_VERSION       0x04
#define LM_PARAMS_OFF_SEGMENT_SIZE  0x06
#define LM_PARAMS_OFF_COUNT         0x08
#define LM_PARAMS_OFF_RESERVE_BASE  0x0C
#define LM_PARAMS_OFF_RESERVE_SIZE  0x10
#define LM_PARAMS_OFF_TABLE_PAGES   0x14
#define LM_PARAMS_OFF_ENTRY         0x18
#define LM_PARAMS_OFF_SEGMENTS      0x20
#define LM_SEGMENT_SIZE             24
#define LM_PARAMS_OFF_BASE          (LM_PARAMS_OFF_SEGMENTS + LM_SEGMENTS_MAX * LM_SEGMENT_SIZE)
#define LM_PARAMS_OFF_ENTRY_OFFSET  (LM_PARAMS_OFF_BASE + 4)
#define LM_PARAMS_OFF_FLAGS         (LM_PARAMS_OFF_BASE + 8)
#define LM_PARAMS_OFF_STACK_SIZE    (LM_PARAMS_OFF_BASE + 16)
#define LM_PARAMS_OFF_DIRECT_MAP    (LM_PARAMS_OFF_BASE + 24)
#define LM_PARAMS_SIZE              (LM_PARAMS_OFF_BASE + 32)
#define LM_PARAMS_V1_SIZE           LM_PARAMS_OFF_BASE  /* version 1 ended with the segments */
#define LM_PARAMS_V2_SIZE           (LM_PARAMS_OFF_BASE + 16) /* version 2 with the flags */

/* lm_params.flags */
#define LM_FLAG_MOVABLE    1  /* the kernel may lie anywhere (mkboot_decl.h's MKBOOT_DECL_MOVABLE) */
#define LM_FLAG_FIVE_LEVEL 2  /* five-level paging wanted (MKBOOT_BOOT_FIVE_LEVEL): used where the
				 processor has LA57, and table_pages counts for it */
#define LM_FLAG_START_PROCESSORS 4 /* start the other processors and park them
				      (MKBOOT_BOOT_START_PROCESSORS; smp/start.h) */

/* Table pages mkboot reserves beyond what the kernel's segments take: the
   frame buffer's two unaligned edges in the identity map, each a 2 MiB
   page split into 4 KiB ones so that only the frame buffer's pages are
   write-combining. */
#define LM_FB_TABLE_PAGES 2

/* lm_segment.flags: the ELF segment flags. */
#define LM_SEG_X 1
#define LM_SEG_W 2
#define LM_SEG_R 4

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

/* One loadable segment of the kernel. */
struct lm_segment {
	uint64_t vaddr;  /* where the kernel sees it */
	uint32_t paddr;  /* where the loader put it (at or above 1 MiB) */
	uint32_t filesz; /* bytes stored in the image */
	uint32_t memsz;  /* bytes in memory; the rest behind filesz is cleared */
	uint32_t flags;  /* LM_SEG_* */
} __attribute__((packed));

struct lm_params {
	uint32_t magic;         /* LM_PARAMS_MAGIC once mkboot has filled the block */
	uint16_t version;       /* LM_PARAMS_VERSION */
	uint16_t segment_size;  /* LM_SEGMENT_SIZE */
	uint32_t segment_count; /* 1 to LM_SEGMENTS_MAX */
	uint32_t reserve_base;  /* physical, 4 KiB aligned */
	uint32_t reserve_size;  /* LM_RESERVE_SIZE(table_pages): entry, tables, stack */
	uint32_t table_pages;   /* 4 KiB pages for the page tables */
	uint64_t entry;         /* the kernel's entry point, a virtual address */
	lm_segment segments[LM_SEGMENTS_MAX];
	uint32_t base;          /* the kernel's first byte: 0x100000 as mkboot lays it out */
	uint32_t entry_offset;  /* the entry's first byte, from the kernel's first byte */
	uint32_t flags;         /* LM_FLAG_* */
	uint32_t ap_stack_size; /* with LM_FLAG_START_PROCESSORS: each parked processor's stack,
				   bytes (0 before version 3: the start-up's default) */
	/* Version 3: */
	uint32_t stack_size;    /* bytes of the stack at the reserved memory's end, a multiple of 4 KiB */
	uint32_t reserved2;     /* 0 */
	uint64_t direct_map_offset; /* the virtual address of physical 0 in the direct map */
} __attribute__((packed));

BOOT_CHECK_OFFSET(lm_segment, vaddr, 0);
BOOT_CHECK_OFFSET(lm_segment, paddr, 8);
BOOT_CHECK_OFFSET(lm_segment, filesz, 12);
BOOT_CHECK_OFFSET(lm_segment, memsz, 16);
BOOT_CHECK_OFFSET(lm_segment, flags, 20);
BOOT_CHECK_SIZE(lm_segment, LM_SEGMENT_SIZE);
BOOT_CHECK_OFFSET(lm_params, magic, LM_PARAMS_OFF_MAGIC);
BOOT_CHECK_OFFSET(lm_params, version, LM_PARAMS_OFF_VERSION);
BOOT_CHECK_OFFSET(lm_params, segment_size, LM_PARAMS_OFF_SEGMENT_SIZE);
BOOT_CHECK_OFFSET(lm_params, segment_count, LM_PARAMS_OFF_COUNT);
BOOT_CHECK_OFFSET(lm_params, reserve_base, LM_PARAMS_OFF_RESERVE_BASE);
BOOT_CHECK_OFFSET(lm_params, reserve_size, LM_PARAMS_OFF_RESERVE_SIZE);
BOOT_CHECK_OFFSET(lm_params, table_pages, LM_PARAMS_OFF_TABLE_PAGES);
BOOT_CHECK_OFFSET(lm_params, entry, LM_PARAMS_OFF_ENTRY);
BOOT_CHECK_OFFSET(lm_params, segments, LM_PARAMS_OFF_SEGMENTS);
BOOT_CHECK_OFFSET(lm_params, base, LM_PARAMS_OFF_BASE);
BOOT_CHECK_OFFSET(lm_params, entry_offset, LM_PARAMS_OFF_ENTRY_OFFSET);
BOOT_CHECK_OFFSET(lm_params, flags, LM_PARAMS_OFF_FLAGS);
BOOT_CHECK_OFFSET(lm_params, stack_size, LM_PARAMS_OFF_STACK_SIZE);
BOOT_CHECK_OFFSET(lm_params, direct_map_offset, LM_PARAMS_OFF_DIRECT_MAP);
BOOT_CHECK_SIZE(lm_params, LM_PARAMS_SIZE);

/* Where the page tables lie, from the block: their first page, the
   top-level table. */
inline uint32_t lm_tables_base(const lm_params &p)
{
	return p.reserve_base + LM_RESERVE_TABLES;
}
#endif /* __ASSEMBLER__ */

#endif

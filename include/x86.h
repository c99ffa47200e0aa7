/*
 * The processor's own records, as the programs of this tree use them: the
 * control-register, EFLAGS and EFER bits, the MSR and CPUID numbers they
 * read, page-table entry bits, segment descriptors, and the descriptor
 * table of the 32-bit hand-over with its selectors. The numbers are the
 * Intel SDM's (vol. 3A unless named otherwise; the section beside each
 * group). The setup stage, the UEFI start program, the long-mode entry and
 * the demo kernels take them from here and define none of them again.
 *
 * The first part is plain #defines, usable from C, C++ and assembly. The
 * C++ part builds descriptors with a constexpr function and checks that it
 * gives the numbers of the first part, entry by entry.
 */
#ifndef BOOT_X86_H
#define BOOT_X86_H

/* ---- Control registers (2.5) ---------------------------------------- */

#define X86_CR0_PE (1u << 0)  /* protection enable */
#define X86_CR0_MP (1u << 1)  /* monitor coprocessor */
#define X86_CR0_EM (1u << 2)  /* no coprocessor: emulate */
#define X86_CR0_TS (1u << 3)  /* task switched */
#define X86_CR0_ET (1u << 4)  /* extension type */
#define X86_CR0_WP (1u << 16) /* read-only pages are read-only at privilege 0 too */
#define X86_CR0_NW (1u << 29) /* not write-through */
#define X86_CR0_CD (1u << 30) /* cache disable */
#define X86_CR0_PG (1u << 31) /* paging */

#define X86_CR4_PAE   (1u << 5)  /* physical address extension: 64-bit entries */
#define X86_CR4_PCIDE (1u << 17) /* process-context identifiers in CR3 (long mode only) */

/* ---- EFLAGS (vol. 1, 3.4.3) ------------------------------------------ */

#define X86_EFLAGS_CF    (1u << 0)  /* carry */
#define X86_EFLAGS_FIXED (1u << 1)  /* always set: EFLAGS with every flag clear */
#define X86_EFLAGS_ZF    (1u << 6)  /* zero */
#define X86_EFLAGS_IF    (1u << 9)  /* interrupts enabled */
#define X86_EFLAGS_DF    (1u << 10) /* string operations go down */
#define X86_EFLAGS_AC    (1u << 18) /* alignment check (486 and later) */
#define X86_EFLAGS_ID    (1u << 21) /* CPUID present */

/* ---- The extended feature register (2.2.1) ---------------------------- */

#define X86_MSR_EFER 0xC0000080u
#define X86_EFER_LME (1u << 8)  /* long mode enable */
#define X86_EFER_LMA (1u << 10) /* long mode active (set by the processor) */
#define X86_EFER_NXE (1u << 11) /* no-execute enable: page bit 63 is honoured */

/* ---- CPUID (vol. 2A, CPUID) ------------------------------------------ */

#define X86_CPUID_FEATURES      0x00000001u /* version and feature bits */
#define X86_CPUID_EDX_MSR       (1u << 5)   /* in its EDX: RDMSR and WRMSR */
#define X86_CPUID_EXT_MAX       0x80000000u /* in EAX: the highest extended leaf */
#define X86_CPUID_EXT_SIGNATURE 0x80000001u /* extended signature and feature bits */
#define X86_CPUID_EXT_EDX_NX    (1u << 20)  /* in its EDX: no-execute (EFER.NXE) */
#define X86_CPUID_EXT_EDX_LM    (1u << 29)  /* in its EDX: long mode (EFER.LME) */

/* ---- Four-level paging (4.5) ------------------------------------------ */

#define X86_PAGE_SIZE       0x1000
#define X86_LARGE_PAGE_SIZE 0x200000 /* a page named by a directory entry */
#define X86_TABLE_ENTRIES   512      /* entries of a table page */

#define X86_PTE_PRESENT (1ull << 0)
#define X86_PTE_WRITE   (1ull << 1)
#define X86_PTE_LARGE   (1ull << 7)  /* in a directory entry: a 2 MiB page */
#define X86_PTE_NX      (1ull << 63) /* no execution, when EFER.NXE is set */
#define X86_PTE_ADDRESS 0x000FFFFFFFFFF000ull /* the page or the next table */

/* ---- Segment descriptors (3.4.5, 7.2.2, 8.2.3) ------------------------ */

/* A descriptor's type as x86::descriptor() takes it: the access byte in
   bits 7:0 and the flags in bits 15:12 (the descriptor's bits 47:40 and
   55:52). */
#define X86_DESC_ACCESSED 0x0001 /* set by the processor on a load; preset */
#define X86_DESC_RW       0x0002 /* code: readable; data: writable */
#define X86_DESC_CODE     0x0008 /* executable */
#define X86_DESC_S        0x0010 /* code or data, not a system segment */
#define X86_DESC_P        0x0080 /* present; privilege 0 */
#define X86_DESC_TSS      0x0009 /* system type: an available 32- or 64-bit TSS */
#define X86_DESC_TSS_BUSY 0x0002 /* added to that type by the task register load */
#define X86_DESC_L        0x2000 /* 64-bit code */
#define X86_DESC_DB       0x4000 /* 32-bit code, or a 32-bit stack */
#define X86_DESC_G        0x8000 /* the limit counts 4 KiB units */

#define X86_SEG_CODE32 (X86_DESC_G | X86_DESC_DB | X86_DESC_P | X86_DESC_S | X86_DESC_CODE | \
			X86_DESC_RW | X86_DESC_ACCESSED)
#define X86_SEG_DATA32 (X86_DESC_G | X86_DESC_DB | X86_DESC_P | X86_DESC_S | X86_DESC_RW | \
			X86_DESC_ACCESSED)
#define X86_SEG_CODE64 (X86_DESC_G | X86_DESC_L | X86_DESC_P | X86_DESC_S | X86_DESC_CODE | \
			X86_DESC_RW | X86_DESC_ACCESSED)
#define X86_SEG_TSS    (X86_DESC_P | X86_DESC_TSS)
#define X86_FLAT_LIMIT 0xFFFFF /* with X86_DESC_G: all of 4 GiB */

/* The flat descriptors (base 0, X86_FLAT_LIMIT) as numbers. Data is the
   same for 32-bit and 64-bit code. */
#define X86_DESC_FLAT_CODE32 0x00CF9B000000FFFFull
#define X86_DESC_FLAT_DATA   0x00CF93000000FFFFull
#define X86_DESC_FLAT_CODE64 0x00AF9B000000FFFFull

/* ---- The 64-bit task state segment (8.7) ------------------------------- */

/* The I/O-map base, a 16-bit field: the bitmap's offset in the segment.
   One at or past the segment's limit means no bitmap: every port is closed
   to code below the I/O privilege level. */
#define X86_TSS64_SIZE  0x68 /* 104 bytes, limit 0x67 */
#define X86_TSS64_IOMAP 0x66 /* the offset of the I/O-map base */

/* ---- The 32-bit hand-over ---------------------------------------------- */

/* The descriptor table a 32-bit entry finds in GDTR: null, unused, flat
   32-bit code, flat data, and a task state segment that is never used but
   must be valid for the task register load, which marks it busy in the
   table (so a program copies the table to writable memory). The long-mode
   entry's table keeps the selectors (boot64.h). */
#define HANDOVER_CODE_SELECTOR 0x10
#define HANDOVER_DATA_SELECTOR 0x18 /* in DS, ES, FS, GS and SS */
#define HANDOVER_TSS_SELECTOR  0x20 /* in TR */
#define HANDOVER_GDT_ENTRIES   5
#define HANDOVER_GDT_LIMIT     (HANDOVER_GDT_ENTRIES * 8 - 1)
#define HANDOVER_TSS_BASE      0x1000
#define HANDOVER_TSS_LIMIT     103 /* the 104 bytes of a 32-bit TSS */
#define HANDOVER_GDT_TSS       0x0000890010000067ull /* as built: available */

/* The interrupt controllers' masks at the hand-over (8259A, OCW1). */
#define HANDOVER_PIC1_MASK 0xFB /* every line masked but 2, the cascade */
#define HANDOVER_PIC2_MASK 0xFF /* every line masked */

/* ---- C++: descriptors built and checked -------------------------------- */

#ifdef __cplusplus
#include <stdint.h>

namespace x86 {

// A segment descriptor from its type (X86_SEG_*: flags and access byte),
// base and limit. A 64-bit TSS takes two slots: this is the first; the
// second holds the base's bits 63:32.
constexpr uint64_t descriptor(uint32_t type, uint32_t base, uint32_t limit)
{
	return uint64_t(limit & 0xffff) | uint64_t(base & 0xffffff) << 16 |
	       uint64_t(type & 0xf0ff) << 40 | uint64_t(limit >> 16 & 0xf) << 48 |
	       uint64_t(base >> 24) << 56;
}

// A TSS descriptor as the task register load leaves it: busy.
constexpr uint64_t busy(uint64_t tss)
{
	return tss | uint64_t(X86_DESC_TSS_BUSY) << 40;
}

static_assert(X86_SEG_CODE32 == 0xC09B && X86_SEG_DATA32 == 0xC093 && X86_SEG_CODE64 == 0xA09B &&
		      X86_SEG_TSS == 0x0089,
	      "descriptor types");
static_assert(descriptor(X86_SEG_CODE32, 0, X86_FLAT_LIMIT) == X86_DESC_FLAT_CODE32, "flat code");
static_assert(descriptor(X86_SEG_DATA32, 0, X86_FLAT_LIMIT) == X86_DESC_FLAT_DATA, "flat data");
static_assert(descriptor(X86_SEG_CODE64, 0, X86_FLAT_LIMIT) == X86_DESC_FLAT_CODE64, "64-bit code");

// The hand-over's descriptor table as it is built, for a program to copy.
struct handover_table {
	uint64_t entry[HANDOVER_GDT_ENTRIES];
};
constexpr handover_table handover_gdt = {{
	0, // 0x00 null
	0, // 0x08 unused
	descriptor(X86_SEG_CODE32, 0, X86_FLAT_LIMIT),                    // 0x10
	descriptor(X86_SEG_DATA32, 0, X86_FLAT_LIMIT),                    // 0x18
	descriptor(X86_SEG_TSS, HANDOVER_TSS_BASE, HANDOVER_TSS_LIMIT), // 0x20
}};

static_assert(sizeof(handover_table) == HANDOVER_GDT_LIMIT + 1, "the table's size");
static_assert(handover_gdt.entry[0] == 0 && handover_gdt.entry[1] == 0, "the unused slots");
static_assert(handover_gdt.entry[HANDOVER_CODE_SELECTOR / 8] == X86_DESC_FLAT_CODE32,
	      "the code selector's slot");
static_assert(handover_gdt.entry[HANDOVER_DATA_SELECTOR / 8] == X86_DESC_FLAT_DATA,
	      "the data selector's slot");
static_assert(handover_gdt.entry[HANDOVER_TSS_SELECTOR / 8] == HANDOVER_GDT_TSS,
	      "the TSS selector's slot");
static_assert(HANDOVER_TSS_SELECTOR / 8 == HANDOVER_GDT_ENTRIES - 1, "the TSS is the last slot");

} // namespace x86

#endif /* __cplusplus */

#endif

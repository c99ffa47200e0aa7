/*
 * What a 64-bit kernel finds at its entry when mkboot's long-mode entry
 * hands over (the README's table "What your 64-bit kernel is handed"): the
 * descriptor table and its selectors, the stack, the extent of the
 * identity map, and the page-table bits the entry uses.
 *
 * Usable from C, C++ and assembly.
 */
#ifndef BOOT_BOOT64_H
#define BOOT_BOOT64_H

/* The descriptor table the entry loads (GDTR limit BOOT64_GDT_LIMIT):
 * the same selectors as at the 32-bit hand-over. */
#define BOOT64_CODE_SELECTOR 0x10 /* 64-bit code, privilege 0 */
#define BOOT64_DATA_SELECTOR 0x18 /* flat data, in DS, ES, FS, GS and SS */
#define BOOT64_TSS_SELECTOR  0x20 /* a 64-bit task state segment, in TR */
#define BOOT64_GDT_ENTRIES   6    /* null, unused, code, data, the TSS's two slots */
#define BOOT64_GDT_LIMIT     (BOOT64_GDT_ENTRIES * 8 - 1)
#define BOOT64_TSS_LIMIT     0x67 /* the 104-byte task state segment, all zeros */

/* The descriptors as a kernel reads them back (the TSS marked busy by the
 * task register load; its upper slot holds the base's bits 63:32, 0). */
#define BOOT64_GDT_CODE 0x00AF9B000000FFFFull
#define BOOT64_GDT_DATA 0x00CF93000000FFFFull
#define BOOT64_GDT_TSS_ACCESS 0x8B /* present, privilege 0, busy 64-bit TSS */

/* RSP at the entry is the top of a stack of this size, 16-byte aligned. */
#define BOOT64_STACK_SIZE 0x4000

/* The first 4 GiB are identity-mapped (2 MiB pages, readable, writable and
 * executable), except where a kernel segment lies: there 4 KiB pages carry
 * the segment's permissions. */
#define BOOT64_IDENTITY_LIMIT 0x100000000ull

/* Page-table entry bits (Intel SDM vol. 3A, 4.5). */
#define BOOT64_PTE_PRESENT  (1ull << 0)
#define BOOT64_PTE_WRITE    (1ull << 1)
#define BOOT64_PTE_LARGE    (1ull << 7)   /* a 2 MiB page in a directory entry */
#define BOOT64_PTE_SEGMENT  (1ull << 9)   /* for software: a page of a kernel segment */
#define BOOT64_PTE_NX       (1ull << 63)  /* no execution, set when EFER.NXE is */
#define BOOT64_PTE_ADDRESS  0x000FFFFFFFFFF000ull

/* Control registers and the extended feature register at the entry. */
#define BOOT64_CR0_PE  (1u << 0)
#define BOOT64_CR0_WP  (1u << 16) /* read-only pages are read-only at privilege 0 too */
#define BOOT64_CR0_PG  (1u << 31)
#define BOOT64_CR4_PAE (1u << 5)  /* the only bit of CR4 the entry sets */
#define BOOT64_MSR_EFER 0xC0000080u
#define BOOT64_EFER_LME (1u << 8)
#define BOOT64_EFER_LMA (1u << 10)
#define BOOT64_EFER_NXE (1u << 11) /* set when the processor has no-execute: */
#define BOOT64_CPUID_NX_LEAF 0x80000001u /* CPUID leaf, EDX bit 20 */
#define BOOT64_CPUID_NX_EDX  (1u << 20)

#endif

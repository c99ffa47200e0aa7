/*
 * What a 64-bit kernel finds at its entry when mkboot's long-mode entry
 * hands over (the README's table "What your 64-bit kernel is handed"): the
 * descriptor table and its selectors, the stack, the extent of the
 * identity map, and the page-table bits the entry uses. The numbers are
 * the processor's (x86.h); the names say what the entry hands over.
 *
 * Usable from C, C++ and assembly.
 */
#ifndef BOOT_BOOT64_H
#define BOOT_BOOT64_H

#include "x86.h" /* the processor's bits and descriptors */

/* The descriptor table the entry loads (GDTR limit BOOT64_GDT_LIMIT):
 * the same selectors as at the 32-bit hand-over. */
#define BOOT64_CODE_SELECTOR HANDOVER_CODE_SELECTOR /* 64-bit code, privilege 0 */
#define BOOT64_DATA_SELECTOR HANDOVER_DATA_SELECTOR /* flat data, in DS, ES, FS, GS and SS */
#define BOOT64_TSS_SELECTOR  HANDOVER_TSS_SELECTOR  /* a 64-bit task state segment, in TR */
#define BOOT64_GDT_ENTRIES   6    /* null, unused, code, data, the TSS's two slots */
#define BOOT64_GDT_LIMIT     (BOOT64_GDT_ENTRIES * 8 - 1)
#define BOOT64_TSS_LIMIT     (X86_TSS64_SIZE - 1) /* the 104-byte task state segment */
/* The task state segment holds zeros but for its I/O-map base, which names
 * no bitmap (its size): with IOPL 0 no port is open to ring 3. */
#define BOOT64_TSS_IOMAP_BASE X86_TSS64_SIZE

/* The descriptors as a kernel reads them back (the TSS marked busy by the
 * task register load; its upper slot holds the base's bits 63:32, 0). */
#define BOOT64_GDT_CODE X86_DESC_FLAT_CODE64
#define BOOT64_GDT_DATA X86_DESC_FLAT_DATA
#define BOOT64_GDT_TSS_ACCESS (X86_SEG_TSS | X86_DESC_TSS_BUSY) /* present, busy 64-bit TSS */

/* RSP at the entry is the top of a stack of this size, 16-byte aligned. */
#define BOOT64_STACK_SIZE 0x4000

/* The first 4 GiB are identity-mapped (2 MiB pages, readable, writable and
 * executable), except where a kernel segment lies: there 4 KiB pages carry
 * the segment's permissions. */
#define BOOT64_IDENTITY_LIMIT 0x100000000ull

/* Page-table entry bits the entry sets. */
#define BOOT64_PTE_PRESENT  X86_PTE_PRESENT
#define BOOT64_PTE_WRITE    X86_PTE_WRITE
#define BOOT64_PTE_LARGE    X86_PTE_LARGE   /* a 2 MiB page in a directory entry */
#define BOOT64_PTE_SEGMENT  (1ull << 9)     /* for software: a page of a kernel segment */
#define BOOT64_PTE_NX       X86_PTE_NX      /* no execution, set when EFER.NXE is */
#define BOOT64_PTE_ADDRESS  X86_PTE_ADDRESS

/* Control registers and the extended feature register at the entry. */
#define BOOT64_CR0_PE  X86_CR0_PE
#define BOOT64_CR0_WP  X86_CR0_WP  /* read-only pages are read-only at privilege 0 too */
#define BOOT64_CR0_PG  X86_CR0_PG
#define BOOT64_CR4_PAE X86_CR4_PAE /* the only bit of CR4 the entry sets */
#define BOOT64_MSR_EFER X86_MSR_EFER
#define BOOT64_EFER_LME X86_EFER_LME
#define BOOT64_EFER_LMA X86_EFER_LMA
#define BOOT64_EFER_NXE X86_EFER_NXE /* set when the processor has no-execute: */
#define BOOT64_CPUID_NX_LEAF X86_CPUID_EXT_SIGNATURE /* CPUID leaf, EDX bit 20 */
#define BOOT64_CPUID_NX_EDX  X86_CPUID_EXT_EDX_NX

#endif

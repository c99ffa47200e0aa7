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

/* RSP at the entry is the top of the stack, 16-byte aligned: of the size
 * the kernel declares (mkboot_decl.h's stack_size), else of this size. */
#define BOOT64_STACK_SIZE 0x4000

/* The first 4 GiB are identity-mapped (2 MiB pages, readable, writable and
 * executable), except where a kernel segment lies: there 4 KiB pages carry
 * the segment's permissions; and the frame buffer's pages are
 * write-combining (PAT index 5), 4 KiB pages at its edges where it does
 * not start or end on 2 MiB.
 *
 * The direct map (bootinfo.h's BOOTINFO_PAGING record gives its offset,
 * size and page size): physical 0 to the end of the highest run of RAM,
 * ACPI, NVS or reserved memory or the frame buffer, at the offset,
 * readable and writable, not executable where EFER.NXE is set, in 1 GiB
 * pages where the processor has them (BOOT64_CPUID_1G_EDX), else 2 MiB;
 * the frame buffer write-combining there too, never one page of two
 * memory types. */
#define BOOT64_IDENTITY_LIMIT 0x100000000ull
#define BOOT64_HUGE_PAGE_SIZE 0x40000000ull /* a page named by a PDPT entry: 1 GiB */

/* Page-table entry bits the entry sets. */
#define BOOT64_PTE_PRESENT  X86_PTE_PRESENT
#define BOOT64_PTE_WRITE    X86_PTE_WRITE
#define BOOT64_PTE_LARGE    X86_PTE_LARGE   /* a 2 MiB page in a directory entry */
#define BOOT64_PTE_SEGMENT  (1ull << 9)     /* for software: a page of a kernel segment */
#define BOOT64_PTE_NX       X86_PTE_NX      /* no execution, set when EFER.NXE is */
#define BOOT64_PTE_ADDRESS  X86_PTE_ADDRESS /* in a 2 MiB or 1 GiB entry, less BOOT64_PTE_PAT_LARGE */
#define BOOT64_PTE_PWT       (1ull << 3)  /* the memory type's PAT index, bit 0 */
#define BOOT64_PTE_PCD       (1ull << 4)  /* bit 1 */
#define BOOT64_PTE_PAT_SMALL (1ull << 7)  /* bit 2, in a 4 KiB entry */
#define BOOT64_PTE_PAT_LARGE (1ull << 12) /* bit 2, in a 2 MiB or 1 GiB entry */
/* Write-combining: PAT index 5 of the layout the entry programs
 * (BOOTINFO_PAT_VALUE), the PAT bit and PWT. */
#define BOOT64_PTE_WC_SMALL  (BOOT64_PTE_PAT_SMALL | BOOT64_PTE_PWT)
#define BOOT64_PTE_WC_LARGE  (BOOT64_PTE_PAT_LARGE | BOOT64_PTE_PWT)

/* Control registers and the extended feature register at the entry. */
#define BOOT64_CR0_PE  X86_CR0_PE
#define BOOT64_CR0_WP  X86_CR0_WP  /* read-only pages are read-only at privilege 0 too */
#define BOOT64_CR0_PG  X86_CR0_PG
#define BOOT64_CR4_PAE X86_CR4_PAE /* set always */
#define BOOT64_CR4_LA57 (1u << 12) /* five-level paging: set when the kernel declares it
				      (MKBOOT_BOOT_FIVE_LEVEL) and the processor has it */
#define BOOT64_MSR_EFER X86_MSR_EFER
#define BOOT64_EFER_LME X86_EFER_LME
#define BOOT64_EFER_LMA X86_EFER_LMA
#define BOOT64_EFER_NXE X86_EFER_NXE /* set when the processor has no-execute: */
#define BOOT64_CPUID_NX_LEAF X86_CPUID_EXT_SIGNATURE /* CPUID leaf, EDX bit 20 */
#define BOOT64_CPUID_NX_EDX  X86_CPUID_EXT_EDX_NX
#define BOOT64_CPUID_1G_EDX  (1u << 26) /* leaf 0x80000001 EDX: 1 GiB pages */
#define BOOT64_CPUID_LA57_LEAF 7        /* subleaf 0, ECX bit 16: five-level paging */
#define BOOT64_CPUID_LA57_ECX (1u << 16)
#define BOOT64_CPUID_PAT_EDX (1u << 16) /* leaf 1 EDX: the PAT, programmed to BOOTINFO_PAT_VALUE */
#define BOOT64_CPUID_TSC_EDX (1u << 4)  /* leaf 1 EDX: the time-stamp counter */
#define BOOT64_MSR_PAT       0x277

#endif

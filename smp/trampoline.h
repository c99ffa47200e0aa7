/*
 * The trampoline page: where an application processor starts, in real
 * mode at CS:IP = (page >> 4):0 after a STARTUP with vector page >> 12,
 * and the data the boot processor patches in before it sends one.
 *
 * The code (trampoline.S) is copied to the first bytes of a 4 KiB page
 * below 1 MiB; the data block lies at SMP_TRAMP_DATA in the same page.
 * The processor goes from 16-bit real mode to 32-bit protected mode on the
 * page's own descriptor table, copies the boot processor's MTRRs and PAT,
 * loads the kernel's CR4, CR3, EFER and CR0 (long mode on the kernel's own
 * page tables, which map the page and the parking block at their physical
 * addresses), loads the kernel's descriptor table and IDTR, finds its
 * entry in the table by its APIC ID, and parks on its record.
 *
 * Usable from C++ and assembly; little-endian, packed.
 */
#ifndef SMP_TRAMPOLINE_H
#define SMP_TRAMPOLINE_H

#define SMP_TRAMP_PAGE      0x1000
#define SMP_TRAMP_DATA      0xC00   /* the data block, from the page's first byte */

/* The data block's fields, from the page's first byte. */
#define SMP_TRAMP_GDT       0xC00   /* the page's own table: null, 32-bit code, data, 64-bit code */
#define SMP_TRAMP_GDTR      0xC20   /* limit u16, base u32: the page + SMP_TRAMP_GDT */
#define SMP_TRAMP_FAR32     0xC28   /* offset u32, selector u16: the 32-bit code in the page */
#define SMP_TRAMP_FAR64     0xC30   /* offset u32, selector u16: the 64-bit code in the page */
#define SMP_TRAMP_CR3       0xC38   /* u32: the kernel's top-level table (below 4 GiB) */
#define SMP_TRAMP_CR4       0xC3C   /* u32 */
#define SMP_TRAMP_CR0       0xC40   /* u32 */
#define SMP_TRAMP_EFER      0xC44   /* u32: EFER's low half, LMA clear */
#define SMP_TRAMP_PAT       0xC48   /* u64 */
#define SMP_TRAMP_FLAGS     0xC50   /* u32: SMP_TRAMP_F_* */
#define SMP_TRAMP_KCS       0xC54   /* u16: the kernel's code selector (kept for the record; the
				       jump takes SMP_TRAMP_FARK's) */
#define SMP_TRAMP_KDS       0xC56   /* u16: its data selector */
#define SMP_TRAMP_KGDTR     0xC58   /* limit u16, base u64: the descriptor table the kernel has */
#define SMP_TRAMP_KIDTR     0xC62   /* limit u16, base u64: its IDTR */
#define SMP_TRAMP_FARK      0xC6C   /* offset u32, selector u16: the code after it, in the kernel's
				       code selector (a far jump through memory needs no stack) */
#define SMP_TRAMP_TABLE     0xC74   /* u32: the table of processors (struct smp_tramp_cpu) */
#define SMP_TRAMP_COUNT     0xC78   /* u32: its entries */
#define SMP_TRAMP_MTRR_COUNT 0xC7C  /* u32: MTRR values to write, 0: none */
#define SMP_TRAMP_MTRRS     0xC80   /* struct smp_tramp_msr[SMP_TRAMP_MTRRS_MAX], IA32_MTRR_DEF_TYPE last */
#define SMP_TRAMP_MTRRS_MAX 56
#define SMP_TRAMP_MSR_SIZE  16

/* SMP_TRAMP_FLAGS */
#define SMP_TRAMP_F_X2APIC  1       /* turn the x2APIC on, as the boot processor has it */
#define SMP_TRAMP_F_MWAIT   2       /* park with MONITOR/MWAIT (else a pause loop) */

/* The trampoline's descriptors. */
#define SMP_TRAMP_CODE32_SEL 0x08
#define SMP_TRAMP_DATA_SEL   0x10
#define SMP_TRAMP_CODE64_SEL 0x18

/* smp_tramp_cpu.arrived */
#define SMP_TRAMP_WAITING   0
#define SMP_TRAMP_ARRIVED   1       /* set by the processor (a swap from WAITING) once parked */
#define SMP_TRAMP_GIVEN_UP  2       /* set by the boot processor (a swap) when it stops waiting */
#define SMP_TRAMP_CPU_SIZE  16
#define SMP_TRAMP_CPU_OFF_ARRIVED 4
#define SMP_TRAMP_CPU_OFF_PARK    8

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

struct smp_tramp_cpu {
	uint32_t apic_id;
	volatile uint32_t arrived; /* SMP_TRAMP_WAITING, _ARRIVED, _GIVEN_UP */
	uint64_t park;             /* the processor's park record (struct bootinfo_park) */
}; /* not packed: every field lies on its own size, and `arrived` is swapped atomically */

struct smp_tramp_msr {
	uint32_t msr;
	uint32_t reserved;
	uint64_t value;
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct smp_tramp_cpu, arrived, SMP_TRAMP_CPU_OFF_ARRIVED);
BOOT_CHECK_OFFSET(struct smp_tramp_cpu, park, SMP_TRAMP_CPU_OFF_PARK);
BOOT_CHECK_SIZE(struct smp_tramp_cpu, SMP_TRAMP_CPU_SIZE);
BOOT_CHECK_SIZE(struct smp_tramp_msr, SMP_TRAMP_MSR_SIZE);
BOOT_STATIC_ASSERT(SMP_TRAMP_MTRRS + SMP_TRAMP_MTRRS_MAX * SMP_TRAMP_MSR_SIZE <= SMP_TRAMP_PAGE,
		   "the MTRR values must fit the page");
#endif

#endif

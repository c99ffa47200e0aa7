/*
 * Layout of entry64_state, the record in which the 64-bit demo kernel's
 * entry stub saves the state it was handed. Plain #defines so that
 * entry64.S and the C++ side use the same numbers; demo64.h pins each one
 * with a static_assert.
 */
#ifndef DEMO64_ENTRY64_LAYOUT_H
#define DEMO64_ENTRY64_LAYOUT_H

#define E64_RAX    0x00 /* u64 general registers, in this order */
#define E64_RBX    0x08
#define E64_RCX    0x10
#define E64_RDX    0x18
#define E64_RSI    0x20
#define E64_RDI    0x28
#define E64_RBP    0x30
#define E64_RSP    0x38
#define E64_R8     0x40
#define E64_R9     0x48
#define E64_R10    0x50
#define E64_R11    0x58
#define E64_R12    0x60
#define E64_R13    0x68
#define E64_R14    0x70
#define E64_R15    0x78
#define E64_RIP    0x80 /* where the entry ran: the ELF entry point */
#define E64_RFLAGS 0x88
#define E64_CR0    0x90
#define E64_CR3    0x98
#define E64_CR4    0xA0
#define E64_EFER   0xA8
#define E64_CS     0xB0 /* u16 selectors */
#define E64_DS     0xB2
#define E64_ES     0xB4
#define E64_FS     0xB6
#define E64_GS     0xB8
#define E64_SS     0xBA
#define E64_TR     0xBC
#define E64_LDTR   0xBE
#define E64_GDTR   0xC0 /* 10 bytes as sgdt stores them: u16 limit, u64 base */
#define E64_IDTR   0xCA
#define E64_SIZE   0xD4

#endif

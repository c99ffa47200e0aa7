/*
 * Layout of entry_state, the record in which the entry stub saves the
 * processor state it was handed. Plain #defines so that entry.S and the C++
 * side use the same numbers; rt32.h pins each one with a static_assert.
 */
#ifndef DEMO_ENTRY_LAYOUT_H
#define DEMO_ENTRY_LAYOUT_H

#define ENTRY_STATE_EAX        0x00 /* u32 */
#define ENTRY_STATE_EBX        0x04
#define ENTRY_STATE_ECX        0x08
#define ENTRY_STATE_EDX        0x0C
#define ENTRY_STATE_ESI        0x10
#define ENTRY_STATE_EDI        0x14
#define ENTRY_STATE_EBP        0x18
#define ENTRY_STATE_ESP        0x1C
#define ENTRY_STATE_EFLAGS     0x20
#define ENTRY_STATE_CR0        0x24
#define ENTRY_STATE_CS         0x28 /* u16 selectors */
#define ENTRY_STATE_DS         0x2A
#define ENTRY_STATE_ES         0x2C
#define ENTRY_STATE_FS         0x2E
#define ENTRY_STATE_GS         0x30
#define ENTRY_STATE_SS         0x32
#define ENTRY_STATE_TR         0x34
#define ENTRY_STATE_LDTR       0x36
#define ENTRY_STATE_GDTR       0x38 /* 6 bytes as sgdt stores them: u16 limit, u32 base */
#define ENTRY_STATE_IDTR       0x3E /* 6 bytes as sidt stores them */
#define ENTRY_STATE_SIZE       0x44

/* Stack the stub sets up for the C++ code, in the program's own bss. */
#define RT32_STACK_SIZE        0x3000 /* the deepest path takes under 4 KiB */

#endif

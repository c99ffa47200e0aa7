/*
 * The long-mode entry's early fault report, asked for with the word
 * "rmsetup.faults" on the command line: instead of an empty interrupt
 * table, the kernel is entered with a small one of the entry's own whose
 * handlers (entry/faults.S) print one line on the debug port 0xE9 and COM1,
 *
 *   rmsetup: fault #PF (vector 14), error code 0x00000002, RIP 0x..., CR2 0x...
 *
 * and halt. It serves until the kernel loads an interrupt table of its own:
 * a kernel that faults before that (an SSE instruction with SSE still off,
 * a bad pointer, a stack it never set up) would otherwise shut the machine
 * down without a word. The gates name the entry's code selector and its
 * first interrupt stack (IST1, in the entry's task state segment), so the
 * report holds while the kernel runs on the entry's descriptor table, with
 * whatever RSP it has.
 *
 * The parts here are pure, like the page-table builder, so that the host
 * tests run them: the word's scan and the table's gates. The formats are
 * Intel's (SDM volume 3A, 6.14.1 "64-Bit Mode IDT" and 8.7 "Task
 * Management in 64-bit Mode"). Usable from C++ and assembly.
 */
#ifndef LONGMODE_FAULT_REPORT_H
#define LONGMODE_FAULT_REPORT_H

#define LM_FAULT_VECTORS   32 /* the processor's exceptions, 0 to 31: every gate */
#define LM_FAULT_STUB_SIZE 16 /* bytes per vector's stub in faults.S, lm_fault_stubs on */

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "layout_check.h"

namespace longmode {

// The word, bare: "rmsetup.faults=1" or "xrmsetup.faults" is not it.
constexpr char FAULT_REPORT_WORD[] = "rmsetup.faults";

// A 64-bit mode interrupt gate.
struct [[gnu::packed]] idt_gate {
	uint16_t offset_low;  // the handler's bits 15:0
	uint16_t selector;    // its code segment
	uint8_t ist;          // bits 2:0: the interrupt stack table slot, 0 for none
	uint8_t type;         // present, privilege, gate type
	uint16_t offset_mid;  // bits 31:16
	uint32_t offset_high; // bits 63:32
	uint32_t reserved;
};
BOOT_CHECK_SIZE(idt_gate, 16);
BOOT_CHECK_OFFSET(idt_gate, ist, 4);
BOOT_CHECK_OFFSET(idt_gate, type, 5);
BOOT_CHECK_OFFSET(idt_gate, offset_mid, 6);
BOOT_CHECK_OFFSET(idt_gate, offset_high, 8);

constexpr uint8_t GATE_INTERRUPT64 = 0x8E; // present, privilege 0, 64-bit interrupt gate (type 14)
constexpr uint8_t FAULT_IST = 1;           // the gates' stack: IST1
constexpr uint32_t TSS64_IST1 = 0x24;      // IST1's offset in a 64-bit task state segment

// The operand of lidt in 64-bit mode.
struct [[gnu::packed]] idt_register64 {
	uint16_t limit;
	uint64_t base;
};
BOOT_CHECK_SIZE(idt_register64, 10);

// Whether the command line (NUL-terminated, at most `size` bytes read)
// holds `word` as a word of its own: words are separated by bytes 0x01 to
// 0x20, as the setup stage reads its own words.
bool has_word(const char *line, uint32_t size, const char *word);

// LM_FAULT_VECTORS gates, vector v to the stub at stubs + v *
// LM_FAULT_STUB_SIZE, in code segment `selector`, on IST1.
void fill_fault_gates(idt_gate *idt, uint64_t stubs, uint16_t selector);

} // namespace longmode

#endif /* __ASSEMBLER__ */

#endif

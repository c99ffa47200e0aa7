// The early fault report's pure parts; see fault_report.h.
#include "fault_report.h"

namespace longmode {

bool has_word(const char *line, uint32_t size, const char *word)
{
	uint32_t i = 0;
	while (i < size && line[i]) {
		// At the start of a word: compare it whole.
		uint32_t n = 0;
		while (word[n] && i + n < size && line[i + n] == word[n])
			n++;
		if (!word[n] && (i + n == size || static_cast<unsigned char>(line[i + n]) <= ' '))
			return true;
		// Else on to the next word.
		while (i < size && static_cast<unsigned char>(line[i]) > ' ')
			i++;
		while (i < size && line[i] && static_cast<unsigned char>(line[i]) <= ' ')
			i++;
	}
	return false;
}

void fill_fault_gates(idt_gate *idt, uint64_t stubs, uint16_t selector)
{
	for (uint32_t v = 0; v < LM_FAULT_VECTORS; v++) {
		const uint64_t at = stubs + uint64_t{v} * LM_FAULT_STUB_SIZE;
		idt[v] = {static_cast<uint16_t>(at), selector, FAULT_IST, GATE_INTERRUPT64,
			  static_cast<uint16_t>(at >> 16), static_cast<uint32_t>(at >> 32), 0};
	}
}

} // namespace longmode

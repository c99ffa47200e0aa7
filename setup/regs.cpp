// The register image every firmware call starts from.

#include "boot.h"

// A clean image: all zero, the carry flag set (so a firmware that does not
// know a function and returns without touching the flags reads as failed),
// interrupts off, and the current data segments. Lives with intcall in the
// first sectors: the bad-signature message needs it.
__attribute__((section(".inittext"))) void initregs(struct biosregs *reg)
{
	// Word by word: no call out of the first sectors (a memset could be one).
	reg->edi = reg->esi = reg->ebp = reg->_esp = 0;
	reg->ebx = reg->edx = reg->ecx = reg->eax = 0;
	reg->_fsgs = reg->_dses = 0;
	reg->eflags = X86_EFLAGS_CF;
	reg->ds = ds();
	reg->es = ds();
	reg->fs = fs();
	reg->gs = gs();
}

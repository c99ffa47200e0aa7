// Memory detection: the firmware's memory map and both older size figures,
// recorded in the zero page for the kernel. The stage's one use of the map
// is kernel_memory.cpp's check.

#include "boot.h"

#define SMAP 0x534d4150 // "SMAP": sent in EDX, must come back in EAX

// The one buffer the firmware writes into; copied out after every call.
static struct boot_e820_entry buf;

static void detect_memory_e820(void)
{
	int count = 0, calls = 0;
	struct biosregs ireg, oreg;
	struct boot_e820_entry *desc = boot_params.e820_table;

	initregs(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(buf);
	ireg.edx = SMAP;
	ireg.di = ds_ofs(&buf);

	// EBX starts at 0 and carries the firmware's continuation value.
	// Skipped entries count towards a bound of their own, so a map that
	// never ends with nothing but empty records still ends here.
	do {
		intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx;

		// Carry: the end of the map (some firmware says so on the
		// call after the last entry, not with EBX = 0).
		if (oreg.eflags & X86_EFLAGS_CF)
			break;

		// A firmware that forgets the signature is not to be trusted
		// with any of the map.
		if (oreg.eax != SMAP) {
			count = 0;
			break;
		}

		// An entry of no bytes is no memory: some firmware (qboot)
		// answers its last call with an all-zero record.
		if (buf.size == 0)
			continue;

		*desc++ = buf; // all 20 bytes, whatever length CX reports
		count++;
	} while (ireg.ebx && count < (int)ARRAY_SIZE(boot_params.e820_table) &&
		 ++calls < 2 * (int)ARRAY_SIZE(boot_params.e820_table));

	boot_params.e820_entries = count;
}

static void detect_memory_e801(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0xe801;
	intcall(0x15, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	// Firmware answers either in AX/BX or in CX/DX; CX/DX win when set.
	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}

	// AX counts KiB between 1 MiB and 16 MiB: more than 15 MiB is impossible.
	if (oreg.ax > 15 * 1024)
		return;

	// BX (64 KiB blocks above 16 MiB) only counts when there is no hole below.
	if (oreg.ax == 15 * 1024)
		boot_params.alt_mem_k = (oreg.bx << 6) + oreg.ax;
	else
		boot_params.alt_mem_k = oreg.ax;
}

static void detect_memory_88(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x88;
	intcall(0x15, &ireg, &oreg);

	// A failed call leaves AX as it was (0x8800 from some firmware, such
	// as qboot): it says nothing about the memory.
	if (oreg.eflags & X86_EFLAGS_CF)
		oreg.ax = 0;

	boot_params.screen_info.ext_mem_k = oreg.ax;
}

void detect_memory(void)
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

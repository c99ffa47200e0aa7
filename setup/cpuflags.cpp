// Processor feature detection: the coprocessor, the EFLAGS toggles that
// tell a 386 from a 486 and a processor with CPUID, and the CPUID readings
// that fill cpu and cpu_vendor. Every instruction goes through the seam
// primitives of boot.h.

#include "cpuflags.h"

struct cpu_features cpu;
u32 cpu_vendor[3];
bool loaded_flags;

// What FNINIT leaves: no exception pending (status 0), every exception
// masked (control word bits 0-5); bit 12 is the infinity control, clear.
constexpr u16 FPU_STATUS_INIT = 0x0000;
constexpr u16 FPU_CONTROL_MASK = 0x103f;
constexpr u16 FPU_CONTROL_INIT = 0x003f;

// CPUID leaves.
constexpr u32 CPUID_VENDOR = 0x00000000;    // EAX: highest standard leaf
constexpr u32 CPUID_FEATURES = 0x00000001;  // EAX: signature
constexpr u32 CPUID_EXT_FEATURES = 0x00000007;
constexpr u32 CPUID_EXT_MAX = 0x80000000;   // EAX: highest extended leaf
constexpr u32 CPUID_AMD_FEATURES = 0x80000001;

// A highest-leaf answer outside these ranges is not a leaf count (old
// processors answer unknown leaves with whatever they hold).
constexpr u32 CPUID_STD_LIMIT = 0x0000ffff;
constexpr u32 CPUID_EXT_LIMIT = 0x8000ffff;

// The signature of leaf 1: family in bits 8-11, model in bits 4-7, and
// the extended model in bits 16-19, which counts from family 6 on.
constexpr int SIG_FAMILY_SHIFT = 8, SIG_MODEL_SHIFT = 4, SIG_EXT_MODEL_SHIFT = 16;
constexpr int FAMILY_WITH_EXT_MODEL = 6;

// The stores of FNSTSW and FNSTCW leave their operand alone without a
// coprocessor, so the all-ones start values stay and fail the test.
static bool has_fpu(void)
{
	u16 fcw = 0xffff, fsw = 0xffff;
	u32 cr0;

	// With emulation or task-switched set, a coprocessor instruction would
	// trap instead of reaching the coprocessor. The change stays: the
	// kernel is handed both clear.
	cr0 = read_cr0();
	if (cr0 & (X86_CR0_EM | X86_CR0_TS)) {
		cr0 &= ~(X86_CR0_EM | X86_CR0_TS);
		write_cr0(cr0);
	}

	fninit();
	fnstsw(&fsw);
	fnstcw(&fcw);

	return fsw == FPU_STATUS_INIT && (fcw & FPU_CONTROL_MASK) == FPU_CONTROL_INIT;
}

int has_eflag(unsigned long mask)
{
	u32 f0, f1;

	f0 = read_eflags();
	write_eflags(f0 ^ mask);
	f1 = read_eflags();
	write_eflags(f0); // the interrupt flag and the rest as they were

	return !!((f0 ^ f1) & mask);
}

void cpuid_count(u32 id, u32 count, u32 *a, u32 *b, u32 *c, u32 *d)
{
	// Through locals: callers pass one discard variable for several results.
	u32 eax = id, ebx, ecx = count, edx;

	native_cpuid(&eax, &ebx, &ecx, &edx);
	*a = eax;
	*b = ebx;
	*c = ecx;
	*d = edx;
}

void get_cpuflags(void)
{
	u32 max_intel_level, max_amd_level;
	u32 tfms;
	u32 ignored;

	if (loaded_flags)
		return;
	loaded_flags = true;

	if (has_fpu())
		set_bit(X86_FEATURE_FPU, cpu.flags);

	if (!has_eflag(X86_EFLAGS_ID))
		return; // no CPUID: the class stays as the flag tests found it

	cpuid_count(CPUID_VENDOR, 0, &max_intel_level, &cpu_vendor[0], &cpu_vendor[2],
		    &cpu_vendor[1]);

	if (max_intel_level >= CPUID_FEATURES && max_intel_level <= CPUID_STD_LIMIT) {
		cpuid_count(CPUID_FEATURES, 0, &tfms, &ignored, &cpu.flags[4], &cpu.flags[0]);
		cpu.level = (tfms >> SIG_FAMILY_SHIFT) & 15;
		cpu.family = cpu.level;
		cpu.model = (tfms >> SIG_MODEL_SHIFT) & 15;
		if (cpu.level >= FAMILY_WITH_EXT_MODEL)
			cpu.model += ((tfms >> SIG_EXT_MODEL_SHIFT) & 15) << 4;
	}

	// Any answer of 7 or more asks for leaf 7, also one beyond the range above.
	if (max_intel_level >= CPUID_EXT_FEATURES)
		cpuid_count(CPUID_EXT_FEATURES, 0, &ignored, &ignored, &cpu.flags[16], &ignored);

	cpuid_count(CPUID_EXT_MAX, 0, &max_amd_level, &ignored, &ignored, &ignored);
	if (max_amd_level >= CPUID_AMD_FEATURES && max_amd_level <= CPUID_EXT_LIMIT)
		cpuid_count(CPUID_AMD_FEATURES, 0, &ignored, &ignored, &cpu.flags[6], &cpu.flags[1]);
}

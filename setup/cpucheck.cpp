// The processor requirement check: the class (3 for a 386, 4 for a 486
// without CPUID, the family, or 64 with long mode), the required features
// against the feature words, and the fix-ups by which processors of three
// makers can be made to report features they hide. Prints nothing: the
// report is validate_cpu's.

#include "cpuflags.h"

// The required features by word; the words after these require nothing.
static const u32 req_flags[] = {REQUIRED_WORD0, REQUIRED_WORD1};

// The required features the processor lacks, by word, after the last check.
static u32 err_flags[NCAPINTS];

// Model-specific registers of the fix-ups.
constexpr u32 MSR_K7_HWCR = 0xc0010015;     // AMD hardware configuration
constexpr u32 HWCR_SSE_DISABLE = 1u << 15;  // low half: SSE and SSE2 switched off
constexpr u32 MSR_VIA_FCR = 0x00001107;     // Centaur feature control
constexpr u32 FCR_CX8 = (1u << 1) | (1u << 7); // low half: report and enable CMPXCHG8B
constexpr u32 MSR_TMTA_FEATURE_MASK = 0x80860004; // Transmeta: leaf 1 EDX is ANDed with the low half

constexpr int CENTAUR_FIRST_MODEL_WITH_FCR = 6;

constexpr u32 CPUID_FEATURES = 0x00000001;

// One model-specific register: the low (EAX) and high (EDX) halves.
struct msr {
	u32 l, h;
};

static void boot_rdmsr(u32 reg, struct msr *m)
{
	rdmsr(reg, &m->l, &m->h);
}

static void boot_wrmsr(u32 reg, const struct msr *m)
{
	wrmsr(reg, m->l, m->h);
}

// The vendor text of CPUID leaf 0, compared as its 12 bytes.
static bool is_vendor(const char *text)
{
	return !memcmp(cpu_vendor, text, sizeof(cpu_vendor));
}

// Word 0 as the processor reports it now, after a register write that may
// have switched features on. cpu.level is left alone.
static void reread_word0(void)
{
	u32 ignored;

	cpuid_count(CPUID_FEATURES, 0, &ignored, &ignored, &ignored, &cpu.flags[0]);
}

int check_cpuflags(void)
{
	int err = 0;

	for (int i = 0; i < NCAPINTS; i++) {
		u32 req = i < (int)ARRAY_SIZE(req_flags) ? req_flags[i] : 0;

		err_flags[i] = req & ~cpu.flags[i];
		if (err_flags[i])
			err |= 1 << i;
	}
	return err;
}

int check_cpu(int *cpu_level_ptr, int *req_level_ptr, u32 **err_flags_ptr)
{
	int err;

	memset(cpu.flags, 0, sizeof(cpu.flags));
	cpu.level = 3;
	if (has_eflag(X86_EFLAGS_AC))
		cpu.level = 4; // the alignment-check flag came with the 486

	get_cpuflags(); // the family replaces the class where CPUID leaf 1 answers
	err = check_cpuflags();

	if (test_bit(X86_FEATURE_LM, cpu.flags))
		cpu.level = REQUIRED_LEVEL;

	// Only word 0 lacks anything (so long mode is there): a maker's switch
	// may bring the missing features out. A register is touched only once
	// its maker is known.
	if (err == 0x01) {
		u32 e = err_flags[0];

		if (!(e & ~(feature_mask(X86_FEATURE_XMM) | feature_mask(X86_FEATURE_XMM2))) &&
		    is_vendor("AuthenticAMD")) {
			// SSE and SSE2 can be switched off by the firmware.
			struct msr m;

			boot_rdmsr(MSR_K7_HWCR, &m);
			m.l &= ~HWCR_SSE_DISABLE;
			boot_wrmsr(MSR_K7_HWCR, &m);
			reread_word0();
			err = check_cpuflags();
		} else if (!(e & ~feature_mask(X86_FEATURE_CX8)) && is_vendor("CentaurHauls") &&
			   cpu.model >= CENTAUR_FIRST_MODEL_WITH_FCR) {
			// These processors have CMPXCHG8B but may not report it.
			struct msr m;

			boot_rdmsr(MSR_VIA_FCR, &m);
			m.l |= FCR_CX8;
			boot_wrmsr(MSR_VIA_FCR, &m);
			set_bit(X86_FEATURE_CX8, cpu.flags);
			err = check_cpuflags();
		} else if (is_vendor("GenuineTMx86")) {
			// Unmask every feature for one reading of leaf 1, then put
			// the mask back as it was.
			struct msr m, m_tmp;

			boot_rdmsr(MSR_TMTA_FEATURE_MASK, &m);
			m_tmp = m;
			m_tmp.l = ~0u;
			boot_wrmsr(MSR_TMTA_FEATURE_MASK, &m_tmp);
			reread_word0();
			boot_wrmsr(MSR_TMTA_FEATURE_MASK, &m);
			err = check_cpuflags();
		}
	}

	if (cpu_level_ptr)
		*cpu_level_ptr = cpu.level;
	if (req_level_ptr)
		*req_level_ptr = REQUIRED_LEVEL;
	if (err_flags_ptr)
		*err_flags_ptr = err ? err_flags : NULL;

	return (cpu.level < REQUIRED_LEVEL || err) ? -1 : 0;
}

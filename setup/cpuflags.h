/*
 * Processor identification: the feature words of cpu (boot.h) and the
 * routines that fill and check them (cpuflags.cpp, cpucheck.cpp).
 *
 * A feature number n is bit n % 32 of feature word n / 32. The words the
 * stage reads, and where each comes from:
 *   0  CPUID leaf 1, EDX (bit 0 also from the coprocessor probe)
 *   1  CPUID leaf 0x80000001, EDX
 *   4  CPUID leaf 1, ECX
 *   6  CPUID leaf 0x80000001, ECX
 *   16 CPUID leaf 7 sub-leaf 0, ECX
 * Every other word stays 0.
 */
#ifndef SETUP_CPUFLAGS_H
#define SETUP_CPUFLAGS_H

#include "boot.h"

constexpr int NCAPINTS = 22; // feature words
static_assert(sizeof(cpu_features::flags) == NCAPINTS * sizeof(u32));

// Feature numbers (word * 32 + bit), with the names the report prints.
constexpr int X86_FEATURE_FPU = 0 * 32 + 0;   // fpu: floating-point unit
constexpr int X86_FEATURE_PSE = 0 * 32 + 3;   // pse: 4 MiB pages
constexpr int X86_FEATURE_MSR = 0 * 32 + 5;   // msr: RDMSR and WRMSR
constexpr int X86_FEATURE_PAE = 0 * 32 + 6;   // pae: physical address extension
constexpr int X86_FEATURE_CX8 = 0 * 32 + 8;   // cx8: CMPXCHG8B
constexpr int X86_FEATURE_CMOV = 0 * 32 + 15; // cmov: conditional moves
constexpr int X86_FEATURE_FXSR = 0 * 32 + 24; // fxsr: FXSAVE and FXRSTOR
constexpr int X86_FEATURE_XMM = 0 * 32 + 25;  // sse
constexpr int X86_FEATURE_XMM2 = 0 * 32 + 26; // sse2
constexpr int X86_FEATURE_LM = 1 * 32 + 29;   // lm: 64-bit long mode

// The feature's bit within its word.
constexpr u32 feature_mask(int nr)
{
	return 1u << (nr & 31);
}

static inline void set_bit(int nr, u32 *addr)
{
	addr[nr >> 5] |= feature_mask(nr);
}

static inline bool test_bit(int nr, const u32 *addr)
{
	return addr[nr >> 5] & feature_mask(nr);
}

/*
 * The vendor text of CPUID leaf 0 ("GenuineIntel", "AuthenticAMD", ...):
 * EBX, EDX, ECX, so the 12 bytes read in order.
 */
extern u32 cpu_vendor[3];

/*
 * Set by the first get_cpuflags: the processor is read once per run. It
 * lives in the zero-initialised data that the entry code clears; the host
 * simulation clears it on each reset.
 */
extern bool loaded_flags;

// 1 when the EFLAGS bits of mask can be changed (the flags are restored).
int has_eflag(unsigned long mask);
// CPUID with EAX = id and ECX = count; the four results through a, b, c, d.
void cpuid_count(u32 id, u32 count, u32 *a, u32 *b, u32 *c, u32 *d);
// The coprocessor, CPUID's vendor, class, model and feature words, the first time.
void get_cpuflags(void);

/*
 * The required features, by word: what check_cpu compares the processor
 * with. Words 2 to 21 require nothing.
 */
constexpr u32 REQUIRED_WORD0 =
	feature_mask(X86_FEATURE_FPU) | feature_mask(X86_FEATURE_PSE) |
	feature_mask(X86_FEATURE_MSR) | feature_mask(X86_FEATURE_PAE) |
	feature_mask(X86_FEATURE_CX8) | feature_mask(X86_FEATURE_CMOV) |
	feature_mask(X86_FEATURE_FXSR) | feature_mask(X86_FEATURE_XMM) |
	feature_mask(X86_FEATURE_XMM2);
constexpr u32 REQUIRED_WORD1 = feature_mask(X86_FEATURE_LM);
static_assert(REQUIRED_WORD0 == 0x07008169 && REQUIRED_WORD1 == 0x20000000);

constexpr int REQUIRED_LEVEL = 64; // the class of a processor with long mode

/*
 * 0 when the processor has the required class and features, else -1. Each
 * output pointer may be null. *cpu_level_ptr: the class found; *req_level_ptr:
 * REQUIRED_LEVEL; *err_flags_ptr: the missing required features by word
 * (valid until the next check), or null when none is missing.
 */
int check_cpu(int *cpu_level_ptr, int *req_level_ptr, u32 **err_flags_ptr);
// Bit i set when word i lacks a required feature; refills the missing words.
int check_cpuflags(void);

/*
 * Prints every set bit of the NCAPINTS words, ascending, each followed by a
 * blank: by name where the names table has one, else as word:bit (decimal).
 */
void show_cap_strs(const u32 *err_flags);

#endif /* SETUP_CPUFLAGS_H */

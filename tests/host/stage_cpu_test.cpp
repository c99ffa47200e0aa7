// Processor validation: what the feature probe reads from CPUID, the
// coprocessor and the EFLAGS toggles; the class and the missing features
// the check finds, with the makers' register fix-ups; the report's exact
// text; and main stopping on an unfit processor.

#include <sstream>

#include "stage_fixture.h"
#include "cpuflags.h"

namespace {

using lines = std::vector<std::string>;

// Feature bits of CPUID leaf 1 EDX and leaf 0x80000001 EDX.
constexpr u32 FPU = 1u << 0, PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15;
constexpr u32 SSE = 1u << 25, SSE2 = 1u << 26;
constexpr u32 LM = 1u << 29;

constexpr u32 MSR_K7_HWCR = 0xc0010015, MSR_VIA_FCR = 0x1107, MSR_TMTA_MASK = 0x80860004;

const char *const WANTS_FEATURES =
	"This kernel requires the following features not present on the CPU:\r\n";

// What the stage requires, after either message: for a user of a 32-bit
// kernel, who reads "this kernel requires" of a kernel that does not.
const char *const REQUIREMENT =
	"The setup stage serves 32-bit and 64-bit kernels alike and requires for either\r\n"
	"a processor with the 64-bit (x86-64) extensions: long mode, PAE and SSE2.\r\n";

// The class message names no feature: the line below it names them all.
std::string class_report(const char *found, const char *missing)
{
	return std::string("This kernel requires an x86-64 CPU, but only detected an ") + found +
	       " CPU.\r\nMissing: " + missing + "\r\n" + REQUIREMENT;
}

std::string feature_report(const char *names)
{
	return std::string(WANTS_FEATURES) + names + "\r\n" + REQUIREMENT;
}

class Processor : public Stage {
protected:
	void SetUp() override
	{
		Stage::SetUp();
		start_runtime();
	}

	// The processor instructions from the first register access on, without
	// the EFLAGS writes: a fix-up's reads, writes and CPUID readings in order.
	lines register_accesses() const
	{
		lines v;
		bool started = false;
		for (const sim::cpu_insn &i : pc.insns) {
			started |= i.kind == sim::cpu_insn::rdmsr || i.kind == sim::cpu_insn::wrmsr;
			if (started && i.kind != sim::cpu_insn::write_eflags) {
				std::ostringstream os;
				os << i;
				v.push_back(os.str());
			}
		}
		return v;
	}

	// The CPUID leaves asked for, in order.
	lines cpuid_leaves() const
	{
		lines v;
		for (const sim::cpu_insn &i : pc.insns)
			if (i.kind == sim::cpu_insn::cpuid) {
				char s[16];
				snprintf(s, sizeof(s), "0x%08x", i.a);
				v.push_back(s);
			}
		return v;
	}
};

/* ---- Processors of the table ------------------------------------------- */

using make_fn = void (*)(sim::processor_model &);

void lack(sim::processor_model &p, u32 leaf1_edx)
{
	p.leaf(1).edx &= ~leaf1_edx;
}

void no_long_mode(sim::processor_model &p)
{
	p.leaf(0x80000001).edx &= ~LM;
}

void intel386(sim::processor_model &p)
{
	p.toggles = 0; // neither AC nor ID: no CPUID either
	p.cpuid.clear();
}

void i486_without_cpuid(sim::processor_model &p)
{
	p.toggles = X86_EFLAGS_AC;
	p.cpuid.clear();
}

void pentium(sim::processor_model &p)
{
	p.cpuid.clear();
	p.leaf(0).eax = 1;
	p.set_vendor("GenuineIntel");
	p.leaf(1) = {0x00000543, 0, 0, 0x000003bf}; // family 5: fpu .. cx8, no cmov
}

// A Pentium III: family 6, no long mode, no sse2; leaf 0x80000000 answers
// with standard-leaf data, which is no extended leaf count.
void pentium3(sim::processor_model &p)
{
	p.cpuid.clear();
	p.leaf(0).eax = 3;
	p.set_vendor("GenuineIntel");
	p.leaf(1) = {0x000006b1, 0, 0, 0x0383fbff};
	p.leaf(0x80000000).eax = 0x03020101;
}

void family15_without_long_mode(sim::processor_model &p)
{
	p.leaf(1).eax = 0x00000f29;
	no_long_mode(p);
}

void family15_with_long_mode(sim::processor_model &p)
{
	p.leaf(1).eax = 0x00000f29;
}

void everything(sim::processor_model &)
{
}

void lacks_pae_and_sse2(sim::processor_model &p)
{
	lack(p, PAE | SSE2);
}

void intel_lacks_sse2(sim::processor_model &p)
{
	lack(p, SSE2);
	p.msrs[MSR_K7_HWCR] = 0x8000; // present, but not this maker's
}

// AMD: the firmware can switch SSE and SSE2 off with HWCR bit 15.
void amd(sim::processor_model &p)
{
	p.set_vendor("AuthenticAMD");
	p.leaf(1).eax = 0x00020f12;
	p.msrs[MSR_K7_HWCR] = 0x00000001'00018000; // bit 15 set, and bits the fix-up keeps
}

void amd_sse_switched_off(sim::processor_model &p)
{
	amd(p);
	p.gates.push_back({MSR_K7_HWCR, 1u << 15, 0, 1, sim::cpuid_reg::edx, SSE | SSE2});
}

void amd_without_sse2(sim::processor_model &p)
{
	amd(p);
	lack(p, SSE2); // the switch brings nothing
}

void amd_lacks_pae_and_sse2(sim::processor_model &p)
{
	amd_sse_switched_off(p);
	lack(p, PAE);
}

void amd_without_long_mode_or_sse(sim::processor_model &p)
{
	amd_sse_switched_off(p);
	no_long_mode(p);
}

// Centaur: FCR bits 1 and 7 switch CMPXCHG8B on from model 6; the feature
// bit is set by the stage itself, not read back.
void centaur(sim::processor_model &p, u32 signature)
{
	p.set_vendor("CentaurHauls");
	p.leaf(1).eax = signature;
	p.msrs[MSR_VIA_FCR] = 0x00000002'00000001;
	lack(p, CX8);
}

void centaur_model10_lacks_cx8(sim::processor_model &p)
{
	centaur(p, 0x000006a9);
}

void centaur_model5_lacks_cx8(sim::processor_model &p)
{
	centaur(p, 0x00000655);
}

void centaur_lacks_cx8_and_sse(sim::processor_model &p)
{
	centaur(p, 0x000006a9);
	lack(p, SSE);
}

// Transmeta: leaf 1 EDX is ANDed with the low half of its feature mask.
void transmeta(sim::processor_model &p, u64 mask)
{
	p.set_vendor("GenuineTMx86");
	p.leaf(1).eax = 0x00000f24;
	p.msrs[MSR_TMTA_MASK] = mask;
	for (u32 bit = 0; bit < 32; bit++)
		if (!(mask & (1u << bit)))
			p.gates.push_back({MSR_TMTA_MASK, 1u << bit, 1u << bit, 1, sim::cpuid_reg::edx,
					   1u << bit});
}

void transmeta_mask_hides_cmov_sse_sse2(sim::processor_model &p)
{
	transmeta(p, 0x12345678'00000000 | (0xffffffffu & ~(CMOV | SSE | SSE2)));
}

void transmeta_without_pae(sim::processor_model &p)
{
	transmeta(p, 0x00000000'ffffffff & ~(u64)SSE);
	lack(p, PAE);
}

struct processor_case {
	const char *name;
	make_fn make;
	int level;          // cpu.level after the check
	int result;         // validate_cpu
	std::string report; // the screen
	lines accesses;     // from the first register access on
};

std::ostream &operator<<(std::ostream &os, const processor_case &c)
{
	return os << c.name;
}

class Validation : public Processor, public ::testing::WithParamInterface<processor_case> {};

TEST_P(Validation, ReportsWhatTheProcessorLacks)
{
	const processor_case &c = GetParam();
	c.make(pc.processor);
	const bool interrupts_on = pc.interrupts_on;

	int result = validate_cpu();

	EXPECT_EQ(result, c.result);
	EXPECT_EQ(pc.fw.screen, c.report);
	EXPECT_EQ(cpu.level, c.level);
	EXPECT_EQ(register_accesses(), c.accesses);
	// The flag tests restore EFLAGS: interrupts stay as they were.
	EXPECT_EQ(pc.interrupts_on, interrupts_on);
	EXPECT_EQ(pc.processor.eflags & (X86_EFLAGS_AC | X86_EFLAGS_ID), 0u);
}

const lines amd_fixup = {
	"rdmsr 0xc0010015 0x00000001:00018000",
	"wrmsr 0xc0010015 0x00000001:00010000", // bit 15 clear, the rest as read
	"cpuid 0x00000001.0",                   // word 0 read again after the write
};
const lines centaur_fixup = {
	"rdmsr 0x00001107 0x00000002:00000001",
	"wrmsr 0x00001107 0x00000002:00000083",
};
const lines transmeta_fixup_hiding = {
	"rdmsr 0x80860004 0x12345678:f9ff7fff",
	"wrmsr 0x80860004 0x12345678:ffffffff",
	"cpuid 0x00000001.0",
	"wrmsr 0x80860004 0x12345678:f9ff7fff", // the mask put back
};
const lines transmeta_fixup_pae = {
	"rdmsr 0x80860004 0x00000000:fdffffff",
	"wrmsr 0x80860004 0x00000000:ffffffff",
	"cpuid 0x00000001.0",
	"wrmsr 0x80860004 0x00000000:fdffffff",
};

INSTANTIATE_TEST_SUITE_P(Stage, Validation, ::testing::Values(
	// The class, when long mode is missing, and every missing feature below it.
	processor_case{"I386", intel386, 3, -1,
		       class_report("i386", "pse msr pae cx8 cmov fxsr sse sse2 lm "), {}},
	processor_case{"I486WithoutCpuid", i486_without_cpuid, 4, -1,
		       class_report("i486", "pse msr pae cx8 cmov fxsr sse sse2 lm "), {}},
	processor_case{"Pentium", pentium, 5, -1, class_report("i586", "pae cmov fxsr sse sse2 lm "), {}},
	processor_case{"Family6WithoutLongMode", pentium3, 6, -1, class_report("i686", "sse2 lm "), {}},
	processor_case{"Family15WithoutLongMode", family15_without_long_mode, 15, -1,
		       class_report("i686", "lm "), {}},
	// Long mode makes the class 64 whatever the family.
	processor_case{"LongModeAndEverything", everything, 64, 0, "", {}},
	processor_case{"Family15WithLongMode", family15_with_long_mode, 64, 0, "", {}},
	processor_case{"LacksPaeAndSse2", lacks_pae_and_sse2, 64, -1, feature_report("pae sse2 "), {}},
	processor_case{"OtherMakerGetsNoFixup", intel_lacks_sse2, 64, -1, feature_report("sse2 "), {}},
	// AMD: both outcomes of reading word 0 again after the switch.
	processor_case{"AmdSwitchBringsSseBack", amd_sse_switched_off, 64, 0, "", amd_fixup},
	processor_case{"AmdWithoutSse2", amd_without_sse2, 64, -1, feature_report("sse2 "), amd_fixup},
	processor_case{"AmdLackingMoreThanSse", amd_lacks_pae_and_sse2, 64, -1,
		       feature_report("pae sse sse2 "), {}},
	processor_case{"AmdWithoutLongMode", amd_without_long_mode_or_sse, 15, -1,
		       class_report("i686", "sse sse2 lm "), {}},
	// Centaur: from model 6 only, and only for cx8 alone.
	processor_case{"CentaurSwitchesCx8On", centaur_model10_lacks_cx8, 64, 0, "", centaur_fixup},
	processor_case{"CentaurModel5GetsNone", centaur_model5_lacks_cx8, 64, -1,
		       feature_report("cx8 "), {}},
	processor_case{"CentaurLackingMoreThanCx8", centaur_lacks_cx8_and_sse, 64, -1,
		       feature_report("cx8 sse "), {}},
	// Transmeta: any set of word-0 features, the mask opened for one reading.
	processor_case{"TransmetaMaskHidesFeatures", transmeta_mask_hides_cmov_sse_sse2, 64, 0, "",
		       transmeta_fixup_hiding},
	processor_case{"TransmetaWithoutPae", transmeta_without_pae, 64, -1, feature_report("pae "),
		       transmeta_fixup_pae}),
	[](const ::testing::TestParamInfo<processor_case> &info) { return std::string(info.param.name); });

/* ---- The check's outputs ------------------------------------------------ */

struct outputs_case {
	const char *name;
	make_fn make;
	int result;
	int level;
	std::vector<u32> missing; // words 0 and 1; none: the pointer is null
};

std::ostream &operator<<(std::ostream &os, const outputs_case &c)
{
	return os << c.name;
}

class CheckOutputs : public Processor, public ::testing::WithParamInterface<outputs_case> {};

// Every output is written when asked for; null pointers change nothing.
TEST_P(CheckOutputs, AreWrittenOnlyThroughGivenPointers)
{
	const outputs_case &c = GetParam();
	c.make(pc.processor);
	int level = -7, req_level = -7;
	u32 dummy = 0;
	u32 *missing = &dummy;

	EXPECT_EQ(check_cpu(&level, &req_level, &missing), c.result);

	EXPECT_EQ(level, c.level);
	EXPECT_EQ(req_level, 64);
	if (c.missing.empty()) {
		EXPECT_EQ(missing, nullptr);
	} else {
		ASSERT_NE(missing, nullptr);
		std::vector<u32> words(missing, missing + NCAPINTS);
		std::vector<u32> want(NCAPINTS, 0);
		std::copy(c.missing.begin(), c.missing.end(), want.begin());
		EXPECT_EQ(words, want);
	}

	// The same processor again, asking for nothing.
	sim::reset();
	c.make(pc.processor);
	EXPECT_EQ(check_cpu(nullptr, nullptr, nullptr), c.result);
	EXPECT_EQ(cpu.level, c.level);
}

INSTANTIATE_TEST_SUITE_P(Stage, CheckOutputs, ::testing::Values(
	outputs_case{"Fit", everything, 0, 64, {}},
	// Missing in two words; fpu came from the coprocessor probe.
	outputs_case{"I486WithoutCpuid", i486_without_cpuid, -1, 4,
		     {REQUIRED_WORD0 & ~FPU, REQUIRED_WORD1}},
	outputs_case{"Family6WithoutLongMode", pentium3, -1, 6, {SSE2, LM}},
	// The class is reached; only features are missing.
	outputs_case{"LacksPaeAndSse2", lacks_pae_and_sse2, -1, 64, {PAE | SSE2}}),
	[](const ::testing::TestParamInfo<outputs_case> &info) { return std::string(info.param.name); });

/* ---- The list of missing features --------------------------------------- */

struct names_case {
	const char *name;
	std::vector<std::pair<int, u32>> missing; // word, bits
	const char *text;
};

std::ostream &operator<<(std::ostream &os, const names_case &c)
{
	return os << c.name;
}

class FeatureNames : public Processor, public ::testing::WithParamInterface<names_case> {};

TEST_P(FeatureNames, ByNameOrAsWordAndBit)
{
	const names_case &c = GetParam();
	u32 words[NCAPINTS] = {};
	for (const auto &[word, bits] : c.missing)
		words[word] = bits;

	show_cap_strs(words);

	EXPECT_EQ(pc.fw.screen, c.text);
}

INSTANTIATE_TEST_SUITE_P(Stage, FeatureNames, ::testing::Values(
	names_case{"EveryRequiredFeature", {{0, REQUIRED_WORD0}, {1, REQUIRED_WORD1}},
		   "fpu pse msr pae cx8 cmov fxsr sse sse2 lm "},
	names_case{"BitWithoutAName", {{4, 1u << 3}}, "4:3 "},
	names_case{"TheLastPosition", {{21, 1u << 31}}, "21:31 "},
	// The walk stays in step between and after the named entries.
	names_case{"BetweenAndAfterNames", {{0, 1u << 1 | 1u << 3 | 1u << 31}, {1, 1u << 0 | LM | 1u << 30}},
		   "0:1 pse 0:31 1:0 lm 1:30 "},
	names_case{"SeveralWordsAscending", {{0, FPU | SSE2}, {3, 1u << 20}, {16, 1u << 0}, {21, 1u << 31}},
		   "fpu sse2 nopl 16:0 21:31 "},
	// The one named entry outside words 0 and 1, with its neighbours.
	names_case{"AroundNopl", {{1, LM}, {3, 1u << 19 | 1u << 20 | 1u << 21}}, "lm 3:19 nopl 3:21 "}),
	[](const ::testing::TestParamInfo<names_case> &info) { return std::string(info.param.name); });

/* ---- Feature detection --------------------------------------------------- */

struct detect_case {
	const char *name;
	make_fn make;
	int level, family, model; // level, family and model were 4, 0, 0 before
	lines leaves;             // CPUID leaves read
	u32 word0, word1, word4, word6, word16;
};

std::ostream &operator<<(std::ostream &os, const detect_case &c)
{
	return os << c.name;
}

class Detection : public Processor, public ::testing::WithParamInterface<detect_case> {
protected:
	// Distinct values in every word the probe reads.
	static void marked(sim::processor_model &p)
	{
		p.leaf(1).ecx = 0x00000444;
		p.leaf(1).edx = 0x00000001 | 0x00800000;
		p.leaf(7).ecx = 0x00001616;
		p.leaf(0x80000001) = {0, 0, 0x00000066, 0x00000011};
	}
};

TEST_P(Detection, ReadsTheLeavesInRange)
{
	const detect_case &c = GetParam();
	marked(pc.processor);
	c.make(pc.processor);
	cpu.level = 4;

	get_cpuflags();

	EXPECT_EQ(cpu.level, c.level);
	EXPECT_EQ(cpu.family, c.family);
	EXPECT_EQ(cpu.model, c.model);
	EXPECT_EQ(cpuid_leaves(), c.leaves);
	EXPECT_EQ(cpu.flags[0], c.word0);
	EXPECT_EQ(cpu.flags[1], c.word1);
	EXPECT_EQ(cpu.flags[4], c.word4);
	EXPECT_EQ(cpu.flags[6], c.word6);
	EXPECT_EQ(cpu.flags[16], c.word16);
	for (int i : {2, 3, 5, 7, 8, 15, 17, 21})
		EXPECT_EQ(cpu.flags[i], 0u) << "word " << i;
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(cpu_vendor), 12), "GenuineIntel");
}

void signature(sim::processor_model &p, u32 eax)
{
	p.leaf(1).eax = eax;
}

const lines all_leaves = {"0x00000000", "0x00000001", "0x00000007", "0x80000000", "0x80000001"};

INSTANTIATE_TEST_SUITE_P(Stage, Detection, ::testing::Values(
	detect_case{"Family6Model15", [](sim::processor_model &p) { signature(p, 0x000006f6); },
		    6, 6, 15, all_leaves, 0x00800001, 0x11, 0x444, 0x66, 0x1616},
	detect_case{"ExtendedModelFromFamily6", [](sim::processor_model &p) { signature(p, 0x000106a5); },
		    6, 6, 26, all_leaves, 0x00800001, 0x11, 0x444, 0x66, 0x1616},
	detect_case{"Family15IgnoresTheExtendedFamily", [](sim::processor_model &p) { signature(p, 0x0ff00f41); },
		    15, 15, 4, all_leaves, 0x00800001, 0x11, 0x444, 0x66, 0x1616},
	detect_case{"Family5IgnoresTheExtendedModel", [](sim::processor_model &p) { signature(p, 0x00010543); },
		    5, 5, 4, all_leaves, 0x00800001, 0x11, 0x444, 0x66, 0x1616},
	// Highest standard leaf 0: no leaf 1; the class stays, fpu from the probe.
	detect_case{"NoStandardLeaves", [](sim::processor_model &p) { p.leaf(0).eax = 0; },
		    4, 0, 0, {"0x00000000", "0x80000000", "0x80000001"}, 0x1, 0x11, 0, 0x66, 0},
	// Beyond 0xffff is no count: no leaf 1, but leaf 7 all the same.
	detect_case{"StandardCountOutOfRange", [](sim::processor_model &p) { p.leaf(0).eax = 0x10007; },
		    4, 0, 0, {"0x00000000", "0x00000007", "0x80000000", "0x80000001"}, 0x1, 0x11, 0, 0x66, 0x1616},
	detect_case{"NoLeaf7", [](sim::processor_model &p) { p.leaf(0).eax = 6; signature(p, 0x000006f6); },
		    6, 6, 15, {"0x00000000", "0x00000001", "0x80000000", "0x80000001"}, 0x00800001, 0x11, 0x444, 0x66, 0},
	detect_case{"NoExtendedLeaves", [](sim::processor_model &p) { p.leaf(0x80000000).eax = 0x80000000; signature(p, 0x000006f6); },
		    6, 6, 15, {"0x00000000", "0x00000001", "0x00000007", "0x80000000"}, 0x00800001, 0, 0x444, 0, 0x1616},
	detect_case{"ExtendedCountOutOfRange", [](sim::processor_model &p) { p.leaf(0x80000000).eax = 0x80010000; signature(p, 0x000006f6); },
		    6, 6, 15, {"0x00000000", "0x00000001", "0x00000007", "0x80000000"}, 0x00800001, 0, 0x444, 0, 0x1616}),
	[](const ::testing::TestParamInfo<detect_case> &info) { return std::string(info.param.name); });

TEST_F(Processor, TheProcessorIsReadOnce)
{
	get_cpuflags();
	size_t insns = pc.insns.size();
	cpu_features before = cpu;
	cpu.model = 99;
	pc.processor.leaf(1).edx = 0;

	get_cpuflags();

	EXPECT_EQ(pc.insns.size(), insns);
	EXPECT_EQ(cpu.model, 99);
	EXPECT_TRUE(same_bytes(cpu.flags, before.flags, sizeof(cpu.flags)));
}

struct fpu_case {
	const char *name;
	bool fpu;
	u32 cr0;  // on entry
	bool cr0_written;
	bool found;
};

std::ostream &operator<<(std::ostream &os, const fpu_case &c)
{
	return os << c.name;
}

class Coprocessor : public Processor, public ::testing::WithParamInterface<fpu_case> {};

// On a processor without CPUID, word 0 holds only the probe's answer. The
// simulated coprocessor traps (#NM) while EM or TS is set.
TEST_P(Coprocessor, IsFoundWithEmulationAndTaskSwitchedCleared)
{
	const fpu_case &c = GetParam();
	i486_without_cpuid(pc.processor);
	pc.processor.fpu = c.fpu;
	pc.processor.cr0 = c.cr0;

	get_cpuflags();

	EXPECT_EQ(cpu.flags[0], c.found ? FPU : 0u);
	EXPECT_EQ(pc.processor.cr0, c.cr0 & ~(u32)(X86_CR0_EM | X86_CR0_TS));
	lines want = {"fninit"};
	if (c.cr0_written) {
		char s[32];
		snprintf(s, sizeof(s), "cr0 <- 0x%08x", c.cr0 & ~(u32)(X86_CR0_EM | X86_CR0_TS));
		want.insert(want.begin(), s);
	}
	lines got;
	for (const sim::cpu_insn &i : pc.insns)
		if (i.kind == sim::cpu_insn::write_cr0 || i.kind == sim::cpu_insn::fninit) {
			std::ostringstream os;
			os << i;
			got.push_back(os.str());
		}
	EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Stage, Coprocessor, ::testing::Values(
	fpu_case{"Present", true, 0x00000010, false, true},
	fpu_case{"PresentWithEmAndTs", true, 0x6000001c, true, true},
	fpu_case{"PresentWithTs", true, 0x00000018, true, true},
	fpu_case{"Absent", false, 0x00000014, true, false}),
	[](const ::testing::TestParamInfo<fpu_case> &info) { return std::string(info.param.name); });

/* ---- main on an unfit processor ------------------------------------------- */

struct unfit_case {
	const char *name;
	make_fn make;
	std::string report;
};

std::ostream &operator<<(std::ostream &os, const unfit_case &c)
{
	return os << c.name;
}

class UnfitProcessor : public Stage, public ::testing::WithParamInterface<unfit_case> {};

// The report, the one line of main, and the halt: no firmware step of main
// after the check (mode hint, memory, keyboard, IST) runs.
TEST_P(UnfitProcessor, StopsTheBootAfterTheReport)
{
	const unfit_case &c = GetParam();
	loader_like_qemu();
	c.make(pc.processor);

	sim::outcome o = sim::run();

	ASSERT_EQ(o.end, sim::outcome::halted) << o;
	EXPECT_EQ(o.screen, c.report + "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
	for (const sim::bios_call &call : pc.calls)
		EXPECT_TRUE(call.int_no == 0x10 && call.in.ah == 0x0e) << call;
	ASSERT_FALSE(pc.events.empty());
	EXPECT_EQ(pc.events.back().kind, sim::cpu_event::die);
	EXPECT_EQ(boot_params.ist_info.signature, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stage, UnfitProcessor, ::testing::Values(
	unfit_case{"Family6", pentium3, class_report("i686", "sse2 lm ")},
	unfit_case{"I486", i486_without_cpuid,
		   class_report("i486", "pse msr pae cx8 cmov fxsr sse sse2 lm ")},
	unfit_case{"LacksPaeAndSse2", lacks_pae_and_sse2, feature_report("pae sse2 ")}),
	[](const ::testing::TestParamInfo<unfit_case> &info) { return std::string(info.param.name); });

} // namespace

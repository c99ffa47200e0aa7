// The simulated processor: CPUID from a table of leaves, model-specific
// registers that may hide CPUID feature bits, the EFLAGS bits that toggle,
// CR0 and the coprocessor. These are the instructions the feature probe
// and the processor check reach through the seam (sim_cpu.h).

#include <cstring>
#include <sstream>
#include <string>

#include "sim_internal.h"

namespace sim {

// Leaf 1 EDX of the default processor: fpu vme de pse tsc msr pae mce cx8
// apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse sse2.
constexpr u32 DEFAULT_LEAF1_EDX = 0x078bfbff;
constexpr u32 DEFAULT_LEAF1_ECX = 0x00002001;  // sse3 cx16
constexpr u32 DEFAULT_EXT1_EDX = 0x20100800;   // syscall nx lm
constexpr u32 DEFAULT_EXT1_ECX = 0x00000001;   // lahf_lm

constexpr u16 FPU_CONTROL_AFTER_INIT = 0x037f; // every exception masked, extended precision

cpuid_regs &processor_model::leaf(u32 leaf, u32 subleaf)
{
	for (cpuid_leaf &l : cpuid)
		if (l.leaf == leaf && l.subleaf == subleaf)
			return l.r;
	cpuid.push_back({leaf, subleaf, {}});
	return cpuid.back().r;
}

void processor_model::set_vendor(const char *text)
{
	if (std::string(text).size() != 12)
		throw fault("a vendor text has 12 characters");
	cpuid_regs &r = leaf(0);
	memcpy(&r.ebx, text, 4);
	memcpy(&r.edx, text + 4, 4);
	memcpy(&r.ecx, text + 8, 4);
}

static u32 &reg_of(cpuid_regs &r, cpuid_reg reg)
{
	switch (reg) {
	case cpuid_reg::eax: return r.eax;
	case cpuid_reg::ebx: return r.ebx;
	case cpuid_reg::ecx: return r.ecx;
	case cpuid_reg::edx: break;
	}
	return r.edx;
}

cpuid_regs processor_model::answer(u32 leaf, u32 subleaf) const
{
	cpuid_regs r;
	for (const cpuid_leaf &l : cpuid)
		if (l.leaf == leaf && l.subleaf == subleaf)
			r = l.r;
	for (const msr_gate &g : gates) {
		if (g.leaf != leaf || subleaf != 0)
			continue;
		auto v = msrs.find(g.msr);
		u64 value = v == msrs.end() ? 0 : v->second;
		if ((value & g.mask) != g.shown)
			reg_of(r, g.reg) &= ~g.bits;
	}
	return r;
}

processor_model default_processor()
{
	processor_model p;
	p.leaf(0).eax = 7;
	p.set_vendor("GenuineIntel");
	p.leaf(1) = {0x000306a9, 0x00000800, DEFAULT_LEAF1_ECX, DEFAULT_LEAF1_EDX}; // family 6 model 58
	p.leaf(7);
	p.leaf(0x80000000).eax = 0x80000008;
	p.leaf(0x80000001) = {0, 0, DEFAULT_EXT1_ECX, DEFAULT_EXT1_EDX};
	return p;
}

} // namespace sim

/* ---- The seam: what sim_cpu.h declares --------------------------------- */

using sim::pc;

static void record(sim::cpu_insn::kind_t kind, u32 a = 0, u32 b = 0, u64 value = 0)
{
	sim::machine &m = pc();
	m.insns.push_back({kind, a, b, value, ++m.seq});
}

[[noreturn]] static void processor_fault(const char *exception, const std::string &what)
{
	throw sim::fault(std::string(exception) + ": " + what);
}

u32 read_cr0(void)
{
	return pc().processor.cr0;
}

void write_cr0(u32 cr0)
{
	record(sim::cpu_insn::write_cr0, cr0);
	pc().processor.cr0 = cr0;
}

// The arithmetic flags, TF, IF, DF, OF, IOPL and NT change in real mode;
// AC and ID only where the processor has them.
constexpr u32 EFLAGS_ALWAYS_WRITABLE = 0x00007fd5;
constexpr u32 EFLAGS_FIXED_ONE = 0x00000002;

u32 read_eflags(void)
{
	sim::machine &m = pc();
	return m.processor.eflags | (m.interrupts_on ? X86_EFLAGS_IF : 0);
}

void write_eflags(u32 f)
{
	sim::machine &m = pc();
	record(sim::cpu_insn::write_eflags, f);
	u32 writable = EFLAGS_ALWAYS_WRITABLE | m.processor.toggles;
	m.processor.eflags = ((f & writable) | EFLAGS_FIXED_ONE) & ~(u32)X86_EFLAGS_IF;
	m.interrupts_on = f & X86_EFLAGS_IF;
}

void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	sim::machine &m = pc();
	record(sim::cpu_insn::cpuid, *eax, *ecx);
	if (!(m.processor.toggles & X86_EFLAGS_ID))
		processor_fault("#UD", "CPUID on a processor without it");
	sim::cpuid_regs r = m.processor.answer(*eax, *ecx);
	*eax = r.eax;
	*ebx = r.ebx;
	*ecx = r.ecx;
	*edx = r.edx;
}

static std::string msr_name(u32 msr)
{
	std::ostringstream os;
	os << "model-specific register 0x" << std::hex << msr;
	return os.str();
}

void rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	sim::machine &m = pc();
	auto r = m.processor.msrs.find(msr);
	u64 value = r == m.processor.msrs.end() ? 0 : r->second;
	record(sim::cpu_insn::rdmsr, msr, 0, value);
	if (r == m.processor.msrs.end())
		processor_fault("#GP", "RDMSR of the absent " + msr_name(msr));
	*lo = (u32)value;
	*hi = (u32)(value >> 32);
}

void wrmsr(u32 msr, u32 lo, u32 hi)
{
	sim::machine &m = pc();
	u64 value = (u64)hi << 32 | lo;
	record(sim::cpu_insn::wrmsr, msr, 0, value);
	auto r = m.processor.msrs.find(msr);
	if (r == m.processor.msrs.end())
		processor_fault("#GP", "WRMSR of the absent " + msr_name(msr));
	r->second = value;
}

// A coprocessor instruction traps while CR0 says the coprocessor is
// emulated or its state belongs to another task.
static void coprocessor_usable(const char *insn)
{
	if (pc().processor.cr0 & (X86_CR0_EM | X86_CR0_TS))
		processor_fault("#NM", std::string(insn) + " with CR0.EM or CR0.TS set");
}

void fninit(void)
{
	sim::processor_model &p = pc().processor;
	record(sim::cpu_insn::fninit);
	coprocessor_usable("FNINIT");
	if (p.fpu) {
		p.fpu_status = 0;
		p.fpu_control = sim::FPU_CONTROL_AFTER_INIT;
	}
}

// Without a coprocessor nothing answers the stores: memory keeps its bytes.
void fnstsw(u16 *sw)
{
	coprocessor_usable("FNSTSW");
	if (pc().processor.fpu)
		*sw = pc().processor.fpu_status;
}

void fnstcw(u16 *cw)
{
	coprocessor_usable("FNSTCW");
	if (pc().processor.fpu)
		*cw = pc().processor.fpu_control;
}

// The counters, read off the machine's one clock (sim.h, clock_model).
static u64 scaled(u64 ns, u64 hz)
{
	return (u64)((unsigned __int128)ns * hz / 1000000000u);
}

namespace sim::detail {

constexpr u32 PIT_HZ = 1193182;
constexpr u32 BDA_TICKS = 0x46c, BDA_MIDNIGHT = 0x470;
constexpr u32 TICKS_PER_DAY = 0x1800b0;

SIM_HOT static u64 pit_clocks(const machine &m)
{
	return scaled(m.clock.ns, PIT_HZ) + m.clock.pit_phase;
}

void advance(machine &m, u64 ns)
{
	m.clock.ns += ns;
	const u64 periods = pit_clocks(m) >> 16;
	for (; m.clock.periods < periods; m.clock.periods++) {
		if (!m.interrupts_on || (m.pic_master_mask & 1))
			continue; // IRQ0 is not taken: the tick is lost
		u32 t;
		memcpy(&t, &m.memory[BDA_TICKS], 4);
		if (++t >= TICKS_PER_DAY) {
			t = 0;
			m.memory[BDA_MIDNIGHT] = 1;
		}
		memcpy(&m.memory[BDA_TICKS], &t, 4);
	}
}

// Channel 0 now: its count (0 standing for 65536) and its status byte
// (OUT in bit 7, lo/hi access, the mode, binary).
static void pit_now(const machine &m, u16 &count, u8 &status)
{
	const u32 in_period = (u32)(pit_clocks(m) & 0xffff);
	bool out;
	if (m.clock.pit_mode == 3) {
		count = (u16)(0x10000 - 2 * (in_period & 0x7fff));
		out = in_period < 0x8000;
	} else {
		count = (u16)(0x10000 - in_period);
		out = count != 1; // mode 2: low for the one clock before the reload
	}
	status = (u8)((out ? 0x80 : 0) | 0x30 | (m.clock.pit_mode & 7) << 1);
}

u8 pit_read(machine &m)
{
	advance(m, m.clock.port_ns);
	clock_model &c = m.clock;
	if (c.latched_next < c.latched_bytes)
		return c.latched[c.latched_next++];
	u16 count;
	u8 status;
	pit_now(m, count, status);
	c.live_high = !c.live_high;
	return c.live_high ? (u8)count : (u8)(count >> 8);
}

void pit_command(machine &m, u8 v)
{
	advance(m, m.clock.port_ns);
	clock_model &c = m.clock;
	u16 count;
	u8 status;
	pit_now(m, count, status);
	c.latched_bytes = c.latched_next = 0;
	if ((v & 0xc0) == 0xc0) {
		// Read-back: bit 5 clear latches the count, bit 4 clear the
		// status (given first); bit 1 names channel 0.
		if (!(v & 0x02))
			return;
		c.pit_latches++;
		if (!(v & 0x10))
			c.latched[c.latched_bytes++] = status;
		if (!(v & 0x20)) {
			c.latched[c.latched_bytes++] = (u8)count;
			c.latched[c.latched_bytes++] = (u8)(count >> 8);
		}
	} else if ((v & 0xf0) == 0x00) {
		// Channel 0's counter latch.
		c.pit_latches++;
		c.latched[c.latched_bytes++] = (u8)count;
		c.latched[c.latched_bytes++] = (u8)(count >> 8);
	}
}

} // namespace sim::detail

u64 rdtsc(void)
{
	sim::machine &m = pc();
	if (!(m.processor.answer(1, 0).edx & (1u << 4)))
		processor_fault("#UD", "RDTSC on a processor whose CPUID leaf 1 has no TSC");
	sim::detail::advance(m, m.clock.read_ns);
	m.clock.tsc_reads++;
	return m.clock.tsc_base + scaled(m.clock.ns, m.clock.tsc_hz);
}

u32 div64_32(u64 n, u32 d, u32 *rem)
{
	if (!d || n / d > 0xffffffffu)
		processor_fault("#DE", "DIV whose quotient does not fit 32 bits");
	*rem = (u32)(n % d);
	return (u32)(n / d);
}

static u32 next_random(sim::random_model &r)
{
	r.state ^= r.state << 13;
	r.state ^= r.state >> 17;
	r.state ^= r.state << 5;
	return r.state;
}

bool rdrand32(u32 *v)
{
	sim::machine &m = pc();
	if (!(m.processor.answer(1, 0).ecx & (1u << 30)))
		processor_fault("#UD", "RDRAND on a processor whose CPUID leaf 1 lacks it");
	sim::random_model &r = m.random;
	r.rdrand_calls++;
	if (r.rdrand_broken || r.rdrand_failures) {
		if (r.rdrand_failures)
			r.rdrand_failures--;
		*v = 0; // the processor clears the destination
		return false;
	}
	*v = next_random(r);
	return true;
}

bool rdseed32(u32 *v)
{
	sim::machine &m = pc();
	if (!(m.processor.answer(7, 0).ebx & (1u << 18)))
		processor_fault("#UD", "RDSEED on a processor whose CPUID leaf 7 lacks it");
	sim::random_model &r = m.random;
	r.rdseed_calls++;
	if (r.rdseed_broken || r.rdseed_failures) {
		if (r.rdseed_failures)
			r.rdseed_failures--;
		*v = 0;
		return false;
	}
	*v = next_random(r);
	return true;
}

// The parked processors' memory (startup.h): its layout, filled before the
// start-up and read back after it.
#include "startup.h"

#include "x86.h" // X86_PAGE_SIZE

namespace smp {

namespace {

// Works only when `to` is a power of two, as the mask clears the low bits: (17, 16) gives 32, and
// 32 stays 32.
constexpr uint32_t round_up(uint32_t v, uint32_t to)
{
	return (v + to - 1) & ~(to - 1);
}

bool to_start(const bootinfo_cpu &c, bool x2apic)
{
	// An xAPIC destination has only eight bits, so a larger ID would be cut to another
	// processor's.
	return c.state != BOOTINFO_CPU_BOOT && (x2apic || c.apic_id <= XAPIC_MAX_ID);
}

} // namespace

park_layout plan_parking(uint32_t processors, uint32_t stack_size)
{
	park_layout l;
	l.parks = round_up(processors * SMP_TRAMP_CPU_SIZE, BOOTINFO_PARK_ALIGN);
	l.stacks = round_up(l.parks + processors * BOOTINFO_PARK_ALIGN, 16);
	l.stack_size = round_up(stack_size, 16);
	l.size = round_up(l.stacks + processors * l.stack_size, X86_PAGE_SIZE);
	return l;
}

uint32_t fill_parking(uint8_t *mem, uint32_t phys, const park_layout &l, const bootinfo_cpu *cpus, uint32_t count,
		      bool x2apic)
{
	auto *table = reinterpret_cast<smp_tramp_cpu *>(mem);
	uint32_t n = 0;
	for (uint32_t i = 0; i < count; i++) {
		if (!to_start(cpus[i], x2apic))
			continue;
		auto *park = reinterpret_cast<bootinfo_park *>(mem + l.parks + n * BOOTINFO_PARK_ALIGN);
		park->apic_id = cpus[i].apic_id;
		park->acpi_uid = cpus[i].acpi_uid;
		park->goto_address = 0;
		park->argument = 0;
		// One past the end of stack n, since stacks grow down: the first processor's top is
		// l.stacks + l.stack_size.
		park->stack_top = uint64_t(phys) + l.stacks + (n + 1) * l.stack_size;
		table[n].apic_id = cpus[i].apic_id;
		table[n].arrived = SMP_TRAMP_WAITING;
		table[n].park = uint64_t(phys) + l.parks + n * BOOTINFO_PARK_ALIGN;
		// Advances only for processors to be started, so entry, park record and stack share one
		// index without gaps.
		n++;
	}
	return n;
}

// Relies on the table keeping the order of `cpus`, as fill_parking writes it: one pass pairs them,
// and processors without an entry match nothing and are passed over.
uint32_t settle_parking(bootinfo_cpu *cpus, uint32_t count, const smp_tramp_cpu *table, uint32_t entries)
{
	uint32_t parked = 0, j = 0;
	for (uint32_t i = 0; i < count && j < entries; i++) {
		if (cpus[i].state == BOOTINFO_CPU_BOOT || cpus[i].apic_id != table[j].apic_id)
			continue;
		if (table[j].arrived == SMP_TRAMP_ARRIVED) {
			cpus[i].state = BOOTINFO_CPU_PARKED;
			cpus[i].park = table[j].park;
			parked++;
		}
		// An entry that did not arrive is consumed too, or the later ones would never match.
		j++;
	}
	return parked;
}

} // namespace smp

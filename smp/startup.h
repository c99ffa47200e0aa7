/*
 * The application processors' start-up: the sequence of inter-processor
 * interrupts that wakes each processor the MADT lists, the wait for each
 * to reach its park record, and the layout of the memory they park in.
 *
 * Pure, freestanding C++ (bootinfo/sources.cmake's rules). The machine is
 * reached only through the seam M of start_processors, an object with:
 *   uint32_t apic_read(uint32_t reg);            the xAPIC's MMIO register
 *   void apic_write(uint32_t reg, uint32_t v);   at the APIC base + reg
 *   void wrmsr(uint32_t msr, uint64_t v);        the x2APIC's registers
 *   void delay_us(uint32_t us);                  a wait of at least `us`
 *   uint64_t tsc();                              the time-stamp counter
 *   uint32_t exchange(volatile uint32_t *p, uint32_t v);  an atomic swap
 * The long-mode entry gives it the real ones (smp/machine.cpp); the host
 * tests a simulated local APIC and processors that answer or do not.
 *
 * The sequence is the processor manuals' (Intel SDM vol. 3A, 9.4.4.1;
 * AMD APM vol. 2, 16.5): INIT, 10 ms, STARTUP, 200 us, STARTUP again. It
 * is sent to every processor in turn for each step, so the delays are paid
 * once for all of them; the second STARTUP goes only to processors that
 * have not arrived (a started processor ignores it anyway). A processor
 * that has not arrived ARRIVAL_WAIT_US after the second STARTUP is given
 * up: its table entry is swapped to SMP_TRAMP_GIVEN_UP (the trampoline's
 * own swap from SMP_TRAMP_WAITING fails then, and the processor halts), and
 * it is sent INIT again, so it waits for a STARTUP (the kernel's, if it
 * wants to try) and cannot run the trampoline late, after its memory is
 * reused. Exactly one of the two swaps wins: a processor counts as parked
 * or as not started, never both.
 */
#ifndef SMP_STARTUP_H
#define SMP_STARTUP_H

#include <stdint.h>

#include "bootinfo.h"   // bootinfo_cpu, bootinfo_park
#include "trampoline.h" // smp_tramp_cpu: the table the trampoline searches

namespace smp {

// Local APIC registers: xAPIC MMIO offsets; an x2APIC MSR is
// X2APIC_MSR_BASE + offset / 16 (SDM vol. 3A, 11.12.1.2).
constexpr uint32_t APIC_ICR_LOW = 0x300;
constexpr uint32_t APIC_ICR_HIGH = 0x310;
constexpr uint32_t X2APIC_MSR_BASE = 0x800;
constexpr uint32_t X2APIC_ICR = X2APIC_MSR_BASE + APIC_ICR_LOW / 16; // one 64-bit register
constexpr uint32_t ICR_INIT = 0x500;         // delivery mode INIT
constexpr uint32_t ICR_STARTUP = 0x600;      // delivery mode start-up; the vector is the page number
constexpr uint32_t ICR_PENDING = 1u << 12;   // xAPIC: delivery status, the IPI not yet sent
constexpr uint32_t ICR_ASSERT = 1u << 14;    // level: assert
constexpr uint32_t XAPIC_DEST_SHIFT = 24;    // the destination in ICR_HIGH bits 31:24
constexpr uint32_t XAPIC_MAX_ID = 0xFE;      // above it, only the x2APIC reaches a processor

constexpr uint32_t INIT_DELAY_US = 10000;
constexpr uint32_t STARTUP_DELAY_US = 200;
constexpr uint32_t ARRIVAL_WAIT_US = 500000; // a bound, paid only when a processor does not answer
constexpr uint32_t POLL_US = 10;             // the step of every wait
constexpr uint32_t ICR_WAIT_US = 1000;       // an xAPIC that has not sent an IPI by then never will

// ---- The parked processors' memory ---------------------------------------

// One block, from its first byte: the trampoline's table (a smp_tramp_cpu
// for each processor to start), the park records (BOOTINFO_PARK_ALIGN
// apart), the stacks (stack_size each, rounded up to 16 bytes).
struct park_layout {
	uint32_t parks;      // the first park record's offset
	uint32_t stacks;     // the first stack's offset
	uint32_t stack_size; // each stack's size, 16-byte multiple
	uint32_t size;       // the whole block, rounded up to 4 KiB
};

park_layout plan_parking(uint32_t processors, uint32_t stack_size);

// Fill the block `mem` (at physical address `phys`, which the kernel's
// page tables map at the same address) for every processor of
// cpus[0 .. count) that is to be started: every one but the boot
// processor's, and with `x2apic` false, none whose ID only the x2APIC
// reaches. Returns the number of table entries written.
uint32_t fill_parking(uint8_t *mem, uint32_t phys, const park_layout &l, const bootinfo_cpu *cpus, uint32_t count,
		      bool x2apic);

// After the start-up: each processor whose table entry says it arrived is
// BOOTINFO_CPU_PARKED with its park record's address. Returns how many.
uint32_t settle_parking(bootinfo_cpu *cpus, uint32_t count, const smp_tramp_cpu *table, uint32_t entries);

// ---- The sequence --------------------------------------------------------

struct start_result {
	uint32_t arrived;       // table entries that arrived
	uint32_t stuck_ipis;    // IPIs the xAPIC did not send within ICR_WAIT_US
	uint64_t ticks;         // TSC ticks from the first STARTUP to the last arrival (0: none arrived)
};

template <class M>
bool send_ipi(M &m, bool x2apic, uint32_t apic_id, uint32_t icr)
{
	if (x2apic) {
		// One write, taken in order: the x2APIC has no delivery status.
		m.wrmsr(X2APIC_ICR, uint64_t(apic_id) << 32 | icr);
		return true;
	}
	m.apic_write(APIC_ICR_HIGH, apic_id << XAPIC_DEST_SHIFT);
	m.apic_write(APIC_ICR_LOW, icr);
	for (uint32_t waited = 0; m.apic_read(APIC_ICR_LOW) & ICR_PENDING; waited += POLL_US) {
		if (waited >= ICR_WAIT_US)
			return false;
		m.delay_us(POLL_US);
	}
	return true;
}

// Start every processor of table[0 .. count) on the trampoline page
// `vector` (its physical address >> 12, below 1 MiB). The trampoline sets
// an entry's `arrived` when its processor is parked.
template <class M>
start_result start_processors(M &m, bool x2apic, uint8_t vector, volatile smp_tramp_cpu *table, uint32_t count)
{
	start_result r{0, 0, 0};
	if (count == 0)
		return r;
	auto all = [&](uint32_t icr, bool only_absent) {
		for (uint32_t i = 0; i < count; i++)
			if (!(only_absent && table[i].arrived == SMP_TRAMP_ARRIVED) && !send_ipi(m, x2apic, table[i].apic_id, icr))
				r.stuck_ipis++;
	};
	auto arrivals = [&] {
		uint32_t n = 0;
		for (uint32_t i = 0; i < count; i++)
			n += table[i].arrived == SMP_TRAMP_ARRIVED ? 1 : 0;
		return n;
	};

	// Waits of `us` in POLL_US steps, each arrival's time taken as it is
	// seen; false when every processor has arrived (the wait ends then).
	uint64_t last = 0;
	uint32_t seen = 0;
	auto watch = [&](uint32_t us) {
		for (uint32_t waited = 0;; waited += POLL_US) {
			const uint32_t now = arrivals();
			if (now != seen) {
				seen = now;
				last = m.tsc();
			}
			if (seen == count)
				return false;
			if (waited >= us)
				return true;
			m.delay_us(POLL_US);
		}
	};

	all(ICR_ASSERT | ICR_INIT, false);
	m.delay_us(INIT_DELAY_US);
	const uint64_t first = m.tsc();
	all(ICR_ASSERT | ICR_STARTUP | vector, false);
	if (watch(STARTUP_DELAY_US)) {
		all(ICR_ASSERT | ICR_STARTUP | vector, true);
		watch(ARRIVAL_WAIT_US);
	}
	for (uint32_t i = 0; seen != count && i < count; i++) {
		if (table[i].arrived == SMP_TRAMP_ARRIVED ||
		    m.exchange(&table[i].arrived, SMP_TRAMP_GIVEN_UP) == SMP_TRAMP_ARRIVED) {
			table[i].arrived = SMP_TRAMP_ARRIVED; // it made it after all
			continue;
		}
		if (!send_ipi(m, x2apic, table[i].apic_id, ICR_ASSERT | ICR_INIT))
			r.stuck_ipis++;
	}
	r.arrived = arrivals();
	if (r.arrived != seen)
		last = m.tsc();
	r.ticks = r.arrived ? last - first : 0;
	return r;
}

} // namespace smp

#endif

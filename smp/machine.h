/*
 * The start-up's seam on the real machine (startup.h names what it must
 * do): the xAPIC's registers by MMIO at its physical base, the x2APIC's by
 * WRMSR, delays timed by the TSC where the boot measured its frequency,
 * else by the PIT's channel 2. For the long-mode entry: 32-bit protected
 * mode, paging off, so a physical address is a pointer.
 */
#ifndef SMP_MACHINE_H
#define SMP_MACHINE_H

#include <stdint.h>

namespace smp {

// The PIT (Intel 8254): channel 2, gated by port 0x61 bit 0, its output in
// bit 5; 1,193,182 Hz.
constexpr uint16_t PIT_CH2 = 0x42, PIT_MODE = 0x43, PIT_GATE = 0x61;
constexpr uint8_t PIT_CH2_ONESHOT = 0xB0; // channel 2, low then high byte, mode 0, binary
constexpr uint8_t GATE_CH2 = 0x01, GATE_SPEAKER = 0x02, GATE_OUT2 = 0x20;
constexpr uint32_t PIT_CHUNK_US = 50000;  // one count of at most 16 bits
constexpr uint32_t PIT_POLLS = 0x4000000; // a PIT that never counts down cannot hold the boot

struct pc {
	uint32_t apic_base;    // the xAPIC's MMIO registers
	uint32_t ticks_per_us; // the TSC's, 0: time by the PIT

	static uint64_t rdtsc()
	{
		uint32_t lo, hi;
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
		return uint64_t(hi) << 32 | lo;
	}
	static void out8(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
	static uint8_t in8(uint16_t port)
	{
		uint8_t v;
		asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
		return v;
	}

	uint32_t apic_read(uint32_t reg) { return *reinterpret_cast<volatile uint32_t *>(apic_base + reg); }
	void apic_write(uint32_t reg, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(apic_base + reg) = v; }
	void wrmsr(uint32_t msr, uint64_t v)
	{
		asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(v)), "d"(uint32_t(v >> 32)) : "memory");
	}
	uint64_t tsc() { return rdtsc(); }
	uint32_t exchange(volatile uint32_t *p, uint32_t v)
	{
		asm volatile("xchgl %0, %1" : "+r"(v), "+m"(*p) : : "memory");
		return v;
	}
	void delay_us(uint32_t us)
	{
		if (ticks_per_us) {
			const uint64_t start = rdtsc(), wait = uint64_t(us) * ticks_per_us;
			while (rdtsc() - start < wait)
				asm volatile("pause");
			return;
		}
		while (us) {
			const uint32_t chunk = us < PIT_CHUNK_US ? us : PIT_CHUNK_US;
			us -= chunk;
			const uint32_t count = chunk * 1193u / 1000u + 1;
			out8(PIT_GATE, uint8_t((in8(PIT_GATE) & ~GATE_SPEAKER) | GATE_CH2));
			out8(PIT_MODE, PIT_CH2_ONESHOT);
			out8(PIT_CH2, uint8_t(count));
			out8(PIT_CH2, uint8_t(count >> 8));
			for (uint32_t n = PIT_POLLS; n && !(in8(PIT_GATE) & GATE_OUT2); n--)
				;
		}
	}
};

} // namespace smp

#endif

// The TSC's frequency from CPUID and from timer windows, with a bound that
// holds for sampled windows, and the RTC's fields to a date.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "clock.h"

namespace {

using bootinfo::tsc_freq;

// The product of a and b needs up to 96 bits, so mul_div must not lose the high part. The table
// fixes its edges: a quotient above 64 bits becomes UINT64_MAX, and a zero divisor gives 0.
TEST(Clock, MulDivIsExactOverTheWholeRange)
{
	struct Case {
		uint64_t a;
		uint32_t b;
		// For the divisor 2^63 + 1, UINT64_MAX is twice the divisor less 3. The quotient is
		// therefore a little under 2 * (2^32 - 1) = 0x1FFFFFFFE and rounds down to 0x1FFFFFFFD.
		uint64_t c, q;
	} const cases[] = {
		{10, 3, 4, 7},
		{UINT64_MAX, 1, 1, UINT64_MAX},
		{UINT64_MAX, 2, 1, UINT64_MAX}, // does not fit: saturates
		{UINT64_MAX, 0xFFFFFFFF, UINT64_MAX, 0xFFFFFFFF},
		{UINT64_MAX, 0xFFFFFFFF, 0x8000000000000001, 0x1FFFFFFFD}, // a divisor above 2^63
		{1, 1, 0, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(bootinfo::mul_div(c.a, c.b, c.c), c.q) << c.a << " * " << c.b << " / " << c.c;
	std::mt19937_64 rng(30);
	for (int i = 0; i < 20000; i++) {
		// The random shift spreads the operands over all bit widths, where plain 64-bit draws
		// would nearly always be huge. The | 1 keeps c from being zero, by which the 128-bit model
		// below could not divide.
		const uint64_t a = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
		const uint32_t b = uint32_t(rng() >> (rng() % 64));
		const unsigned __int128 q = (unsigned __int128)a * b / c;
		// A quotient with bits above the low 64 must come back saturated. ASSERT ends the test at
		// the first mismatch instead of reporting thousands.
		ASSERT_EQ(bootinfo::mul_div(a, b, c), q >> 64 ? UINT64_MAX : uint64_t(q))
			<< a << " * " << b << " / " << c;
	}
}

TEST(Clock, CpuidLeavesGiveTheFrequencyOrNone)
{
	// The arguments are denominator, numerator and crystal frequency: 24000000 * 176 / 2 =
	// 2112000000.
	const tsc_freq f15 = bootinfo::tsc_from_cpuid15(2, 176, 24000000);
	EXPECT_EQ(f15.hz, 2112000000u);
	EXPECT_EQ(f15.source, uint32_t(BOOTINFO_TSC_CPUID_15));
	EXPECT_GE(f15.error_ppm, bootinfo::clock::CRYSTAL_PPM);
	EXPECT_EQ(bootinfo::tsc_from_cpuid15(3, 250, 25000000).hz, 2083333333u) << "rounded down";
	// A zero in any one of the three inputs gives no frequency. 0xFFFF0000 belongs here too,
	// because its low 16 bits, the only ones that count, are zero.
	for (const tsc_freq &none : {bootinfo::tsc_from_cpuid15(2, 176, 0), // no crystal named
				     bootinfo::tsc_from_cpuid15(0, 176, 24000000),
				     bootinfo::tsc_from_cpuid15(2, 0, 24000000), bootinfo::tsc_from_cpuid16(0),
				     bootinfo::tsc_from_cpuid16(0xFFFF0000)}) {
		EXPECT_EQ(none.hz, 0u);
		EXPECT_EQ(none.source, uint32_t(BOOTINFO_SOURCE_NONE));
		EXPECT_EQ(none.error_ppm, 0u);
	}
	const tsc_freq f16 = bootinfo::tsc_from_cpuid16(0xABCD0000 | 2400); // reserved bits ignored
	EXPECT_EQ(f16.hz, 2400000000u);
	EXPECT_EQ(f16.source, uint32_t(BOOTINFO_TSC_CPUID_16));
	// Half a MHz in 2400 is 208.3 ppm, which rounds up to 209 so that the bound is never
	// understated. The crystal's own tolerance is added on top.
	EXPECT_EQ(f16.error_ppm, bootinfo::clock::CRYSTAL_PPM + 209) << "half a MHz of 2400";
}

TEST(Clock, PmTimerWindowsOfBothWidthsWithOneWrap)
{
	// 0.2 s exactly (3579545 = 5 * 715909) of a 2.5 GHz counter.
	constexpr uint32_t ticks = 715909;
	// 500000000 counts in 0.2 s make 2.5 GHz, the answer each case below must give exactly.
	constexpr uint64_t tsc0 = 0x123456789, tsc1 = tsc0 + 500000000;
	// The tick difference has to be taken modulo the timer's width. In the 24-bit wrap case pm0 is
	// 16776215 and the low 24 bits of pm1 are 714908, so the difference modulo 2^24 is again
	// 715909. The 0x5A in the top byte would spoil it if it were not masked off.
	struct Case {
		const char *name;
		uint32_t pm0, pm1;
		bool ext32;
	} const cases[] = {
		{"24-bit", 0x100000, 0x100000 + ticks, false},
		{"24-bit across its wrap, the upper byte not the timer's", 0xFFFFFF - 1000,
		 0x5A000000 | ((0xFFFFFF - 1000 + ticks) & 0xFFFFFF), false},
		{"32-bit", 0x80000000, 0x80000000 + ticks, true},
		{"32-bit across its wrap", 0xFFFFF000, 0xFFFFF000 + ticks, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const tsc_freq f = bootinfo::tsc_from_pm_timer(tsc0, c.pm0, tsc1, c.pm1, c.ext32);
		EXPECT_EQ(f.hz, 2500000000u);
		EXPECT_EQ(f.source, uint32_t(BOOTINFO_TSC_PM_TIMER));
		EXPECT_EQ(f.error_ppm, 3 + bootinfo::clock::CRYSTAL_PPM) << "2 / 715909 ticks, rounded up";
	}
	// A window too short, and counters that did not move on.
	const uint32_t min = bootinfo::clock::MIN_WINDOW_TICKS;
	// The minimum is inclusive: one tick fewer is refused, exactly MIN_WINDOW_TICKS is taken.
	EXPECT_EQ(bootinfo::tsc_from_pm_timer(1000, 5, 1000 + 100000, 5 + min - 1, false).source,
		  uint32_t(BOOTINFO_SOURCE_NONE));
	EXPECT_EQ(bootinfo::tsc_from_pm_timer(1000, 5, 1000 + 100000, 5 + min, false).source,
		  uint32_t(BOOTINFO_TSC_PM_TIMER));
	// A TSC that stood still gives no frequency, nor does one that went back by a single count,
	// where a bare unsigned subtraction would yield 2^64 - 1.
	EXPECT_EQ(bootinfo::tsc_from_pm_timer(1000, 5, 1000, 5 + 100000, true).hz, 0u);
	EXPECT_EQ(bootinfo::tsc_from_pm_timer(1000, 5, 999, 5 + 100000, true).hz, 0u);
	// The PIT, through the same window arithmetic.
	EXPECT_EQ(bootinfo::tsc_from_ticks(1000000000, 1193182, bootinfo::clock::PIT_HZ, BOOTINFO_TSC_PIT).hz,
		  1000000000u);
}

// Windows sampled at random moments from counters of known frequency: the
// frequency found lies within the bound's quantisation part, every time,
// from the shortest window taken up.
TEST(Clock, TheBoundHoldsForSampledWindows)
{
	std::mt19937_64 rng(30);
	std::uniform_real_distribution<double> unit(0, 1);
	for (int i = 0; i < 20000; i++) {
		// Frequencies run from 100 MHz to 5.1 GHz.
		const double f = 1e8 + unit(rng) * 5e9;
		const double t0 = unit(rng) * 4;
		const double t1 = t0 + (bootinfo::clock::MIN_WINDOW_TICKS + unit(rng) * 2e5) /
					       bootinfo::clock::PM_TIMER_HZ;
		// Both counters are read as whole counts of the same ideal time, so rounding down at each
		// end of the window is the error under test.
		const auto tsc = [&](double t) { return uint64_t(std::floor(t * f)); };
		const auto pm = [&](double t) { return uint32_t(uint64_t(std::floor(t * 3579545.0))); };
		const tsc_freq r = bootinfo::tsc_from_pm_timer(tsc(t0), pm(t0), tsc(t1), pm(t1), false);
		if (!r.hz) // a window just under the minimum after quantisation
			continue;
		const double off = std::fabs(double(r.hz) - f) / f * 1e6;
		// The simulated timer runs at its exact nominal rate, so the crystal's allowance is taken
		// off the bound. Left in, it could hide a quantisation part that is too small.
		ASSERT_LE(off, r.error_ppm - bootinfo::clock::CRYSTAL_PPM) << "f " << f << " t0 " << t0 << " t1 " << t1;
	}
}

// The initialisers of f run century, year, month, day, hour, minute, second, then the binary flag
// and the 12-hour flag. The expected date is compared only when ok is true.
struct RtcCase {
	const char *name;
	bootinfo::rtc_fields f;
	bool ok;
	uint16_t year;
	uint8_t month, day, hour, minute, second;
};

TEST(Clock, RtcFieldsToADateOrRefused)
{
	// In 12-hour mode bit 7 of the hour marks p.m. and has to come off before the BCD digits are
	// read: 0x81 is 1 + 12 = 13, while 0x92 is 12 p.m. and stays 12. A century of 0 means none was
	// given, and the year then chooses between 1900 and 2000.
	const RtcCase cases[] = {
		{"BCD, 24-hour, a leap day", {0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x58, false, false}, true, 2024, 2, 29, 23, 59, 58},
		{"binary", {20, 25, 12, 31, 0, 0, 0, true, false}, true, 2025, 12, 31, 0, 0, 0},
		{"no century, year 99: 1999", {0, 0x99, 0x01, 0x01, 0x00, 0x00, 0x00, false, false}, true, 1999, 1, 1, 0, 0, 0},
		{"no century, year 05: 2005", {0, 0x05, 0x06, 0x30, 0x12, 0x00, 0x00, false, false}, true, 2005, 6, 30, 12, 0, 0},
		{"12-hour, 12 a.m. is 0", {0x20, 0x24, 0x01, 0x01, 0x12, 0x30, 0x00, false, true}, true, 2024, 1, 1, 0, 30, 0},
		{"12-hour, 12 p.m. is 12", {0x20, 0x24, 0x01, 0x01, 0x92, 0x30, 0x00, false, true}, true, 2024, 1, 1, 12, 30, 0},
		{"12-hour, 1 p.m. is 13", {0x20, 0x24, 0x01, 0x01, 0x81, 0x30, 0x00, false, true}, true, 2024, 1, 1, 13, 30, 0},
		{"12-hour binary, 11 p.m.", {20, 24, 1, 1, 0x80 | 11, 30, 0, true, true}, true, 2024, 1, 1, 23, 30, 0},
		{"2000 is a leap year", {0x20, 0x00, 0x02, 0x29, 0, 0, 0, false, false}, true, 2000, 2, 29, 0, 0, 0},
		{"month 13", {0x20, 0x24, 0x13, 0x01, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"a BCD nibble above 9", {0x20, 0x24, 0x01, 0x01, 0x10, 0x1A, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"a BCD tens nibble above 9", {0x20, 0x24, 0x01, 0xA1, 0x10, 0x10, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"1900 is not a leap year", {0x19, 0x00, 0x02, 0x29, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"February 29 in 2023", {0x20, 0x23, 0x02, 0x29, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"April 31", {0x20, 0x24, 0x04, 0x31, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"day 0", {0x20, 0x24, 0x04, 0x00, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"hour 24", {0x20, 0x24, 0x04, 0x01, 0x24, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"second 60", {0x20, 0x24, 0x04, 0x01, 0, 0, 0x60, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"12-hour, hour 0", {0x20, 0x24, 0x04, 0x01, 0x80, 0, 0, false, true}, false, 0, 0, 0, 0, 0, 0},
		{"12-hour, hour 13", {0x20, 0x24, 0x04, 0x01, 0x13, 0, 0, false, true}, false, 0, 0, 0, 0, 0, 0},
		{"24-hour with the p.m. bit", {0x20, 0x24, 0x04, 0x01, 0x81, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
		{"binary year 100", {20, 100, 1, 1, 0, 0, 0, true, false}, false, 0, 0, 0, 0, 0, 0},
		{"a century not BCD", {0x2B, 0x24, 0x04, 0x01, 0, 0, 0, false, false}, false, 0, 0, 0, 0, 0, 0},
	};
	for (const RtcCase &c : cases) {
		SCOPED_TRACE(c.name);
		bootinfo_time t{};
		t.year = 7; // untouched when refused
		ASSERT_EQ(bootinfo::rtc_date(t, c.f), c.ok);
		if (!c.ok) {
			EXPECT_EQ(t.year, 7);
			EXPECT_EQ(t.month, 0);
			// A refused case has zeros for its expected date, which would not match the 7 put in
			// the year.
			continue;
		}
		EXPECT_EQ(t.year, c.year);
		EXPECT_EQ(t.month, c.month);
		EXPECT_EQ(t.day, c.day);
		EXPECT_EQ(t.hour, c.hour);
		EXPECT_EQ(t.minute, c.minute);
		EXPECT_EQ(t.second, c.second);
	}
	// The firmware's GetTime fields through the same check: years out of
	// its range, and the last day of each month.
	bootinfo_time t{};
	// 1899 and 10000 lie just outside the years 1900 to 9999 that UEFI allows.
	EXPECT_FALSE(bootinfo::set_date(t, 1899, 12, 31, 0, 0, 0));
	EXPECT_FALSE(bootinfo::set_date(t, 10000, 1, 1, 0, 0, 0));
	// 2023 is not a leap year, so February ends on the 28th and the 29th must be refused.
	const uint32_t last[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	for (uint32_t m = 1; m <= 12; m++) {
		EXPECT_TRUE(bootinfo::set_date(t, 2023, m, last[m - 1], 0, 0, 0)) << m;
		EXPECT_FALSE(bootinfo::set_date(t, 2023, m, last[m - 1] + 1, 0, 0, 0)) << m;
	}
}

} // namespace

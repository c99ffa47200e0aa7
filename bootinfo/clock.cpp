// The TSC's frequency and the date (clock.h).
#include "clock.h"

namespace bootinfo {

uint64_t mul_div(uint64_t a, uint32_t b, uint64_t c)
{
	if (!c)
		return 0;
	// a * b as three 32-bit words, each partial product a 32x32->64
	// multiply (one instruction on every target).
	const uint64_t lo = uint64_t(uint32_t(a)) * b;
	const uint64_t hi = uint64_t(uint32_t(a >> 32)) * b + (lo >> 32);
	const uint32_t w[3] = {uint32_t(hi >> 32), uint32_t(hi), uint32_t(lo)};
	// Shift-subtract, most significant bit first. The remainder stays
	// below c; shifting it may carry out of 64 bits when c is above
	// 2^63, and then it is above c for certain.
	uint64_t q = 0, rem = 0;
	for (int i = 0; i < 96; i++) {
		const bool carry = rem >> 63;
		rem = rem << 1 | ((w[i >> 5] >> (31 - (i & 31))) & 1);
		const bool take = carry || rem >= c;
		if (take)
			rem -= c;
		if (q >> 63)
			return UINT64_MAX; // the quotient outgrows 64 bits
		q = q << 1 | take;
	}
	return q;
}

tsc_freq tsc_from_cpuid15(uint32_t eax, uint32_t ebx, uint32_t ecx)
{
	if (!eax || !ebx || !ecx)
		return {};
	// The crystal's tolerance, and less than a hertz of rounding.
	return {mul_div(ecx, ebx, eax), clock::CRYSTAL_PPM + 1, BOOTINFO_TSC_CPUID_15};
}

tsc_freq tsc_from_cpuid16(uint32_t eax)
{
	const uint32_t mhz = eax & 0xFFFF;
	if (!mhz)
		return {};
	// Half a MHz of rounding, in ppm of the frequency (rounded up).
	const uint32_t rounding = (500000 + mhz - 1) / mhz;
	return {uint64_t(mhz) * 1000000, clock::CRYSTAL_PPM + rounding, BOOTINFO_TSC_CPUID_16};
}

tsc_freq tsc_from_ticks(uint64_t tsc_delta, uint32_t ticks, uint32_t tick_hz, uint32_t source)
{
	if (ticks < clock::MIN_WINDOW_TICKS || !tsc_delta || !tick_hz)
		return {};
	const uint64_t hz = mul_div(tsc_delta, tick_hz, ticks);
	// Two ticks of quantisation in `ticks`, in ppm rounded up.
	const uint32_t quant = 2000000 / ticks + (2000000 % ticks != 0);
	return {hz, quant + clock::CRYSTAL_PPM, source};
}

tsc_freq tsc_from_pm_timer(uint64_t tsc0, uint32_t pm0, uint64_t tsc1, uint32_t pm1, bool ext32)
{
	if (tsc1 <= tsc0)
		return {};
	// Unsigned subtraction in the timer's width counts one wrap.
	const uint32_t mask = ext32 ? 0xFFFFFFFF : 0xFFFFFF;
	const uint32_t ticks = (pm1 - pm0) & mask;
	return tsc_from_ticks(tsc1 - tsc0, ticks, clock::PM_TIMER_HZ, BOOTINFO_TSC_PM_TIMER);
}

bool set_date(bootinfo_time &t, uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
	      uint32_t minute, uint32_t second)
{
	if (year < 1900 || year > 9999 || month < 1 || month > 12 || hour > 23 || minute > 59 ||
	    second > 59)
		return false;
	const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	// 31 days in the odd months to July and the even ones from August,
	// 30 in the others, but February (no table: no data to place).
	const uint32_t days = month == 2 ? 28 + leap : 30 + ((month + (month >> 3)) & 1);
	if (day < 1 || day > days)
		return false;
	t.year = uint16_t(year);
	t.month = uint8_t(month);
	t.day = uint8_t(day);
	t.hour = uint8_t(hour);
	t.minute = uint8_t(minute);
	t.second = uint8_t(second);
	return true;
}

namespace {

// A BCD byte's value, or 0xFF when a nibble is above 9.
uint32_t from_bcd(uint8_t v)
{
	if ((v & 0x0F) > 9 || (v >> 4) > 9)
		return 0xFF;
	return (v >> 4) * 10u + (v & 0x0F);
}

} // namespace

bool rtc_date(bootinfo_time &t, const rtc_fields &f)
{
	const auto field = [&](uint8_t v) { return f.binary ? uint32_t(v) : from_bcd(v); };
	const uint32_t year = field(f.year), century = f.century ? field(f.century) : 0;
	uint32_t hour = field(f.hour & (f.hour12 ? 0x7F : 0xFF));
	if (year > 99)
		return false; // a century past 99 makes a year set_date refuses
	if (f.hour12) {
		if (hour < 1 || hour > 12)
			return false;
		hour = hour % 12 + (f.hour & 0x80 ? 12 : 0); // 12 a.m. is 0, 12 p.m. is 12
	}
	const uint32_t full = (century ? century : year >= 70 ? 19 : 20) * 100 + year;
	return set_date(t, full, field(f.month), field(f.day), hour, field(f.minute), field(f.second));
}

} // namespace bootinfo

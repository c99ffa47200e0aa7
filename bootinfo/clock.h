/*
 * The time-stamp counter's frequency and the date, for the time record
 * (BOOTINFO_TIME): pure functions over what each program read (CPUID
 * leaves, counter samples, the RTC's or the firmware's fields).
 *
 * Every frequency comes with a bound in parts per million: the true
 * frequency lies within hz * (1 +- ppm / 1e6). The arithmetic is 32-bit
 * pieces only: the setup stage's 16-bit build has no 64-bit division or
 * multiplication routine, so mul_div below divides bit by bit.
 */
#ifndef BOOTINFO_CLOCK_H
#define BOOTINFO_CLOCK_H

#include <stdint.h>

#include "bootinfo.h"

namespace bootinfo {

namespace clock {
constexpr uint32_t PM_TIMER_HZ = 3579545; // the ACPI PM timer: 14.31818 MHz / 4
constexpr uint32_t PIT_HZ = 1193182;      // the 8254 PIT: 14.31818 MHz / 12
// A quartz crystal's tolerance and ageing on a board, for a frequency
// derived from one (the processor's crystal of CPUID leaf 0x15, the
// timers' 14.31818 MHz): its bound beyond the arithmetic's.
constexpr uint32_t CRYSTAL_PPM = 100;
// A window of fewer timer ticks gives no frequency: two ticks'
// quantisation would be 0.8% or more.
constexpr uint32_t MIN_WINDOW_TICKS = 256;
} // namespace clock

// A frequency with its bound and where it came from.
struct tsc_freq {
	uint64_t hz;        // 0: none
	uint32_t error_ppm;
	uint32_t source;    // BOOTINFO_TSC_*, or BOOTINFO_SOURCE_NONE
};

// floor(a * b / c), from 32-bit pieces and a shift-subtract division;
// UINT64_MAX when the quotient does not fit 64 bits, 0 when c is 0.
uint64_t mul_div(uint64_t a, uint32_t b, uint64_t c);

// CPUID leaf 0x15: EAX the ratio's denominator, EBX its numerator, ECX
// the crystal's frequency; the TSC runs at ECX * EBX / EAX. None when any
// of them is 0 (a processor that names no crystal frequency leaves ECX 0).
tsc_freq tsc_from_cpuid15(uint32_t eax, uint32_t ebx, uint32_t ecx);

// CPUID leaf 0x16: EAX bits 15:0 the processor's base frequency in MHz,
// which the TSC runs at; the bound covers the rounding to whole MHz. None
// when it is 0.
tsc_freq tsc_from_cpuid16(uint32_t eax);

// The TSC measured against a timer of `tick_hz`: `tsc_delta` counter
// steps over `ticks` timer ticks. The bound is two ticks' quantisation
// (one at each end of the window) and the timer crystal's tolerance. None
// under clock::MIN_WINDOW_TICKS ticks or with no counter step.
tsc_freq tsc_from_ticks(uint64_t tsc_delta, uint32_t ticks, uint32_t tick_hz, uint32_t source);

// The TSC measured against the ACPI PM timer between two samples, each a
// TSC and a PM timer value read together: the timer counts 24 bits, or 32
// with ext32 (its upper bits are ignored otherwise), and may wrap once
// between the samples (a 24-bit timer wraps every 4.7 s, a 32-bit one
// every 20 minutes: the window must be shorter).
tsc_freq tsc_from_pm_timer(uint64_t tsc0, uint32_t pm0, uint64_t tsc1, uint32_t pm1, bool ext32);

// The date into t's year to second, when it is a date: month 1 to 12, the
// day within the month (leap years counted), hour 0 to 23, minute and
// second 0 to 59, year 1900 to 9999. False, and t untouched, otherwise.
// For the firmware's GetTime as for the RTC.
bool set_date(bootinfo_time &t, uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
	      uint32_t minute, uint32_t second);

// The RTC's fields as the BIOS (INT 1Ah AH=02h and 04h) or the CMOS
// registers give them.
struct rtc_fields {
	uint8_t century; // 19, 20, ...; 0: not given (years 70 to 99 are 19xx, the others 20xx)
	uint8_t year;    // 0 to 99
	uint8_t month;
	uint8_t day;
	uint8_t hour;    // 12-hour mode: 1 to 12, bit 7 set for p.m.
	uint8_t minute;
	uint8_t second;
	bool binary;     // the fields are binary (status register B bit 2), else BCD
	bool hour12;     // 12-hour mode (status register B bit 1 clear)
};

// The RTC's fields decoded into t's date (set_date). False, and t
// untouched, when a field is not a valid BCD number, or not a valid
// value.
bool rtc_date(bootinfo_time &t, const rtc_fields &f);

} // namespace bootinfo

#endif

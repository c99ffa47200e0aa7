/*
 * The simulated processor's side of the seam: the instructions of the
 * feature probe and the processor check (setup/boot.h declares the image's
 * inline forms). Included by setup/boot.h in the host build.
 */
#ifndef SETUP_SIM_CPU_H
#define SETUP_SIM_CPU_H

u32 read_cr0(void);
void write_cr0(u32 cr0);
u32 read_eflags(void);
void write_eflags(u32 f);
void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
void rdmsr(u32 msr, u32 *lo, u32 *hi);
void wrmsr(u32 msr, u32 lo, u32 hi);
void fninit(void);
void fnstsw(u16 *sw);
void fnstcw(u16 *cw);
u64 rdtsc(void);
bool rdrand32(u32 *v);
bool rdseed32(u32 *v);
u32 div64_32(u64 n, u32 d, u32 *rem);

#endif /* SETUP_SIM_CPU_H */

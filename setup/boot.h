/*
 * The setup stage's shared header: the register image of a firmware call,
 * the port table, segment access, block copies, the setup heap, and the
 * declarations every area of the stage uses.
 *
 * It is also the one seam between the stage and the machine. The named
 * primitives below (port instructions, segment registers, far memory, the
 * few processor instructions) are single instructions in the image. In the
 * host build (SETUP_HOST) the same names come from the simulated PC, so the
 * same C++ runs in both.
 *
 * The first part is plain #defines shared with the assembly files.
 */
#ifndef SETUP_BOOT_H
#define SETUP_BOOT_H

/* ---- Layout shared with the assembly -------------------------------- */

#define STACK_SIZE 0x400 /* bytes of stack above the heap */

/* struct biosregs: eleven 32-bit words, in push-all order, then the segments and flags. */
#define BIOSREGS_SIZE 44
#define BIOSREGS_WORDS 11
#define PUSHAL_SIZE 32         /* bytes stored by pushal */
#define PUSHAL_ECX 24          /* offset of ECX within a pushal frame */

#include "../include/bootparam.h"
/* The processor's bits (X86_CR0_*, X86_EFLAGS_*) and the hand-over's
   descriptor table and selectors (HANDOVER_*, x86::handover_gdt). */
#include "../include/x86.h"

#ifndef __ASSEMBLER__

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

/* An offset into a real-mode segment; an access must end at or below 0x10000. */
typedef u32 addr_t;

#define ARRAY_SIZE(x) (sizeof(x) / sizeof(*(x)))

/* ---- The register image of one firmware call ------------------------- */

/*
 * Three views of the same 44 bytes. The order of the 32-bit words is the
 * order in which pushal stores the general registers, followed by GS/FS,
 * ES/DS and the flags: intcall (bioscall.S) loads and stores the image
 * with pushal/popal and segment pushes, so the layout is fixed.
 */
struct biosregs {
	union {
		struct {
			u32 edi;
			u32 esi;
			u32 ebp;
			u32 _esp;
			u32 ebx;
			u32 edx;
			u32 ecx;
			u32 eax;
			u32 _fsgs;
			u32 _dses;
			u32 eflags;
		};
		struct {
			u16 di, hdi;
			u16 si, hsi;
			u16 bp, hbp;
			u16 _sp, _hsp;
			u16 bx, hbx;
			u16 dx, hdx;
			u16 cx, hcx;
			u16 ax, hax;
			u16 gs, fs;
			u16 es, ds;
			u16 flags, hflags;
		};
		struct {
			u8 dil, dih, edi2, edi3;
			u8 sil, sih, esi2, esi3;
			u8 bpl, bph, ebp2, ebp3;
			u8 _spl, _sph, _esp2, _esp3;
			u8 bl, bh, ebx2, ebx3;
			u8 dl, dh, edx2, edx3;
			u8 cl, ch, ecx2, ecx3;
			u8 al, ah, eax2, eax3;
		};
	};
} __attribute__((packed));

static_assert(sizeof(struct biosregs) == BIOSREGS_SIZE);
static_assert(BIOSREGS_SIZE == 4 * BIOSREGS_WORDS);
static_assert(offsetof(struct biosregs, edi) == 0);
static_assert(offsetof(struct biosregs, ecx) == PUSHAL_ECX);
static_assert(offsetof(struct biosregs, eax) == 28);
static_assert(offsetof(struct biosregs, _fsgs) == PUSHAL_SIZE);
static_assert(offsetof(struct biosregs, gs) == 32 && offsetof(struct biosregs, fs) == 34);
static_assert(offsetof(struct biosregs, es) == 36 && offsetof(struct biosregs, ds) == 38);
static_assert(offsetof(struct biosregs, eflags) == 40);
static_assert(offsetof(struct biosregs, al) == 28 && offsetof(struct biosregs, ah) == 29);
static_assert(offsetof(struct biosregs, bl) == 16 && offsetof(struct biosregs, dh) == 21);

/* Code the bad-signature path runs: linked into the first three sectors. */
#define INIT_TEXT __attribute__((section(".inittext")))
/* Code run once, late in the main sequence, that the image keeps behind its
   constant data (setup.ld): the room left in the image's last page. */
#define LATE_TEXT __attribute__((section(".latetext"), noinline))
/* A buffer every use writes before it reads: linked beside the
   zero-initialised data but not cleared at entry (setup.ld), which saves a
   loop iteration per four bytes on every boot. */
#define NOINIT_DATA __attribute__((section(".noinit")))

/* ---- Port table ------------------------------------------------------ */

struct port_io_ops {
	u8 (*f_inb)(u16 port);
	void (*f_outb)(u8 v, u16 port);
	void (*f_outw)(u16 v, u16 port);
};

extern struct port_io_ops pio_ops;
void init_default_io_ops(void);

/* ---- The machine: primitives real in the image, simulated on the host - */

#ifdef SETUP_HOST
#include "sim_names.h"   /* tests/sim: stage names the host C library also has */
#include "sim_machine.h" /* tests/sim: the simulated PC */
#include "sim_cpu.h"     /* tests/sim: the simulated processor's instructions */
#else

extern char _end[]; /* end of the zero-initialised data, from the link */

/* The default port routines: one processor port instruction each. */
static inline u8 __inb(u16 port)
{
	u8 v;
	asm volatile("inb %1,%0" : "=a"(v) : "dN"(port));
	return v;
}
static inline void __outb(u8 v, u16 port)
{
	asm volatile("outb %0,%1" : : "a"(v), "dN"(port));
}
static inline void __outw(u16 v, u16 port)
{
	asm volatile("outw %0,%1" : : "a"(v), "dN"(port));
}

static inline u16 ds(void)
{
	u16 seg;
	asm("movw %%ds,%0" : "=rm"(seg));
	return seg;
}
static inline u16 fs(void)
{
	u16 seg;
	asm volatile("movw %%fs,%0" : "=rm"(seg));
	return seg;
}
static inline u16 gs(void)
{
	u16 seg;
	asm volatile("movw %%gs,%0" : "=rm"(seg));
	return seg;
}
static inline void set_fs(u16 seg)
{
	asm volatile("movw %0,%%fs" : : "rm"(seg));
}
static inline void set_gs(u16 seg)
{
	asm volatile("movw %0,%%gs" : : "rm"(seg));
}

/*
 * Far memory through FS and GS. The "memory" clobber keeps the compiler
 * from moving near accesses across them: FS or GS may name the setup
 * segment itself.
 */
static inline u8 rdfs8(addr_t addr)
{
	u8 v;
	asm volatile("movb %%fs:(%1),%0" : "=q"(v) : "r"(addr) : "memory");
	return v;
}
static inline u16 rdfs16(addr_t addr)
{
	u16 v;
	asm volatile("movw %%fs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}
static inline u32 rdfs32(addr_t addr)
{
	u32 v;
	asm volatile("movl %%fs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}
static inline void wrfs8(u8 v, addr_t addr)
{
	asm volatile("movb %0,%%fs:(%1)" : : "qi"(v), "r"(addr) : "memory");
}
static inline void wrfs16(u16 v, addr_t addr)
{
	asm volatile("movw %0,%%fs:(%1)" : : "ri"(v), "r"(addr) : "memory");
}
static inline void wrfs32(u32 v, addr_t addr)
{
	asm volatile("movl %0,%%fs:(%1)" : : "ri"(v), "r"(addr) : "memory");
}
/* Whether the byte at FS:addr + disp (a constant) is c: one compare, the
   flags taken as the answer. */
static inline __attribute__((always_inline)) bool fs_byte_is(addr_t addr, const int disp, u8 c)
{
	bool eq;
	asm volatile("cmpb %3,%%fs:%c2(%1)" : "=@ccz"(eq) : "r"(addr), "i"(disp), "qi"(c) : "memory");
	return eq;
}
static inline u8 rdgs8(addr_t addr)
{
	u8 v;
	asm volatile("movb %%gs:(%1),%0" : "=q"(v) : "r"(addr) : "memory");
	return v;
}
static inline u32 rdgs32(addr_t addr)
{
	u32 v;
	asm volatile("movl %%gs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}

/* Near pointers are offsets in the setup segment (CS = DS = ES = SS). */
static inline u16 ds_ofs(const void *p)
{
	return (u16)(uintptr_t)p;
}
static inline void *ds_ptr(u32 ofs)
{
	return (void *)(uintptr_t)ofs;
}

/* The current stack pointer (ESP; its upper half is 0 throughout the stage). */
static inline u32 stack_pointer(void)
{
	u32 sp;
	asm volatile("movl %%esp,%0" : "=rm"(sp));
	return sp;
}

static inline void cpu_relax(void)
{
	asm volatile("pause" : : : "memory"); /* spin-wait hint; a no-op before the P4 */
}
static inline void cli(void)
{
	asm volatile("cli" : : : "memory");
}

/* Descriptor-table register loads; the operand is the 6-byte gdt_ptr. */
struct gdt_ptr;
static inline void load_idt(const struct gdt_ptr *p)
{
	asm volatile("lidtl %0" : : "m"(*(const char(*)[6])p));
}
static inline void load_gdt(const struct gdt_ptr *p)
{
	asm volatile("lgdtl %0" : : "m"(*(const char(*)[6])p));
}

/*
 * Far-call the boot loader's real-mode hook (offset in the low half,
 * segment in the high half of hook). Its contract lets it change EAX,
 * EBX, ECX and EDX; it keeps the segments, the stack and DF.
 */
static inline void call_realmode_hook(u32 hook)
{
	asm volatile("lcallw *%0" : : "m"(hook) : "eax", "ebx", "ecx", "edx", "memory");
}

/* ---- Processor instructions of the feature probe and the CPU check ---- */

static inline u32 read_cr0(void)
{
	u32 cr0;
	asm volatile("movl %%cr0,%0" : "=r"(cr0));
	return cr0;
}
static inline void write_cr0(u32 cr0)
{
	asm volatile("movl %0,%%cr0" : : "r"(cr0) : "memory");
}
static inline u32 read_eflags(void)
{
	u32 f;
	asm volatile("pushfl; popl %0" : "=r"(f));
	return f;
}
static inline void write_eflags(u32 f)
{
	asm volatile("pushl %0; popfl" : : "g"(f) : "memory", "cc");
}
/* CPUID with EAX and ECX as given; all four results stored back. */
static inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid" : "+a"(*eax), "=b"(*ebx), "+c"(*ecx), "=d"(*edx));
}
static inline void rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	asm volatile("rdmsr" : "=a"(*lo), "=d"(*hi) : "c"(msr));
}
static inline void wrmsr(u32 msr, u32 lo, u32 hi)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}
/* The time-stamp counter (only where CPUID leaf 1 reports it). */
static inline u64 rdtsc(void)
{
	u64 v;
	asm volatile("rdtsc" : "=A"(v));
	return v;
}
/* A random dword: true with *v set when the carry says the value is valid. */
static inline bool rdrand32(u32 *v)
{
	bool ok;
	asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok) : : "cc");
	return ok;
}
static inline bool rdseed32(u32 *v)
{
	bool ok;
	asm volatile("rdseed %0; setc %1" : "=r"(*v), "=qm"(ok) : : "cc");
	return ok;
}
/* (hi:lo) / d and its remainder in one divl: the quotient must be below
   2^32 (else #DE). The stage has no 64-bit division routine. */
static inline u32 div64_32(u64 n, u32 d, u32 *rem)
{
	u32 q;
	asm("divl %4" : "=a"(q), "=d"(*rem) : "a"((u32)n), "d"((u32)(n >> 32)), "rm"(d));
	return q;
}
/* The coprocessor, without waiting: with none present the stores store nothing. */
static inline void fninit(void)
{
	asm volatile("fninit");
}
static inline void fnstsw(u16 *sw)
{
	asm volatile("fnstsw %0" : "+m"(*sw));
}
static inline void fnstcw(u16 *cw)
{
	asm volatile("fnstcw %0" : "+m"(*cw));
}

#endif /* SETUP_HOST */

/* Port access for the rest of the stage: always through the table, and
 * always inlined, so that no out-of-line copy lands outside the first
 * sectors the console's code lies in. */
#define PORT_INLINE static inline __attribute__((always_inline))
PORT_INLINE u8 inb(u16 port)
{
	return pio_ops.f_inb(port);
}
PORT_INLINE void outb(u8 v, u16 port)
{
	pio_ops.f_outb(v, port);
}
PORT_INLINE void outw(u16 v, u16 port)
{
	pio_ops.f_outw(v, port);
}

#define IO_DELAY_PORT 0x80 /* POST code port: no device of the stage listens */

/* Pacing for slow devices: a write that only costs time. */
static inline void io_delay(void)
{
	outb(0, IO_DELAY_PORT);
}

/* ---- Routines written in assembly (the host build simulates them) ---- */

extern "C" {
/* Firmware interrupt int_no with the registers of *ireg; results in *oreg if non-null. */
void intcall(u8 int_no, const struct biosregs *ireg, struct biosregs *oreg);
/* Halt forever. */
[[noreturn]] void die(void);
/* Switch to 32-bit protected mode and jump to entry with ESI = boot_params_linear. */
[[noreturn]] void protected_mode_jump(u32 entry, u32 boot_params_linear);

void *memcpy(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
void *copy_from_fs(void *dst, addr_t src, size_t len);
void *copy_to_fs(addr_t dst, void *src, size_t len);

/* The setup header in the loaded image, at offset 0x1F1 of the setup segment. */
extern struct setup_header hdr;
/*
 * The oldest command-line protocol: a record at offset 0x20 of the setup
 * segment, written there by the loader (zero in the image).
 */
struct old_cmdline {
	u16 cl_magic;  /* OLD_CL_MAGIC when present */
	u16 cl_offset; /* offset of the command line in its segment */
};
static_assert(sizeof(struct old_cmdline) == 4);
extern const struct old_cmdline old_cmdline;
/* The COFF header's NumberOfSections, at offset 0x46 (header.S). */
extern const u16 pe_section_count;
/* The build version text; hdr.kernel_version holds its offset - 0x200. */
extern const char kernel_version[];
/* Serial console port base, 0 for none (written by the entry code on its error path). */
extern int early_serial_base;
}
/* The speed the serial console's UART was programmed for, 0 when not known. */
extern u32 early_serial_baud;

/* ---- Registers ------------------------------------------------------- */

void initregs(struct biosregs *reg);

/* ---- The setup heap -------------------------------------------------- */

extern char *HEAP;
extern char *heap_end;

/* Align HEAP to a (a power of two), return it, and advance by s * n. */
static inline char *__get_heap(size_t s, size_t a, size_t n)
{
	char *tmp;

	HEAP = (char *)(((uintptr_t)HEAP + (a - 1)) & ~(uintptr_t)(a - 1));
	tmp = HEAP;
	HEAP += s * n;
	return tmp;
}
#define GET_HEAP(type, n) ((type *)__get_heap(sizeof(type), __alignof__(type), (n)))

/* Room for n more bytes? Both sides signed 32-bit: a heap_end below HEAP means none. */
static inline bool heap_free(size_t n)
{
	return (s32)(heap_end - HEAP) >= (s32)n;
}

/* ---- The areas of the stage ------------------------------------------ */

extern struct boot_params boot_params;

/* ctype.h, string.cpp: character tests, strings and numbers */
#include "ctype.h"
#include "string.h"

/* tty.cpp */
void putchar(int ch);
void puts(const char *str);
int getchar(void);
void kbd_flush(void);
int getchar_timeout(void);

/* printf.cpp: character counts, without the NUL; printf cuts a message at 1023 */
int printf(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
int vsprintf(char *buf, const char *fmt, va_list args);

/*
 * cmdline.cpp: the command line at a linear address, read in place
 * through FS. The value scanner returns -1 (no line, or no "option=")
 * or the full length of the last value, of which buffer holds up to
 * bufsize - 1 bytes and a NUL; the word scanner returns -1 (no line),
 * 0 (absent) or the position, from 1, of the first bare "option".
 */
int __cmdline_find_option(unsigned long cmdline_ptr, const char *option, char *buffer, int bufsize);
int __cmdline_find_option_bool(unsigned long cmdline_ptr, const char *option);

#define CMDLINE_LIMIT 0x100000 /* real mode reaches no command line at or above 1 MiB */

/* The command line the loader gave: -1, unread, when it lies out of reach. */
static inline int cmdline_find_option(const char *option, char *buffer, int bufsize)
{
	u32 cmd_line_ptr = boot_params.hdr.cmd_line_ptr;

	if (cmd_line_ptr >= CMDLINE_LIMIT)
		return -1;
	return __cmdline_find_option(cmd_line_ptr, option, buffer, bufsize);
}

static inline int cmdline_find_option_bool(const char *option)
{
	u32 cmd_line_ptr = boot_params.hdr.cmd_line_ptr;

	if (cmd_line_ptr >= CMDLINE_LIMIT)
		return -1;
	return __cmdline_find_option_bool(cmd_line_ptr, option);
}

/* memory.cpp */
void detect_memory(void);

/* ---- The kernel's memory (kernel_memory.cpp) ------------------------- */

/* Stop with a line when the kernel's memory is not usable RAM in the map. */
void check_kernel_memory(void);

/* a20.cpp */
int enable_a20(void);

/* pm.cpp */
[[noreturn]] void go_to_protected_mode(void);

/* cpuflags.cpp: the processor description, filled by the processor check */
struct cpu_features {
	int level;  /* class: 3, 4, the family, or 64 with long mode */
	int family; /* base family of CPUID leaf 1 */
	int model;
	u32 flags[22]; /* feature n is bit n % 32 of word n / 32 */
};
extern struct cpu_features cpu;

/* early_serial_console.cpp: the serial port named by "earlyprintk" or "console" */
void console_init(void);

/*
 * builtin.cpp: the image's own command line and ramdisk, where the loader
 * gave none. The COFF header's section count tells whether the image
 * carries them: four sections without, a fifth (.builtin) with.
 */
#define PE_SECTIONS_PLAIN 4
void use_builtin(void);
/* The built-in ramdisk where use_builtin handed it over (its linear address,
   else 0), and the table of its files (linear, file_count entries). */
extern u32 builtin_ramdisk, builtin_files, builtin_file_count;
/* Copy `bytes` (even, at most 64 KiB) from linear `from` into the setup
   segment at `to` with the firmware's block move; 0 when it did. */
int fetch_high(u32 from, void *to, u16 bytes);

/* cpu.cpp: 0 for a processor that can run the kernel; prints what is missing */
int validate_cpu(void);

/* video.cpp: the video mode, and the screen state in the zero page */
void set_video(void);

#endif /* __ASSEMBLER__ */

#endif /* SETUP_BOOT_H */

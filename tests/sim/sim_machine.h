/*
 * The simulated PC's side of the stage's machine seam (setup/boot.h
 * includes this in the host build, SETUP_HOST). Every primitive that is a
 * processor instruction or an assembly routine in the image is a call into
 * the simulated PC here. See sim.h for the machine itself.
 *
 * Included by setup/boot.h after its own types; not meant to be included
 * directly.
 */
#ifndef SETUP_SIM_MACHINE_H
#define SETUP_SIM_MACHINE_H

/*
 * Names of the stage that the host's C library also defines. The stage's
 * own sources include no system header, so renaming them here keeps the
 * two apart; test files include their system headers before boot.h.
 */
#define main setup_main
#define puts setup_puts
#define putchar setup_putchar
#define getchar setup_getchar

/* The end of the stage's data, in the simulated setup segment. */
char *sim_end_of_data(void);
#define _end (sim_end_of_data())

/* The default port routines. */
u8 __inb(u16 port);
void __outb(u8 v, u16 port);
void __outw(u16 v, u16 port);

/* Segment registers (CS = DS = ES = SS = the setup segment in the stage). */
u16 ds(void);
u16 fs(void);
u16 gs(void);
void set_fs(u16 seg);
void set_gs(u16 seg);

/* Far memory through FS and GS, with the A20 line applied. */
u8 rdfs8(addr_t addr);
u16 rdfs16(addr_t addr);
u32 rdfs32(addr_t addr);
void wrfs8(u8 v, addr_t addr);
void wrfs16(u16 v, addr_t addr);
void wrfs32(u32 v, addr_t addr);
u8 rdgs8(addr_t addr);
bool fs_byte_is(addr_t addr, int disp, u8 c);
u32 rdgs32(addr_t addr);

/*
 * Offsets in the setup segment. Pointers into the simulated segment map
 * to their true offsets; a host object of the stage (a global or a local)
 * gets a stable offset in a window the simulated PC reserves, through
 * which firmware and far accesses reach the object itself.
 */
u16 ds_ofs(const void *p);
void *ds_ptr(u32 ofs);

u32 stack_pointer(void);
void cpu_relax(void);
void cli(void);

struct gdt_ptr;
void load_idt(const struct gdt_ptr *p);
void load_gdt(const struct gdt_ptr *p);
void call_realmode_hook(u32 hook);

#endif /* SETUP_SIM_MACHINE_H */

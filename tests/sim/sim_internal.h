/*
 * What the parts of the simulated PC share among themselves: memory access
 * as the processor performs it, the record of port accesses, the A20 line,
 * and the entry points of the devices and the firmware. Not for tests.
 */
#ifndef SETUP_SIM_INTERNAL_H
#define SETUP_SIM_INTERNAL_H

#include "sim.h"


namespace sim::detail {

/* The byte at a linear address: a mapped host object of the stage, or
 * simulated memory with the A20 line applied. */
u8 *byte_at(machine &m, u32 linear);

/* Contiguous simulated memory for [linear, linear + len), or null when the
 * range may reach a mapped object or wraps at the A20 boundary. */
SIM_HOT inline u8 *plain_span(machine &m, u32 linear, size_t len)
{
	u32 base = m.setup_base();
	if (linear < base + window_end && linear + len > base)
		return nullptr;
	u32 last = linear + (u32)len - 1;
	if (!m.a20.on) {
		if ((linear ^ last) & a20_bit)
			return nullptr;
		linear &= ~a20_bit;
		last &= ~a20_bit;
	}
	if (last >= memory_size)
		return nullptr;
	return &m.memory[linear];
}

/* Far accesses seg:ofs, within the 64 KiB segment limit. */
void far_read(machine &m, u16 seg, u32 ofs, void *dst, size_t len);
void far_write(machine &m, u16 seg, u32 ofs, const void *src, size_t len);

/* Append a port access to the record, folding it into the last one when
 * it is the same access and nothing happened in between. */
void append_port(machine &m, bool out, u8 width, u16 port, u32 value);
SIM_HOT inline void record_port(machine &m, bool out, u8 width, u16 port, u32 value)
{
	if (!m.keep_records)
		return;
	port_access *last = m.last_port;
	if (last && last->seq == m.seq && last->out == out && last->width == width &&
	    last->port == port && last->value == value) {
		last->repeat++;
		return;
	}
	append_port(m, out, width, port, value);
}

/* A request to switch the A20 line through one of its switches; count
 * is that switch's request counter. */
void a20_request(machine &m, const a20_switch &sw, unsigned &count, bool on);

/* Time passing (processor.cpp): the clock, and the firmware's tick count
 * for each period of the PIT that IRQ0 was let through for. */
void advance(machine &m, u64 ns);
/* The PIT's channel 0 (processor.cpp): a read of port 0x40, a command. */
u8 pit_read(machine &m);
void pit_command(machine &m, u8 v);

/* The devices behind the ports (ports.cpp). */
u8 port_in(machine &m, u16 port);
void port_out(machine &m, u16 port, u16 value, u8 width);

/* The display (display.cpp): interrupt 0x10, the VGA ports, power-on. */
void display_interrupt(machine &m, biosregs &r);
bool display_port(u16 port);
u8 display_in(machine &m, u16 port);
void display_out(machine &m, u16 port, u8 v);
void display_defaults(machine &m);

/* The firmware's answer to one interrupt (firmware.cpp): r holds the input
 * image on entry and the output image on return. */
void firmware_interrupt(machine &m, u8 int_no, biosregs &r);

/* The firmware's power-on state (firmware.cpp). */
void firmware_defaults(firmware &fw);

} // namespace sim::detail

#endif /* SETUP_SIM_INTERNAL_H */

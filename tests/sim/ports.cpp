// The simulated PC's port devices: the keyboard controller and port 0x92
// (both can switch A20), the PIT's channel 0 (processor.cpp, on the
// clock), two UARTs, the interrupt controllers' masks, the
// CMOS index, the coprocessor ports and the delay port 0x80. The VGA
// registers are the display's (display.cpp).

#include <sstream>

#include "sim_internal.h"

namespace sim::detail {

// Ports, as the devices' data sheets number them.
constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64; // read: status; write: command
constexpr u8 KBC_OBF = 0x01;     // status: a byte waits at 0x60
constexpr u8 KBC_IBF = 0x02;     // status: the last byte written is not yet taken
constexpr u8 KBC_WRITE_OUTPUT = 0xd1; // command: the next data byte is the output port
constexpr u8 KBC_OUTPUT_A20 = 0x02;   // output port bit 1: the A20 line
constexpr u8 KBC_STALE_BYTE = 0xfa;   // what a waiting byte reads as
constexpr u16 SYSCTL_A = 0x92;
constexpr u8 SYSCTL_A20 = 0x02;
constexpr u8 SYSCTL_RESET = 0x01;
constexpr u16 PIC_MASTER_IMR = 0x21, PIC_SLAVE_IMR = 0xa1;
constexpr u16 CMOS_INDEX = 0x70, CMOS_DATA = 0x71;
constexpr u16 FPU_CLEAR_BUSY = 0xf0, FPU_RESET = 0xf1;
constexpr u16 PIT_CH0 = 0x40, PIT_COMMAND = 0x43;
constexpr u16 COM1 = 0x3f8, COM2 = 0x2f8;
constexpr u8 UART_LCR_DLAB = 0x80;          // divisor latch access
constexpr u8 UART_LSR_READY = 0x60;         // transmitter holding register and shifter empty
constexpr u8 NO_DEVICE = 0xff;              // what an unconnected port reads

/* ---- Keyboard controller ------------------------------------------------ */

static u8 kbc_status(machine &m)
{
	switch (m.kbc.kind) {
	case kbc_kind::absent:
		return 0xff;
	case kbc_kind::stuck_full:
		return KBC_IBF;
	case kbc_kind::endless_output:
		return KBC_OBF;
	case kbc_kind::normal:
		break;
	}
	u8 status = m.kbc.stale_bytes ? KBC_OBF : 0;
	if (m.kbc_busy) {
		status |= KBC_IBF;
		m.kbc_busy--;
	}
	return status;
}

static u8 kbc_data(machine &m)
{
	switch (m.kbc.kind) {
	case kbc_kind::absent:
		return 0xff;
	case kbc_kind::endless_output:
		return KBC_STALE_BYTE;
	case kbc_kind::stuck_full:
		return 0;
	case kbc_kind::normal:
		break;
	}
	if (!m.kbc.stale_bytes)
		return 0;
	m.kbc.stale_bytes--;
	return KBC_STALE_BYTE;
}

static void kbc_write(machine &m, u16 port, u8 v)
{
	if (m.kbc.kind != kbc_kind::normal)
		return;
	m.kbc_busy = 1; // taken after one status read
	if (port == KBC_STATUS) {
		m.kbc_expect_output = (v == KBC_WRITE_OUTPUT);
	} else if (m.kbc_expect_output) {
		m.kbc_expect_output = false;
		m.kbc_output_port = v;
		a20_request(m, m.kbc.a20, m.kbc_a20_requests, v & KBC_OUTPUT_A20);
	}
}

/* ---- UARTs -------------------------------------------------------------- */

static uart_model *uart_at(machine &m, u16 port, u16 &reg)
{
	if (port >= COM1 && port < COM1 + 8) {
		reg = port - COM1;
		return &m.com1;
	}
	if (port >= COM2 && port < COM2 + 8) {
		reg = port - COM2;
		return &m.com2;
	}
	return nullptr;
}

static u8 uart_read(uart_model &u, u16 reg)
{
	bool dlab = u.lcr & UART_LCR_DLAB;
	switch (reg) {
	case 0: return dlab ? u.dll : 0;
	case 1: return dlab ? u.dlm : u.ier;
	case 2: return 0x01; // no interrupt pending
	case 3: return u.lcr;
	case 4: return u.mcr;
	case 5:
		if (u.busy_reads == never_ready || u.reads_since_tx < u.busy_reads) {
			u.reads_since_tx++;
			return 0x00;
		}
		return UART_LSR_READY;
	case 6: return 0xb0; // carrier, data set ready, clear to send
	default: return u.scr;
	}
}

static void uart_write(uart_model &u, u16 reg, u8 v)
{
	bool dlab = u.lcr & UART_LCR_DLAB;
	switch (reg) {
	case 0:
		if (dlab) {
			u.dll = v;
		} else {
			u.tx += (char)v;
			u.reads_since_tx = 0;
		}
		break;
	case 1:
		(dlab ? u.dlm : u.ier) = v;
		break;
	case 2: u.fcr = v; break;
	case 3: u.lcr = v; break;
	case 4: u.mcr = v; break;
	case 7: u.scr = v; break;
	default: break; // line and modem status are read-only
	}
}

/* ---- The port bus ------------------------------------------------------- */

u8 port_in(machine &m, u16 port)
{
	u16 reg;
	if (uart_model *u = uart_at(m, port, reg))
		return uart_read(*u, reg);
	if (display_port(port))
		return display_in(m, port);

	switch (port) {
	case PIT_CH0: return pit_read(m);
	case KBC_DATA: return kbc_data(m);
	case KBC_STATUS: return kbc_status(m);
	case SYSCTL_A: return m.port92.value;
	case PIC_MASTER_IMR: return m.pic_master_mask;
	case PIC_SLAVE_IMR: return m.pic_slave_mask;
	case CMOS_DATA: return 0;
	default: return NO_DEVICE;
	}
}

void port_out(machine &m, u16 port, u16 value, u8 width)
{
	u8 v = (u8)value;

	if (port == IO_DELAY_PORT) {
		if (m.a20.pending && --m.a20.delays_left == 0) {
			m.a20.on = m.a20.pending_on;
			m.a20.pending = false;
		}
		return;
	}
	if (width != 1) {
		// Every device here is 8 bits wide: a word write is two byte
		// writes, the low byte to the port and the high byte to the next
		// (how the VGA index/data pairs take index and value at once).
		port_out(m, port, v, 1);
		port_out(m, (u16)(port + 1), (u8)(value >> 8), 1);
		return;
	}
	if (display_port(port)) {
		display_out(m, port, v);
		return;
	}

	u16 reg;
	if (uart_model *u = uart_at(m, port, reg)) {
		uart_write(*u, reg, v);
		return;
	}

	switch (port) {
	case KBC_DATA:
	case KBC_STATUS:
		kbc_write(m, port, v);
		break;
	case SYSCTL_A:
		if (v & SYSCTL_RESET) {
			std::ostringstream msg;
			msg << "port 0x92 written with bit 0 set (0x" << std::hex << +v
			    << "): the machine resets";
			throw fault(msg.str());
		}
		m.port92.value = v;
		a20_request(m, m.port92.a20, m.port92_a20_requests, v & SYSCTL_A20);
		break;
	case PIT_COMMAND: pit_command(m, v); break;
	case PIC_MASTER_IMR: m.pic_master_mask = v; break;
	case PIC_SLAVE_IMR: m.pic_slave_mask = v; break;
	case CMOS_INDEX: m.cmos_index = v; break;
	case FPU_CLEAR_BUSY:
	case FPU_RESET:
		m.fpu_writes++;
		break;
	default: break;
	}
}

} // namespace sim::detail

/* ---- The default port routines of the seam ----------------------------- */

u8 __inb(u16 port)
{
	sim::machine &m = sim::pc();
	u8 v;
	if (!m.port_script || !m.port_script(port, v))
		v = sim::detail::port_in(m, port);
	sim::detail::record_port(m, false, 1, port, v);
	return v;
}

[[gnu::noinline]] static void outb_long(u8 v, u16 port)
{
	sim::machine &m = sim::pc();
	sim::detail::record_port(m, true, 1, port, v);
	sim::detail::port_out(m, port, v, 1);
}

// Port 0x80 only costs time; the A20 line's settling is counted in it. A
// repeat of the last access is folded into its record in a short leaf: the
// A20 test writes here millions of times.
SIM_HOT void __outb(u8 v, u16 port)
{
	sim::machine *m = sim::the_machine;
	if (m && port == IO_DELAY_PORT && !m->a20.pending) {
		if (!m->keep_records)
			return;
		sim::port_access *last = m->last_port;
		if (last && last->seq == m->seq && last->out && last->width == 1 &&
		    last->port == port && last->value == v) {
			last->repeat++;
			return;
		}
	}
	outb_long(v, port);
}

void __outw(u16 v, u16 port)
{
	sim::machine &m = sim::pc();
	sim::detail::record_port(m, true, 2, port, v);
	sim::detail::port_out(m, port, v, 2);
}

// The simulated PC's firmware: the interrupt services the stage calls, with
// defaults a test can change or replace by a script.

#include <algorithm>
#include <vector>

#include "sim_internal.h"

namespace sim::detail {

constexpr u32 SMAP = 0x534d4150; // "SMAP", the memory-map signature
constexpr u8 UNSUPPORTED = 0x86; // AH of a function the firmware does not know

static void set_carry(biosregs &r, bool on)
{
	if (on)
		r.eflags |= X86_EFLAGS_CF;
	else
		r.eflags &= ~X86_EFLAGS_CF;
}

static void set_zero(biosregs &r, bool on)
{
	if (on)
		r.eflags |= X86_EFLAGS_ZF;
	else
		r.eflags &= ~X86_EFLAGS_ZF;
}

void firmware_defaults(firmware &fw)
{
	// The map QEMU 7.2 with SeaBIOS 1.16.2 gives with -m 256.
	fw.e820 = {
		{0x0000000000, 0x0009fc00, 1}, {0x000009fc00, 0x00000400, 2},
		{0x00000f0000, 0x00010000, 2}, {0x0000100000, 0x0fee0000, 1},
		{0x000ffe0000, 0x00020000, 2}, {0x00fffc0000, 0x00040000, 2},
		{0xfd00000000, 0x300000000, 2},
	};
}

/* ---- 0x15: system services ---------------------------------------------- */

static void memory_map(machine &m, biosregs &r)
{
	firmware &fw = m.fw;
	unsigned call = ++fw.e820_calls;
	u32 index = r.ebx;

	if (fw.e820.empty() || (!fw.e820_endless && index >= fw.e820.size())) {
		set_carry(r, true); // past the end
		r.ah = UNSUPPORTED;
		return;
	}

	const boot_e820_entry &entry = fw.e820[index % fw.e820.size()];
	far_write(m, r.es, r.di, &entry, std::min<size_t>(r.cx, sizeof(entry)));
	// The ACPI 3 form: 24 bytes asked and given.
	if (r.cx >= 24 && fw.e820_length >= 24) {
		size_t i = index % fw.e820.size();
		u32 ext = i < fw.e820_ext.size() ? fw.e820_ext[i] : 1;
		far_write(m, r.es, r.di + 20, &ext, sizeof(ext));
	}
	r.eax = SMAP;
	r.ecx = fw.e820_length;
	bool last = index + 1 >= fw.e820.size();
	r.ebx = (last && !fw.e820_endless && !fw.e820_end_by_carry) ? 0 : index + 1;
	set_carry(r, false);

	// The faults write the buffer first, so an entry wrongly kept would show.
	if (call == fw.e820_carry_at)
		set_carry(r, true);
	if (call == fw.e820_bad_sig_at)
		r.eax = 0xe820;
}

// A linear address below 0x10FFF0 as segment and offset.
static u16 seg_of(u32 linear)
{
	return linear < 0xffff0 ? (u16)(linear >> 4) : 0xffff;
}

// The block move (AH 0x87): CX words from the source descriptor's base
// to the destination's, the table (six descriptors) at ES:SI. Bytes
// outside the simulated memory fail as the firmware's gate would.
static void block_move(machine &m, biosregs &r)
{
	u8 gdt[48];
	far_read(m, r.es, r.si, gdt, sizeof gdt);
	auto base = [&](int at) { return gdt[at + 2] | gdt[at + 3] << 8 | gdt[at + 4] << 16 | (u32)gdt[at + 7] << 24; };
	u32 from = base(0x10), to = base(0x18), len = (u32)r.cx * 2;
	bool extended = false; // the source reaches a block of extended memory
	for (const auto &[at, block] : m.fw.extended)
		extended |= (u64)from < (u64)at + block.size() && (u64)from + len > at;
	if (((u64)from + len > memory_size && !extended) || (u64)to + len > memory_size) {
		set_carry(r, true);
		r.ah = 0x03; // gate A20 failed: the nearest of its errors
		return;
	}
	std::vector<u8> bytes(len, 0xff);
	if (from < memory_size)
		far_read(m, seg_of(from), from - ((u32)seg_of(from) << 4), bytes.data(),
			 std::min<u64>(len, memory_size - from));
	for (const auto &[at, block] : m.fw.extended)
		for (u32 i = 0; i < len; i++)
			if ((u64)from + i >= at && (u64)from + i < (u64)at + block.size())
				bytes[i] = block[from + i - at];
	far_write(m, seg_of(to), to - ((u32)seg_of(to) << 4), bytes.data(), len);
	m.fw.block_moves++;
	set_carry(r, false);
	r.ah = 0;
}

static void system_services(machine &m, biosregs &r)
{
	firmware &fw = m.fw;

	if (r.ax == 0x2401) { // enable A20
		a20_request(m, fw.a20, fw.a20_calls, true);
		bool works = fw.a20.works_from != never && fw.a20_calls >= fw.a20.works_from;
		set_carry(r, !works);
		r.ah = works ? 0 : UNSUPPORTED;
	} else if (r.ax == 0xe820) {
		memory_map(m, r);
	} else if (r.ax == 0xe801) {
		// A failure still loads the registers: only the carry tells.
		r.ax = fw.e801.ax;
		r.bx = fw.e801.bx;
		r.cx = fw.e801.cx;
		r.dx = fw.e801.dx;
		set_carry(r, fw.e801.carry);
	} else if (r.ah == 0x87) {
		block_move(m, r);
	} else if (r.ah == 0x88) {
		r.ax = fw.ext88.ax; // what comes back, whatever the carry
		set_carry(r, fw.ext88.carry);
	} else if (r.ax == 0xe980 && fw.ist.supported) {
		r.eax = fw.ist.eax;
		r.ebx = fw.ist.ebx;
		r.ecx = fw.ist.ecx;
		r.edx = fw.ist.edx;
		set_carry(r, false);
	}
	// Anything else (0xEC00, an unsupported 0xE980): returned untouched.
}

/* ---- 0x16: keyboard ----------------------------------------------------- */

static bool key_waiting(const firmware &fw)
{
	return !fw.keys.empty() && fw.keys.front().at_clock_read <= fw.clock_reads;
}

static void keyboard(machine &m, biosregs &r)
{
	firmware &fw = m.fw;

	if (r.ah == 0x00) { // read a key, waiting for one
		if (!key_waiting(fw))
			throw fault("the stage reads a key and none is waiting: it would wait for ever");
		r.ax = fw.keys.front().code;
		fw.keys.pop_front();
	} else if (r.ah == 0x01) { // key waiting?
		bool waiting = key_waiting(fw);
		set_zero(r, !waiting);
		if (waiting)
			r.ax = fw.keys.front().code;
	} else if (r.ah == 0x02) { // shift state
		r.al = fw.shift_state;
	}
	// AX 0x0305 (typematic rate): nothing to answer.
}

/* ---- 0x1A: clock -------------------------------------------------------- */

static u8 from_bcd(u8 v)
{
	return (u8)((v >> 4) * 10 + (v & 0x0f));
}
static u8 to_bcd(unsigned v)
{
	return (u8)(((v / 10) << 4) | (v % 10));
}

static void clock(machine &m, biosregs &r)
{
	firmware &fw = m.fw;

	if (r.ah == 0x04) { // the date
		r.ch = fw.century;
		r.cl = fw.year;
		r.dh = fw.month;
		r.dl = fw.day;
		set_carry(r, fw.date_carry);
		return;
	}
	if (r.ah != 0x02)
		return;
	unsigned n = fw.clock_reads++;
	unsigned ticks = fw.reads_per_second ? n / fw.reads_per_second : 0;
	r.dh = to_bcd((from_bcd(fw.seconds) + ticks) % 60);
	r.dl = fw.daylight;
	r.ch = fw.hours;
	r.cl = fw.minutes;
	set_carry(r, fw.time_carry);
}

void firmware_interrupt(machine &m, u8 int_no, biosregs &r)
{
	if (m.fw.script && m.fw.script(int_no, r))
		return;

	switch (int_no) {
	case 0x10: // the display (display.cpp); teletype output also lands in screen
		display_interrupt(m, r);
		break;
	case 0x15:
		system_services(m, r);
		break;
	case 0x16:
		keyboard(m, r);
		break;
	case 0x1a:
		clock(m, r);
		break;
	}
}

} // namespace sim::detail

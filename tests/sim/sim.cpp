// The simulated PC's core: memory and the setup segment, the window through
// which firmware and far accesses reach the stage's host objects, the
// seam's processor primitives (those of the feature probe are in
// processor.cpp), the records and the test API.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "cpuflags.h" // cpu_vendor, loaded_flags: cleared on reset
#include "records.h" // the records' state: cleared on reset
#include "sim_internal.h"
#include "video.h" // the video registry and globals: cleared on reset

// The VESA driver's two firmware buffers; their layouts are the driver's
// own (each 256 bytes, as it asserts), so they are cleared by size here.
struct vesa_general_info;
struct vesa_mode_info;
extern struct vesa_general_info vginfo;
extern struct vesa_mode_info vminfo;
constexpr size_t vbe_block_size = 256;

// The image's own objects. old_cmdline is read-only to the stage; the
// simulation writes it through this alias.
extern "C" {
struct setup_header hdr;
struct old_cmdline sim_old_cmdline;
extern const struct old_cmdline old_cmdline __attribute__((alias("sim_old_cmdline")));
u16 sim_pe_section_count = 4;
extern const u16 pe_section_count __attribute__((alias("sim_pe_section_count")));
}

namespace sim {

constinit machine *the_machine = nullptr;

machine &first_use()
{
	// Constructed on first use: main.cpp's HEAP = _end may come first.
	static machine m;
	the_machine = &m;
	return m;
}

namespace detail {

static u8 *mapped(machine &m, u32 rel)
{
	for (const machine::mapping &mp : m.mappings)
		if (rel >= mp.ofs && rel < (u32)mp.ofs + mp.len)
			return mp.host + (rel - mp.ofs);
	return nullptr;
}

// A whole range inside one mapped object (a firmware block written into a
// buffer of the stage), or null.
static u8 *mapped_span(machine &m, u32 linear, size_t len)
{
	u32 rel = linear - m.setup_base();
	if (rel >= window_end)
		return nullptr;
	for (const machine::mapping &mp : m.mappings)
		if (rel >= mp.ofs && rel + len <= (u32)mp.ofs + mp.len)
			return mp.host + (rel - mp.ofs);
	return nullptr;
}

// The faults live out of line, so that the paths the stage runs millions of
// times (the A20 test) stay small.
[[noreturn, gnu::noinline, gnu::cold]] static void unmapped_fault(u32 rel)
{
	std::ostringstream msg;
	msg << "access to setup offset 0x" << std::hex << rel
	    << " in the host-object window, where no object is mapped";
	throw fault(msg.str());
}

[[noreturn, gnu::noinline, gnu::cold]] static void limit_fault(u32 ofs, size_t len)
{
	std::ostringstream msg;
	msg << "access at offset 0x" << std::hex << ofs << " of 0x" << len
	    << " bytes crosses the 64 KiB segment limit";
	throw fault(msg.str());
}

u8 *byte_at(machine &m, u32 linear)
{
	u32 rel = linear - m.setup_base();
	if (rel < window_end) {
		if (u8 *host = mapped(m, rel))
			return host;
		if (rel >= window_base)
			unmapped_fault(rel);
	}
	if (!m.a20.on)
		linear &= ~a20_bit;
	if (linear >= memory_size)
		throw fault("linear address beyond the simulated memory");
	return &m.memory[linear];
}

static inline void check_limit(u32 ofs, size_t len)
{
	if (ofs > 0x10000 || ofs + len > 0x10000)
		limit_fault(ofs, len);
}

void far_read(machine &m, u16 seg, u32 ofs, void *dst, size_t len)
{
	check_limit(ofs, len);
	u32 linear = ((u32)seg << 4) + ofs;
	if (u8 *p = plain_span(m, linear, len)) {
		memcpy(dst, p, len);
		return;
	}
	if (u8 *p = mapped_span(m, linear, len)) {
		memcpy(dst, p, len);
		return;
	}
	for (size_t i = 0; i < len; i++)
		static_cast<u8 *>(dst)[i] = *byte_at(m, linear + (u32)i);
}

void far_write(machine &m, u16 seg, u32 ofs, const void *src, size_t len)
{
	check_limit(ofs, len);
	u32 linear = ((u32)seg << 4) + ofs;
	if (u8 *p = plain_span(m, linear, len)) {
		memcpy(p, src, len);
		return;
	}
	if (u8 *p = mapped_span(m, linear, len)) {
		memcpy(p, src, len);
		return;
	}
	for (size_t i = 0; i < len; i++)
		*byte_at(m, linear + (u32)i) = static_cast<const u8 *>(src)[i];
}

void append_port(machine &m, bool out, u8 width, u16 port, u32 value)
{
	if (!m.keep_records) {
		m.last_port = nullptr;
		return;
	}
	m.ports.push_back({out, width, port, value, 1, ++m.seq});
	m.last_port = &m.ports.back();
}

void a20_request(machine &m, const a20_switch &sw, unsigned &count, bool on)
{
	count++;
	if (sw.works_from == never || count < sw.works_from)
		return;
	if (sw.settle_delays == 0) {
		m.a20.on = on;
		m.a20.pending = false;
	} else {
		m.a20.pending = true;
		m.a20.pending_on = on;
		m.a20.delays_left = sw.settle_delays;
	}
}

} // namespace detail

using namespace detail;

/* ---- Records and their printed forms ----------------------------------- */

bool operator==(const port_access &a, const port_access &b)
{
	return a.out == b.out && a.width == b.width && a.port == b.port && a.value == b.value &&
	       a.repeat == b.repeat;
}

static std::string hex(u32 v, int digits)
{
	std::ostringstream os;
	os << "0x" << std::hex << std::setw(digits) << std::setfill('0') << v;
	return os.str();
}

std::ostream &operator<<(std::ostream &os, const port_access &a)
{
	os << (a.out ? "out" : "in") << 8 * a.width << ' ' << hex(a.port, 2) << ' '
	   << hex(a.value, 2 * a.width);
	if (a.repeat != 1)
		os << " x" << std::dec << a.repeat;
	return os;
}

port_access in8(u16 port, u8 value, u32 repeat)
{
	return {false, 1, port, value, repeat};
}
port_access out8(u16 port, u8 value, u32 repeat)
{
	return {true, 1, port, value, repeat};
}
port_access out16(u16 port, u16 value, u32 repeat)
{
	return {true, 2, port, value, repeat};
}

std::ostream &operator<<(std::ostream &os, const bios_call &c)
{
	return os << "int " << hex(c.int_no, 2) << " in: " << c.in << " out: " << c.out;
}

std::ostream &operator<<(std::ostream &os, const cpu_event &e)
{
	switch (e.kind) {
	case cpu_event::cli:
		return os << "cli";
	case cpu_event::lidt:
		return os << "lidt base=" << hex(e.a, 8) << " limit=" << hex(e.b, 4);
	case cpu_event::lgdt:
		return os << "lgdt base=" << hex(e.a, 8) << " limit=" << hex(e.b, 4);
	case cpu_event::hook:
		return os << "hook " << hex(e.a, 8);
	case cpu_event::jump:
		return os << "jump " << hex(e.a, 8) << " esi=" << hex(e.b, 8);
	case cpu_event::die:
		return os << "die";
	}
	return os << "?";
}

std::ostream &operator<<(std::ostream &os, const cpu_insn &i)
{
	switch (i.kind) {
	case cpu_insn::cpuid:
		return os << "cpuid " << hex(i.a, 8) << '.' << std::dec << i.b;
	case cpu_insn::rdmsr:
		return os << "rdmsr " << hex(i.a, 8) << ' ' << hex((u32)(i.value >> 32), 8) << ':'
			  << hex((u32)i.value, 8).substr(2);
	case cpu_insn::wrmsr:
		return os << "wrmsr " << hex(i.a, 8) << ' ' << hex((u32)(i.value >> 32), 8) << ':'
			  << hex((u32)i.value, 8).substr(2);
	case cpu_insn::write_cr0:
		return os << "cr0 <- " << hex(i.a, 8);
	case cpu_insn::write_eflags:
		return os << "eflags <- " << hex(i.a, 8);
	case cpu_insn::fninit:
		return os << "fninit";
	}
	return os << "?";
}

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
	switch (o.end) {
	case outcome::returned:
		os << "returned";
		break;
	case outcome::halted:
		os << "halted";
		break;
	case outcome::handed_over:
		os << "handed over to " << hex(o.entry, 8) << " with esi=" << hex(o.esi, 8);
		break;
	}
	return os << ", screen \"" << o.screen << '"';
}

void machine::clear_records()
{
	ports.clear();
	calls.clear();
	events.clear();
	insns.clear();
	last_port = nullptr;
	seq = 0;
}

unsigned machine::count_calls(u8 int_no, u16 ax) const
{
	return (unsigned)std::count_if(calls.begin(), calls.end(), [&](const bios_call &c) {
		return c.int_no == int_no && c.in.ax == ax;
	});
}

unsigned machine::count_port(bool out, u16 port) const
{
	unsigned n = 0;
	for (const port_access &a : ports)
		if (a.out == out && a.port == port)
			n += a.repeat;
	return n;
}

static void append_escaped(std::string &s, char c)
{
	switch (c) {
	case '\r': s += "\\r"; break;
	case '\n': s += "\\n"; break;
	case '\a': s += "\\a"; break;
	default: s += c; break;
	}
}

static bool is_teletype(const bios_call &c)
{
	return c.int_no == 0x10 && c.in.ah == 0x0e;
}

std::vector<std::string> machine::trace() const
{
	std::vector<std::string> lines;
	size_t p = 0, c = 0, e = 0, n = 0;
	bool in_tty = false; // the last line is an open run of teletype characters
	const u64 none = ~0ull;

	while (p < ports.size() || c < calls.size() || e < events.size() || n < insns.size()) {
		u64 sp = p < ports.size() ? ports[p].seq : none;
		u64 sc = c < calls.size() ? calls[c].seq : none;
		u64 se = e < events.size() ? events[e].seq : none;
		u64 sn = n < insns.size() ? insns[n].seq : none;
		u64 first = std::min({sp, sc, se, sn});
		std::ostringstream os;

		if (sc == first) {
			const bios_call &call = calls[c++];
			if (is_teletype(call)) {
				if (!in_tty) {
					lines.push_back("tty \"");
					in_tty = true;
				} else {
					lines.back().pop_back(); // reopen the quote
				}
				append_escaped(lines.back(), (char)call.in.al);
				lines.back() += '"';
				continue;
			}
			os << "int " << hex(call.int_no, 2) << " ax=" << hex(call.in.ax, 4);
		} else if (sp == first) {
			os << ports[p++];
		} else if (se == first) {
			os << events[e++];
		} else {
			os << insns[n++];
		}
		in_tty = false;
		lines.push_back(os.str());
	}
	return lines;
}

/* ---- Test API ---------------------------------------------------------- */

void reset(u16 setup_seg)
{
	machine &m = pc();

	memset(m.memory, 0, sizeof(m.memory));
	m.setup_seg = setup_seg;
	m.fs = m.gs = setup_seg;
	m.stack_pointer = default_stack_pointer;
	m.interrupts_on = true;
	m.a20 = a20_line{};
	m.fw = firmware{};
	firmware_defaults(m.fw);
	m.kbc = kbc_model{};
	m.port92 = port92_model{};
	m.com1 = uart_model{};
	m.com2 = uart_model{};
	m.pic_master_mask = m.pic_slave_mask = m.cmos_index = 0;
	m.fpu_writes = 0;
	display_defaults(m); // after the memory: it fills the data area and the text buffer
	m.processor = default_processor();
	m.clock = clock_model{};
	m.random = random_model{};
	m.clear_records();
	m.kbc_busy = m.kbc_a20_requests = m.port92_a20_requests = 0;
	m.kbc_expect_output = false;
	m.kbc_output_port = 0xdd;
	m.watch_far_write = nullptr;
	m.watch_context = nullptr;
	m.port_script = nullptr;
	m.keep_records = true;
	m.unrecorded_calls = 0;

	// The objects of the image the stage reaches by name, at their offsets,
	// and the zero page first in the window.
	m.mappings = {
		{old_cmdline_offset, sizeof(sim_old_cmdline), (u8 *)&sim_old_cmdline},
		{hdr_offset, sizeof(hdr), (u8 *)&hdr},
		{window_base, sizeof(boot_params), (u8 *)&boot_params},
	};
	m.next_slot = window_base + sizeof(boot_params) + window_guard;
	// The firmware writes whole blocks into these two. Each gets its own
	// span: mapped on first use, the second could fall inside the first's
	// slot wherever the compiler puts them side by side, and a block
	// written there would run past that slot's end.
	for (void *block : {(void *)&vginfo, (void *)&vminfo}) {
		m.mappings.push_back({m.next_slot, (u16)vbe_block_size, (u8 *)block});
		m.next_slot += vbe_block_size + window_guard;
	}

	// What the entry code clears before main, and what the loader fills.
	memset(&hdr, 0, sizeof(hdr));
	sim_old_cmdline = {};
	sim_pe_section_count = 4;
	memset(&boot_params, 0, sizeof(boot_params));
	memset(&cpu, 0, sizeof(cpu));
	memset(cpu_vendor, 0, sizeof(cpu_vendor));
	loaded_flags = false;
	pio_ops = port_io_ops{};
	early_serial_base = 0;
	early_serial_baud = 0;
	builtin_ramdisk = builtin_files = builtin_file_count = 0;
	records = records_state{};
	HEAP = heap_end = _end;

	// The video code's state: the registry as the image holds it (no
	// lists, the VGA driver's name before its probe), the shared globals,
	// the saved screen and the firmware buffers.
	for (card_info *card : video_cards) {
		card->modes = nullptr;
		card->nmodes = 0;
	}
	video_vga.card_name = "VGA";
	memset(video_probed, 0, sizeof(video_probed));
	adapter = force_x = force_y = do_restore = graphic_mode = 0;
	video_segment = 0;
	saved = saved_screen{};
	memset(&vginfo, 0, vbe_block_size);
	memset(&vminfo, 0, vbe_block_size);
}

void load_header(const std::string &image_path)
{
	std::ifstream f(image_path, std::ios::binary);
	if (!f)
		throw fault("cannot open the image " + image_path);
	f.seekg(SETUP_HEADER_OFFSET);
	f.read(reinterpret_cast<char *>(&hdr), sizeof(hdr));
	if (f.gcount() != (std::streamsize)sizeof(hdr))
		throw fault("the image " + image_path + " ends inside the setup header");
}

void set_pe_section_count(u16 count)
{
	sim_pe_section_count = count;
}

void set_old_cmdline(u16 magic, u16 offset)
{
	sim_old_cmdline = {magic, offset};
}

void place(u32 linear, const void *data, size_t len)
{
	machine &m = pc();
	u32 base = m.setup_base();
	for (size_t i = 0; i < len; i++) {
		u32 rel = linear + (u32)i - base;
		if (rel < window_end && (mapped(m, rel) || rel >= window_base)) {
			std::ostringstream msg;
			msg << "placing bytes at setup offset 0x" << std::hex << rel
			    << " would overwrite the stage's own objects (window 0x" << window_base
			    << "..0x" << window_end << ", header 0x" << hdr_offset << ")";
			throw fault(msg.str());
		}
	}
	for (size_t i = 0; i < len; i++)
		*byte_at(m, linear + (u32)i) = static_cast<const u8 *>(data)[i];
}

void place_string(u32 linear, const std::string &text)
{
	place(linear, text.c_str(), text.size() + 1);
}

void read(u32 linear, void *dst, size_t len)
{
	machine &m = pc();
	for (size_t i = 0; i < len; i++)
		static_cast<u8 *>(dst)[i] = *byte_at(m, linear + (u32)i);
}

u32 read32(u32 linear)
{
	u32 v;
	read(linear, &v, sizeof(v));
	return v;
}

outcome run(const std::function<void()> &entry)
{
	outcome o;
	o.end = outcome::returned;
	try {
		entry();
	} catch (const halted &) {
		o.end = outcome::halted;
	} catch (const handed_over &h) {
		o.end = outcome::handed_over;
		o.entry = h.entry;
		o.esi = h.esi;
	}
	o.screen = pc().fw.screen;
	return o;
}

} // namespace sim

std::ostream &operator<<(std::ostream &os, const biosregs &r)
{
	return os << "eax=" << sim::hex(r.eax, 8) << " ebx=" << sim::hex(r.ebx, 8)
		  << " ecx=" << sim::hex(r.ecx, 8) << " edx=" << sim::hex(r.edx, 8)
		  << " esi=" << sim::hex(r.esi, 8) << " edi=" << sim::hex(r.edi, 8)
		  << " ebp=" << sim::hex(r.ebp, 8) << " ds=" << sim::hex(r.ds, 4)
		  << " es=" << sim::hex(r.es, 4) << " fs=" << sim::hex(r.fs, 4)
		  << " gs=" << sim::hex(r.gs, 4) << " eflags=" << sim::hex(r.eflags, 8);
}

/* ---- The seam: what boot.h and sim_machine.h declare -------------------- */

using sim::pc;

char *sim_end_of_data(void)
{
	sim::machine &m = pc();
	return reinterpret_cast<char *>(&m.memory[m.setup_base() + sim::end_of_data]);
}

u16 ds(void)
{
	return pc().setup_seg;
}
u16 fs(void)
{
	return pc().fs;
}
u16 gs(void)
{
	return pc().gs;
}
void set_fs(u16 seg)
{
	pc().fs = seg;
}
void set_gs(u16 seg)
{
	pc().gs = seg;
}

// The A20 test runs these millions of times. Plain memory is reached in a
// short leaf; everything else (the machine not yet built, mapped objects,
// the A20 wrap inside an access, the segment limit) goes the long way.
template <typename T> [[gnu::noinline]] static T far_get_slow(u16 seg, addr_t addr)
{
	T v;
	sim::detail::far_read(pc(), seg, addr, &v, sizeof(v));
	return v;
}
template <typename T> [[gnu::noinline]] static void far_put_slow(u16 seg, addr_t addr, T v)
{
	sim::detail::far_write(pc(), seg, addr, &v, sizeof(v));
}

template <typename T> SIM_HOT static inline T far_get(u16 sim::machine::*seg, addr_t addr)
{
	sim::machine *m = sim::the_machine;
	if (m && addr <= 0x10000 - sizeof(T)) {
		if (u8 *p = sim::detail::plain_span(*m, ((u32)(m->*seg) << 4) + addr, sizeof(T))) {
			T v;
			memcpy(&v, p, sizeof(T));
			return v;
		}
	}
	return far_get_slow<T>(pc().*seg, addr);
}
template <typename T> SIM_HOT static inline void far_put(u16 sim::machine::*seg, addr_t addr, T v)
{
	sim::machine *m = sim::the_machine;
	if (m && m->watch_far_write)
		m->watch_far_write(m->watch_context, m->*seg, addr, sizeof(T));
	if (m && addr <= 0x10000 - sizeof(T)) {
		if (u8 *p = sim::detail::plain_span(*m, ((u32)(m->*seg) << 4) + addr, sizeof(T))) {
			memcpy(p, &v, sizeof(T));
			return;
		}
	}
	far_put_slow<T>(pc().*seg, addr, v);
}

SIM_HOT u8 rdfs8(addr_t addr)
{
	return far_get<u8>(&sim::machine::fs, addr);
}
SIM_HOT u16 rdfs16(addr_t addr)
{
	return far_get<u16>(&sim::machine::fs, addr);
}
SIM_HOT u32 rdfs32(addr_t addr)
{
	return far_get<u32>(&sim::machine::fs, addr);
}
SIM_HOT void wrfs8(u8 v, addr_t addr)
{
	far_put(&sim::machine::fs, addr, v);
}
SIM_HOT void wrfs16(u16 v, addr_t addr)
{
	far_put(&sim::machine::fs, addr, v);
}
SIM_HOT void wrfs32(u32 v, addr_t addr)
{
	far_put(&sim::machine::fs, addr, v);
}
bool fs_byte_is(addr_t addr, int disp, u8 c)
{
	return rdfs8(addr + disp) == c;
}
SIM_HOT u8 rdgs8(addr_t addr)
{
	return far_get<u8>(&sim::machine::gs, addr);
}
SIM_HOT u32 rdgs32(addr_t addr)
{
	return far_get<u32>(&sim::machine::gs, addr);
}

u16 ds_ofs(const void *p)
{
	sim::machine &m = pc();
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	uintptr_t mem = reinterpret_cast<uintptr_t>(m.memory);

	if (a >= mem && a < mem + sim::memory_size) {
		uintptr_t base = mem + m.setup_base();
		if (a < base || a > base + 0x10000)
			throw sim::fault("ds_ofs of a pointer outside the setup segment");
		return (u16)(a - base);
	}
	for (const sim::machine::mapping &mp : m.mappings) {
		uintptr_t h = reinterpret_cast<uintptr_t>(mp.host);
		if (a >= h && a < h + mp.len)
			return (u16)(mp.ofs + (a - h));
	}
	if (m.next_slot + sim::window_slot > sim::window_end)
		throw sim::fault("the host-object window is full: too many distinct objects");
	m.mappings.push_back({m.next_slot, sim::window_slot, (u8 *)p});
	u16 ofs = m.next_slot;
	m.next_slot += sim::window_slot + sim::window_guard;
	return ofs;
}

void *ds_ptr(u32 ofs)
{
	sim::machine &m = pc();
	if (ofs < sim::window_end)
		for (const sim::machine::mapping &mp : m.mappings)
			if (ofs >= mp.ofs && ofs < (u32)mp.ofs + mp.len)
				return mp.host + (ofs - mp.ofs);
	// A near pointer into simulated memory; it may be a limit never dereferenced.
	if (m.setup_base() + ofs > sim::memory_size)
		throw sim::fault("ds_ptr beyond the simulated memory");
	return &m.memory[0] + m.setup_base() + ofs;
}

u32 stack_pointer(void)
{
	return pc().stack_pointer;
}

void cpu_relax(void)
{
}

static void cpu_record(sim::cpu_event::kind_t kind, u32 a = 0, u32 b = 0)
{
	sim::machine &m = pc();
	m.events.push_back({kind, a, b, ++m.seq});
}

void cli(void)
{
	pc().interrupts_on = false;
	cpu_record(sim::cpu_event::cli);
}

// The 6-byte operand: limit, then the 32-bit base.
static void read_table_pointer(const struct gdt_ptr *p, u16 &limit, u32 &base)
{
	const u8 *b = reinterpret_cast<const u8 *>(p);
	memcpy(&limit, b, 2);
	memcpy(&base, b + 2, 4);
}

void load_idt(const struct gdt_ptr *p)
{
	u16 limit;
	u32 base;
	read_table_pointer(p, limit, base);
	cpu_record(sim::cpu_event::lidt, base, limit);
}

void load_gdt(const struct gdt_ptr *p)
{
	u16 limit;
	u32 base;
	read_table_pointer(p, limit, base);
	cpu_record(sim::cpu_event::lgdt, base, limit);
}

void call_realmode_hook(u32 hook)
{
	cpu_record(sim::cpu_event::hook, hook);
}

extern "C" void die(void)
{
	cpu_record(sim::cpu_event::die);
	throw sim::halted();
}

extern "C" void protected_mode_jump(u32 entry, u32 boot_params_linear)
{
	cpu_record(sim::cpu_event::jump, entry, boot_params_linear);
	throw sim::handed_over(entry, boot_params_linear);
}

extern "C" void intcall(u8 int_no, const struct biosregs *ireg, struct biosregs *oreg)
{
	sim::machine &m = pc();
	constexpr size_t call_limit = 500000;

	if (m.calls.size() + m.unrecorded_calls >= call_limit)
		throw sim::fault("more than 500000 firmware calls: the stage seems to wait for ever");

	sim::detail::advance(m, m.clock.call_ns);
	// Taken as a copy first: ireg and oreg may be the same record.
	biosregs r = *ireg;
	if (m.keep_records) {
		m.calls.push_back({int_no, r, {}, ++m.seq});
		sim::detail::firmware_interrupt(m, int_no, r);
		m.calls.back().out = r;
	} else {
		m.unrecorded_calls++;
		sim::detail::firmware_interrupt(m, int_no, r);
	}
	if (oreg)
		*oreg = r;
}

// Only the low 16 bits of the offsets and the length count, as in the image.
extern "C" void *copy_from_fs(void *dst, addr_t src, size_t len)
{
	sim::machine &m = pc();
	sim::detail::far_read(m, m.fs, src & 0xffff, dst, len & 0xffff);
	return dst;
}

extern "C" void *copy_to_fs(addr_t dst, void *src, size_t len)
{
	sim::machine &m = pc();
	if (m.watch_far_write)
		m.watch_far_write(m.watch_context, m.fs, dst & 0xffff, len & 0xffff);
	sim::detail::far_write(m, m.fs, dst & 0xffff, src, len & 0xffff);
	return src;
}

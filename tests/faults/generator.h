// The fault-injecting PC: from one seed, a loader, a command line, a
// processor, a firmware and devices for the simulated PC, each drawn from
// answer classes that range from what real machines give to malformed and
// hostile answers. The firmware answers through the simulated PC's script
// hook and keeps what the invariants need (the memory map it gave, the
// waits it saw).
//
// Include after every system header: sim.h renames the stage's names.
#ifndef FAULTS_GENERATOR_H
#define FAULTS_GENERATOR_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "campaign.h"
#include "sim.h"

namespace faults {

// Areas and their classes, in the order of areas(); the names are there.
enum area_id {
	A_LOADER, A_HEAP, A_CMDLINE, A_CPU, A_E820, A_E801, A_OTHER15, A_KEYS, A_CLOCK,
	A_ADAPTER, A_MODES, A_VBE_INFO, A_VBE_LIST, A_VBE_MODES, A_REQUEST, A_KBC, A_A20,
	A_UART, A_PORTS, A_COUNT
};
enum { L_QEMU, L_GRUB, L_SYSLINUX, L_RANDOM, L_HOOK };
enum { H_NONE, H_EMPTY, H_SMALL, H_NORMAL, H_WIDE, H_LOADER_STACK, H_LOW_STACK };
enum { C_NONE, C_ABOVE_1M, C_WORDS, C_RANDOM, C_TO_SEGMENT_END, C_OLD_PROTOCOL,
       C_LONG_VALUES, C_SEGMENT_TOP };
enum { P_X86_64, P_MISSING, P_486, P_386, P_AMD_SSE_OFF, P_CENTAUR_CX8, P_TRANSMETA,
       P_RANDOM_LEAVES, P_NO_FPU };
enum { M_MODEL, M_RANDOM, M_ENDLESS, M_JUMPING, M_CARRY, M_BAD_SIG, M_SHORT_WRITES,
       M_UNSUPPORTED, M_GARBAGE };
enum { S_VALID, S_CARRY, S_CX_DX, S_IMPOSSIBLE, S_GARBAGE };
enum { O_PLAIN, O_GARBAGE, O_IST };
enum { K_NONE, K_SPACE, K_ENTER_KEEP, K_ENTER_PICK, K_ENTER_NUMBER, K_SCAN, K_RANDOM,
       K_JUNK_STREAM, K_LYING_FLAGS };
enum { T_NORMAL, T_FAST, T_SLOW, T_GARBAGE, T_STOPPED };
enum { D_VGA, D_EGA, D_CGA, D_GARBLED };
enum { F_STANDARD, F_EXTRA_TEXT, F_HUGE_TEXT, F_REFUSING, F_GARBLED_READS, F_MONO_ENTRY,
       F_ODD_ENTRY };
enum { I_ABSENT, I_REFUSED, I_BAD_SIGNATURE, I_OLD_VERSION, I_OK };
enum { V_MODEL, V_TERMINATED, V_NO_TERMINATOR, V_AT_SEGMENT_END, V_ODD_END, V_EMPTY, V_LONG };
enum { B_STANDARD, B_RANDOM_BLOCKS, B_TEXT, B_HUGE_TEXT, B_QUERY_FAILS, B_SET_FAILS,
       B_GARBLED };
enum { R_STANDARD, R_DENSE, R_MENU, R_BUILTIN, R_VESA, R_BIOS, R_RESOLUTION, R_INDEX,
       R_FIXUP, R_RANDOM };
enum { KB_NORMAL, KB_STALE, KB_ABSENT, KB_STUCK_FULL, KB_ENDLESS_OUTPUT };
enum { X_ON, X_BIOS, X_KBC, X_KBC_SLOW, X_PORT92, X_LATE, X_NEVER };
enum { U_NONE, U_READY, U_SLOW, U_NEVER_READY, U_ABSENT };
enum { Q_PLAIN, Q_NOISY_VGA, Q_ABSENT_VGA, Q_ABSENT_PORT92 };

// xoshiro256** seeded through splitmix64: the same seed, the same run.
class rng {
public:
	explicit rng(uint64_t seed);
	uint64_t next();
	uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
	uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); } // inclusive
	bool chance(uint32_t num, uint32_t den) { return below(den) < num; }
	// An index drawn by weight.
	unsigned pick(std::initializer_list<unsigned> weights);
	u8 byte() { return (u8)next(); }
	u16 word() { return (u16)next(); }
	u32 dword() { return (u32)next(); }

private:
	uint64_t s[4];
};

// A waiting the stage defines, seen by the firmware: the run ends there.
struct waiting {
	ending kind;
};

struct scenario {
	explicit scenario(uint64_t seed);

	uint64_t seed;
	rng r;                      // draws while the run goes on
	int cls[A_COUNT] = {};      // the class drawn for each area
	std::vector<uint32_t> seen; // classes met, per area

	// What the loader set up.
	u16 setup_seg = sim::default_setup_seg;
	u32 stack_pointer = 0xfffc;
	bool hook = false;
	bool old_protocol = false;
	u32 cmdline_linear = 0; // where the stage reads the line (0: none)

	// Memory map: the entries the firmware holds, and what it gave.
	std::vector<boot_e820_entry> e820;
	unsigned e820_calls = 0, e820_special_at = 0;
	u8 e820_shadow[20] = {}; // the stage's buffer, as the firmware left it
	bool e820_shadow_known = false;
	std::vector<boot_e820_entry> e820_given; // entries the stage should have kept, in order
	bool e820_given_reset = false;

	// Keyboard and clock.
	struct key {
		u16 code;
		unsigned after_polls;
	};
	std::deque<key> keys;
	unsigned key_polls = 0, junk_left = 0;
	unsigned clock_reads = 0, clock_per_change = 1, still_reads = 0;
	u8 clock_start = 0;

	// What the generator placed in memory (start, length): later
	// placements keep clear of it.
	std::vector<std::pair<u32, u32>> placed;

	void mark(area_id a) { seen[a] |= 1u << cls[a]; }
	void mark_class(area_id a, int c) { seen[a] |= 1u << c; }

	// Draw everything and set the simulated PC up (after sim::reset and
	// load_header).
	void apply();

	// The firmware's answer to one call, installed as the script hook.
	bool firmware(u8 int_no, biosregs &r);
	bool port(u16 port, u8 &value);

private:
	void draw_loader();
	void draw_cmdline();
	void draw_cpu();
	void draw_memory();
	void draw_keys();
	void draw_display();
	void draw_vbe();
	void draw_request();
	void draw_devices();

	bool system_services(biosregs &r);
	void memory_map(biosregs &r);
	bool keyboard(biosregs &r);
	bool clock(biosregs &r);
	bool video(biosregs &r);

	bool placeable(u32 linear, u32 len) const;
	bool readable(u32 linear, u32 len) const;
	void put(u32 linear, const void *data, u32 len);
	std::string random_word(unsigned max_len);
	std::string option_value(unsigned len);
	u16 console_port();
};

} // namespace faults

#endif

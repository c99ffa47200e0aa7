// What every test of the stage starts from: the simulated PC just reset,
// the setup header as the image carries it, and the stage's zero-initialised
// data cleared, as the entry code leaves them before main.
#ifndef STAGE_FIXTURE_H
#define STAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The host library's comparison, named before sim.h renames memcmp to the
// stage's own.
inline bool same_bytes(const void *a, const void *b, size_t n)
{
	return std::memcmp(a, b, n) == 0;
}

#include "sim.h" // last: it renames the stage's names the C library also has
#include "records.h"

class Stage : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		sim::load_header(SETUP_BIN_PATH);
	}

	// What a loader of the current protocol sets (QEMU's values): a heap
	// end and a command line at 0x20000.
	static void loader_like_qemu()
	{
		hdr.type_of_loader = 0xb0;
		hdr.loadflags |= CAN_USE_HEAP;
		hdr.heap_end_ptr = 0xfe00;
		hdr.cmd_line_ptr = qemu_cmdline;
		sim::place_string(qemu_cmdline, "");
	}

	// For tests that call one area directly: main's first step.
	static void start_runtime() { init_default_io_ops(); }

	// The firmware functions asked so far, as "int:AX".
	static std::vector<std::string> calls_as_text()
	{
		std::vector<std::string> v;
		for (const sim::bios_call &c : sim::pc().calls) {
			char s[16];
			snprintf(s, sizeof(s), "%02x:%04x", c.int_no, c.in.ax);
			v.push_back(s);
		}
		return v;
	}

	static constexpr u32 qemu_cmdline = 0x20000;
	sim::machine &pc = sim::pc();
};

#endif

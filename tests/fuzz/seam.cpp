// The fuzz-only seam: FS and its reads over one mapped segment, and puts.

#include "seam.h"

#include <cstdio>
#include <cstdlib>

#include "boot.h" // last: the stage's names (puts is setup_puts here)

namespace fuzz_seam {

std::string console;

static uint16_t fs_reg;
static uint16_t mapped_seg;
static uint32_t mapped_start;
static const uint8_t *mapped;

void map_segment(uint16_t seg, uint32_t start, const uint8_t *bytes)
{
	mapped_seg = seg;
	mapped_start = start;
	mapped = bytes;
}

void unmap_segment()
{
	mapped = nullptr;
}

uint16_t fs_value()
{
	return fs_reg;
}

} // namespace fuzz_seam

using namespace fuzz_seam;

[[noreturn]] static void bad_access(const char *what, addr_t addr)
{
	fprintf(stderr, "fuzz seam: %s (FS 0x%04x, offset 0x%x)\n", what, fs_reg, addr);
	abort();
}

void set_fs(u16 seg)
{
	fs_reg = seg;
}

u8 rdfs8(addr_t addr)
{
	if (!mapped || fs_reg != mapped_seg)
		bad_access("read through FS of an unmapped segment", addr);
	if (addr > 0xffff)
		bad_access("read past the end of the segment", addr);
	if (addr < mapped_start)
		bad_access("read before the start of the command line", addr);
	return mapped[addr - mapped_start];
}

void puts(const char *str)
{
	console += str;
}

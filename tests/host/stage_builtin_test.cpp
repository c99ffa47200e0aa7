// The image's built-in command line and ramdisk on the BIOS path: read
// from behind the kernel's memory at 0x100000 only when the image carries
// the section, and taken only where the loader gave none.

#include "stage_fixture.h"

#include "../../include/builtin.h"

namespace {

constexpr u32 INIT_SIZE = 0x2a00;                     // the record at 0x103000
constexpr u32 RECORD_AT = 0x100000 + 0x3000;
constexpr u32 LINE_OFFSET = sizeof(builtin_record);
constexpr u32 RAMDISK_OFFSET = 0x1000;
constexpr u32 RAMDISK_SIZE = 0x123;
const std::string builtin_line = "console=ttyS0 root=/dev/ram0";

struct builtin_case {
	const char *name;
	u16 sections;         // the COFF header's count: 5 with .builtin
	u32 magic;
	bool loader_pointer;  // the loader names a command line ...
	const char *loader_line; // ... and this is it
	u32 loader_ramdisk;   // the loader's ramdisk_size (at 0x7f00000)
	bool want_builtin_line;
	bool want_builtin_ramdisk;
	bool want_block_moves;
};

std::ostream &operator<<(std::ostream &os, const builtin_case &c)
{
	return os << c.name;
}

class Builtin : public Stage, public ::testing::WithParamInterface<builtin_case> {};

std::string line_at(u32 linear)
{
	std::string s;
	for (char ch; sim::read(linear + (u32)s.size(), &ch, 1), ch;)
		s += ch;
	return s;
}

TEST_P(Builtin, TakesWhatTheLoaderLeftOpen)
{
	const builtin_case &c = GetParam();
	loader_like_qemu();
	hdr.loadflags |= LOADED_HIGH;
	hdr.init_size = INIT_SIZE;
	hdr.cmd_line_ptr = c.loader_pointer ? qemu_cmdline : 0;
	sim::place_string(qemu_cmdline, c.loader_line);
	if (c.loader_ramdisk) {
		hdr.ramdisk_image = 0x7f00000;
		hdr.ramdisk_size = c.loader_ramdisk;
	}
	sim::set_pe_section_count(c.sections);

	builtin_record r{};
	r.magic = c.magic;
	r.version = BUILTIN_VERSION;
	r.record_size = sizeof r;
	r.section_size = RAMDISK_OFFSET + RAMDISK_SIZE;
	r.cmdline_offset = LINE_OFFSET;
	r.cmdline_length = (u32)builtin_line.size();
	r.files_offset = LINE_OFFSET + 0x40;
	r.ramdisk_offset = RAMDISK_OFFSET;
	r.ramdisk_size = RAMDISK_SIZE;
	sim::place(RECORD_AT, &r, sizeof r);
	sim::place_string(RECORD_AT + LINE_OFFSET, builtin_line);

	ASSERT_EQ(sim::run().end, sim::outcome::handed_over);

	const u32 ptr = boot_params.hdr.cmd_line_ptr;
	if (c.want_builtin_line) {
		ASSERT_NE(ptr, 0u);
		EXPECT_EQ(line_at(ptr), builtin_line);
		// In the setup segment, below the heap: where the kernel copies it from.
		EXPECT_EQ(ptr >> 16, pc.setup_base() >> 16);
	} else {
		EXPECT_EQ(ptr, c.loader_pointer ? qemu_cmdline : 0u);
	}
	if (c.want_builtin_ramdisk) {
		EXPECT_EQ(boot_params.hdr.ramdisk_image, RECORD_AT + RAMDISK_OFFSET);
		EXPECT_EQ(boot_params.hdr.ramdisk_size, RAMDISK_SIZE);
	} else {
		EXPECT_EQ(boot_params.hdr.ramdisk_image, c.loader_ramdisk ? 0x7f00000u : 0u);
		EXPECT_EQ(boot_params.hdr.ramdisk_size, c.loader_ramdisk);
	}
	EXPECT_EQ(pc.fw.block_moves != 0, c.want_block_moves);
	if (!c.want_block_moves) {
		for (const sim::bios_call &call : pc.calls)
			EXPECT_FALSE(call.int_no == 0x15 && call.in.ah == 0x87) << call;
	}
}

INSTANTIATE_TEST_SUITE_P(Stage, Builtin, ::testing::Values(
	// An image without the section asks the firmware nothing, whatever lies there.
	builtin_case{"FourSectionsNoCall", 4, BUILTIN_MAGIC, true, "", 0, false, false, false},
	builtin_case{"EmptyLoaderLine", 5, BUILTIN_MAGIC, true, "", 0, true, true, true},
	builtin_case{"NoLoaderPointer", 5, BUILTIN_MAGIC, false, "", 0, true, true, true},
	// The loader's line replaces the built-in one; the ramdisk still comes.
	builtin_case{"LoaderLineWins", 5, BUILTIN_MAGIC, true, "quiet", 0, false, true, true},
	builtin_case{"LoaderLineAfterItsOwnWord", 5, BUILTIN_MAGIC, true, "BOOT_IMAGE=/kernel quiet", 0, false, true, true},
	// SYSLINUX's and linux16's own word alone is no line of the user's.
	builtin_case{"OnlyTheLoadersOwnWord", 5, BUILTIN_MAGIC, true, "BOOT_IMAGE=/kernel ", 0, true, true, true},
	builtin_case{"ALikeWordIsTheUsers", 5, BUILTIN_MAGIC, true, "BOOT_IMAGEX=1", 0, false, true, true},
	builtin_case{"LoaderRamdiskWins", 5, BUILTIN_MAGIC, true, "", 0x4000, true, false, true},
	// Bytes that are no record (a kernel's bss) change nothing.
	builtin_case{"NoRecordThere", 5, 0, true, "", 0, false, false, true}),
	[](const ::testing::TestParamInfo<builtin_case> &info) { return std::string(info.param.name); });

} // namespace

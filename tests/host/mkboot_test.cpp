// Tests of mkboot: the layout logic called directly, and the command run as a
// subprocess for what only the whole program shows (exit status, stderr,
// files left behind).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "header_fields.h"
#include "image.h"
#include "inspect.h"
#include "kernel_reader.h"
#include "pe_format.h"
#include "start_params.h" // the start program's parameter block
#include "builtin.h"      // the built-in command line and ramdisk

namespace fs = std::filesystem;
using namespace mkboot;

namespace mkboot {
void PrintTo(const header_fields& f, std::ostream* os)
{
	*os << std::hex << "{syssize 0x" << f.syssize << ", code32_start ";
	if (f.code32_start)
		*os << "0x" << *f.code32_start;
	else
		*os << "kept";
	*os << ", init_size 0x" << f.init_size << " (kernel 0x" << f.kernel_memory << "), payload 0x" << f.payload_offset << "+0x"
	    << f.payload_length << ", handover 0x" << f.handover_offset << ", kernel_info 0x"
	    << f.kernel_info_offset << ", relocatable " << int{f.relocatable_kernel}
	    << ", alignment 0x" << f.kernel_alignment << "/" << std::dec << int{f.min_alignment}
	    << std::hex << ", pref 0x" << f.pref_address << ", xloadflags 0x" << f.xloadflags
	    << "; .text 0x" << f.text_size << ", .data 0x" << f.data_raw_size << "/0x" << f.data_size
	    << ", efi64 0x" << f.efi64_entry << (f.start_program_at ? " (start program)" : "") << ", compat32 ";
	if (f.compat32_entry)
		*os << "0x" << *f.compat32_entry;
	else
		*os << "none";
	*os << "}";
}
} // namespace mkboot

namespace {

// ---------------------------------------------------------------- fixtures

template <typename T>
void poke(bytes& b, size_t off, T v)
{
	std::memcpy(b.data() + off, &v, sizeof v);
}

template <typename T>
T peek(const bytes& b, size_t off)
{
	T v;
	std::memcpy(&v, b.data() + off, sizeof v);
	return v;
}

// The UEFI start program that a kernel with no entry of its own gets, and
// the layout figures that follow from its size: .text ends on the page
// behind it; .data in memory runs from there to the kernel's end (at least
// a page).
const bytes START = start_program();
const uint32_t START_SIZE = static_cast<uint32_t>(START.size());
constexpr uint32_t pages(uint64_t v) { return static_cast<uint32_t>((v + 0xFFF) & ~uint64_t{0xFFF}); }
uint32_t text_behind_start(uint32_t at) { return pages(at + START_SIZE); }
uint32_t data_in_memory(uint32_t mem_end, uint32_t text)
{
	return std::max(pages(std::max(mem_end, text) - text), 0x1000u);
}

setup_header header_of(const bytes& image)
{
	return peek<setup_header>(image, SETUP_HEADER_OFFSET);
}

// The fields mkboot writes, as they stand in an image (out of the packed
// record, so that the checks may bind references to them).
header_fields fields_in(const bytes& image)
{
	setup_header h = header_of(image);
	header_fields f;
	f.syssize = h.syssize;
	f.code32_start = uint32_t{h.code32_start};
	f.init_size = h.init_size;
	f.payload_offset = h.payload_offset;
	f.payload_length = h.payload_length;
	f.handover_offset = h.handover_offset;
	f.kernel_info_offset = h.kernel_info_offset;
	f.relocatable_kernel = h.relocatable_kernel;
	f.kernel_alignment = h.kernel_alignment;
	f.min_alignment = h.min_alignment;
	f.pref_address = h.pref_address;
	f.xloadflags = h.xloadflags;
	return f;
}

// Rule lines, one per line, for a failure message.
std::string lines(const std::vector<std::string>& v)
{
	std::string s;
	for (const std::string& l : v)
		s += "\n  " + l;
	return s;
}

bytes pattern(size_t n, uint8_t seed = 1)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(seed + i * 7) | 1; // never 0
	return b;
}

constexpr size_t SETUP_SIZE = 0x5000;
constexpr size_t SETUP_SIG_AT = 0x4618;
constexpr size_t COMPAT_AT = 0x4000; // pecompat_fstart
constexpr size_t VERSION_AT = 0x44C0; // the build version text, at kernel_version + 0x200
constexpr char VERSION_TEXT[] = "0.1.0 (test@host) #1 Mon Jan 1 00:00:00 UTC 2024";

// The PE/COFF header of a setup image with no kernel: the values of the
// published format as this image uses them, written out by hand.
void put_pe_header(bytes& b)
{
	b[0] = 'M', b[1] = 'Z';
	std::fill(b.begin() + 2, b.begin() + 0x38, 0);
	poke<uint32_t>(b, 0x38, 0x818223CD);
	poke<uint32_t>(b, 0x3C, 0x40);
	pe::image_headers h{};
	h.signature = 0x00004550; // "PE\0\0"
	h.coff = {0x8664, 4, 0, 0, 1, 0xA0, 0x0206};
	h.opt.magic = 0x020B;
	h.opt.major_linker_version = 2;
	h.opt.minor_linker_version = 0x14;
	h.opt.base_of_code = SETUP_SIZE;
	h.opt.section_alignment = 0x1000;
	h.opt.file_alignment = 0x200;
	h.opt.major_image_version = 3;
	h.opt.size_of_image = SETUP_SIZE;
	h.opt.size_of_headers = 0x1000;
	h.opt.subsystem = 10;
	h.opt.dll_characteristics = 0x100;
	h.opt.number_of_rva_and_sizes = 6;
	auto section = [](const char* name, uint32_t at, uint32_t size, uint32_t flags) {
		pe::section_header s{};
		std::strncpy(s.name, name, sizeof s.name);
		s.virtual_size = s.size_of_raw_data = size;
		s.virtual_address = s.pointer_to_raw_data = at;
		s.characteristics = flags;
		return s;
	};
	h.sections[0] = section(".setup", 0x1000, COMPAT_AT - 0x1000, 0x42000040);
	h.sections[1] = section(".compat", COMPAT_AT, SETUP_SIZE - COMPAT_AT, 0x42000040);
	h.sections[2] = section(".text", SETUP_SIZE, 0, 0x60000020);
	h.sections[3] = section(".data", SETUP_SIZE, 0, 0xC0000040);
	poke(b, 0x40, h);
	std::fill(b.begin() + 0x198, b.begin() + 0x1F1, 0xFF);
	// The compatibility list: the i386 entry point (0 for now), then the end.
	const uint8_t list[] = {1, 8, 0x4C, 0x01, 0, 0, 0, 0, 0};
	std::copy(std::begin(list), std::end(list), b.begin() + COMPAT_AT);
}

// A setup image with the header values of our real one (relocatable, 2 MiB
// alignment, all xloadflags bits), so that replacing them by the safe values
// shows; code-like filler between the header and the signature.
bytes make_setup()
{
	bytes b(SETUP_SIZE, 0);
	bytes filler = pattern(SETUP_SIG_AT - 0x26C);
	std::copy(filler.begin(), filler.end(), b.begin() + 0x26C);
	setup_header h{};
	h.setup_sects = SETUP_SIZE / 512 - 1;
	h.root_flags = 1;
	h.vid_mode = MODE_REQ_STANDARD;
	h.boot_flag = SETUP_BOOT_FLAG;
	h.jump = 0x6AEB;
	h.header = SETUP_HDR_MAGIC;
	h.version = BOOT_PROTOCOL_VERSION;
	h.start_sys_seg = SYSSEG;
	h.kernel_version = 0x42C0;
	h.loadflags = LOADED_HIGH;
	h.setup_move_size = 0x8000;
	h.code32_start = KERNEL_LOAD_ADDR;
	h.heap_end_ptr = 0x5BA0;
	h.initrd_addr_max = 0x7FFFFFFF;
	h.kernel_alignment = 0x200000;
	h.relocatable_kernel = 1;
	h.min_alignment = 21;
	h.xloadflags = 0x7F;
	h.cmdline_size = 0x7FF;
	h.pref_address = 0x1000000;
	poke(b, SETUP_HEADER_OFFSET, h);
	b[VERSION_AT - 1] = 0; // the end of the data before the text
	std::copy(std::begin(VERSION_TEXT), std::end(VERSION_TEXT), b.begin() + VERSION_AT);
	poke(b, SETUP_SIG_AT, SETUP_SIGNATURE);
	put_pe_header(b);
	return b;
}

mkboot_decl make_decl(uint32_t mask)
{
	return mkboot_decl_head(mask);
}

bytes decl_bytes(const mkboot_decl& d)
{
	bytes b(sizeof d);
	std::memcpy(b.data(), &d, sizeof d);
	return b;
}

struct test_segment {
	uint32_t paddr;
	bytes data;
	uint32_t memsz;
	uint32_t vaddr_offset = 0; // vaddr = paddr + vaddr_offset
	uint32_t flags = PF_R | PF_X;
	uint32_t type = PT_LOAD;
};

struct test_elf {
	uint32_t entry = KERNEL_LOAD_ADDR;
	std::vector<test_segment> segments;
	std::optional<bytes> mkboot_section;
};

constexpr size_t phdr_at(size_t i) { return sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr); }

// An ELF file: header, program headers, segment contents, then (with a
// .mkboot section) the section contents, the name table and the section headers.
bytes make_elf(const test_elf& e)
{
	bytes b(phdr_at(e.segments.size()), 0);
	Elf32_Ehdr eh{};
	std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS32;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_type = ET_EXEC;
	eh.e_machine = EM_386;
	eh.e_version = EV_CURRENT;
	eh.e_entry = e.entry;
	eh.e_phoff = sizeof(Elf32_Ehdr);
	eh.e_ehsize = sizeof(Elf32_Ehdr);
	eh.e_phentsize = sizeof(Elf32_Phdr);
	eh.e_phnum = static_cast<uint16_t>(e.segments.size());
	for (size_t i = 0; i < e.segments.size(); i++) {
		const test_segment& s = e.segments[i];
		b.resize((b.size() + 3) & ~size_t{3});
		Elf32_Phdr ph{};
		ph.p_type = s.type;
		ph.p_offset = static_cast<uint32_t>(b.size());
		ph.p_vaddr = s.paddr + s.vaddr_offset;
		ph.p_paddr = s.paddr;
		ph.p_filesz = static_cast<uint32_t>(s.data.size());
		ph.p_memsz = s.memsz;
		ph.p_flags = s.flags;
		ph.p_align = 4;
		poke(b, phdr_at(i), ph);
		b.insert(b.end(), s.data.begin(), s.data.end());
	}
	if (e.mkboot_section) {
		static constexpr char names[] = "\0.shstrtab\0.mkboot"; // names at 1 and 11
		b.resize((b.size() + 3) & ~size_t{3});
		uint32_t decl_at = static_cast<uint32_t>(b.size());
		b.insert(b.end(), e.mkboot_section->begin(), e.mkboot_section->end());
		uint32_t names_at = static_cast<uint32_t>(b.size());
		b.insert(b.end(), std::begin(names), std::end(names));
		b.resize((b.size() + 3) & ~size_t{3});
		eh.e_shoff = static_cast<uint32_t>(b.size());
		eh.e_shentsize = sizeof(Elf32_Shdr);
		eh.e_shnum = 3;
		eh.e_shstrndx = 1;
		Elf32_Shdr sh[3]{};
		sh[1] = {1, SHT_STRTAB, 0, 0, names_at, sizeof names, 0, 0, 1, 0};
		sh[2] = {11, SHT_PROGBITS, 0, 0, decl_at,
			 static_cast<uint32_t>(e.mkboot_section->size()), 0, 0, 4, 0};
		b.resize(b.size() + sizeof sh);
		std::memcpy(b.data() + eh.e_shoff, sh, sizeof sh);
	}
	poke(b, 0, eh);
	return b;
}

// Two segments, the second with bss, and a declaration in .mkboot.
test_elf base_elf()
{
	test_elf e;
	e.entry = KERNEL_LOAD_ADDR + 0x10;
	e.segments = {{KERNEL_LOAD_ADDR, pattern(0x40), 0x40},
		      {KERNEL_LOAD_ADDR + 0x1000, pattern(8, 3), 0x2000, 0, PF_R | PF_W}};
	mkboot_decl d = make_decl(MKBOOT_DECL_KERNEL_INFO_OFFSET);
	d.kernel_info_offset = 0x20;
	e.mkboot_section = decl_bytes(d);
	return e;
}

size_t shdr_at(const bytes& elf, size_t i)
{
	return peek<Elf32_Ehdr>(elf, 0).e_shoff + i * sizeof(Elf32_Shdr);
}

kernel_layout flat_layout(size_t size, std::optional<mkboot_decl> decl = std::nullopt)
{
	kernel_layout k;
	k.stored_size = size;
	k.mem_size = size;
	k.segments = {{KERNEL_LOAD_ADDR, static_cast<uint32_t>(size), PF_R | PF_W | PF_X, pattern(size)}};
	k.decl = decl;
	return k;
}

struct built {
	bool ok;
	std::string err;
	kernel_layout kernel;
	header_fields fields;
};

bool is_elf(const bytes& file)
{
	return file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
}

// The builder's steps up to the header fields; `flat` is --flat, given by
// default for a file that is no ELF file.
built lay_out(const bytes& file, std::optional<bool> flat = std::nullopt)
{
	built r;
	r.ok = load_kernel(file, r.kernel, r.err, flat.value_or(!is_elf(file))) &&
	       derive_fields(r.kernel, r.fields, r.err);
	return r;
}

// ---------------------------------------------------------------- layout

TEST(KernelLayout, FlatBinaryIsLoadedAsIs)
{
	bytes file = pattern(0x1234);
	built r = lay_out(file);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(stored_bytes(r.kernel), file);
	EXPECT_EQ(r.kernel.entry, KERNEL_LOAD_ADDR);
	header_fields want;
	// All of it is code: .text through the UEFI start program behind it, to
	// the next 4 KiB; .data holds nothing of the file and its minimum in memory.
	const uint32_t text = text_behind_start(0x1240);
	want.syssize = text / 16;
	want.init_size = text;
	want.kernel_memory = 0x1234; // the start program's place is not the kernel's
	want.text_size = text;
	want.data_size = 0x1000;
	want.efi64_entry = 0x1240;
	want.start_program_at = 0x1240;
	want.handover_offset = 0x1240; // its EFI hand-over entry, 0x200 into it
	want.xloadflags = XLF_EFI_HANDOVER_64;
	EXPECT_EQ(r.fields, want);

	bytes setup = make_setup();
	bytes image = build_image(setup, r.kernel, r.fields);
	ASSERT_EQ(image.size(), SETUP_SIZE + text);
	EXPECT_TRUE(std::equal(file.begin(), file.end(), image.begin() + SETUP_SIZE));
	// The start program as built, but for its parameter block, which holds
	// the image's setup header as written.
	const auto program = image.begin() + SETUP_SIZE + 0x1240;
	const bytes params = start_params_for(header_of(image), 0x1234);
	ASSERT_EQ(params.size(), START_PARAMS_SIZE);
	EXPECT_TRUE(std::equal(START.begin(), START.begin() + START_PARAMS_OFFSET, program));
	EXPECT_TRUE(std::equal(params.begin(), params.end(), program + START_PARAMS_OFFSET));
	const auto header = image.begin() + SETUP_HEADER_OFFSET;
	EXPECT_TRUE(std::equal(header, header + START_HEADER_SIZE,
			       program + START_PARAMS_OFFSET + START_PARAMS_HEADER));
	EXPECT_TRUE(std::equal(START.begin() + START_PARAMS_OFFSET + START_PARAMS_SIZE, START.end(),
			       program + START_PARAMS_OFFSET + START_PARAMS_SIZE));
	EXPECT_TRUE(std::all_of(image.begin() + SETUP_SIZE + file.size(), image.begin() + SETUP_SIZE + 0x1240,
				[](uint8_t c) { return c == 0; }));
	EXPECT_TRUE(std::all_of(image.begin() + SETUP_SIZE + 0x1240 + START_SIZE, image.end(),
				[](uint8_t c) { return c == 0; }));
}

TEST(KernelLayout, ElfSegmentsArePlacedByPhysicalAddress)
{
	// Program headers out of address order; a gap; bss behind the second segment.
	test_elf e;
	e.entry = KERNEL_LOAD_ADDR + 0x20;
	e.segments = {{KERNEL_LOAD_ADDR + 0x10000, pattern(8, 5), 0x3000, 0, PF_R | PF_W},
		      {KERNEL_LOAD_ADDR, pattern(0x30), 0x30}};
	built r = lay_out(make_elf(e));
	ASSERT_TRUE(r.ok) << r.err;

	bytes want(0x10008, 0);
	bytes code = pattern(0x30), data = pattern(8, 5);
	std::copy(code.begin(), code.end(), want.begin());
	std::copy(data.begin(), data.end(), want.begin() + 0x10000);
	EXPECT_EQ(stored_bytes(r.kernel), want);
	EXPECT_EQ(r.kernel.mem_size, 0x13000u);
	ASSERT_EQ(r.kernel.segments.size(), 2u);
	EXPECT_EQ(r.kernel.segments[0].paddr, KERNEL_LOAD_ADDR);
	const uint32_t text = text_behind_start(0x30);
	ASSERT_LT(text, 0x10000u) << "the fixture's gap must hold the start program";
	EXPECT_EQ(r.fields.text_size, text); // the code and the start program behind it, in the gap
	EXPECT_EQ(r.fields.start_program_at, std::optional<uint32_t>(0x30));
	const uint32_t data_raw = (0x10008 - text + 511) & ~511u; // the gap and the 8 bytes, padded
	EXPECT_EQ(r.fields.data_raw_size, data_raw);
	EXPECT_EQ(r.fields.data_size, 0x13000 - text); // through the bss
	EXPECT_EQ(r.fields.syssize, (text + data_raw) / 16);
	EXPECT_EQ(r.fields.init_size, 0x13000u); // covers the bss the file does not hold
	EXPECT_EQ(r.fields.code32_start, std::optional<uint32_t>(KERNEL_LOAD_ADDR + 0x20));
}

TEST(KernelLayout, ElfEntryIsTranslatedToItsPhysicalAddress)
{
	// Linked to run at 0xC0100000 with paging, loaded at 0x100000.
	test_elf e;
	e.entry = 0xC0100000 + 0x100;
	e.segments = {{KERNEL_LOAD_ADDR, pattern(0x200), 0x200, 0xC0000000}};
	built r = lay_out(make_elf(e));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.code32_start, std::optional<uint32_t>(KERNEL_LOAD_ADDR + 0x100));

	e.entry = 0xC0100000; // the load address itself: the image's value stays
	r = lay_out(make_elf(e));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_FALSE(r.fields.code32_start);
}

TEST(KernelLayout, DeclarationIsFoundWhereTheKernelPutsIt)
{
	mkboot_decl d = make_decl(MKBOOT_DECL_KERNEL_INFO_OFFSET);
	d.kernel_info_offset = 0x190;
	bytes rec = decl_bytes(d);
	auto flat_with_record_at = [&](size_t at, size_t size) {
		bytes f = pattern(size);
		std::copy(rec.begin(), rec.end(), f.begin() + at);
		return f;
	};

	built r = lay_out(flat_with_record_at(0x204, 0x400));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.kernel_info_offset, 0x190u);

	// Anywhere in the file, far past its first 64 KiB too; off the 4-byte
	// grid it is no record, and an aligned one behind such a copy counts.
	r = lay_out(flat_with_record_at(0x30000, 0x30100));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.kernel_info_offset, 0x190u);
	r = lay_out(flat_with_record_at(0x206, 0x400));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_FALSE(r.kernel.decl);
	bytes both = flat_with_record_at(0x206, 0x20100);
	std::copy(rec.begin(), rec.end(), both.begin() + 0x20000);
	r = lay_out(both);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.kernel_info_offset, 0x190u);

	// The magic words at the very end, with no room for the rest.
	bytes cut = pattern(0x100);
	std::copy(rec.begin(), rec.begin() + 8, cut.end() - 8);
	r = lay_out(cut);
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.err.find("cut off"), std::string::npos) << r.err;

	// ELF: the .mkboot section, even though it is not loaded; and a record
	// in the segment bytes alone does not count.
	test_elf e = base_elf();
	e.mkboot_section = rec;
	r = lay_out(make_elf(e));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.kernel_info_offset, 0x190u);
	e.mkboot_section.reset();
	e.segments[0].data = flat_with_record_at(0, 0x200);
	e.segments[0].memsz = 0x200;
	r = lay_out(make_elf(e));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_FALSE(r.kernel.decl);
}

// ---------------------------------------------------------------- declarations

struct decl_case {
	const char* name;
	std::function<void(mkboot_decl&)> declare;
	std::function<void(header_fields&)> expect; // changes from the undeclared result
	size_t kernel_size = 0x3000;
};

void PrintTo(const decl_case& c, std::ostream* os) { *os << c.name; }

class DeclaredFields : public ::testing::TestWithParam<decl_case> {};

TEST_P(DeclaredFields, GiveTheHeaderValues)
{
	const decl_case& c = GetParam();
	mkboot_decl d = make_decl(0);
	c.declare(d);
	header_fields got, want;
	std::string err;
	ASSERT_TRUE(derive_fields(flat_layout(c.kernel_size, d), got, err)) << err;
	// The undeclared values for a flat kernel of 0x3000 bytes: all of it is
	// code, the UEFI start program follows at 0x3000 (handover_offset and
	// XLF_EFI_HANDOVER_64 name its hand-over entry), .text ends on the page
	// behind it, and the loader copies all of .text. A case of another size
	// sets these.
	const uint32_t text = text_behind_start(0x3000);
	want.syssize = text / 16;
	want.init_size = text;
	want.kernel_memory = static_cast<uint32_t>(c.kernel_size); // without the start program
	want.text_size = text;
	want.data_size = 0x1000;
	want.efi64_entry = 0x3000;
	want.start_program_at = 0x3000;
	want.handover_offset = 0x3000;
	want.xloadflags = XLF_EFI_HANDOVER_64;
	c.expect(want);
	EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
	Mkboot, DeclaredFields,
	::testing::Values(
		decl_case{"nothing", [](mkboot_decl&) {}, [](header_fields&) {}},
		decl_case{"values without their mask bits are ignored",
			  [](mkboot_decl& d) {
				  d.payload_offset = 0x10, d.payload_length = 0x20;
				  d.handover_offset = 0x30, d.kernel_info_offset = 0x40;
				  d.init_size = 0x100000, d.relocatable_kernel = 1;
				  d.kernel_alignment = 0x200000, d.min_alignment = 21;
				  d.pref_address = 0x1000000, d.xloadflags = 0x7F;
				  d.initrd_addr_max = 0x1000; // where older records hold 0
			  },
			  [](header_fields&) {}},
		decl_case{"offsets and payload",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_PAYLOAD_OFFSET | MKBOOT_DECL_PAYLOAD_LENGTH |
					       MKBOOT_DECL_KERNEL_INFO_OFFSET;
				  d.payload_offset = 0x2C4, d.payload_length = 0x2D3C;
				  d.kernel_info_offset = 0x2FFF;
			  },
			  [](header_fields& f) {
				  f.payload_offset = 0x2C4, f.payload_length = 0x2D3C;
				  f.kernel_info_offset = 0x2FFF;
			  }},
		decl_case{"a hand-over entry of its own beside its own UEFI entry",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_EFI64_ENTRY | MKBOOT_DECL_XLOADFLAGS |
					       MKBOOT_DECL_HANDOVER_OFFSET;
				  d.efi64_entry = 0x2FFF, d.handover_offset = 0x2A70;
				  d.xloadflags = XLF_EFI_HANDOVER_64;
			  },
			  [](header_fields& f) {
				  f.syssize = 0x300, f.init_size = 0x3000, f.text_size = 0x3000;
				  f.efi64_entry = 0x2FFF, f.start_program_at.reset();
				  f.handover_offset = 0x2A70, f.xloadflags = XLF_EFI_HANDOVER_64;
			  }},
		decl_case{"relocatable 64-bit kernel",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_RELOCATABLE | MKBOOT_DECL_KERNEL_ALIGNMENT |
					       MKBOOT_DECL_PREF_ADDRESS | MKBOOT_DECL_XLOADFLAGS;
				  d.relocatable_kernel = 1, d.kernel_alignment = 0x200000;
				  d.pref_address = 0x1000000;
				  d.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G;
			  },
			  [](header_fields& f) {
				  f.relocatable_kernel = 1, f.kernel_alignment = 0x200000;
				  f.min_alignment = 21, f.pref_address = 0x1000000;
				  // the declared bits, and the start program's hand-over
				  f.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G |
						 XLF_EFI_HANDOVER_64;
				  f.init_size = 0x200000; // rounded up to the declared unit
			  }},
		decl_case{"min_alignment below kernel_alignment",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_KERNEL_ALIGNMENT | MKBOOT_DECL_MIN_ALIGNMENT;
				  d.kernel_alignment = 0x200000, d.min_alignment = 13;
			  },
			  [](header_fields& f) {
				  f.kernel_alignment = 0x200000, f.min_alignment = 13;
				  f.init_size = 0x200000;
			  }},
		decl_case{"init_size above the size in memory",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_INIT_SIZE;
				  d.init_size = 0x12345;
			  },
			  [](header_fields& f) {
				  f.init_size = 0x13000;
				  f.kernel_memory = 0x12345; // the declared size, not rounded
				  f.data_size = 0x13000 - f.text_size; // .data reaches the declared size in memory
			  }},
		decl_case{"init_size covers the padding the loader copies",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_KERNEL_ALIGNMENT;
				  d.kernel_alignment = 4;
			  },
			  [](header_fields& f) {
				  f.kernel_alignment = 4, f.min_alignment = 2;
				  f.text_size = text_behind_start(0x3010);
				  f.syssize = f.text_size / 16;
				  f.init_size = f.text_size; // through the end of .text
				  f.efi64_entry = 0x3010, f.start_program_at = 0x3010;
				  f.handover_offset = 0x3010;
			  },
			  0x3001},
		// The lowest limit that leaves a ramdisk a page above the kernel's
		// memory (0x100000 + init_size, through the start program).
		decl_case{"initrd_addr_max a page above the kernel",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_INITRD_ADDR_MAX;
				  d.initrd_addr_max = KERNEL_LOAD_ADDR + text_behind_start(0x3000) + 0xFFF;
			  },
			  [](header_fields& f) { f.initrd_addr_max = KERNEL_LOAD_ADDR + text_behind_start(0x3000) + 0xFFF; }},
		decl_case{"initrd_addr_max at the top of 4 GiB",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_INITRD_ADDR_MAX;
				  d.initrd_addr_max = 0xFFFFFFFF;
			  },
			  [](header_fields& f) { f.initrd_addr_max = 0xFFFFFFFF; }},
		decl_case{"firmware entry points",
			  [](mkboot_decl& d) {
				  d.declared = MKBOOT_DECL_EFI64_ENTRY | MKBOOT_DECL_COMPAT32_ENTRY;
				  d.efi64_entry = 0x2FFF, d.compat32_entry = 0x10;
			  },
			  [](header_fields& f) {
				  // No start program: .text ends with the kernel's code,
				  // and there is no hand-over entry.
				  f.syssize = 0x300, f.init_size = 0x3000, f.text_size = 0x3000;
				  f.efi64_entry = 0x2FFF, f.start_program_at.reset();
				  f.handover_offset = 0, f.xloadflags = 0;
				  f.compat32_entry = 0x10;
			  }}),
	[](const auto& info) {
		std::string n = info.param.name;
		for (char& ch : n)
			if (!isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return n;
	});

struct bad_decl_case {
	const char* name;
	uint32_t mask;
	std::function<void(mkboot_decl&)> set;
	const char* error; // a part of the message
	size_t kernel_size = 0x3000;
	uint64_t mem_size = 0;  // 0: the kernel size
	uint32_t linked_at = 0; // 0: KERNEL_LOAD_ADDR
};

void PrintTo(const bad_decl_case& c, std::ostream* os) { *os << c.name; }

class ImpossibleDeclarations : public ::testing::TestWithParam<bad_decl_case> {};

TEST_P(ImpossibleDeclarations, AreRefused)
{
	const bad_decl_case& c = GetParam();
	mkboot_decl d = make_decl(c.mask);
	c.set(d);
	kernel_layout k = flat_layout(c.kernel_size, d);
	if (c.mem_size)
		k.mem_size = c.mem_size;
	if (c.linked_at) {
		k.segments[0].paddr = c.linked_at;
		k.stored_size = k.mem_size = c.linked_at - KERNEL_LOAD_ADDR + c.kernel_size;
	}
	header_fields f;
	std::string err;
	EXPECT_FALSE(derive_fields(k, f, err));
	EXPECT_NE(err.find(c.error), std::string::npos) << err;
}

constexpr uint32_t ALIGN = MKBOOT_DECL_KERNEL_ALIGNMENT;
constexpr uint32_t RELOC = MKBOOT_DECL_RELOCATABLE;
constexpr uint32_t XLF = MKBOOT_DECL_XLOADFLAGS;

INSTANTIATE_TEST_SUITE_P(
	Mkboot, ImpossibleDeclarations,
	::testing::Values(
		bad_decl_case{"alignment_not_power_of_two", ALIGN,
			      [](mkboot_decl& d) { d.kernel_alignment = 0x3000; },
			      "kernel_alignment holds 0x3000, should hold a power of two"},
		bad_decl_case{"alignment_zero", ALIGN, [](mkboot_decl& d) { d.kernel_alignment = 0; },
			      "kernel_alignment holds 0x0, should hold a power of two"},
		bad_decl_case{"min_alignment_above_kernel_alignment", ALIGN | MKBOOT_DECL_MIN_ALIGNMENT,
			      [](mkboot_decl& d) { d.kernel_alignment = 0x200000, d.min_alignment = 22; },
			      "min_alignment holds 22, should hold at most 21"},
		bad_decl_case{"min_alignment_without_kernel_alignment", MKBOOT_DECL_MIN_ALIGNMENT,
			      [](mkboot_decl& d) { d.min_alignment = 12; }, "needs a declared kernel_alignment"},
		bad_decl_case{"relocatable_not_boolean", RELOC | ALIGN,
			      [](mkboot_decl& d) { d.relocatable_kernel = 2, d.kernel_alignment = 0x1000; },
			      "relocatable_kernel holds 2, should hold 0 or 1"},
		bad_decl_case{"relocatable_without_alignment", RELOC,
			      [](mkboot_decl& d) { d.relocatable_kernel = 1; }, "must declare kernel_alignment"},
		bad_decl_case{"pref_address_moved_but_not_relocatable", MKBOOT_DECL_PREF_ADDRESS,
			      [](mkboot_decl& d) { d.pref_address = 0x1000000; },
			      "pref_address holds 0x1000000, should hold 0x100000 (a kernel that is not relocatable"},
		bad_decl_case{"pref_address_below_1_mib", MKBOOT_DECL_PREF_ADDRESS | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.pref_address = 0x80000, d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "pref_address holds 0x80000, should hold at least 0x100000"},
		bad_decl_case{"pref_address_unaligned", MKBOOT_DECL_PREF_ADDRESS | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.pref_address = 0x1000800, d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "pref_address holds 0x1000800, should hold a multiple of 2^min_alignment (0x1000)"},
		bad_decl_case{"xloadflags_unknown_bit", XLF, [](mkboot_decl& d) { d.xloadflags = 0x80; },
			      "xloadflags holds 0x0088, should hold only bits 0 to 6 (unknown: bit 7)"},
		bad_decl_case{"above_4g_without_64_bit_entry", XLF | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.xloadflags = XLF_CAN_BE_LOADED_ABOVE_4G;
				      d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "should hold XLF_KERNEL_64 and relocatable_kernel 1 beside XLF_CAN_BE_LOADED_ABOVE_4G"},
		bad_decl_case{"above_4g_not_relocatable", XLF,
			      [](mkboot_decl& d) { d.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G; },
			      "should hold XLF_KERNEL_64 and relocatable_kernel 1 beside XLF_CAN_BE_LOADED_ABOVE_4G"},
		// A relocatable kernel must still fit below 4 GiB where it prefers to be.
		bad_decl_case{"pref_address_at_4_gib", MKBOOT_DECL_PREF_ADDRESS | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.pref_address = 0x100000000, d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "the declaration record gives a setup header that breaks a rule: pref_address + init_size "
			      "holds 0x100000000 + 0x"},
		bad_decl_case{"pref_address_leaving_no_room", MKBOOT_DECL_PREF_ADDRESS | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.pref_address = 0xFFFFD000, d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "pref_address + init_size holds 0xffffd000 + 0x"},
		bad_decl_case{"handover_bit_without_offset", XLF,
			      [](mkboot_decl& d) { d.xloadflags = XLF_EFI_HANDOVER_32; }, "handover_offset"},
		bad_decl_case{"handover_bit_with_offset_0",
			      XLF | MKBOOT_DECL_HANDOVER_OFFSET | MKBOOT_DECL_EFI64_ENTRY,
			      [](mkboot_decl& d) {
				      d.xloadflags = XLF_EFI_HANDOVER_64, d.efi64_entry = 0x10;
			      },
			      "handover_offset holds 0x0, should hold an offset other than 0"},
		bad_decl_case{"hand_over_of_its_own_without_a_uefi_entry",
			      MKBOOT_DECL_HANDOVER_OFFSET,
			      [](mkboot_decl& d) { d.handover_offset = 0x100; },
			      "a kernel without a 64-bit UEFI entry of its own (efi64_entry) gets "
			      "mkboot's UEFI start program"},
		bad_decl_case{"64_bit_entry_beyond_the_kernel", XLF,
			      [](mkboot_decl& d) { d.xloadflags = XLF_KERNEL_64; }, "0x200", 0x200},
		bad_decl_case{"payload_beyond_the_kernel",
			      MKBOOT_DECL_PAYLOAD_OFFSET | MKBOOT_DECL_PAYLOAD_LENGTH,
			      [](mkboot_decl& d) { d.payload_offset = 0x2000, d.payload_length = 0x1001; },
			      "payload"},
		bad_decl_case{"payload_wrapping_32_bits",
			      MKBOOT_DECL_PAYLOAD_OFFSET | MKBOOT_DECL_PAYLOAD_LENGTH,
			      [](mkboot_decl& d) { d.payload_offset = 0xFFFFFFF0, d.payload_length = 0x20; },
			      "payload"},
		bad_decl_case{"handover_offset_at_the_end", MKBOOT_DECL_HANDOVER_OFFSET,
			      [](mkboot_decl& d) { d.handover_offset = 0x3000; }, "handover_offset 0x3000"},
		bad_decl_case{"kernel_info_offset_beyond", MKBOOT_DECL_KERNEL_INFO_OFFSET,
			      [](mkboot_decl& d) { d.kernel_info_offset = 0x10000; }, "kernel_info_offset"},
		bad_decl_case{"efi64_entry_beyond", MKBOOT_DECL_EFI64_ENTRY,
			      [](mkboot_decl& d) { d.efi64_entry = 0x3000; }, "efi64_entry"},
		bad_decl_case{"compat32_entry_beyond", MKBOOT_DECL_COMPAT32_ENTRY,
			      [](mkboot_decl& d) { d.compat32_entry = 0x4000; }, "compat32_entry"},
		bad_decl_case{"init_size_below_memory_size", MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.init_size = 0x4FFF; }, "smaller than", 0x3000, 0x5000},
		// 1 MiB for a kernel of 0x3000 bytes linked at 2 MiB: the size
		// from the link address, where init_size counts from 0x100000.
		bad_decl_case{"init_size_counted_from_the_link_address", MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.init_size = 0x100000; },
			      "declared init_size 0x100000 is smaller than the kernel's size in memory (0x103000): "
			      "init_size counts from 0x100000, and the kernel is linked at 0x200000, 0x100000 bytes "
			      "above; declare init_size 0x103000 (the kernel's end - 0x100000), or link the kernel at "
			      "0x100000",
			      0x3000, 0, 0x200000},
		bad_decl_case{"init_size_past_4_gib", MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.init_size = 0xFFF00001; }, "too large"},
		bad_decl_case{"init_size_into_the_firmware_window", MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.init_size = 0xFEB00001; },
			      "kernel too large: init_size 0xfeb01000 from 0x100000 reaches past 0xfec00000, where the "
			      "I/O APIC, the local APIC and the firmware lie"},
		bad_decl_case{"pref_address_into_the_firmware_window", MKBOOT_DECL_PREF_ADDRESS | RELOC | ALIGN,
			      [](mkboot_decl& d) {
				      d.pref_address = 0xFEBFF000, d.relocatable_kernel = 1, d.kernel_alignment = 0x1000;
			      },
			      "pref_address + init_size holds 0xfebff000 + 0x"},
		bad_decl_case{"initrd_addr_max_zero", MKBOOT_DECL_INITRD_ADDR_MAX,
			      [](mkboot_decl& d) { d.initrd_addr_max = 0; },
			      "declared initrd_addr_max 0x0 leaves no room for a ramdisk above the kernel's memory "
			      "(0x100000 to 0x"},
		// The limit counts from the end of init_size, bss included.
		bad_decl_case{"initrd_addr_max_inside_the_kernels_memory", MKBOOT_DECL_INITRD_ADDR_MAX | MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.initrd_addr_max = 0x1FFFFF, d.init_size = 0x100000; },
			      "declared initrd_addr_max 0x1fffff leaves no room"},
		// Room for a byte, not for a page: a loader that rounds the
		// ramdisk's start down to a page would put it over the kernel.
		bad_decl_case{"initrd_addr_max_short_of_a_page", MKBOOT_DECL_INITRD_ADDR_MAX | MKBOOT_DECL_INIT_SIZE,
			      [](mkboot_decl& d) { d.initrd_addr_max = 0x200FFE, d.init_size = 0x100000; },
			      "declared initrd_addr_max 0x200ffe leaves no room for a ramdisk above the kernel's memory "
			      "(0x100000 to 0x1fffff, init_size 0x100000): declare 0x200fff at least, room for one 4 KiB page"},
		bad_decl_case{"rounding_init_size_past_4_gib", ALIGN,
			      [](mkboot_decl& d) { d.kernel_alignment = 0x200000; }, "too large", 0x3000,
			      0xFFEFF000}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(DeclarationRecord, HeadIsChecked)
{
	struct {
		const char* name;
		std::function<void(mkboot_decl&)> spoil;
		const char* error;
	} const cases[] = {
		{"version", [](mkboot_decl& d) { d.version = 3; }, "version 3"},
		{"size", [](mkboot_decl& d) { d.size = 60; }, "size as 60"},
		{"unknown mask bit", [](mkboot_decl& d) { d.declared |= 1u << 18; }, "unknown fields"},
		{"version 2 bit in version 1", [](mkboot_decl& d) { d.version = 1, d.size = MKBOOT_DECL_V1_SIZE, d.declared |= MKBOOT_DECL_STACK_SIZE; },
		 "version 1 has no field of 0x8000"},
	};
	for (const auto& c : cases) {
		mkboot_decl d = make_decl(0);
		c.spoil(d);
		bytes flat = pattern(0x200);
		bytes rec = decl_bytes(d);
		std::copy(rec.begin(), rec.end(), flat.begin() + 0x40);
		test_elf e = base_elf();
		e.mkboot_section = rec;
		for (const bytes& file : {flat, make_elf(e)}) {
			built r = lay_out(file);
			EXPECT_FALSE(r.ok) << c.name;
			EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
		}
	}
}

// ---------------------------------------------------------------- PE/COFF layout

// A kernel segment at `off` from the load address: `stored` bytes, `memsz` in memory.
kernel_segment segment_at(uint32_t off, size_t stored, uint32_t memsz, uint32_t flags)
{
	return {KERNEL_LOAD_ADDR + off, memsz, flags, pattern(stored, static_cast<uint8_t>(off >> 8))};
}

kernel_layout layout_of(std::vector<kernel_segment> segments, uint32_t mask = 0,
			std::function<void(mkboot_decl&)> declare = {})
{
	kernel_layout k;
	for (const kernel_segment& s : segments) {
		uint64_t off = s.paddr - KERNEL_LOAD_ADDR;
		k.stored_size = std::max<uint64_t>(k.stored_size, off + s.data.size());
		k.mem_size = std::max<uint64_t>(k.mem_size, off + s.memsz);
	}
	k.segments = std::move(segments);
	if (mask) {
		k.decl = make_decl(mask);
		if (declare)
			declare(*k.decl);
	}
	return k;
}

constexpr uint32_t CODE = PF_R | PF_X, DATA = PF_R | PF_W;
constexpr uint32_t EFI64 = MKBOOT_DECL_EFI64_ENTRY, COMPAT32 = MKBOOT_DECL_COMPAT32_ENTRY;

// Code to 0x1800, 0x300 bytes of data at 0x2000 with bss to 0x5000, and both
// firmware entries.
kernel_layout two_section_kernel(uint32_t efi64 = 0x100, uint32_t compat32 = 0x200)
{
	return layout_of({segment_at(0, 0x1800, 0x1800, CODE), segment_at(0x2000, 0x300, 0x3000, DATA)},
			 EFI64 | COMPAT32, [=](mkboot_decl& d) { d.efi64_entry = efi64, d.compat32_entry = compat32; });
}

// An image with every part in use: code and data in the file, bss, both
// firmware entries.
bytes firmware_image()
{
	kernel_layout k = two_section_kernel();
	header_fields f;
	std::string err;
	EXPECT_TRUE(derive_fields(k, f, err)) << err;
	return build_image(make_setup(), k, f);
}

struct pe_case {
	const char* name;
	std::function<kernel_layout()> kernel;
	uint32_t text, data_raw, data_size, efi64;
	bool start_program;
	std::optional<uint32_t> compat32;
};

void PrintTo(const pe_case& c, std::ostream* os) { *os << c.name; }

class PeLayout : public ::testing::TestWithParam<pe_case> {};

// The sections mirror the kernel as a BIOS loader places it, split where its
// code ends; the image built from them keeps every rule of the inspector.
TEST_P(PeLayout, SectionsFollowTheKernel)
{
	const pe_case& c = GetParam();
	kernel_layout k = c.kernel();
	header_fields f;
	std::string err;
	ASSERT_TRUE(derive_fields(k, f, err)) << err;
	EXPECT_EQ(f.text_size, c.text);
	EXPECT_EQ(f.data_raw_size, c.data_raw);
	EXPECT_EQ(f.data_size, c.data_size);
	EXPECT_EQ(f.efi64_entry, c.efi64);
	EXPECT_EQ(f.start_program_at, c.start_program ? std::optional<uint32_t>(c.efi64) : std::nullopt);
	EXPECT_EQ(f.compat32_entry, c.compat32);
	EXPECT_EQ(f.syssize, (c.text + c.data_raw) / 16);

	bytes image = build_image(make_setup(), k, f);
	ASSERT_EQ(image.size(), SETUP_SIZE + c.text + c.data_raw);
	for (const kernel_segment& s : k.segments)
		EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(),
				       image.begin() + SETUP_SIZE + (s.paddr - KERNEL_LOAD_ADDR)));
	inspection r = inspect_image(image);
	EXPECT_EQ(r.broken, std::vector<std::string>{}) << r.report;
	pe::image_headers h = peek<pe::image_headers>(image, pe::PE_HEADER_OFFSET);
	EXPECT_EQ(h.opt.address_of_entry_point, SETUP_SIZE + c.efi64);
	EXPECT_EQ(h.opt.size_of_image, SETUP_SIZE + c.text + c.data_size);
	EXPECT_EQ(image[COMPAT_AT], c.compat32 ? pe::COMPAT_ENTRY_POINT : pe::COMPAT_END);
	if (c.compat32) {
		EXPECT_EQ(peek<uint32_t>(image, COMPAT_AT + 4), SETUP_SIZE + *c.compat32);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Mkboot, PeLayout,
	::testing::Values(
		pe_case{"code_then_data_on_its_own_page", [] { return two_section_kernel(); },
			0x2000, 0x400, 0x3000, 0x100, false, 0x200},
		pe_case{"the_start_program_fills_the_gap_behind_the_code",
			[] { return layout_of({segment_at(0, 0x1800, 0x1800, CODE),
					       segment_at(0x20000, 0x300, 0x3000, DATA)}); },
			text_behind_start(0x1800), (0x20300 - text_behind_start(0x1800) + 511) & ~511u,
			0x23000 - text_behind_start(0x1800), 0x1800, true, std::nullopt},
		pe_case{"the_start_program_steps_over_the_data",
			[] { return layout_of({segment_at(0, 0x1FF0, 0x1FF0, CODE),
					       segment_at(0x2000, 0x300, 0x3000, DATA)}); },
			text_behind_start(0x2300), 0, data_in_memory(0x5000, text_behind_start(0x2300)), 0x2300,
			true, std::nullopt},
		pe_case{"no_executable_segment_is_all_code",
			[] { return layout_of({segment_at(0, 0x1100, 0x1100, DATA)}, EFI64,
					      [](mkboot_decl& d) { d.efi64_entry = 0x10; }); },
			0x2000, 0, 0x1000, 0x10, false, std::nullopt},
		pe_case{"bss_of_the_code_segment_is_in_data",
			[] { return layout_of({segment_at(0, 0x800, 0x4000, CODE)}, EFI64); },
			0x1000, 0, 0x3000, 0, false, std::nullopt},
		pe_case{"declared_init_size_reaches_into_data",
			[] { return layout_of({segment_at(0, 0x800, 0x800, CODE | PF_W)},
					      EFI64 | MKBOOT_DECL_INIT_SIZE,
					      [](mkboot_decl& d) { d.init_size = 0x10000; }); },
			0x1000, 0, 0xF000, 0, false, std::nullopt}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(PeLayout, FirmwareEntriesMustBeCode)
{
	const std::pair<kernel_layout, const char*> cases[] = {
		{two_section_kernel(0x2000, 0x200), "efi64_entry 0x2000 lies beyond the kernel's code (.text ends at 0x2000"},
		{two_section_kernel(0x100, 0x22FF), "compat32_entry 0x22ff lies beyond the kernel's code"},
	};
	for (const auto& [kernel, error] : cases) {
		header_fields f;
		std::string err;
		EXPECT_FALSE(derive_fields(kernel, f, err));
		EXPECT_NE(err.find(error), std::string::npos) << err;
	}
}

// ---------------------------------------------------------------- bad ELF

struct bad_elf_case {
	const char* name;
	std::function<bytes()> make;
	const char* error;
};

void PrintTo(const bad_elf_case& c, std::ostream* os) { *os << c.name; }

class BadElf : public ::testing::TestWithParam<bad_elf_case> {};

TEST_P(BadElf, IsRefused)
{
	built r = lay_out(GetParam().make());
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find('\n'), std::string::npos);
}

bytes elf_with(std::function<void(test_elf&)> change)
{
	test_elf e = base_elf();
	change(e);
	return make_elf(e);
}

bytes elf_poked(std::function<void(bytes&)> change)
{
	bytes b = make_elf(base_elf());
	change(b);
	return b;
}

constexpr size_t P_PADDR = offsetof(Elf32_Phdr, p_paddr);

INSTANTIATE_TEST_SUITE_P(
	Mkboot, BadElf,
	::testing::Values(
		bad_elf_case{"class_64", [] { return elf_poked([](bytes& b) { b[EI_CLASS] = ELFCLASS64; }); },
			     "is an ELF file (64-bit"},
		bad_elf_case{"big_endian", [] { return elf_poked([](bytes& b) { b[EI_DATA] = ELFDATA2MSB; }); },
			     "little-endian"},
		bad_elf_case{"machine_x86_64",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_machine), EM_X86_64); }); },
			     "machine 62"},
		// The compiler's default link: a position-independent executable.
		bad_elf_case{"position_independent_executable",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_type), ET_DYN); }); },
			     "is an ELF file (32-bit, i386, shared object or position-independent executable), not "
			     "an executable linked at fixed addresses: link the kernel with -no-pie (the compiler's "
			     "default link makes a position-independent executable) and a linker script that places "
			     "it at 0x100000"},
		bad_elf_case{"relocatable_object",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_type), ET_REL); }); },
			     "relocatable object), not an executable: link the object into a kernel first"},
		// Each version number is told by its own name and value.
		bad_elf_case{"identification_version",
			     [] { return elf_poked([](bytes& b) { b[EI_VERSION] = 2; }); },
			     "kernel ELF has unknown version 2 in its identification (EI_VERSION, byte 6), should be 1"},
		bad_elf_case{"header_version",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, offsetof(Elf32_Ehdr, e_version), 7); }); },
			     "kernel ELF has unknown version 7 in its header (e_version), should be 1"},
		bad_elf_case{"header_cut_off", [] { return elf_poked([](bytes& b) { b.resize(40); }); },
			     "cut off"},
		bad_elf_case{"program_headers_beyond_the_file",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_phnum), 200); }); },
			     "program headers lie outside"},
		bad_elf_case{"program_header_size",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_phentsize), 40); }); },
			     "program header size"},
		bad_elf_case{"segment_beyond_the_file",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, phdr_at(1) + offsetof(Elf32_Phdr, p_offset), 0xFFFFFFFC); }); },
			     "segment 1 (0x101000) lies outside the file"},
		bad_elf_case{"filesz_above_memsz",
			     [] { return elf_with([](test_elf& e) { e.segments[1].memsz = 4; }); },
			     "stores more"},
		bad_elf_case{"segment_below_1_mib",
			     [] { return elf_with([](test_elf& e) {
				     e.segments.push_back({0xFF000, pattern(0x94), 0x94}); }); },
			     "segment 2 (0xff000) lies below 0x100000: link the kernel at 0x100000"},
		// What plain -Ttext makes: the ELF headers in a segment below the text.
		bad_elf_case{"headers_segment_of_plain_ttext",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, phdr_at(0) + P_PADDR, 0xFF000);
				     poke<uint32_t>(b, phdr_at(0) + offsetof(Elf32_Phdr, p_offset), 0); }); },
			     "segment 0 (0xff000) lies below 0x100000: it holds the ELF headers, as a link with plain "
			     "-Ttext places them; link with \". = 0x100000;\" at the start of the linker script, or "
			     "with \"ld -N -Ttext=0x100000\""},
		// An empty loadable segment keeps the placement rules too.
		bad_elf_case{"empty_segment_below_1_mib",
			     [] { return elf_with([](test_elf& e) { e.segments.push_back({0xF0000, {}, 0}); }); },
			     "segment 2 (0xf0000) lies below 0x100000"},
		bad_elf_case{"empty_segment_storing_bytes",
			     [] { return elf_with([](test_elf& e) {
				     e.segments.push_back({KERNEL_LOAD_ADDR + 0x8000, pattern(8), 0}); }); },
			     "segment 2 (0x108000) stores more bytes than it occupies in memory"},
		// The entry must be code, whether .text ends at the code (a firmware
		// entry declared) or the start program behind the data stretches
		// .text over the data segment.
		bad_elf_case{"entry_in_the_data_segment",
			     [] { return elf_with([](test_elf& e) {
				     e.entry = KERNEL_LOAD_ADDR + 0x1004;
				     mkboot_decl d = make_decl(MKBOOT_DECL_EFI64_ENTRY);
				     d.efi64_entry = 0x10;
				     e.mkboot_section = decl_bytes(d); }); },
			     "entry point 0x101004 lies in segment 1 (0x101000), which is not executable"},
		bad_elf_case{"entry_in_the_data_segment_inside_the_start_programs_text",
			     [] { return elf_with([](test_elf& e) { e.entry = KERNEL_LOAD_ADDR + 0x1004; }); },
			     "entry point 0x101004 lies in segment 1 (0x101000), which is not executable"},
		bad_elf_case{"overlapping_segments",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, phdr_at(1) + P_PADDR, KERNEL_LOAD_ADDR + 0x3F); }); },
			     "overlap"},
		bad_elf_case{"bss_overlapping_the_next_segment",
			     [] { return elf_with([](test_elf& e) { e.segments[0].memsz = 0x1001; }); },
			     "overlap"},
		// The image would hold zeros from 0x100000 to the first stored byte.
		bad_elf_case{"linked_at_lds_default_address",
			     [] { return elf_with([](test_elf& e) {
				     for (auto& s : e.segments) s.paddr += 0x08048000 - KERNEL_LOAD_ADDR;
				     e.entry += 0x08048000 - KERNEL_LOAD_ADDR; }); },
			     "segment 0 (0x8048000) lies at ld's default address for a program, 0x7f48000 bytes "
			     "(127 MiB) above 0x100000, which the image would fill with zeros: link with \". = "
			     "0x100000;\" at the start of the linker script, or with \"ld -N -Ttext=0x100000\""},
		bad_elf_case{"more_than_16_mib_of_zeros_first",
			     [] { return elf_with([](test_elf& e) {
				     for (auto& s : e.segments) s.paddr += 0x1000010;
				     e.entry += 0x1000010; }); },
			     "segment 0 (0x1100010) starts 0x1000010 bytes (16 MiB) above 0x100000, which the image "
			     "would fill with zeros: link with"},
		// Zeros counted to the first stored byte: a bss segment low down
		// does not stand in for the kernel's bytes.
		bad_elf_case{"only_bss_below_the_zeros",
			     [] { return elf_with([](test_elf& e) {
				     e.segments.push_back({KERNEL_LOAD_ADDR, {}, 0x1000, 0, PF_R | PF_W});
				     for (size_t i = 0; i < 2; i++) e.segments[i].paddr += 0x2000000;
				     e.entry += 0x2000000; }); },
			     "segment 0 (0x2100000) starts 0x2000000 bytes (32 MiB) above 0x100000"},
		bad_elf_case{"past_4_gib",
			     [] { return elf_with([](test_elf& e) {
				     e.segments.push_back({0xFFFFF000, {}, 0x1001, 0, PF_R | PF_W}); }); },
			     "too large"},
		bad_elf_case{"entry_outside_the_segments",
			     [] { return elf_with([](test_elf& e) { e.entry = 0x200000; }); }, "entry point"},
		bad_elf_case{"entry_in_bss",
			     [] { return elf_with([](test_elf& e) { e.entry = KERNEL_LOAD_ADDR + 0x1010; }); },
			     "entry point"},
		bad_elf_case{"nothing_stored",
			     [] { return elf_with([](test_elf& e) {
				     e.segments = {{KERNEL_LOAD_ADDR, {}, 0x1000}}; }); },
			     "no bytes to load"},
		bad_elf_case{"only_non_load_segments",
			     [] { return elf_with([](test_elf& e) {
				     for (auto& s : e.segments) s.type = PT_NOTE; }); },
			     "no bytes to load"},
		bad_elf_case{"section_headers_beyond_the_file",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, offsetof(Elf32_Ehdr, e_shoff), uint32_t(b.size() - 8)); }); },
			     "section headers lie outside"},
		bad_elf_case{"section_name_table_index",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_shstrndx), 3); }); },
			     "out of range"},
		bad_elf_case{"section_name_table_beyond_the_file",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, shdr_at(b, 1) + offsetof(Elf32_Shdr, sh_size), 0x7FFFFFFF); }); },
			     "name table lies outside"},
		bad_elf_case{"mkboot_section_too_small",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, shdr_at(b, 2) + offsetof(Elf32_Shdr, sh_size), 60); }); },
			     "does not start with a declaration record"},
		bad_elf_case{"mkboot_section_without_record",
			     [] { return elf_with([](test_elf& e) { e.mkboot_section = pattern(64); }); },
			     "does not start with a declaration record"},
		bad_elf_case{"mkboot_section_nobits",
			     [] { return elf_poked([](bytes& b) {
				     poke<uint32_t>(b, shdr_at(b, 2) + offsetof(Elf32_Shdr, sh_type), SHT_NOBITS); }); },
			     "no contents"}),
	[](const auto& info) { return std::string(info.param.name); });

// Every field read from the file is bounds-checked: no cut or spoiled ELF
// may make the reader step outside it (the sanitizers watch).
TEST(BadElf, CutOrSpoiledFilesNeverReadOutside)
{
	const bytes good = make_elf(base_elf());
	for (size_t n = 0; n < good.size(); n++) {
		built r = lay_out(bytes(good.begin(), good.begin() + n));
		(void)r;
	}
	const size_t headers[] = {0, phdr_at(0), shdr_at(good, 0)};
	const size_t lengths[] = {sizeof(Elf32_Ehdr), 2 * sizeof(Elf32_Phdr), 3 * sizeof(Elf32_Shdr)};
	for (size_t h = 0; h < std::size(headers); h++) {
		for (size_t i = headers[h]; i < headers[h] + lengths[h]; i++) {
			for (uint8_t v : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
				bytes b = good;
				b[i] = v;
				built r = lay_out(b);
				(void)r;
			}
		}
	}
	// A section name running into the end of the file.
	bytes tail = good;
	poke<uint32_t>(tail, shdr_at(tail, 1) + offsetof(Elf32_Shdr, sh_offset), uint32_t(tail.size() - 4));
	poke<uint32_t>(tail, shdr_at(tail, 1) + offsetof(Elf32_Shdr, sh_size), 4);
	poke<uint32_t>(tail, shdr_at(tail, 2) + offsetof(Elf32_Shdr, sh_name), 1);
	built r = lay_out(bytes(tail.begin(), tail.end()));
	EXPECT_TRUE(r.ok) << r.err;
	EXPECT_FALSE(r.kernel.decl);

	EXPECT_TRUE(lay_out(good).ok);
}

// ---------------------------------------------------------------- flat binaries

// A file that is no ELF file is a flat binary when it holds a declaration
// record, or when --flat says so; otherwise it is refused, naming what it
// looks like. What is surely no kernel stays refused with --flat, and
// --flat refuses an ELF file.
TEST(FlatBinary, TakenByItsRecordOrByFlat)
{
	auto marked = [](size_t at, std::string_view magic, size_t size = 0x400) {
		bytes f = pattern(size);
		std::copy(magic.begin(), magic.end(), f.begin() + at);
		return f;
	};
	auto with_record = [](bytes f) {
		const bytes rec = decl_bytes(make_decl(0));
		std::copy(rec.begin(), rec.end(), f.begin() + 0x100);
		return f;
	};
	const std::string text = "#!/bin/sh\necho this is a script, not a kernel\n";
	const char* const no_kernel = "not a kernel";
	const struct {
		const char* name;
		bytes file;
		const char* without_flat; // a part of the refusal, or nullptr: taken
		const char* with_flat;
	} cases[] = {
		{"data", pattern(0x400),
		 "is not an ELF file and holds no declaration record: give --flat to load it as it is, a flat binary "
		 "at 0x100000", nullptr},
		{"tar archive", marked(257, "ustar"),
		 "is a tar archive, not an ELF file, and holds no declaration record: give --flat to load it as it "
		 "is, a flat binary at 0x100000", nullptr},
		{"zip archive", marked(0, "PK\x03\x04"), "is a zip archive, not an ELF file,", nullptr},
		{"cpio archive", marked(0, "070701"), "is a cpio archive (the format of a ramdisk), not an ELF file,",
		 nullptr},
		{"PNG picture", marked(0, "\x89PNG\r\n\x1a\n"), "is a PNG picture, not an ELF file,", nullptr},
		{"ISO image", marked(0x8001, "CD001", 0x9000), "is an ISO 9660 image (a CD or DVD image), not an ELF",
		 nullptr},
		{"disk image", marked(0x1FE, "\x55\xaa"), "is a boot sector or disk image", nullptr},
		{"data with a record", with_record(pattern(0x400)), nullptr, nullptr},
		{"tar archive with a record", with_record(marked(257, "ustar")), nullptr, nullptr},
		{"ELF file", make_elf(base_elf()), nullptr,
		 "is an ELF file (32-bit, i386, executable): --flat takes a flat binary, and an ELF file is read "
		 "without it"},
		{"gzip file", marked(0, "\x1f\x8b"),
		 "is a gzip-compressed file, not a kernel (an i386 or x86-64 ELF executable, or a flat binary)",
		 no_kernel},
		{"text file", bytes(text.begin(), text.end()), "is a text file, not a kernel", no_kernel},
		{"boot image", firmware_image(), "not a kernel: give --kernel the kernel's ELF file", no_kernel},
	};
	for (const auto& c : cases) {
		for (bool flat : {false, true}) {
			const char* refusal = flat ? c.with_flat : c.without_flat;
			built r = lay_out(c.file, flat);
			EXPECT_EQ(r.ok, !refusal) << c.name << (flat ? " with --flat: " : ": ") << r.err;
			if (refusal) {
				EXPECT_NE(r.err.find(refusal), std::string::npos) << c.name << ": " << r.err;
			}
		}
	}
}

// What a file's start and size decide before the rest is read: a flat
// binary must end below the firmware window from 0x100000; an ELF file
// may be larger than what it loads.
TEST(FlatBinary, SizeDecidedBeforeReading)
{
	const bytes start = pattern(0x100), elf = make_elf(base_elf());
	std::string err;
	EXPECT_FALSE(check_kernel_start(start, 0xFEB00001, true, err));
	EXPECT_EQ(err, "kernel too large: a flat binary of 0xfeb00001 bytes loaded at 0x100000 reaches past "
		       "0xfec00000, where the I/O APIC, the local APIC and the firmware lie");
	EXPECT_FALSE(check_kernel_start(start, 0xFEB00001, false, err)); // before looking for a record
	EXPECT_TRUE(check_kernel_start(elf, 0xFEB00001, false, err)) << err;

	// The start program behind it must fit too, unless the record in the
	// file's start declares a UEFI entry of its own: the largest flat
	// binary that fits is accepted, one more byte is refused by its size.
	const uint64_t room = 0xFEB00000, largest = (room - START_SIZE) & ~uint64_t{15};
	EXPECT_TRUE(check_kernel_start(start, largest, true, err)) << err;
	for (uint64_t size : {largest + 1, room}) {
		EXPECT_FALSE(check_kernel_start(start, size, true, err)) << std::hex << size;
		EXPECT_EQ(err, "kernel too large: a flat binary of " + hex(size) + " bytes loaded at 0x100000, "
			       "with mkboot's UEFI start program (" + hex(START_SIZE) + " bytes) behind it, "
			       "reaches past 0xfec00000, where the I/O APIC, the local APIC and the firmware "
			       "lie (the largest that fits is " + hex(largest) + " bytes)");
	}
	bytes own_entry = pattern(0x100);
	mkboot_decl d = make_decl(MKBOOT_DECL_EFI64_ENTRY);
	d.efi64_entry = 0x10;
	const bytes rec = decl_bytes(d);
	std::copy(rec.begin(), rec.end(), own_entry.begin() + 0x40);
	EXPECT_TRUE(check_kernel_start(own_entry, room, false, err)) << err;
	// The whole file gives the same answer as its start.
	built r = lay_out(pattern(0x20000));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.fields.init_size, least_flat_memory(0x20000, false));
}

// A flat binary whose entry is plainly 64-bit code (a 64-bit kernel made
// flat by objcopy -O binary) is named, and 32-bit entries are not.
TEST(FlatBinary, SixtyFourBitEntryIsNamed)
{
	const struct {
		std::vector<uint8_t> code;
		const char* named; // nullptr: taken for what it may be
	} cases[] = {
		{{0x48, 0x89, 0xF7, 0xE8}, "48 89 f7, a REX.W prefix"},       // mov %rsi,%rdi; call
		{{0xFA, 0x48, 0x8D, 0x25, 0, 0}, "48 8d 25, a REX.W prefix"}, // cli; lea x(%rip),%rsp
		{{0x48, 0xBC, 0, 0x10, 0, 0}, "48 bc 00, a REX.W prefix"},    // movabs $x,%rsp
		{{0x55, 0x48, 0x89, 0xE5}, "48 89 e5, a REX.W prefix"},       // push %rbp; mov %rsp,%rbp
		{{0xF3, 0x0F, 0x1E, 0xFA, 0x48}, "f3 0f 1e fa, endbr64"},
		{{0xBF, 0x00, 0x10, 0x10, 0x00}, nullptr},                   // mov $x,%edi
		{{0xFA, 0xFC, 0x31, 0xC0}, nullptr},                         // cli; cld; xor %eax,%eax
		{{0x55, 0x89, 0xE5}, nullptr},                               // push %ebp; mov %esp,%ebp
		{{0xF3, 0x0F, 0x1E, 0xFB}, nullptr},                         // endbr32
		{{0x02, 0xB0, 0xAD, 0x1B}, nullptr},                         // a multiboot header
		{{'H', 'e', 'l', 'l', 'o'}, nullptr},                        // text
		{{0x48, 0x89}, nullptr},                                     // too short to tell
		{{0x90, 0x90, 0x90, 0x90, 0x90, 0x48, 0x89, 0xF7}, nullptr}, // not at the entry
	};
	for (const auto& c : cases)
		EXPECT_EQ(code64_start(c.code), c.named ? c.named : "") << testing::PrintToString(c.code);
}

// ---------------------------------------------------------------- setup image

TEST(SetupImage, OursIsAccepted)
{
	std::string err;
	EXPECT_TRUE(check_setup(make_setup(), err)) << err;
}

TEST(SetupImage, BadOnesAreRefused)
{
	auto edit = [](std::function<void(setup_header&)> f) {
		bytes b = make_setup();
		setup_header h = header_of(b);
		f(h);
		poke(b, SETUP_HEADER_OFFSET, h);
		return b;
	};
	struct {
		const char* name;
		bytes setup;
		const char* error;
	} const cases[] = {
		{"no setup image at all", bytes(0x200, 0), "is data with no boot image marks, not a setup image"},
		{"an ELF file", make_elf(base_elf()),
		 "is an ELF file (32-bit, i386, executable), not a setup image: --setup takes the flat setup "
		 "image (setup.bin), not the ELF file it is linked as"},
		{"a boot image", firmware_image(), "is a boot image (a setup image with a kernel behind it), not a "
						   "setup image alone"},
		{"no boot flag", edit([](setup_header& h) { h.boot_flag = 0; }),
		 "setup image breaks a rule: boot_flag holds 0x0000, should hold 0xaa55"},
		{"no HdrS", edit([](setup_header& h) { h.header = 0x53726449; }), "header holds 0x53726449"},
		{"setup_sects 0", edit([](setup_header& h) { h.setup_sects = 0; }), "setup_sects 0"},
		{"setup_sects 65", edit([](setup_header& h) { h.setup_sects = 65; }), "setup_sects 65"},
		{"length not that of setup_sects", edit([](setup_header& h) { h.setup_sects = 38; }),
		 "its setup_sects 38 gives 19968"},
		{"signature missing", [] { bytes b = make_setup(); poke<uint32_t>(b, SETUP_SIG_AT, 0); return b; }(),
		 "setup signature"},
		{"signature not last", [] { bytes b = make_setup(); b[SETUP_SIG_AT + 8] = 1; return b; }(),
		 "setup signature"},
		{"signature byte order", [] { bytes b = make_setup(); poke(b, SETUP_SIG_AT, 0x55AA5A5Au); return b; }(),
		 "setup signature"},
		// The rules of mkboot --info, on the setup image alone.
		{"old header", edit([](setup_header& h) { h.version = 0x010F; }), "version holds 0x010f, should hold 0x020f"},
		{"not loaded high", edit([](setup_header& h) { h.loadflags = 0; }),
		 "loadflags holds 0x00 (none), should hold 0x01 (LOADED_HIGH)"},
		{"relocatable_kernel 255", edit([](setup_header& h) { h.relocatable_kernel = 255; }),
		 "relocatable_kernel holds 255, should hold 0 or 1"},
		{"kernel_alignment no power of two", edit([](setup_header& h) { h.kernel_alignment = 0x200001; }),
		 "kernel_alignment holds 0x200001, should hold a power of two"},
		{"code32_start moved", edit([](setup_header& h) { h.code32_start = 0x100010; }),
		 "code32_start holds 0x00100010, should hold 0x00100000 (no kernel yet"},
		{"PE/COFF header elsewhere", [] { bytes b = make_setup(); b[0x3C] = 0x41; return b; }(),
		 "setup image breaks a rule: e_lfanew holds 0x41"},
		{"PE/COFF header for a kernel", [] { bytes b = make_setup(); poke<uint32_t>(b, 0x148 + 8, 0x1000); return b; }(),
		 "setup image breaks a rule: .text SizeOfRawData"},
		{"compatibility list empty", [] { bytes b = make_setup(); b[COMPAT_AT] = 0; return b; }(),
		 "compatibility list does not start with an entry point"},
	};
	for (const auto& c : cases) {
		std::string err;
		EXPECT_FALSE(check_setup(c.setup, err)) << c.name;
		EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
	}
}

// The builder takes a setup image exactly when mkboot --info finds every
// rule kept: each header byte flipped, both must say the same.
TEST(SetupImage, BuilderAndInspectorAgree)
{
	const bytes good = make_setup();
	size_t refused = 0;
	for (size_t at = SETUP_HEADER_OFFSET; at < SETUP_HEADER_OFFSET + sizeof(setup_header); at++) {
		for (uint8_t x : {uint8_t{0xFF}, uint8_t{0x01}}) {
			bytes b = good;
			b[at] ^= x;
			std::string err;
			const bool taken = check_setup(b, err);
			const inspection r = inspect_image(b);
			EXPECT_EQ(taken, r.broken.empty() && r.not_an_image.empty())
				<< strf("byte 0x%zx ^ 0x%02x: ", at, x) << err << lines(r.broken);
			refused += !taken;
		}
	}
	EXPECT_GT(refused, 100u); // most flips break a rule
}

// Only the fields mkboot owns change; every other byte of the setup image,
// headers included, stays as it was.
TEST(SetupImage, OnlyTheKernelFieldsArePatched)
{
	struct range { size_t at, len; };
#define FIELD(f) range{SETUP_HEADER_OFFSET + offsetof(setup_header, f), sizeof(setup_header::f)}
#define OPT(f) range{pe::PE_HEADER_OFFSET + offsetof(pe::image_headers, opt) + offsetof(pe::optional_header, f), 4}
#define SECTION(i, f) range{pe::PE_HEADER_OFFSET + offsetof(pe::image_headers, sections) + \
			    (i) * sizeof(pe::section_header) + offsetof(pe::section_header, f), 4}
	const range patched[] = {FIELD(syssize), FIELD(code32_start), FIELD(init_size),
				 FIELD(payload_offset), FIELD(payload_length), FIELD(handover_offset),
				 FIELD(kernel_info_offset), FIELD(relocatable_kernel),
				 FIELD(kernel_alignment), FIELD(min_alignment), FIELD(pref_address),
				 FIELD(xloadflags),
				 OPT(size_of_code), OPT(size_of_initialized_data), OPT(address_of_entry_point),
				 OPT(size_of_image),
				 SECTION(pe::TEXT_SECTION, virtual_size), SECTION(pe::TEXT_SECTION, size_of_raw_data),
				 SECTION(pe::DATA_SECTION, virtual_size), SECTION(pe::DATA_SECTION, virtual_address),
				 SECTION(pe::DATA_SECTION, size_of_raw_data), SECTION(pe::DATA_SECTION, pointer_to_raw_data),
				 range{COMPAT_AT, pe::COMPAT_ENTRY_POINT_LENGTH}};
#undef FIELD
#undef OPT
#undef SECTION
	bytes setup = make_setup();
	built r = lay_out(make_elf(base_elf()));
	ASSERT_TRUE(r.ok) << r.err;
	bytes image = build_image(setup, r.kernel, r.fields);
	for (size_t i = 0; i < setup.size(); i++) {
		bool owned = std::any_of(std::begin(patched), std::end(patched),
					 [&](const range& f) { return i >= f.at && i < f.at + f.len; });
		if (!owned) {
			ASSERT_EQ(image[i], setup[i]) << "byte " << std::hex << i;
		}
	}
	// Code 0x40 bytes; 8 bytes of data at 0x1000, bss to 0x3000; the start
	// program, too large for the gap, behind the data, all of it .text.
	ASSERT_GT(START_SIZE, 0x1000u - 0x40) << "the start program fits the fixture's gap: change the fixture";
	const uint32_t text_size = text_behind_start(0x1010);
	header_fields want; // the safe values replace the image's
	want.syssize = text_size / 16;
	want.code32_start = KERNEL_LOAD_ADDR + 0x10;
	want.init_size = std::max(0x3000u, text_size);
	want.kernel_info_offset = 0x20;
	want.handover_offset = 0x1010; // the start program's
	want.xloadflags = XLF_EFI_HANDOVER_64;
	EXPECT_EQ(fields_in(image), want); // fields_in leaves the PE/COFF fields out: below

	pe::image_headers h = peek<pe::image_headers>(image, pe::PE_HEADER_OFFSET);
	const uint32_t data_size = data_in_memory(0x3000, text_size);
	EXPECT_EQ(h.opt.size_of_code, text_size);
	EXPECT_EQ(h.opt.size_of_initialized_data, data_size);
	EXPECT_EQ(h.opt.address_of_entry_point, SETUP_SIZE + 0x1010);
	EXPECT_EQ(h.opt.size_of_image, SETUP_SIZE + text_size + data_size);
	const pe::section_header& text = h.sections[pe::TEXT_SECTION];
	EXPECT_EQ(text.virtual_size, text_size);
	EXPECT_EQ(text.size_of_raw_data, text_size);
	const pe::section_header& data = h.sections[pe::DATA_SECTION];
	EXPECT_EQ(data.virtual_address, SETUP_SIZE + text_size);
	EXPECT_EQ(data.pointer_to_raw_data, SETUP_SIZE + text_size);
	EXPECT_EQ(data.virtual_size, data_size);
	EXPECT_EQ(data.size_of_raw_data, 0u);
	EXPECT_EQ(image.size(), SETUP_SIZE + text_size);
	// No 32-bit entry declared: the list ends at its first byte.
	EXPECT_EQ(bytes(image.begin() + COMPAT_AT, image.begin() + COMPAT_AT + 9), bytes(9, 0));
	EXPECT_EQ(inspect_image(image).broken, std::vector<std::string>{});
}

// The start program's parameter block names the kernel's own memory, which
// the program places the kernel by on UEFI: to the end of its bss, while
// init_size goes on through the start program behind the data.
TEST(SetupImage, TheStartProgramsBlockHoldsTheKernelsOwnMemory)
{
	built r = lay_out(make_elf(base_elf()));
	ASSERT_TRUE(r.ok) << r.err;
	ASSERT_TRUE(r.fields.start_program_at);
	EXPECT_EQ(r.fields.kernel_memory, 0x3000u);
	EXPECT_GT(r.fields.init_size, *r.fields.start_program_at + START_SIZE - 1);
	const bytes image = build_image(make_setup(), r.kernel, r.fields);
	start_params p;
	std::memcpy(&p, image.data() + SETUP_SIZE + *r.fields.start_program_at + START_PARAMS_OFFSET, sizeof p);
	EXPECT_EQ(p.magic, START_PARAMS_MAGIC);
	EXPECT_EQ(uint32_t{p.kernel_memory}, 0x3000u);
	EXPECT_EQ(header_of(image).init_size, r.fields.init_size) << "the header keeps all of it";
}

// ---------------------------------------------------------------- inspector

// The short report: the fields a user cares about, flags by name, where
// the kernel goes and its entry points; --verbose: every field of both headers.
TEST(Inspector, ShowsTheHeadersOfAGoodImage)
{
	const bytes setup = make_setup();
	inspection alone = inspect_image(setup);
	EXPECT_EQ(alone.broken, std::vector<std::string>{}); // no kernel yet
	for (const char* shown : {"Kernel: none yet (a setup image: mkboot fills in these fields)",
				  "AddressOfEntryPoint  0x00000000  64-bit UEFI entry: none yet (no kernel)"})
		EXPECT_NE(alone.report.find(shown), std::string::npos) << alone.report;
	const bytes image = firmware_image();
	const inspection brief = inspect_image(image), full = inspect_image(image, true);
	EXPECT_EQ(brief.broken, std::vector<std::string>{});
	EXPECT_EQ(full.broken, std::vector<std::string>{});
	const struct {
		bool verbose;
		const char* shown;
	} lines[] = {
		{false, "0x7400 bytes: a boot image (a setup image with a kernel behind it)\n"},
		{false, "\n  setup_sects          0x27        setup image 0x5000 bytes\n"},
		{false, "\n  syssize              0x00000240  kernel 0x2400 bytes behind the setup image\n"},
		{false, "\n  jump                 eb 6a       short jump to 0x26c\n"},
		{false, "\n  kernel_version       0x42c0      \"0.1.0 (test@host) #1 Mon Jan 1 00:00:00 UTC 2024\"\n"},
		{false, "\n  loadflags            0x01        LOADED_HIGH\n"},
		{false, "\n  vid_mode             0xffff      normal (80x25 text)\n"},
		{false, "\n  for the boot loader  type_of_loader 0x00, ext_loader_ver 0x00, ext_loader_type 0x00,\n"
			"                       realmode_swtch 0x0, cmd_line_ptr 0x0, ramdisk_image 0x0,\n"
			"                       ramdisk_size 0x0, bootsect_kludge 0x0, setup_data 0x0\n"},
		{false, "\nKernel at 0x100000: 0x2400 bytes in the file, 0x2000 of them code\n"},
		{false, "\n  init_size            0x00005000  memory from 0x100000 to 0x104fff\n"},
		{false, "\n  initrd_addr_max      0x7fffffff  a ramdisk lies from 0x105000 (above the kernel) to here\n"},
		{false, "\n  relocatable_kernel   0           not relocatable: it runs at 0x100000\n"},
		{false, "\n  xloadflags           0x0000      none\n"},
		{false, "\n  Characteristics      0x0206      EXECUTABLE_IMAGE LINE_NUMS_STRIPPED DEBUG_STRIPPED\n"},
		{false, "\n  AddressOfEntryPoint  0x00005100  64-bit UEFI entry, kernel byte 0x100, 0x100100 for a BIOS "
			"loader:\n                                   the kernel's own UEFI entry\n"},
		{false, "\n  32-bit UEFI entry    0x00005200  for i386, kernel byte 0x200, 0x100200 for a BIOS loader\n"},
		{false, "\n  .data                0x00007000  0x3000 bytes in memory, 0x400 of them in the file\n"},
		{true, "\n  jump                   eb 6a   short jump to 0x26c\n"},
		{true, "\n  ramdisk_image          0x00000000\n"},
		{true, "\n  hardware_subarch_data  0x0000000000000000\n"},
		{true, "\n  setup_data             0x0000000000000000\n"},
		{true, "\n  xloadflags             0x0000  none\n"},
		{true, "\n  kernel_version         0x42c0  text at 0x44c0: \""},
		{true, "\n  AddressOfEntryPoint          0x00005100\n"},
		{true, "\n  SizeOfImage                  0x0000a000\n"},
		{true, "\n  Characteristics              0x0206 (EXECUTABLE_IMAGE LINE_NUMS_STRIPPED DEBUG_STRIPPED)\n"},
		{true, "\n  .data     VirtualSize 0x00003000  VirtualAddress 0x00007000"},
		{true, "\n            SizeOfRawData 0x00000400  PointerToRawData 0x00007000\n"},
		{true, "\n  Entry point 0x00005100 (kernel byte 0x100, at 0x100100 from a BIOS loader): the kernel's "
		       "own UEFI entry\n"},
		{true, "\n  0x4000: entry point for machine 0x014c (i386) at 0x00005200"},
		{true, "\n  0x4008: end of the list\n"},
	};
	for (const auto& l : lines) {
		const std::string& report = l.verbose ? full.report : brief.report;
		EXPECT_NE(report.find(l.shown), std::string::npos) << l.shown << "\n" << report;
	}
	// The short report is short, in lines of at most 100 columns: the full
	// PE/COFF dump is for --verbose.
	EXPECT_LT(std::count(brief.report.begin(), brief.report.end(), '\n'), 45) << brief.report;
	std::istringstream report(brief.report);
	for (std::string line; std::getline(report, line);)
		EXPECT_LE(line.size(), 100u) << line;
	EXPECT_EQ(brief.report.find("SizeOfStackReserve"), std::string::npos);
	EXPECT_NE(full.report.find("SizeOfStackReserve"), std::string::npos);
}

struct corrupt_case {
	const char* name;
	std::function<void(bytes&)> spoil;
	const char* broken; // the start of a line the inspector must give
};

void PrintTo(const corrupt_case& c, std::ostream* os) { *os << c.name; }

// Flip bits of the byte at `at`.
std::function<void(bytes&)> flip(size_t at, uint8_t mask)
{
	return [=](bytes& b) { b[at] ^= mask; };
}

template <typename T>
std::function<void(bytes&)> set(size_t at, T v)
{
	return [=](bytes& b) { poke(b, at, v); };
}

constexpr size_t OPT_AT = 0x58;                      // the optional header
constexpr size_t section_at(unsigned i) { return 0xF8 + i * 40; }

class InspectorCorrupt : public ::testing::TestWithParam<corrupt_case> {};

// A spoiled copy of a good image: the inspector names the rule, and every
// broken rule is one line "FIELD holds X, should hold Y".
void expect_broken_rule(bytes image, const corrupt_case& c)
{
	c.spoil(image);
	inspection r = inspect_image(image);
	ASSERT_FALSE(r.broken.empty()) << r.report;
	EXPECT_TRUE(std::any_of(r.broken.begin(), r.broken.end(),
				[&](const std::string& l) { return l.rfind(c.broken, 0) == 0; }))
		<< "want " << c.broken << ", got" << lines(r.broken);
	for (const std::string& l : r.broken) {
		EXPECT_NE(l.find(" holds "), std::string::npos) << l;
		EXPECT_NE(l.find(", should hold "), std::string::npos) << l;
		EXPECT_EQ(l.find('\n'), std::string::npos) << l;
	}
}

TEST_P(InspectorCorrupt, ReportsTheBrokenRule) { expect_broken_rule(firmware_image(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(
	Mkboot, InspectorCorrupt,
	::testing::Values(
		// The setup header.
		corrupt_case{"setup_sects", flip(0x1F1, 0x01), "setup_sects holds 0x26 (0x4e00 bytes), should hold 8n - 1"},
		corrupt_case{"setup_sects_zero", set<uint8_t>(0x1F1, 0), "setup_sects holds 0x0, should hold 1 to 64"},
		corrupt_case{"syssize", flip(0x1F4, 0x01), "syssize holds 0x00000241, should hold 0x00000240"},
		corrupt_case{"boot_flag", flip(0x1FE, 0x01), "boot_flag holds 0xaa54"},
		corrupt_case{"header", flip(0x202, 0x01), "header holds 0x53726449"},
		corrupt_case{"setup_signature", flip(SETUP_SIG_AT, 0x01), "setup signature holds 54 aa 5a 5a at 0x4618"},
		corrupt_case{"sentinel", flip(0x1F0, 0x01), "filler byte at 0x1f0 holds 0xfe"},
		corrupt_case{"initrd_addr_max_inside_the_kernel", set<uint32_t>(0x22C, 0x104FFF),
			     "initrd_addr_max holds 0x00104fff, should hold at least 0x105fff (room for a 4 KiB ramdisk "
			     "page above the kernel's memory, which ends at 0x105000, 0x100000 + init_size)"},
		corrupt_case{"initrd_addr_max_at_the_kernels_end", set<uint32_t>(0x22C, 0x105000),
			     "initrd_addr_max holds 0x00105000, should hold at least 0x105fff"},
		corrupt_case{"init_size_into_the_firmware_window", set<uint32_t>(0x260, 0xFEB01000),
			     "init_size holds 0xfeb01000, should hold at most 0xfeb00000 (from 0x100000 the kernel's memory "
			     "must end at 0xfec00000 or below, where the I/O APIC, the local APIC and the firmware lie)"},
		// The DOS and COFF headers.
		corrupt_case{"e_magic", flip(0x00, 0x01), "e_magic holds 0x5a4c"},
		corrupt_case{"boot_image_magic", flip(0x38, 0x01), "boot image magic at 0x38 holds 0x818223cc"},
		corrupt_case{"e_lfanew", flip(0x3C, 0x01), "e_lfanew holds 0x41, should hold 0x40"},
		corrupt_case{"pe_signature", flip(0x41, 0x01), "PE signature holds 0x00004450"},
		corrupt_case{"machine", flip(0x45, 0x01), "Machine holds 0x8764"},
		corrupt_case{"number_of_sections", flip(0x46, 0x01), "NumberOfSections holds 5"},
		corrupt_case{"size_of_optional_header", flip(0x54, 0x08), "SizeOfOptionalHeader holds 0xa8"},
		corrupt_case{"characteristics", flip(0x56, 0x02), "Characteristics holds 0x0204"},
		corrupt_case{"relocations_stripped", flip(0x56, 0x01),
			     "Characteristics holds 0x0207, should hold no relocations-stripped bit 0x0001"},
		corrupt_case{"dll", flip(0x57, 0x20), "Characteristics holds 0x2206, should hold no DLL bit 0x2000"},
		corrupt_case{"32_bit_machine", flip(0x57, 0x01),
			     "Characteristics holds 0x0306, should hold no 32BIT_MACHINE bit 0x0100"},
		corrupt_case{"bytes_reversed_lo", flip(0x56, 0x80),
			     "Characteristics holds 0x0286, should hold no BYTES_REVERSED bits 0x0080 and 0x8000"},
		corrupt_case{"bytes_reversed_hi", flip(0x57, 0x80),
			     "Characteristics holds 0x8206, should hold no BYTES_REVERSED bits"},
		// The optional header.
		corrupt_case{"magic", flip(OPT_AT + 0x00, 0x01), "Magic holds 0x020a"},
		corrupt_case{"size_of_code", flip(OPT_AT + 0x05, 0x10), "SizeOfCode holds 0x3000"},
		corrupt_case{"size_of_initialized_data", flip(OPT_AT + 0x09, 0x10), "SizeOfInitializedData holds 0x2000"},
		corrupt_case{"size_of_uninitialized_data", set<uint32_t>(OPT_AT + 0x0C, 0x3000),
			     "SizeOfUninitializedData holds 0x3000, should hold 0"},
		corrupt_case{"image_base", set<uint64_t>(OPT_AT + 0x18, 0x400000), "ImageBase holds 0x400000, should hold 0"},
		corrupt_case{"address_of_entry_point", flip(OPT_AT + 0x12, 0x01), "AddressOfEntryPoint holds 0x15100"},
		corrupt_case{"base_of_code", flip(OPT_AT + 0x15, 0x10), "BaseOfCode holds 0x4000"},
		corrupt_case{"section_alignment", flip(OPT_AT + 0x21, 0x01), "SectionAlignment holds 0x1100"},
		corrupt_case{"file_alignment", flip(OPT_AT + 0x25, 0x01), "FileAlignment holds 0x300"},
		corrupt_case{"size_of_image", flip(OPT_AT + 0x39, 0x10), "SizeOfImage holds 0xb000"},
		corrupt_case{"size_of_headers", flip(OPT_AT + 0x3D, 0x01), "SizeOfHeaders holds 0x1100"},
		corrupt_case{"subsystem", flip(OPT_AT + 0x44, 0x01), "Subsystem holds 11"},
		corrupt_case{"dll_characteristics", flip(OPT_AT + 0x46, 0x40),
			     "DllCharacteristics holds 0x0140, should hold 0x0100"},
		corrupt_case{"number_of_rva_and_sizes", flip(OPT_AT + 0x6C, 0x01), "NumberOfRvaAndSizes holds 7"},
		corrupt_case{"data_directory", flip(OPT_AT + 0x70 + 5 * 8, 0x01), "DataDirectory 5 holds 0x1, 0x0"},
		// The section table.
		corrupt_case{"setup_name", flip(section_at(0) + 1, 0x20), ".setup Name holds \".Setup\""},
		corrupt_case{"setup_virtual_size", flip(section_at(0) + 9, 0x10), ".setup SizeOfRawData holds 0x3000, should hold 0x2000"},
		corrupt_case{"setup_virtual_address", flip(section_at(0) + 13, 0x10), ".setup VirtualAddress holds 0x0, should hold 0x1000"},
		corrupt_case{"setup_characteristics", flip(section_at(0) + 39, 0x80), ".setup Characteristics holds 0xc2000040"},
		corrupt_case{"compat_virtual_size", flip(section_at(1) + 9, 0x02), ".compat SizeOfRawData holds 0x1000, should hold 0x1200"},
		corrupt_case{"compat_size_of_raw_data", flip(section_at(1) + 17, 0x02), ".compat SizeOfRawData holds 0x1200"},
		corrupt_case{"compat_pointer_to_raw_data", flip(section_at(1) + 21, 0x10), ".compat PointerToRawData holds 0x5000, should hold 0x4000"},
		corrupt_case{"text_name", flip(section_at(2) + 4, 0x01), ".text Name holds \".texu\""},
		corrupt_case{"text_virtual_size", flip(section_at(2) + 9, 0x10), ".text SizeOfRawData holds 0x2000, should hold 0x3000"},
		corrupt_case{"text_virtual_address", flip(section_at(2) + 13, 0x10), ".text VirtualAddress holds 0x4000, should hold 0x5000"},
		corrupt_case{"text_characteristics", flip(section_at(2) + 39, 0x20), ".text Characteristics holds 0x40000020"},
		corrupt_case{"data_virtual_size", flip(section_at(3) + 9, 0x20), "SizeOfImage holds 0xa000, should hold 0x8000"},
		corrupt_case{"data_virtual_address", flip(section_at(3) + 13, 0x01), ".data VirtualAddress holds 0x7100"},
		corrupt_case{"data_size_of_raw_data", flip(section_at(3) + 17, 0x02), ".data SizeOfRawData holds 0x600, should hold 0x400 (the file ends at 0x7400)"},
		corrupt_case{"data_pointer_to_raw_data", flip(section_at(3) + 21, 0x02), ".data PointerToRawData holds 0x7200, should hold 0x7000"},
		corrupt_case{"data_characteristics", flip(section_at(3) + 39, 0x80), ".data Characteristics holds 0x40000040"},
		corrupt_case{"setup_pointer_to_relocations", set<uint32_t>(section_at(0) + 24, 0x1000),
			     ".setup PointerToRelocations holds 0x1000, should hold 0"},
		corrupt_case{"compat_pointer_to_linenumbers", set<uint32_t>(section_at(1) + 28, 0x4000),
			     ".compat PointerToLinenumbers holds 0x4000, should hold 0"},
		corrupt_case{"text_number_of_relocations", set<uint16_t>(section_at(2) + 32, 1),
			     ".text NumberOfRelocations holds 0x1, should hold 0"},
		corrupt_case{"data_number_of_linenumbers", set<uint16_t>(section_at(3) + 34, 1),
			     ".data NumberOfLinenumbers holds 0x1, should hold 0"},
		// The filler and the compatibility list.
		corrupt_case{"filler", set<uint8_t>(0x1A0, 0), "filler byte at 0x1a0 holds 0x00"},
		corrupt_case{"compat_type", flip(COMPAT_AT, 0x02), "compat entry at 0x4000 type holds 0x3"},
		corrupt_case{"compat_length", flip(COMPAT_AT + 1, 0x01), "compat entry at 0x4000 length holds 9, should hold 8"},
		corrupt_case{"compat_machine", flip(COMPAT_AT + 2, 0x01), "compat entry at 0x4000 machine holds 0x014d"},
		corrupt_case{"compat_entry_address", flip(COMPAT_AT + 7, 0x80), "compat entry at 0x4000 entry address holds 0x80005200"},
		corrupt_case{"compat_end", flip(COMPAT_AT + 8, 0x05), "compat entry at 0x4008 type holds 0x5"},
		corrupt_case{"compat_no_end", [](bytes& b) { std::fill(b.begin() + COMPAT_AT + 8, b.begin() + SETUP_SIZE, 0);
							  for (size_t at = COMPAT_AT + 8; at + 8 <= SETUP_SIZE; at += 8)
								  std::copy(b.begin() + COMPAT_AT, b.begin() + COMPAT_AT + 8, b.begin() + at); },
			     "compatibility list holds no end marker in .compat (0x4000 to 0x4fff)"},
		// Cut files and headers that point past the end.
		// A syssize that the rest of the header does not back is syssize's fault...
		corrupt_case{"syssize_beyond_the_file", set<uint32_t>(0x1F4, 0x260),
			     "syssize holds 0x00000260, should hold 0x00000240"},
		// ... and so is a setup_sects that .compat does not back.
		corrupt_case{"setup_sects_beyond_the_file", [](bytes& b) { b.resize(0x5000); b[0x1F1] = 0x2F; },
			     "setup_sects holds 0x2f (0x6000 bytes), should hold at most 0x27"},
		corrupt_case{"e_lfanew_past_the_end", set<uint32_t>(0x3C, 0xFFFFFFF0),
			     "e_lfanew holds 0xfffffff0, should hold 0x40 (it points past the end of the file, at 0x7400)"},
		corrupt_case{"optional_header_past_the_end", set<uint16_t>(0x54, 0xFFFF), "section table end holds 0x100f7"},
		corrupt_case{"section_count_past_the_end", set<uint16_t>(0x46, 0xFFFF), "section table end holds 0x2800d0"},
		corrupt_case{"raw_data_past_the_end", set<uint32_t>(section_at(3) + 20, 0x7FFFFFFF),
			     ".data PointerToRawData holds 0x7fffffff, should hold at most 0x7400 (it points past the end of the file)"},
		corrupt_case{"text_past_the_end", set<uint32_t>(section_at(2) + 16, 0xFFFFF000),
			     ".text SizeOfRawData holds 0xfffff000, should hold at most 0x2400"},
		corrupt_case{"compat_list_past_the_end", set<uint32_t>(section_at(1) + 20, 0x10000000),
			     "compatibility list holds nothing (.compat holds no bytes of the file)"}),
	[](const auto& info) { return std::string(info.param.name); });

// An image whose UEFI entry is mkboot's start program (code to 0x1800, the
// program at 0x1800): its parameter block and its EFI hand-over.
constexpr uint32_t START_AT = 0x1800;
bytes start_program_image()
{
	kernel_layout k = layout_of({segment_at(0, START_AT, START_AT, CODE)});
	header_fields f;
	std::string err;
	EXPECT_TRUE(derive_fields(k, f, err)) << err;
	EXPECT_EQ(f.start_program_at, std::optional<uint32_t>(START_AT));
	return build_image(make_setup(), k, f);
}

class InspectorStartProgram : public ::testing::TestWithParam<corrupt_case> {};

TEST(InspectorStartProgram, NamesTheHandOverEntry)
{
	const bytes image = start_program_image();
	const inspection r = inspect_image(image);
	EXPECT_EQ(r.broken, std::vector<std::string>{}) << r.report;
	const char* xloadflags = "xloadflags           0x0008      XLF_EFI_HANDOVER_64\n";
	EXPECT_NE(r.report.find(xloadflags), std::string::npos) << r.report;
	EXPECT_NE(r.report.find("mkboot's UEFI start program"), std::string::npos) << r.report;
}

TEST_P(InspectorStartProgram, ReportsTheBrokenRule)
{
	expect_broken_rule(start_program_image(), GetParam());
}

constexpr size_t HANDOVER_OFFSET_AT = 0x264, XLOADFLAGS_AT = 0x236;

// An image made by another mkboot carries another build of the start
// program: it is still named as the start program, by its filled parameter
// block, and its rules still hold; without a filled block the entry is the
// kernel's own.
TEST(InspectorStartProgram, KnowsAnotherBuildByItsParameterBlock)
{
	bytes image = start_program_image();
	const size_t program = SETUP_SIZE + START_AT;
	image[program + START_HANDOVER_ENTRY + 1] ^= 0xFF; // another build's code
	inspection r = inspect_image(image);
	EXPECT_EQ(r.broken, std::vector<std::string>{}) << r.report;
	EXPECT_NE(r.report.find("mkboot's UEFI start program, another build"), std::string::npos)
		<< r.report;

	bytes moved = image;
	set<uint32_t>(HANDOVER_OFFSET_AT, START_AT + 0x10)(moved);
	r = inspect_image(moved);
	EXPECT_NE(lines(r.broken).find("handover_offset holds 0x1810, should hold 0x1800"), std::string::npos)
		<< lines(r.broken);

	// The entry moved into the program's code is not the kernel's own.
	bytes inside = image;
	set<uint32_t>(OPT_AT + 0x10, SETUP_SIZE + START_AT + 0x10)(inside);
	r = inspect_image(inside);
	EXPECT_NE(r.report.find("inside mkboot's UEFI start program, not at its entry"), std::string::npos)
		<< r.report;

	image[program + START_PARAMS_OFFSET] ^= 0xFF; // no magic
	r = inspect_image(image);
	EXPECT_NE(r.report.find("the kernel's own UEFI entry"), std::string::npos) << r.report;
}

INSTANTIATE_TEST_SUITE_P(
	Mkboot, InspectorStartProgram,
	::testing::Values(
		corrupt_case{"handover_offset_beside_the_entry",
			     set<uint32_t>(HANDOVER_OFFSET_AT, START_AT + 0x10),
			     "handover_offset holds 0x1810, should hold 0x1800 "
			     "(XLF_EFI_HANDOVER_64: the start program's hand-over entry, "
			     "at kernel byte 0x1a00)"},
		corrupt_case{"handover_offset_zero", set<uint32_t>(HANDOVER_OFFSET_AT, 0),
			     "handover_offset holds 0x0, should hold an offset other than 0"},
		corrupt_case{"the_32_bit_hand_over",
			     set<uint16_t>(XLOADFLAGS_AT,
					   XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64),
			     "xloadflags holds 0x000c (XLF_EFI_HANDOVER_32), should hold no "
			     "XLF_EFI_HANDOVER_32"},
		corrupt_case{"the_block_empty",
			     [](bytes& b) {
				     const size_t at = SETUP_SIZE + START_AT + START_PARAMS_OFFSET;
				     std::fill_n(b.begin() + at, START_PARAMS_SIZE, 0);
			     },
			     "start program parameter block holds no header copy (not filled in by "
			     "mkboot)"},
		corrupt_case{"the_kernel_memory_past_init_size",
			     set<uint32_t>(SETUP_SIZE + START_AT + START_PARAMS_OFFSET + 12, 0x7FFFF000),
			     "start program kernel_memory holds 0x7ffff000, should hold at most init_size ("},
		// The firmware enters the program at its first byte: an entry
		// moved into its code runs whatever instruction lies there.
		corrupt_case{"the_entry_moved_into_its_code",
			     set<uint32_t>(OPT_AT + 0x10, SETUP_SIZE + START_AT + 0x10),
			     "AddressOfEntryPoint holds 0x6810, should hold 0x6800 (the entry of mkboot's "
			     "UEFI start program, which lies at kernel byte 0x1800, where handover_offset "
			     "names it)"},
		corrupt_case{"the_entry_moved_before_it",
			     set<uint32_t>(OPT_AT + 0x10, SETUP_SIZE + 0x100),
			     "AddressOfEntryPoint holds 0x5100, should hold 0x6800"},
		corrupt_case{"the_header_changed_behind_it", set<uint16_t>(0x1FA, 0xFFFE),
			     "start program parameter block holds a header copy that differs at "
			     "0x1fa"}),
	[](const auto& info) { return std::string(info.param.name); });

// A truncated file says so first, as one rule "image size holds ..., should
// hold ... (the file is truncated: ...)", and nothing that only follows from
// the missing bytes.
TEST(Inspector, TruncatedFileSaysSoFirst)
{
	const bytes good = firmware_image();
	const struct {
		size_t size;
		const char* first;
	} cuts[] = {
		{0x100, "image size holds 0x100 bytes, should hold at least 0x26c (the file is truncated: it ends "
			"inside the setup header)"},
		{0x26B, "image size holds 0x26b bytes, should hold at least 0x26c"},
		{0x4004, "image size holds 0x4004 bytes, should hold at least 0x5000 (the file is truncated: it ends "
			 "inside the setup image, whose setup_sects 0x27 gives 0x5000 bytes)"},
		{SETUP_SIZE + 0x200, "image size holds 0x5200 bytes, should hold 0x7400 (the file is truncated: it "
				     "ends inside the kernel, whose syssize 0x00000240 and .data both end at 0x7400)"},
		{good.size() - 0x10, "image size holds 0x73f0 bytes, should hold 0x7400"},
	};
	for (const auto& c : cuts) {
		inspection r = inspect_image(byte_view(good.data(), c.size));
		EXPECT_TRUE(r.truncated) << c.size;
		ASSERT_EQ(r.broken.size(), 1u) << c.size << lines(r.broken);
		EXPECT_EQ(r.broken[0].rfind(c.first, 0), 0u) << r.broken[0];
	}
	EXPECT_FALSE(inspect_image(good).truncated);
}

// ---------------------------------------------------------------- signed images

// Where data directory 4, the certificate table, lies in the image.
constexpr size_t CERT_DIRECTORY_AT = pe::PE_HEADER_OFFSET + 4 + sizeof(pe::coff_header) +
				     sizeof(pe::optional_header) +
				     pe::CERTIFICATE_DIRECTORY * sizeof(pe::data_directory);

// A WIN_CERTIFICATE record of `length` bytes (its head counted), padded to
// 8 bytes as a signing tool lays it out.
bytes cert_record(uint32_t length, uint16_t revision = pe::WIN_CERT_REVISION_2_0,
		  uint16_t type = pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA)
{
	bytes r = pattern(round_up(length, pe::CERTIFICATE_ALIGNMENT), 0x30);
	poke<uint32_t>(r, 0, length);
	poke<uint16_t>(r, 4, revision);
	poke<uint16_t>(r, 6, type);
	return r;
}

// The image with `gap` bytes and then `table` behind it, named by data
// directory 4 at `at` (0: where the table starts) with `size` (0: its size).
bytes signed_image(const bytes& image, const bytes& table, size_t gap = 0, uint32_t at = 0, uint32_t size = 0)
{
	bytes b = image;
	b.resize(b.size() + gap, 0);
	poke<uint32_t>(b, CERT_DIRECTORY_AT, at ? at : static_cast<uint32_t>(b.size()));
	poke<uint32_t>(b, CERT_DIRECTORY_AT + 4, size ? size : static_cast<uint32_t>(table.size()));
	b.insert(b.end(), table.begin(), table.end());
	return b;
}

bytes joined(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes& p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The rules of a signed image are those of the image in front of its
// certificate table, which must lie behind the sections, end the file and
// hold signatures; anything else is a broken rule of data directory 4 (and
// then the table counts as part of the image, so the sizes break too).
TEST(Inspector, ReadsTheCertificateTableOfASignedImage)
{
	const bytes good = firmware_image();
	const uint32_t end = static_cast<uint32_t>(good.size());
	const struct {
		const char* name;
		bytes file;
		const char* says; // the signed line, or the fault in the rule of data directory 4
	} cases[] = {
		{"one signature", signed_image(good, cert_record(0x6A5)), "0x6a8 bytes of certificate table (1 signature)"},
		{"two signatures", signed_image(good, joined({cert_record(0x6A5), cert_record(0x10)})),
		 "0x6b8 bytes of certificate table (2 signatures)"},
		{"past the end of the file", signed_image(good, cert_record(0x6A5), 0, 0, 0x7000),
		 "it ends at 0xe400, past the end of the file at 0x7aa8"},
		{"bytes behind it", joined({signed_image(good, cert_record(0x6A5)), bytes(8, 0)}),
		 "it ends at 0x7aa8, before the end of the file at 0x7ab0"},
		{"inside the sections", signed_image(good, cert_record(0x6A5), 0, end - 0x200, 0x8A8),
		 "it starts at 0x7200, inside the sections (they end at 0x7400)"},
		{"unaligned", signed_image(good, cert_record(0x6A5), 4), "on an 8-byte boundary"},
		{"no signature", signed_image(good, cert_record(0x6A5, pe::WIN_CERT_REVISION_2_0, 1)),
		 "its record at 0x7400 (length 0x6a5, revision 0x0200, type 0x0001) is no signature"},
		{"old revision", signed_image(good, cert_record(0x6A5, 0x0100)), "revision 0x0100, type 0x0002) is no"},
		{"record longer than the table", [&] {
			 bytes t = cert_record(0x10);
			 poke<uint32_t>(t, 0, 0x20);
			 return signed_image(good, t);
		 }(),
		 "its record at 0x7400 (length 0x20,"},
		{"second record too long", [&] {
			 bytes t = joined({cert_record(0x10), cert_record(0x6A5)});
			 poke<uint32_t>(t, 0x10, 0x800);
			 return signed_image(good, t);
		 }(),
		 "its record at 0x7410 (length 0x800"},
		{"record too short", signed_image(good, cert_record(4)), "its record at 0x7400 (length 0x4,"},
	};
	for (const auto& c : cases) {
		const inspection r = inspect_image(c.file);
		if (std::strstr(c.says, "bytes of certificate table")) {
			EXPECT_TRUE(r.broken.empty()) << c.name << lines(r.broken);
			EXPECT_NE(r.report.find(std::string("\n  signed               0x00007400  ") + c.says + "\n"),
				  std::string::npos)
				<< c.name << "\n" << r.report;
			continue;
		}
		EXPECT_EQ(r.report.find("  signed "), std::string::npos) << c.name;
		const auto dir4 = std::find_if(r.broken.begin(), r.broken.end(),
					       [](const std::string& l) { return l.starts_with("DataDirectory 4 holds"); });
		ASSERT_NE(dir4, r.broken.end()) << c.name << lines(r.broken);
		EXPECT_NE(dir4->find(c.says), std::string::npos) << c.name << ": " << *dir4;
		EXPECT_NE(lines(r.broken).find("syssize holds"), std::string::npos) << c.name << lines(r.broken);
	}
	// Unsigned, the same image keeps every rule, and says nothing of signatures.
	const inspection plain = inspect_image(good);
	EXPECT_TRUE(plain.broken.empty()) << lines(plain.broken);
	EXPECT_EQ(plain.report.find("signed"), std::string::npos);
}

// A file that is no boot image at all gets one line saying what it is.
TEST(Inspector, NamesWhatIsNoBootImage)
{
	bytes pe(0x200, 0);
	pe[0] = 'M', pe[1] = 'Z';
	poke<uint32_t>(pe, 0x3C, 0x80);
	poke<uint32_t>(pe, 0x80, 0x00004550);
	bytes dos = pe;
	dos[0x80] = 0;
	const std::string text = "#!/bin/sh\necho this is a script, not a kernel\n";
	const struct {
		const char* name;
		bytes file;
		const char* what;
	} cases[] = {
		{"ELF", make_elf(base_elf()), "an ELF file (32-bit, i386, executable)"},
		{"64-bit ELF", elf_poked([](bytes& b) { b[EI_CLASS] = ELFCLASS64;
			poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_machine), EM_X86_64); }),
		 "an ELF file (64-bit, x86-64, executable)"},
		{"text", bytes(text.begin(), text.end()), "a text file"},
		{"UTF-8 text", [] { std::string t = "gr\xc3\xbc\xc3\x9f dich\n"; return bytes(t.begin(), t.end()); }(),
		 "a text file"},
		{"zeros", bytes(0x8000, 0), "data with no boot image marks"},
		{"gzip", [] { bytes b = pattern(0x100); b[0] = 0x1F, b[1] = 0x8B; return b; }(), "a gzip-compressed file"},
		{"PE file", pe, "a PE/COFF executable with no setup header"},
		{"DOS file", dos, "a DOS executable (\"MZ\") with no setup header"},
		// One spoiled mark leaves a boot image to be checked, not a stranger.
		{"boot image without MZ", [] { bytes b = firmware_image(); b[0] = 0; return b; }(), ""},
	};
	for (const auto& c : cases) {
		inspection r = inspect_image(c.file);
		EXPECT_EQ(r.not_an_image, c.what) << c.name;
		if (*c.what) {
			EXPECT_TRUE(r.report.empty() && r.broken.empty()) << c.name;
		}
	}
}

// The setup header's fields by offset, for the table below.
struct header_field {
	const char* name; // the rule's name for it
	size_t at, len;
};
#define HF(f, rule) header_field{rule, SETUP_HEADER_OFFSET + offsetof(setup_header, f), sizeof(setup_header::f)}
const header_field HEADER_FIELDS[] = {
	HF(setup_sects, "setup_sects"), HF(root_flags, "root_flags"), HF(syssize, "syssize"),
	HF(ram_size, "ram_size"), HF(vid_mode, "vid_mode"), HF(root_dev, "root_dev"),
	HF(boot_flag, "boot_flag"), HF(jump, "jump"), HF(header, "header"), HF(version, "version"),
	HF(realmode_swtch, "realmode_swtch"), HF(start_sys_seg, "start_sys_seg"),
	HF(kernel_version, "kernel_version"), HF(type_of_loader, "type_of_loader"), HF(loadflags, "loadflags"),
	HF(setup_move_size, "setup_move_size"), HF(code32_start, "code32_start"),
	HF(ramdisk_image, "ramdisk_image"), HF(ramdisk_size, "ramdisk_size"),
	HF(bootsect_kludge, "bootsect_kludge"), HF(heap_end_ptr, "heap_end_ptr"),
	HF(ext_loader_ver, "ext_loader_ver"), HF(ext_loader_type, "ext_loader_type"),
	HF(cmd_line_ptr, "cmd_line_ptr"), HF(initrd_addr_max, "initrd_addr_max"),
	HF(kernel_alignment, "kernel_alignment"), HF(relocatable_kernel, "relocatable_kernel"),
	HF(min_alignment, "min_alignment"), HF(xloadflags, "xloadflags"), HF(cmdline_size, "cmdline_size"),
	HF(hardware_subarch, "hardware_subarch"), HF(hardware_subarch_data, "hardware_subarch_data"),
	HF(payload_offset, "payload"), HF(payload_length, "payload"), HF(setup_data, "setup_data"),
	HF(pref_address, "pref_address"), HF(init_size, "init_size"), HF(handover_offset, "handover_offset"),
	HF(kernel_info_offset, "kernel_info_offset"),
};
#undef HF
static_assert(sizeof(setup_header) == 123);

// An image whose kernel declares every field that mkboot writes, so that
// the kernel's rules have something to hold on to: relocatable and 2 MiB
// aligned, a 64-bit entry and a hand-over entry, an information record and
// a payload.
bytes declaring_image()
{
	constexpr uint32_t mask = MKBOOT_DECL_RELOCATABLE | ALIGN | MKBOOT_DECL_MIN_ALIGNMENT |
				  MKBOOT_DECL_PREF_ADDRESS | XLF | MKBOOT_DECL_HANDOVER_OFFSET |
				  MKBOOT_DECL_KERNEL_INFO_OFFSET | MKBOOT_DECL_PAYLOAD_OFFSET |
				  MKBOOT_DECL_PAYLOAD_LENGTH | MKBOOT_DECL_INIT_SIZE | EFI64;
	kernel_layout k = layout_of({segment_at(0, 0x1800, 0x1800, CODE), segment_at(0x2000, 0x300, 0x3000, DATA)},
				    mask, [](mkboot_decl& d) {
					    d.relocatable_kernel = 1, d.kernel_alignment = 0x200000, d.min_alignment = 16;
					    d.pref_address = 0x1000000;
					    d.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_EFI_HANDOVER_64;
					    d.handover_offset = 0x390, d.kernel_info_offset = 0x2100;
					    d.payload_offset = 0x400, d.payload_length = 0x1000;
					    d.init_size = 0x400000, d.efi64_entry = 0x100;
				    });
	header_fields f;
	std::string err;
	EXPECT_TRUE(derive_fields(k, f, err)) << err;
	return build_image(make_setup(), k, f);
}

// Every byte of the setup header flipped (XOR 0xFF) in a good image: the
// inspector names the field, through a rule of its own. The few flips it
// lets pass give values that the format allows, so that no rule of the
// header can tell them from a kernel's own; each is listed with the reason.
// (tests/emu/test_inspect_boot.py boots a sample of these flips.)
TEST(Inspector, EveryFlippedHeaderByteIsNamed)
{
	const struct {
		const char* image;
		bytes (*make)();
		std::vector<std::pair<size_t, const char*>> allowed;
	} images[] = {
		{"firmware_image", firmware_image,
		 {{0x214, "code32_start 0x1000ff: still inside the kernel's code"},
		  {0x224, "heap_end_ptr 0x5b5f: still between the setup data and the segment's end"},
		  {0x225, "heap_end_ptr 0xa4a0: the same"},
		  {0x248, "payload_offset 0xff with no length: inside the kernel"},
		  {0x24C, "payload_length 0xff from 0: inside the kernel"},
		  {0x262, "init_size 0xff5000: a kernel may ask for that much memory"},
		  {0x264, "handover_offset 0xff: inside the kernel (used only with a hand-over bit)"},
		  {0x268, "kernel_info_offset 0xff: inside the kernel"},
		  {0x22C, "initrd_addr_max 0x7fffff00: a lower limit, still above the kernel"},
		  {0x22D, "initrd_addr_max 0x7fff00ff: the same"},
		  {0x22E, "initrd_addr_max 0x7f00ffff: the same"},
		  {0x22F, "initrd_addr_max 0x80ffffff: a higher limit, below 4 GiB"}}},
		{"declaring_image", declaring_image,
		 {{0x214, "code32_start 0x1000ff: still inside the kernel's code"},
		  {0x224, "heap_end_ptr 0x5b5f: still between the setup data and the segment's end"},
		  {0x225, "heap_end_ptr 0xa4a0: the same"},
		  {0x248, "payload_offset 0x4ff: the payload still inside the kernel"},
		  {0x24C, "payload_length 0x10ff: the same"},
		  {0x264, "handover_offset 0x36f: inside the kernel"},
		  {0x25A, "pref_address 0x1ff0000: another aligned address for a relocatable kernel"},
		  {0x25B, "pref_address 0xfe000000: the same, with room for init_size below 0xfec00000"},
		  {0x268, "kernel_info_offset 0x21ff: inside the kernel"},
		  {0x22C, "initrd_addr_max 0x7fffff00: a lower limit, still above the kernel"},
		  {0x22D, "initrd_addr_max 0x7fff00ff: the same"},
		  {0x22E, "initrd_addr_max 0x7f00ffff: the same"},
		  {0x22F, "initrd_addr_max 0x80ffffff: a higher limit, below 4 GiB"}}},
	};
	for (const auto& img : images) {
		const bytes good = img.make();
		ASSERT_EQ(inspect_image(good).broken, std::vector<std::string>{}) << img.image;
		std::vector<std::string> wrong;
		for (const header_field& f : HEADER_FIELDS) {
			for (size_t at = f.at; at < f.at + f.len; at++) {
				bytes b = good;
				b[at] ^= 0xFF;
				const inspection r = inspect_image(b);
				// The rule's name (before " holds ") names the field; a
				// rule between two fields names both.
				const bool named = std::any_of(r.broken.begin(), r.broken.end(), [&](const std::string& l) {
					const std::string rule = l.substr(0, l.find(" holds "));
					return rule == f.name || rule.starts_with(std::string(f.name) + " ") ||
					       rule.ends_with(std::string(" ") + f.name);
				});
				const bool allowed = std::any_of(img.allowed.begin(), img.allowed.end(),
								 [&](const auto& a) { return a.first == at; });
				if (allowed ? !r.broken.empty() : !named)
					wrong.push_back(strf("0x%zx (%s): %s", at, f.name,
							     r.broken.empty() ? "All rules hold." : lines(r.broken).c_str()));
			}
		}
		EXPECT_EQ(wrong, std::vector<std::string>{}) << img.image;
	}
}

// No spoiled or cut image makes the inspector read outside the file (the
// sanitizers watch): every header byte takes several values, and the file is
// cut at every length through the headers and around the ends of the parts.
TEST(Inspector, NeverReadsOutsideTheFile)
{
	const bytes good = firmware_image();
	std::vector<size_t> cuts;
	for (size_t n = 0; n <= 0x300; n++)
		cuts.push_back(n);
	for (size_t end : {COMPAT_AT, SETUP_SIZE, good.size()})
		for (size_t n = end - 16; n <= end && n < good.size(); n++)
			cuts.push_back(n);
	for (size_t n : cuts)
		(void)inspect_image(byte_view(good.data(), n));
	std::vector<size_t> spots;
	for (size_t at = 0; at < 0x26C; at++)
		spots.push_back(at);
	for (size_t at = COMPAT_AT; at < COMPAT_AT + 16; at++)
		spots.push_back(at);
	for (size_t at : spots) {
		for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t(good[at] ^ 0x01)}) {
			bytes b = good;
			b[at] = v;
			(void)inspect_image(b);
		}
	}
	EXPECT_TRUE(inspect_image(good).broken.empty());
}

// ---------------------------------------------------------------- writing

class TempDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string t = (fs::temp_directory_path() / "mkboot_test.XXXXXX").string();
		ASSERT_NE(::mkdtemp(t.data()), nullptr);
		dir = t;
	}
	void TearDown() override { fs::remove_all(dir); }

	std::string path(const std::string& name) const { return (dir / name).string(); }
	void write(const std::string& name, const bytes& b) const
	{
		std::ofstream(path(name), std::ios::binary)
			.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
	}
	bytes read(const std::string& name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		return bytes(std::istreambuf_iterator<char>(in), {});
	}
	std::vector<std::string> listing() const
	{
		std::vector<std::string> names;
		for (const auto& e : fs::directory_iterator(dir))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}

	fs::path dir;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesTheWholeFile)
{
	write("image", pattern(0x3000));
	std::string err;
	mode_t old = ::umask(027);
	bool ok = write_file_atomic(path("image"), pattern(0x10, 9), err);
	::umask(old);
	ASSERT_TRUE(ok) << err;
	EXPECT_EQ(read("image"), pattern(0x10, 9));
	EXPECT_EQ(fs::status(path("image")).permissions() & fs::perms::all,
		  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
	EXPECT_EQ(listing(), std::vector<std::string>{"image"});
}

TEST_F(AtomicWrite, FailureRemovesTheTemporaryFile)
{
	fs::create_directory(path("image")); // rename onto a directory fails
	write(std::string("image/keep"), pattern(4));
	std::string err;
	EXPECT_FALSE(write_file_atomic(path("image"), pattern(0x100), err));
	EXPECT_NE(err.find("cannot replace"), std::string::npos) << err;
	EXPECT_EQ(listing(), std::vector<std::string>{"image"});
	EXPECT_EQ(read("image/keep"), pattern(4));

	EXPECT_FALSE(write_file_atomic(path("missing/image"), pattern(0x100), err));
	EXPECT_NE(err.find("temporary file"), std::string::npos) << err;
}

// ---------------------------------------------------------------- command line

struct run_result {
	int status = -1;
	std::string out, err;
	size_t err_lines() const { return static_cast<size_t>(std::count(err.begin(), err.end(), '\n')); }
};

std::string slurp(const std::string& p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// How a run of the command is started: which executable, and limits set in the child.
struct run_options {
	std::string exe = MKBOOT_PATH;
	std::optional<rlim_t> file_size_limit; // RLIMIT_FSIZE
	std::optional<rlim_t> memory_limit;    // RLIMIT_AS
	std::optional<mode_t> umask;
};

run_options exe_at(const std::string& exe)
{
	run_options o;
	o.exe = exe;
	return o;
}

run_options with_umask(mode_t m)
{
	run_options o;
	o.umask = m;
	return o;
}

run_options with_file_size_limit(rlim_t limit)
{
	run_options o;
	o.file_size_limit = limit;
	return o;
}

run_options with_memory_limit(rlim_t limit)
{
	run_options o;
	o.memory_limit = limit;
	return o;
}

class Cli : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		fs::create_directory(dir / "out");
		fs::create_directory(dir / "run");
	}

	// Start the command with stdout and stderr caught in files outside
	// "out". An alarm ends a run that hangs (the alarm survives the exec),
	// and no core file is written for a run ended by a signal.
	pid_t spawn(std::vector<std::string> args, const run_options& opt = run_options()) const
	{
		std::string so = path("run/stdout"), se = path("run/stderr");
		pid_t pid = ::fork();
		if (pid == 0) {
			int o = ::open(so.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int e = ::open(se.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			::dup2(o, 1);
			::dup2(e, 2);
			struct rlimit no_core{0, 0};
			::setrlimit(RLIMIT_CORE, &no_core);
			if (opt.file_size_limit) {
				struct rlimit fs{*opt.file_size_limit, *opt.file_size_limit};
				::setrlimit(RLIMIT_FSIZE, &fs);
			}
			if (opt.memory_limit) {
				struct rlimit as{*opt.memory_limit, *opt.memory_limit};
				::setrlimit(RLIMIT_AS, &as);
			}
			if (opt.umask)
				::umask(*opt.umask);
			::alarm(RUN_TIME_LIMIT);
			std::vector<char*> argv{const_cast<char*>(opt.exe.c_str())};
			for (std::string& a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			::execv(opt.exe.c_str(), argv.data());
			::_exit(127);
		}
		return pid;
	}

	run_result finish(pid_t pid) const
	{
		run_result r;
		int st = 0;
		::waitpid(pid, &st, 0);
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		r.out = slurp(path("run/stdout"));
		r.err = slurp(path("run/stderr"));
		return r;
	}

	run_result run(std::vector<std::string> args, const run_options& opt = run_options()) const
	{
		return finish(spawn(std::move(args), opt));
	}

	// Every name in a directory that looks like one of mkboot's temporary files.
	std::vector<std::string> temp_files(const fs::path& d) const
	{
		std::vector<std::string> names;
		for (const auto& e : fs::directory_iterator(d))
			if (e.path().filename().string().find(".tmp") != std::string::npos)
				names.push_back(e.path().filename().string());
		return names;
	}

	static constexpr unsigned RUN_TIME_LIMIT = 30; // seconds; a run takes well under one

	std::vector<std::string> out_listing() const
	{
		std::vector<std::string> names;
		for (const auto& e : fs::directory_iterator(dir / "out"))
			names.push_back(e.path().filename().string());
		return names;
	}
};

TEST_F(Cli, BuildsTheImage)
{
	write("setup.bin", make_setup());
	bytes elf = make_elf(base_elf());
	write("kernel.elf", elf);
	run_result r = run({"--setup", path("setup.bin"), "--kernel", path("kernel.elf"), "-o",
			    path("out/image")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	built want = lay_out(elf);
	ASSERT_TRUE(want.ok);
	EXPECT_EQ(read("out/image"), build_image(make_setup(), want.kernel, want.fields));
	EXPECT_EQ(out_listing(), std::vector<std::string>{"image"});

	// The other spellings of the options.
	r = run({"--setup=" + path("setup.bin"), "--kernel=" + path("kernel.elf"),
		 "--output=" + path("out/image2")});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read("out/image2"), read("out/image"));
}

// Without --setup: the installed setup image (PREFIX/share/rmsetup/setup.bin
// for PREFIX/bin/mkboot), then the one beside the executable (the build
// tree); with neither, one line that says where mkboot looked and that
// --setup exists.
TEST_F(Cli, DefaultSetupImage)
{
	const std::string installed = std::string("/") + MKBOOT_SETUP_FROM_BINDIR;
	const struct {
		const char* name;
		std::string exe; // where mkboot is put, under the test directory
		std::vector<std::pair<std::string, uint8_t>> setups; // setup images and the mark each carries
		int mark;        // the mark the image gets, or -1: refused
	} cases[] = {
		{"the build tree", "build/mkboot", {{"build/setup.bin", 0x42}}, 0x42},
		{"installed", "prefix/bin/mkboot", {{"prefix/bin" + installed, 0x43}}, 0x43},
		{"installed before the build tree", "both/bin/mkboot",
		 {{"both/bin" + installed, 0x43}, {"both/bin/setup.bin", 0x42}}, 0x43},
		{"nowhere", "lonely/bin/mkboot", {}, -1},
	};
	write("kernel.elf", make_elf(base_elf()));
	for (const auto& c : cases) {
		const fs::path exe = dir / c.exe;
		fs::create_directories(exe.parent_path());
		fs::copy_file(MKBOOT_PATH, exe);
		fs::permissions(exe, fs::perms::owner_all);
		for (const auto& [where, mark] : c.setups) {
			fs::create_directories((dir / where).parent_path());
			bytes setup = make_setup();
			setup[0x3000] = mark; // tell this one from any other
			write(where, setup);
		}
		run_result r = run({"--kernel", path("kernel.elf"), "-o", path("out/image")}, exe_at(exe.string()));
		if (c.mark >= 0) {
			ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
			EXPECT_EQ(read("out/image")[0x3000], c.mark) << c.name;
		} else {
			EXPECT_EQ(r.status, 1) << c.name;
			EXPECT_EQ(r.err_lines(), 1u) << r.err;
			const std::string bin = (dir / "lonely/bin").string();
			EXPECT_EQ(r.err, "mkboot: no setup image given (--setup) and none found where mkboot looks by "
					 "default (" + bin + installed + ", " + bin + "/setup.bin): give the setup image "
					 "(setup.bin) with --setup FILE\n");
		}
	}
}

// Things that are recognisably not a PE/COFF boot image's kernel.
bytes foreign_pe()
{
	bytes pe(0x200, 0);
	pe[0] = 'M', pe[1] = 'Z';
	poke<uint32_t>(pe, 0x3C, 0x80);
	poke<uint32_t>(pe, 0x80, 0x00004550);
	return pe;
}

bytes text_file()
{
	const std::string t = "#!/bin/sh\necho this is a script, not a kernel\n";
	return bytes(t.begin(), t.end());
}

// A tar archive of one text file (its header block and the text).
bytes tar_file()
{
	bytes b(1024, 0);
	const std::string name = "notes.txt", magic = "ustar", t = "notes, not a kernel\n";
	std::copy(name.begin(), name.end(), b.begin());
	std::copy(magic.begin(), magic.end(), b.begin() + 257);
	std::copy(t.begin(), t.end(), b.begin() + 512);
	return b;
}

struct bad_input_case {
	const char* name;
	std::function<bytes()> setup;  // empty function: no file
	std::function<bytes()> kernel; // empty function: no file
	const char* error;
	std::vector<std::string> options = {}; // on the command line behind the files
};

void PrintTo(const bad_input_case& c, std::ostream* os) { *os << c.name; }

class CliBadInput : public Cli, public ::testing::WithParamInterface<bad_input_case> {};

// One line on stderr, exit status 1, and the output directory as it was:
// no image, no temporary file, an existing image unchanged.
TEST_P(CliBadInput, FailsCleanly)
{
	const bad_input_case& c = GetParam();
	if (c.setup)
		write("setup.bin", c.setup());
	if (c.kernel)
		write("kernel", c.kernel());
	std::vector<std::string> args{"--setup", path("setup.bin"), "--kernel", path("kernel"), "-o",
				      path("out/image")};
	args.insert(args.end(), c.options.begin(), c.options.end());

	run_result r = run(args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err_lines(), 1u) << r.err;
	EXPECT_EQ(r.err.rfind("mkboot: ", 0), 0u) << r.err;
	EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
	EXPECT_TRUE(out_listing().empty());

	write("out/image", pattern(0x77));
	r = run(args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read("out/image"), pattern(0x77));
	EXPECT_EQ(out_listing(), std::vector<std::string>{"image"});
}

INSTANTIATE_TEST_SUITE_P(
	Mkboot, CliBadInput,
	::testing::Values(
		bad_input_case{"missing_kernel", make_setup, {}, "kernel: cannot open: No such file"},
		bad_input_case{"empty_kernel", make_setup, [] { return bytes{}; }, "kernel: file is empty"},
		bad_input_case{"elf_64", make_setup,
			       [] { return elf_poked([](bytes& b) { b[EI_CLASS] = ELFCLASS64; }); },
			       "kernel: is an ELF file (64-bit"},
		bad_input_case{"elf_other_machine", make_setup,
			       [] { return elf_poked([](bytes& b) {
				       poke<uint16_t>(b, offsetof(Elf32_Ehdr, e_machine), EM_ARM); }); },
			       "kernel: is an ELF file (32-bit, ARM, executable), not for i386 (machine 40)"},
		// Files that are recognisably something else than a kernel.
		bad_input_case{"kernel_is_a_boot_image", make_setup, firmware_image,
			       "kernel: is a boot image (a setup image with a kernel behind it), not a kernel: give "
			       "--kernel the kernel's ELF file or flat binary"},
		bad_input_case{"kernel_is_a_setup_image", make_setup, make_setup,
			       "kernel: is a setup image (a boot image with no kernel yet), not a kernel"},
		bad_input_case{"kernel_is_a_pe_file", make_setup, foreign_pe,
			       "kernel: is a PE/COFF executable with no setup header, not a kernel"},
		bad_input_case{"kernel_is_text", make_setup, text_file, "kernel: is a text file, not a kernel"},
		bad_input_case{"kernel_is_compressed", make_setup,
			       [] { bytes b = pattern(0x100); b[0] = 0x1F, b[1] = 0x8B; return b; },
			       "kernel: is a gzip-compressed file, not a kernel"},
		bad_input_case{"compressed_kernel_given_as_flat", make_setup,
			       [] { bytes b = pattern(0x100); b[0] = 0x1F, b[1] = 0x8B; return b; },
			       "kernel: is a gzip-compressed file, not a kernel", {"--flat"}},
		// A file that is no ELF file needs a record or --flat.
		bad_input_case{"kernel_is_a_tar_archive", make_setup, tar_file,
			       "kernel: is a tar archive, not an ELF file, and holds no declaration record: give --flat "
			       "to load it as it is, a flat binary at 0x100000"},
		bad_input_case{"elf_kernel_given_as_flat", make_setup, [] { return make_elf(base_elf()); },
			       "kernel: is an ELF file (32-bit, i386, executable): --flat takes a flat binary, and an ELF "
			       "file is read without it", {"--flat"}},
		bad_input_case{"segment_below_1_mib", make_setup,
			       [] { return elf_poked([](bytes& b) { poke<uint32_t>(b, phdr_at(0) + P_PADDR, 0xF0000); }); },
			       "below 0x100000"},
		bad_input_case{"plain_ttext", make_setup,
			       [] { return elf_poked([](bytes& b) {
				       poke<uint32_t>(b, phdr_at(0) + P_PADDR, 0xFF000);
				       poke<uint32_t>(b, phdr_at(0) + offsetof(Elf32_Phdr, p_offset), 0); }); },
			       "as a link with plain -Ttext places them; link with \". = 0x100000;\""},
		bad_input_case{"empty_segment_below_1_mib", make_setup,
			       [] { return elf_with([](test_elf& e) { e.segments.push_back({0xF0000, {}, 0}); }); },
			       "segment 2 (0xf0000) lies below 0x100000"},
		bad_input_case{"overlapping_segments", make_setup,
			       [] { return elf_poked([](bytes& b) {
				       poke<uint32_t>(b, phdr_at(1) + P_PADDR, KERNEL_LOAD_ADDR + 0x20); }); },
			       "overlap"},
		bad_input_case{"kernel_too_large", make_setup,
			       [] { return elf_with([](test_elf& e) { e.segments[1].memsz = 0xFFFFF000; }); },
			       "too large"},
		bad_input_case{"impossible_declaration", make_setup,
			       [] { return elf_with([](test_elf& e) {
				       mkboot_decl d = make_decl(ALIGN);
				       d.kernel_alignment = 0x1800;
				       e.mkboot_section = decl_bytes(d); }); },
			       "kernel: the declaration record gives a setup header that breaks a rule: "
			       "kernel_alignment holds 0x1800, should hold a power of two"},
		bad_input_case{"relocatable_preferring_4_gib", make_setup,
			       [] { return elf_with([](test_elf& e) {
				       mkboot_decl d = make_decl(RELOC | ALIGN | MKBOOT_DECL_PREF_ADDRESS);
				       d.relocatable_kernel = 1, d.kernel_alignment = 0x1000, d.pref_address = 0x140000000;
				       e.mkboot_section = decl_bytes(d); }); },
			       "pref_address + init_size holds 0x140000000 + 0x"},
		// The setup image: what it is when it is not one, and its rules.
		bad_input_case{"setup_without_signature",
			       [] { bytes b = make_setup(); b[SETUP_SIG_AT + 3] = 0x5B; return b; },
			       [] { return make_elf(base_elf()); },
			       "setup.bin: setup image breaks a rule: setup signature holds 55 aa 5a 5b at 0x4618"},
		bad_input_case{"setup_is_an_elf_file", [] { return make_elf(base_elf()); },
			       [] { return make_elf(base_elf()); },
			       "setup.bin: is an ELF file (32-bit, i386, executable), not a setup image: --setup takes "
			       "the flat setup image (setup.bin), not the ELF file it is linked as"},
		bad_input_case{"setup_is_a_large_elf_file",
			       [] { return elf_with([](test_elf& e) { e.segments[0].data = pattern(0x10000);
						     e.segments[0].memsz = 0x10000; }); },
			       [] { return make_elf(base_elf()); },
			       "setup.bin: is an ELF file (32-bit, i386, executable), not a setup image: --setup takes "
			       "the flat setup image (setup.bin)"},
		bad_input_case{"setup_is_a_boot_image", firmware_image, [] { return make_elf(base_elf()); },
			       "setup.bin: is a boot image (a setup image with a kernel behind it), not a setup image "
			       "alone: --setup takes setup.bin"},
		bad_input_case{"missing_setup", {}, [] { return make_elf(base_elf()); },
			       "setup.bin: cannot open"}),
	[](const auto& info) { return std::string(info.param.name); });

// --flat takes what is no ELF file as a flat binary, wherever it stands on
// the command line.
TEST_F(Cli, FlatTakesWhatIsNoElfFile)
{
	write("setup.bin", make_setup());
	write("notes.tar", tar_file());
	run_result r = run({"--flat", "--setup", path("setup.bin"), "--kernel", path("notes.tar"), "-o", path("out/image")});
	ASSERT_EQ(r.status, 0) << r.err;
	built want = lay_out(tar_file(), true);
	ASSERT_TRUE(want.ok) << want.err;
	EXPECT_EQ(r.err, "mkboot: warning: " + path("notes.tar") + ": the flat binary declares nothing (no declaration "
			 "record in the file), and mkboot cannot see a bss behind its bytes: its memory is taken to "
			 "end at " + hex(0x100000 + want.fields.init_size) + " (init_size " + hex(want.fields.init_size) +
			 "), where a loader may put the ramdisk; a kernel that uses memory beyond declares init_size "
			 "in a record\n");
	EXPECT_EQ(read("out/image"), build_image(make_setup(), want.kernel, want.fields));
}

// A flat kernel too large to lie below the firmware window is refused from
// its size before it is read: under a memory limit far below its size the
// refusal is the size's, not the memory's.
TEST_F(Cli, FlatKernelTooLargeIsNeverRead)
{
	write("setup.bin", make_setup());
	write("huge.bin", pattern(0x100));
	ASSERT_EQ(::truncate(path("huge.bin").c_str(), off_t{0xFEB00001}), 0);
	for (const std::vector<std::string>& flat : {std::vector<std::string>{"--flat"}, std::vector<std::string>{}}) {
		std::vector<std::string> args{"--setup", path("setup.bin"), "--kernel", path("huge.bin"), "-o", path("out/image")};
		args.insert(args.end(), flat.begin(), flat.end());
		run_result r = run(args, with_memory_limit(256u << 20));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "mkboot: " + path("huge.bin") + ": kernel too large: a flat binary of 0xfeb00001 bytes loaded "
				 "at 0x100000 reaches past 0xfec00000, where the I/O APIC, the local APIC and the firmware lie\n");
	}
	// Nor is one that fits only without the start program behind it.
	ASSERT_EQ(::truncate(path("huge.bin").c_str(), off_t{0xFEB00000}), 0);
	run_result r = run({"--setup", path("setup.bin"), "--kernel", path("huge.bin"), "--flat", "-o", path("out/image")},
			   with_memory_limit(256u << 20));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("huge.bin: kernel too large: a flat binary of 0xfeb00000 bytes loaded at 0x100000, with "
			     "mkboot's UEFI start program"),
		  std::string::npos)
		<< r.err;
	EXPECT_TRUE(out_listing().empty());
}

TEST_F(Cli, KernelThatCannotBeReadFailsCleanly)
{
	write("setup.bin", make_setup());
	fs::create_directory(dir / "kernel");
	run_result r = run({"--setup", path("setup.bin"), "--kernel", path("kernel"), "-o", path("out/image")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err_lines(), 1u) << r.err;
	EXPECT_NE(r.err.find("kernel: cannot read: is a directory, not a regular file"), std::string::npos) << r.err;
	EXPECT_TRUE(out_listing().empty());
}

// A FIFO named as an input fails at once, before any open can wait for a
// writer (the run's alarm would end a hang with status 142).
TEST_F(Cli, FifoInputsFailAtOnce)
{
	write("setup.bin", make_setup());
	write("kernel", make_elf(base_elf()));
	ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
	const std::vector<std::string> cases[] = {
		{"--setup", path("setup.bin"), "--kernel", path("fifo"), "-o", path("out/image")},
		{"--setup", path("fifo"), "--kernel", path("kernel"), "-o", path("out/image")},
		{"--info", path("fifo")},
	};
	for (const auto& args : cases) {
		run_result r = run(args);
		EXPECT_EQ(r.status, 1) << args[1];
		EXPECT_EQ(r.err, "mkboot: " + path("fifo") + ": cannot read: is a FIFO, not a regular file\n");
	}
	EXPECT_TRUE(out_listing().empty());
}

// -o: a regular file is replaced atomically and keeps its mode bits; a
// symbolic link is written through, beside the file it leads to; anything
// else, or one of the inputs, is refused with one line and left as it was.
TEST_F(Cli, OutputTargets)
{
	write("setup.bin", make_setup());
	write("kernel", make_elf(base_elf()));
	const bytes kernel = read("kernel");
	const built b = lay_out(kernel);
	ASSERT_TRUE(b.ok) << b.err;
	const bytes want = build_image(make_setup(), b.kernel, b.fields);
	const fs::path out = dir / "out", away = dir / "away";
	auto mode_of = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
	auto type_of = [](const fs::path& p) { return fs::symlink_status(p).type(); };
	auto set_mode = [](const fs::path& p, unsigned m) { fs::permissions(p, static_cast<fs::perms>(m)); };
	const fs::perms rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
	auto bind_socket = [](const fs::path& p) {
		int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
		EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
		::close(s);
	};
	struct output_case {
		const char* name;
		std::function<std::string()> prepare; // the scene; returns the -o argument, "" to skip
		const char* error;                    // a part of the one line, or nullptr: written
		std::function<void()> check;          // what must hold afterwards
	};
	const output_case cases[] = {
		{"a new file gets the mode the umask leaves", [&] { return (out / "new").string(); }, nullptr,
		 [&] { EXPECT_EQ(read("out/new"), want); EXPECT_EQ(mode_of(out / "new"), rw_r); }},
		// The temporary file's name is short: the image's may be as long as any name.
		{"a name of 255 bytes", [&] { return (out / std::string(255, 'i')).string(); }, nullptr,
		 [&] { EXPECT_EQ(read("out/" + std::string(255, 'i')), want); }},
		{"a replaced file keeps its mode bits",
		 [&] { write("out/image", pattern(0x77)); set_mode(out / "image", 0751); return (out / "image").string(); },
		 nullptr, [&] { EXPECT_EQ(read("out/image"), want); EXPECT_EQ(mode_of(out / "image"), static_cast<fs::perms>(0751)); }},
		{"through a symbolic link, beside its target",
		 [&] { write("away/image", pattern(0x77)); set_mode(away / "image", 0600);
			 fs::create_symlink("../away/image", out / "link"); return (out / "link").string(); },
		 nullptr, [&] {
			 EXPECT_EQ(type_of(out / "link"), fs::file_type::symlink);
			 EXPECT_EQ(read("away/image"), want);
			 EXPECT_EQ(mode_of(away / "image"), fs::perms::owner_read | fs::perms::owner_write);
		 }},
		{"through a chain of links",
		 [&] { write("away/image", pattern(0x77)); fs::create_symlink("../away/image", out / "second");
			 fs::create_symlink(out / "second", out / "first"); return (out / "first").string(); },
		 nullptr, [&] { EXPECT_EQ(read("away/image"), want); EXPECT_EQ(type_of(out / "first"), fs::file_type::symlink); }},
		{"through a link to a file not there yet",
		 [&] { fs::create_symlink("../away/new", out / "link"); return (out / "link").string(); }, nullptr,
		 [&] { EXPECT_EQ(read("away/new"), want); EXPECT_EQ(type_of(out / "link"), fs::file_type::symlink); }},
		{"a FIFO", [&] { ::mkfifo((out / "fifo").c_str(), 0600); return (out / "fifo").string(); },
		 "out/fifo: is a FIFO: mkboot writes an image only to a regular file, or creates one",
		 [&] { EXPECT_EQ(type_of(out / "fifo"), fs::file_type::fifo); }},
		{"a socket", [&] { bind_socket(out / "sock"); return (out / "sock").string(); }, "out/sock: is a socket",
		 [&] { EXPECT_EQ(type_of(out / "sock"), fs::file_type::socket); }},
		{"a device node (as root)",
		 [&] { return ::mknod((out / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ? (out / "null").string() : ""; },
		 "out/null: is a character device", [&] { EXPECT_EQ(type_of(out / "null"), fs::file_type::character); }},
		{"a link to a FIFO",
		 [&] { ::mkfifo((away / "fifo").c_str(), 0600); fs::create_symlink(away / "fifo", out / "link");
			 return (out / "link").string(); },
		 "out/link: leads to ", [&] { EXPECT_EQ(type_of(away / "fifo"), fs::file_type::fifo); }},
		{"a directory", [&] { fs::create_directory(out / "dir"); return (out / "dir").string(); },
		 "out/dir: is a directory", [&] { EXPECT_EQ(type_of(out / "dir"), fs::file_type::directory); }},
		{"the kernel itself", [&] { return path("kernel"); }, "kernel: is the kernel ",
		 [&] { EXPECT_EQ(read("kernel"), kernel); }},
		{"the setup image itself", [&] { return path("setup.bin"); }, "setup.bin: is the setup image ",
		 [&] { EXPECT_EQ(read("setup.bin"), make_setup()); }},
		{"a hard link to the kernel", [&] { fs::create_hard_link(dir / "kernel", out / "hard"); return (out / "hard").string(); },
		 "out/hard: is the kernel ", [&] { EXPECT_EQ(read("kernel"), kernel); }},
		{"a symbolic link to the kernel", [&] { fs::create_symlink(dir / "kernel", out / "link"); return (out / "link").string(); },
		 "itself: mkboot never writes the image over one of its inputs",
		 [&] { EXPECT_EQ(read("kernel"), kernel); EXPECT_EQ(type_of(out / "link"), fs::file_type::symlink); }},
		{"a missing directory", [&] { return (out / "missing" / "image").string(); },
		 "out/missing/image: the directory /", [&] { EXPECT_FALSE(fs::exists(out / "missing")); }},
		{"a link into a missing directory", [&] { fs::create_symlink("../away/missing/image", out / "link");
			 return (out / "link").string(); },
		 "away/missing/image, but the directory ", [&] { EXPECT_FALSE(fs::exists(away / "missing")); }},
		{"a file for a directory", [&] { write("out/file", pattern(4)); return (out / "file" / "image").string(); },
		 "/out/file is not a directory", [&] { EXPECT_EQ(read("out/file"), pattern(4)); }},
	};
	for (const output_case& c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove_all(out);
		fs::remove_all(away);
		fs::create_directory(out);
		fs::create_directory(away);
		const std::string o = c.prepare();
		if (o.empty())
			continue; // a device node needs root
		run_result r = run({"--setup", path("setup.bin"), "--kernel", path("kernel"), "-o", o}, with_umask(027));
		if (c.error) {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err_lines(), 1u) << r.err;
			EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
		} else {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
		}
		c.check();
		EXPECT_EQ(temp_files(out), std::vector<std::string>{});
		EXPECT_EQ(temp_files(away), std::vector<std::string>{});
	}
}

// Past a file-size limit the write fails (mkboot ignores SIGXFSZ, so the
// write returns EFBIG): one line, exit 1, no temporary file, the old image kept.
TEST_F(Cli, FileSizeLimitLeavesNoTemporaryFile)
{
	write("setup.bin", make_setup());
	write("kernel", make_elf(base_elf()));
	write("out/image", pattern(0x77));
	run_result r = run({"--setup", path("setup.bin"), "--kernel", path("kernel"), "-o", path("out/image")},
			   with_file_size_limit(0x2000));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err_lines(), 1u) << r.err;
	EXPECT_NE(r.err.find("out/image: cannot write: File too large"), std::string::npos) << r.err;
	EXPECT_EQ(out_listing(), std::vector<std::string>{"image"});
	EXPECT_EQ(read("out/image"), pattern(0x77));
}

// A signal that ends the run while the image is being written (SIGQUIT
// here; SIGINT, SIGTERM, SIGHUP and the rest alike) removes the temporary
// file. The run is stopped while the file exists, so that the signal is
// sure to arrive mid-write.
TEST_F(Cli, SignalDuringTheWriteLeavesNoTemporaryFile)
{
	write("setup.bin", make_setup());
	write("kernel.bin", pattern(48 << 20)); // a write that takes a while
	const fs::path out = dir / "out";
	bool caught = false;
	for (int attempt = 0; attempt < 20 && !caught; attempt++) {
		pid_t pid = spawn({"--setup", path("setup.bin"), "--kernel", path("kernel.bin"), "--flat", "-o",
				   path("out/image")});
		int st = 0;
		bool exited = false;
		while (temp_files(out).empty()) {
			if (::waitpid(pid, &st, WNOHANG) == pid) {
				exited = true;
				break;
			}
		}
		if (exited)
			continue; // done before it was seen writing
		::kill(pid, SIGSTOP);
		::waitpid(pid, &st, WUNTRACED);
		const bool writing = !temp_files(out).empty();
		if (writing)
			::kill(pid, SIGQUIT);
		::kill(pid, SIGCONT);
		run_result r = finish(pid);
		if (!writing)
			continue; // renamed just before the stop
		caught = true;
		EXPECT_EQ(r.status, 128 + SIGQUIT) << r.err;
		EXPECT_EQ(temp_files(out), std::vector<std::string>{});
		EXPECT_FALSE(fs::exists(out / "image"));
	}
	EXPECT_TRUE(caught) << "the run was never caught writing";
}

// Warnings: lines on stderr for a kernel that builds but is likely not what
// its author meant; the image is written all the same.
TEST_F(Cli, WarningsForLikelyMistakes)
{
	write("setup.bin", make_setup());
	// A flat kernel with a record, and 2 MiB of zeros in it from byte 0x200.
	bytes zeros = pattern(0x200300);
	std::fill(zeros.begin() + 0x200, zeros.begin() + 0x200200, 0);
	const bytes rec = decl_bytes(make_decl(0));
	std::copy(rec.begin(), rec.end(), zeros.begin() + 0x100);
	const struct {
		const char* name;
		bytes kernel;
		std::vector<std::string> warnings; // a part of each line, in order
		bool flat = false;                 // --flat
	} cases[] = {
		{"a declaring kernel", make_elf(base_elf()), {}},
		{"a flat kernel with no record", pattern(0x100),
		 {"kernel: the flat binary declares nothing (no declaration record in the file), and mkboot cannot "
		  "see a bss behind its bytes: its memory is taken to end at "}, true},
		// objcopy -O binary of a 64-bit kernel, given --flat.
		{"a 64-bit kernel made flat", joined({{0x48, 0x89, 0xF7, 0xE8}, pattern(0x100)}),
		 {"kernel: the flat binary declares nothing",
		  "kernel: the flat binary starts with 64-bit code (48 89 f7, a REX.W prefix), which the 32-bit entry "
		  "at 0x100000 runs as other instructions: a 64-bit kernel made flat by objcopy -O binary has lost "
		  "the ELF header that says so; give mkboot the ELF file, which gets the long-mode entry"}, true},
		{"a flat kernel with megabytes of zeros", zeros,
		 {"kernel: the flat binary holds 0x200000 bytes (2 MiB) of zeros in a row from kernel byte 0x200: "
		  "objcopy -O binary fills the space between sections that lie far apart with zeros (link the sections "
		  "close together, or give mkboot the ELF file)"}},
		// 16 MiB of zeros before the first segment are still taken.
		{"a kernel linked 16 MiB above 0x100000", elf_with([](test_elf& e) {
			 for (auto& s : e.segments) s.paddr += 0x1000000;
			 e.entry += 0x1000000; }),
		 {"kernel: the image holds 0x1000fc0 bytes (16 MiB) of zeros where the kernel stores nothing",
		  "kernel: the kernel cannot move and needs 0x100"}},  // 16 MiB and the kernel's bss
		// The ELF file tells its memory and entry, and the values that
		// claim nothing are true of it: no word.
		{"an ELF kernel with no record", elf_with([](test_elf& e) { e.mkboot_section.reset(); }), {}},
		{"an ELF kernel with its record in another section", elf_with([](test_elf& e) {
			 e.mkboot_section.reset();
			 e.segments[1].data = decl_bytes(make_decl(MKBOOT_DECL_INIT_SIZE)); }),
		 {"kernel: the kernel declares nothing: it holds a declaration record (at file offset 0xb4), but "
		  "mkboot reads an ELF kernel's record only at the start of a section named .mkboot: give it "
		  "an output section of its own in the linker script (.mkboot : { KEEP(*(.mkboot)) })"}},
		// A kernel that cannot move needs room at 0x100000 from UEFI too.
		{"a kernel that cannot move, in the 7 MiB that UEFI firmware leaves",
		 elf_with([](test_elf& e) { e.segments[1].memsz = 0x705000; }), {}},
		{"a kernel that cannot move, beyond them", elf_with([](test_elf& e) { e.segments[1].memsz = 0x705001; }),
		 {"kernel: the kernel cannot move and needs 0x706001 bytes from 0x100000 (its memory), more than UEFI "
		  "firmware commonly leaves free there (OVMF: 0x706000 bytes, 0x100000 to 0x805fff): from UEFI it will "
		  "find no room; keep its memory within 0x706000 bytes (take large buffers from the memory map rather "
		  "than the bss), or declare it relocatable if its code runs at any address"}},
		{"a relocatable kernel beyond them", elf_with([](test_elf& e) {
			 e.segments[1].memsz = 0x800000;
			 mkboot_decl d = make_decl(MKBOOT_DECL_RELOCATABLE | MKBOOT_DECL_KERNEL_ALIGNMENT);
			 d.relocatable_kernel = 1;
			 d.kernel_alignment = 0x1000;
			 e.mkboot_section = decl_bytes(d); }), {}},
		{"a kernel linked at 16 MiB", elf_with([](test_elf& e) {
			 for (auto& s : e.segments) s.paddr += 0xF00000;
			 e.entry += 0xF00000; }),
		 {"kernel: the image holds 0xf00fc0 bytes (15 MiB) of zeros where the kernel stores nothing: its "
		  "segments start far above 0x100000 or lie far apart (link the kernel at 0x100000)",
		  "kernel: the kernel cannot move and needs 0xf0"}},  // 15 MiB and the kernel's bss
	};
	for (const auto& c : cases) {
		write("kernel", c.kernel);
		std::vector<std::string> args{"--setup", path("setup.bin"), "--kernel", path("kernel"), "-o", path("out/image")};
		if (c.flat)
			args.push_back("--flat");
		run_result r = run(args);
		EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
		ASSERT_EQ(r.err_lines(), c.warnings.size()) << c.name << ": " << r.err;
		std::istringstream lines_of(r.err);
		for (const std::string& w : c.warnings) {
			std::string line;
			std::getline(lines_of, line);
			EXPECT_EQ(line.rfind("mkboot: warning: ", 0), 0u) << line;
			EXPECT_NE(line.find(w), std::string::npos) << c.name << ": " << line;
		}
		EXPECT_TRUE(fs::exists(dir / "out" / "image")) << c.name;
	}
}

TEST_F(Cli, BadCommandLinesGiveTheUsage)
{
	const std::vector<std::string> cases[] = {
		{"--kernel", "k", "-o", "out/i", "--frobnicate"},
		{"--kernel", "k"},
		{"-o", "out/i"},
		{"--kernel", "k", "-o", "out/i", "stray"},
		{"--kernel", "k", "--kernel", "k2", "-o", "out/i"},
		{"--kernel", "k", "-o"},
		{"--kernel=", "-o", "out/i"},
		{"--info", "out/i", "--kernel", "k"},
		{"--info", "out/i", "--flat"},
		{"--info"},
		{"--kernel", "k", "-o", "out/i", "--verbose"},
		{"--kernel", "k", "-o", "-"},
		{"--kernel", "k", "--output=-"},
		// --movable's ALIGN: a power of two from 4 KiB to 1 GiB, in a
		// unit mkboot knows; the option once.
		{"--kernel", "k", "-o", "out/i", "--movable=3M"},
		{"--kernel", "k", "-o", "out/i", "--movable=2k"},
		{"--kernel", "k", "-o", "out/i", "--movable=2048"},
		{"--kernel", "k", "-o", "out/i", "--movable=2G"},
		{"--kernel", "k", "-o", "out/i", "--movable="},
		{"--kernel", "k", "-o", "out/i", "--movable", "--movable=2M"},
		{"--info", "out/i", "--movable"},
		// The 64-bit kernel's hand-over: values after '=', numbers mkboot
		// reads, each option once, none with --info.
		{"--kernel", "k", "-o", "out/i", "--stack-size", "64K"},
		{"--kernel", "k", "-o", "out/i", "--stack-size=64Q"},
		{"--kernel", "k", "-o", "out/i", "--stack-size=8G"},
		{"--kernel", "k", "-o", "out/i", "--stack-size=16K", "--stack-size=16K"},
		{"--kernel", "k", "-o", "out/i", "--direct-map-offset="},
		{"--info", "out/i", "--five-level"},
	};
	for (const auto& args : cases) {
		std::vector<std::string> full;
		for (const std::string& a : args)
			full.push_back(a == "out/i" ? path("out/i") : a);
		run_result r = run(full);
		std::string shown = full.empty() ? "" : full.back();
		EXPECT_EQ(r.status, 2) << shown;
		EXPECT_EQ(r.err_lines(), 4u) << r.err; // the error and the three usage lines
		EXPECT_NE(r.err.find("\nusage: mkboot --kernel KERNEL -o IMAGE"), std::string::npos) << r.err;
	}
	EXPECT_TRUE(out_listing().empty());
	// "-" names no file: standard output is never written, and no file "-" made.
	run_result r = run({"--kernel", "k", "-o", "-"});
	EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
		  "mkboot: -o -: mkboot writes the image to a file, not to standard output; for a file named -, "
		  "give -o ./-");
	EXPECT_EQ(r.out, "");
}

// --movable reaches the kernel's declaration, in each spelling of ALIGN: a
// 32-bit kernel, which cannot be movable, is refused for it with one line
// (what a movable image holds: elf64_test.cpp).
TEST_F(Cli, MovableOptionDeclares)
{
	write("setup.bin", make_setup());
	write("kernel.elf", make_elf(base_elf()));
	for (const char* option : {"--movable", "--movable=4M", "--movable=0x400000", "--movable=4194304",
				   "--movable=4096K", "--movable=1G"}) {
		run_result r = run({"--setup", path("setup.bin"), option, "--kernel", path("kernel.elf"), "-o",
				    path("out/image")});
		EXPECT_EQ(r.status, 1) << option << ": " << r.err;
		EXPECT_EQ(r.err_lines(), 1u) << r.err;
		EXPECT_NE(r.err.find("declared movable: only a 64-bit kernel linked in the upper half can be moved"),
			  std::string::npos)
			<< option << ": " << r.err;
	}
	EXPECT_TRUE(out_listing().empty());
}

// --help is short: the usage, each option in one line of at most 80
// columns, and where to read more.
TEST_F(Cli, HelpAndVersion)
{
	run_result r = run({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind("usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP] [--flat] [--movable]\n"
			      "              [--cmdline TEXT] [--initrd FILE]...\n"
			      "       mkboot --info IMAGE [--verbose]\n", 0), 0u) << r.out;
	std::vector<std::string> lines_of;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);) {
		EXPECT_LE(line.size(), 80u) << line;
		lines_of.push_back(line);
	}
	EXPECT_LE(lines_of.size(), 24u) << r.out;
	for (const char* option : {"--kernel FILE ", "-o, --output FILE ", "--setup FILE ", "--flat ", "--movable[=ALIGN] ", "--cmdline TEXT ",
				   "--initrd FILE ", "--info IMAGE ",
				   "-v, --verbose ", "-h, --help ", "--version "})
		EXPECT_EQ(std::count_if(lines_of.begin(), lines_of.end(),
					[&](const std::string& l) { return l.starts_with(std::string("  ") + option); }), 1)
			<< option;
	EXPECT_NE(r.out.find("man mkboot"), std::string::npos) << r.out;
	EXPECT_EQ(run({"-h"}).out, r.out);
	r = run({"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("mkboot ", 0), 0u) << r.out;
}

TEST_F(Cli, InfoChecksAnImage)
{
	write("good.img", firmware_image());
	run_result r = run({"--info", path("good.img")});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind(path("good.img") + ": 0x7400 bytes: a boot image (a setup image with a kernel behind "
						   "it)\nSetup header at 0x1f1, version 0x020f\n", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("\nKernel at 0x100000: "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\nPE/COFF header: x86-64, 4 sections, a UEFI application\n"), std::string::npos) << r.out;
	EXPECT_TRUE(r.out.ends_with("\nAll rules hold.\n")) << r.out;
	r = run({"--info", "--verbose", path("good.img")});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("\nPE/COFF header\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\nCompatibility list at 0x4000\n"), std::string::npos) << r.out;
	EXPECT_TRUE(r.out.ends_with("\nAll rules hold.\n")) << r.out;

	bytes bad = firmware_image();
	bad[0x1F4] ^= 1; // syssize
	bad[0x00] ^= 1;  // "MZ"
	write("bad.img", bad);
	r = run({"--info=" + path("bad.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("\nbroken: syssize holds 0x00000241, should hold 0x00000240 (the file holds 0x2400 "
			     "bytes behind the setup image)\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\nbroken: e_magic holds 0x5a4c, should hold 0x5a4d (\"MZ\")\n"), std::string::npos)
		<< r.out;
	EXPECT_TRUE(r.out.ends_with("\n2 rules broken.\n")) << r.out;

	write("cut.img", bytes(bad.begin(), bad.begin() + 0x4004));
	r = run({"--info", path("cut.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("\nbroken: image size holds 0x4004 bytes, should hold at least 0x5000 (the file is "
			     "truncated"), std::string::npos) << r.out;
	EXPECT_TRUE(r.out.ends_with("\nThe file is truncated.\n")) << r.out;
}

// --info on what is no boot image, or cannot be one: one line on stderr,
// exit status 1, at once (a huge sparse file is never read as a whole).
// The path of a program on PATH, or "" when it is not installed.
std::string find_program(const std::string& name)
{
	const char* path = std::getenv("PATH");
	std::stringstream dirs(path ? path : "");
	for (std::string d; std::getline(dirs, d, ':');)
		if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0)
			return d + "/" + name;
	return "";
}

// An image signed by sbsign (with the test key of Debian's ovmf) keeps every
// rule: --info shows the unsigned image's report and one line on the
// certificate table; a table that runs past the end of the file is a
// broken rule.
TEST_F(Cli, InfoReadsAnImageSignedBySbsign)
{
	const std::string sbsign = find_program("sbsign"), openssl = find_program("openssl");
	const std::string key = "/usr/share/ovmf/PkKek-1-snakeoil.key", cert = "/usr/share/ovmf/PkKek-1-snakeoil.pem";
	if (sbsign.empty() || openssl.empty() || !fs::exists(key) || !fs::exists(cert))
		GTEST_SKIP() << "needs sbsign (sbsigntool), openssl and the snakeoil key of Debian's ovmf";
	write("good.img", firmware_image());
	// The key's password: /usr/share/doc/ovmf/README.Debian.
	run_result r = run({"rsa", "-passin", "pass:snakeoil", "-in", key, "-out", path("key.pem")}, exe_at(openssl));
	ASSERT_EQ(r.status, 0) << r.err;
	for (const char* from_to : {"good.img signed.img", "signed.img twice.img"}) {
		std::istringstream names(from_to);
		std::string from, to;
		names >> from >> to;
		r = run({"--key", path("key.pem"), "--cert", cert, "--output", path(to), path(from)}, exe_at(sbsign));
		ASSERT_EQ(r.status, 0) << r.err;
	}

	auto without_first_line = [](const std::string& s) { return s.substr(s.find('\n')); };
	const run_result plain = run({"--info", path("good.img")});
	r = run({"--info", path("signed.img")});
	EXPECT_EQ(r.status, 0) << r.out;
	const size_t at = r.out.find("\n  signed               0x00007400  0x");
	ASSERT_NE(at, std::string::npos) << r.out;
	const size_t line_end = r.out.find('\n', at + 1);
	EXPECT_NE(r.out.substr(at, line_end - at).find(" bytes of certificate table (1 signature)"), std::string::npos)
		<< r.out;
	EXPECT_EQ(without_first_line(r.out.substr(0, at) + r.out.substr(line_end)), without_first_line(plain.out));
	r = run({"--info", path("twice.img")});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find(" bytes of certificate table (2 signatures)\n"), std::string::npos) << r.out;

	bytes mutated = read("signed.img");
	const uint32_t size = static_cast<uint32_t>(mutated.size());
	poke<uint32_t>(mutated, CERT_DIRECTORY_AT + 4, size); // from 0x7400 on: past the end
	write("mutated.img", mutated);
	r = run({"--info", path("mutated.img")});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find(strf("\nbroken: DataDirectory 4 holds 0x7400, %s, should hold 0, 0 or a certificate table "
				  "(the signatures) behind the sections at the end of the file: it ends at %s, past the "
				  "end of the file at %s\n",
				  hex(size).c_str(), hex(0x7400 + uint64_t{size}).c_str(), hex(size).c_str())),
		  std::string::npos)
		<< r.out;
}

TEST_F(Cli, InfoOnWhatIsNoBootImage)
{
	auto sparse = [&](const char* name, uint64_t size, const bytes& start) {
		write(name, start);
		EXPECT_EQ(::truncate(path(name).c_str(), static_cast<off_t>(size)), 0) << name;
	};
	write("kernel.elf", make_elf(base_elf()));
	write("notes.txt", text_file());
	write("notes.tar", tar_file());
	write("empty", {});
	sparse("huge", ADDRESS_LIMIT + 0x8201, {});
	sparse("zeros", 3ull << 30, {});
	const struct {
		const char* file;
		std::string line;
	} cases[] = {
		{"kernel.elf", "not a boot image: it is an ELF file (32-bit, i386, executable)"},
		{"notes.txt", "not a boot image: it is a text file"},
		{"notes.tar", "not a boot image: it is a tar archive"},
		{"zeros", "not a boot image: it is data with no boot image marks"},
		{"huge", "is 0x100008201 bytes, larger than any boot image (at most 0x100008200)"},
		{"empty", "file is empty"},
		{"missing", "cannot open: No such file or directory"},
	};
	for (const auto& c : cases) {
		run_result r = run({"--info", path(c.file)});
		EXPECT_EQ(r.status, 1) << c.file;
		EXPECT_EQ(r.out, "") << c.file;
		EXPECT_EQ(r.err, "mkboot: " + path(c.file) + ": " + c.line + "\n");
	}
	// A boot image with a hole of gigabytes behind it: checked, not read.
	bytes start = firmware_image();
	start.resize(SETUP_SIZE);
	sparse("holed.img", 3ull << 30, start);
	run_result r = run({"--info", path("holed.img")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("\nbroken: syssize holds 0x00000240, should hold 0x0bfffb00"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- real toolchain

// The fixture kernel of tests/host/mkboot/kernel.S, linked by the real
// linker, and its flat binary made by objcopy: mkboot must read both the
// same way.
TEST_F(Cli, KernelsFromTheToolchain)
{
	write("setup.bin", make_setup());
	struct {
		const char* kernel;
		uint32_t entry;
		uint32_t stub_at; // the start program: the first free place behind the code
	} const kernels[] = {
		// The ELF file's code (0xc0 bytes, then 0x40 of them free) and
		// its .data from 0x1000: the start program fits between them or
		// follows .data, as it follows the flat binary (all of it code).
		{MKBOOT_FIXTURE_ELF, KERNEL_LOAD_ADDR + 0x10, START_SIZE <= 0x1000 - 0xC0 ? 0xC0u : 0x1010u},
		{MKBOOT_FIXTURE_BIN, KERNEL_LOAD_ADDR, 0x1010}};
	bytes stored;
	std::string err;
	ASSERT_TRUE(read_file(MKBOOT_FIXTURE_BIN, 1 << 20, stored, err)) << err;
	const bytes& stub = START;
	for (const auto& k : kernels) {
		run_result r = run({"--setup", path("setup.bin"), "--kernel", k.kernel, "-o", path("out/image")});
		ASSERT_EQ(r.status, 0) << k.kernel << ": " << r.err;
		bytes image = read("out/image");
		header_fields h = fields_in(image);
		EXPECT_EQ(h.code32_start, k.entry) << k.kernel;
		// In the ELF file's gap .text ends at .data, which adds 0x200 bytes.
		EXPECT_EQ(h.syssize, k.stub_at == 0xC0 ? 0x120 : text_behind_start(k.stub_at) / 16) << k.kernel;
		// The declared _end - 0x100000 = 0x6800, rounded, or the end of .text.
		EXPECT_EQ(h.init_size, std::max(0x7000u, text_behind_start(k.stub_at))) << k.kernel;
		EXPECT_EQ(h.kernel_info_offset, 0x40u) << k.kernel;
		EXPECT_EQ(peek<uint32_t>(image, SETUP_SIZE + 0x1000), 0x11223344u) << k.kernel;
		// The same kernel bytes either way, and the stub where it belongs.
		ASSERT_GE(image.size(), SETUP_SIZE + k.stub_at + stub.size());
		for (size_t i = 0; i < stored.size(); i++) {
			bool in_stub = i >= k.stub_at && i < k.stub_at + stub.size();
			ASSERT_EQ(image[SETUP_SIZE + i], in_stub ? stub[i - k.stub_at] : stored[i])
				<< k.kernel << " byte " << std::hex << i;
		}
		EXPECT_EQ(inspect_image(image).broken, std::vector<std::string>{}) << k.kernel;
	}
}

// docs/mkboot.md shows the kind and mapping that mkboot --info gives for
// the higher-half example, built as docs/kernel.md builds it: the page
// holds the tool's lines, each as an indented block line.
TEST_F(Cli, ManualShowsWhatInfoSaysOfTheHigherHalfExample)
{
	write("setup.bin", make_setup());
	const std::string kernel = std::string(MKBOOT_FIXTURE_DIR) + "/higher_half64.elf";
	run_result r = run({"--setup", path("setup.bin"), "--kernel", kernel, "-o", path("out/image")});
	ASSERT_EQ(r.status, 0) << r.err;
	r = run({"--info", path("out/image")});
	ASSERT_EQ(r.status, 0) << r.out;
	const size_t from = r.out.find("Kind: "), to = r.out.find("identity-mapped\n", from);
	ASSERT_NE(to, std::string::npos) << r.out;
	const std::string page = slurp(std::string(MKBOOT_DOCS_DIR) + "/mkboot.md");
	std::istringstream kind(r.out.substr(from, to + 16 - from));
	// The segments' sizes follow the compiler that built the example: they
	// are left out of the comparison ("0x... bytes (0x... stored)").
	const auto without_sizes = [](std::string t) {
		for (size_t at = 0; (at = t.find(" bytes (0x", at)) != std::string::npos;) {
			const size_t start = t.rfind("0x", at), end = t.find(" stored)", at);
			if (start == std::string::npos || end == std::string::npos)
				break;
			t.replace(start, end + 8 - start, "SIZES");
			at = start;
		}
		return t;
	};
	const std::string page_shown = without_sizes(page);
	size_t shown = 0;
	for (std::string line; std::getline(kind, line);) {
		// How many segments the link makes follows the compiler too (one
		// puts constants and strings apart): the first one is compared.
		if (line.find(" -> ") != std::string::npos && line.find("mapping") == std::string::npos)
			continue;
		EXPECT_NE(page_shown.find("\n    " + without_sizes(line) + "\n"), std::string::npos)
			<< "docs/mkboot.md lacks: " << line;
		shown++;
	}
	EXPECT_EQ(shown, 4u) << r.out;
}

// The link mistakes as the real linker makes them (tests/host/mkboot.cmake):
// each refused with one line that names the fix.
TEST_F(Cli, LinkMistakesAreRefusedWithTheFix)
{
	write("setup.bin", make_setup());
	const struct {
		const char* fixture;
		const char* error;
	} cases[] = {
		// plain -Ttext=0x100000: the ELF headers in a segment below the text
		{"kernel_ttext.elf", "lies below 0x100000: it holds the ELF headers, as a link with plain -Ttext places "
				     "them; link with \". = 0x100000;\" at the start of the linker script, or with \"ld -N "
				     "-Ttext=0x100000\""},
		// no script and no address: ld's default address for a program
		{"kernel_lddefault.elf", "segment 0 (0x8048000) lies at ld's default address for a program, 0x7f48000 "
					 "bytes (127 MiB) above 0x100000, which the image would fill with zeros: link "
					 "with \". = 0x100000;\" at the start of the linker script"},
		// a higher-half 64-bit kernel linked without AT()
		{"higher_half_no_at.elf", "segment 0 (0xffffffff800ff000) is loaded at its virtual address, in the "
					  "upper half: give each section a load address from 0x100000 with AT() in the "
					  "linker script, as in \".text : AT(ADDR(.text) - 0xffffffff80000000)\""},
	};
	for (const auto& c : cases) {
		const std::string kernel = std::string(MKBOOT_FIXTURE_DIR) + "/" + c.fixture;
		run_result r = run({"--setup", path("setup.bin"), "--kernel", kernel, "-o", path("out/image")});
		EXPECT_EQ(r.status, 1) << c.fixture;
		EXPECT_EQ(r.err_lines(), 1u) << r.err;
		EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
	}
	EXPECT_TRUE(out_listing().empty());
}

// A C kernel linked with --gc-sections (tests/host/mkboot/gc_kernel.c): its
// declaration record survives through the retain attribute or through KEEP
// in the linker script, the two ways the README gives; with neither the
// linker drops it without a trace, and the kernel is described as one
// that declares nothing, in silence: its ELF file is then the same as
// that of a kernel that never had a record, for which the values that
// claim nothing are right.
TEST_F(Cli, DeclarationThroughSectionGarbageCollection)
{
	write("setup.bin", make_setup());
	const struct {
		const char* variant;
		bool kept;
	} cases[] = {{"retain", true}, {"keep", true}, {"dropped", false}};
	for (const auto& c : cases) {
		const std::string kernel = std::string(MKBOOT_FIXTURE_DIR) + "/gc_" + c.variant + ".elf";
		run_result r = run({"--setup", path("setup.bin"), "--kernel", kernel, "-o", path("out/image")});
		ASSERT_EQ(r.status, 0) << c.variant << ": " << r.err;
		const uint32_t init_size = header_of(read("out/image")).init_size;
		if (c.kept) {
			EXPECT_EQ(r.err, "") << c.variant;
			EXPECT_EQ(init_size, 0x400000u) << c.variant; // the declared value
		} else {
			EXPECT_EQ(r.err, "") << c.variant;
			EXPECT_LT(init_size, 0x400000u);
		}
	}
}


// ---- The built-in command line and ramdisk (--cmdline, --initrd) --------

const std::vector<builtin_input> BUILTIN_FILES = {{"a.cpio", pattern(5, 3)}, {"b.cpio", pattern(0x1001, 7)}};
const std::string BUILTIN_LINE = "console=ttyS0 quiet";

bytes builtin_image()
{
	kernel_layout k = two_section_kernel();
	header_fields f;
	std::string err;
	EXPECT_TRUE(derive_fields(k, f, err)) << err;
	const bytes section = builtin_section(BUILTIN_LINE, BUILTIN_FILES);
	return build_image(make_setup(), k, f, &section);
}

// The section: the record, the line and its NUL, the table, then the
// files joined from a page boundary, each at a multiple of 4 bytes with
// zeros between; a fifth section table entry names it behind init_size,
// where a BIOS loader leaves it outside the kernel's memory.
TEST(Builtin, SectionLayout)
{
	EXPECT_EQ(crc32_of(byte_view(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xCBF43926u);

	const bytes section = builtin_section(BUILTIN_LINE, BUILTIN_FILES);
	ASSERT_GE(section.size(), sizeof(builtin_record));
	EXPECT_EQ(section.size() % 512, 0u);
	const auto r = peek<builtin_record>(section, 0);
	EXPECT_TRUE(builtin_record_ok(r));
	EXPECT_EQ(r.section_size, section.size());
	EXPECT_EQ(r.cmdline_length, BUILTIN_LINE.size());
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(section.data() + r.cmdline_offset)), BUILTIN_LINE);
	ASSERT_EQ(r.file_count, 2u);
	EXPECT_EQ(r.ramdisk_offset % BUILTIN_PAGE, 0u);
	EXPECT_GE(r.ramdisk_offset, r.files_offset + 2 * sizeof(builtin_file));
	EXPECT_EQ(r.ramdisk_size, 8u + 0x1001);
	const uint32_t want_offset[] = {0, 8};
	for (uint32_t i = 0; i < 2; i++) {
		const auto e = peek<builtin_file>(section, r.files_offset + i * sizeof(builtin_file));
		const bytes& data = BUILTIN_FILES[i].data;
		EXPECT_EQ(e.offset, want_offset[i]);
		EXPECT_EQ(e.size, data.size());
		EXPECT_EQ(e.crc32, crc32_of(data));
		EXPECT_STREQ(e.name, BUILTIN_FILES[i].name.c_str());
		EXPECT_TRUE(std::equal(data.begin(), data.end(), section.begin() + r.ramdisk_offset + e.offset));
	}
	EXPECT_EQ(bytes(section.begin() + r.ramdisk_offset + 5, section.begin() + r.ramdisk_offset + 8), bytes(3, 0));

	// A line alone: no table, no ramdisk.
	const auto line_only = peek<builtin_record>(builtin_section(std::string("x"), {}), 0);
	EXPECT_EQ(line_only.file_count, 0u);
	EXPECT_EQ(line_only.ramdisk_offset, 0u);

	const bytes image = builtin_image();
	const setup_header h = header_of(image);
	const uint32_t at = SETUP_SIZE + static_cast<uint32_t>(BUILTIN_OFFSET(h.init_size));
	EXPECT_EQ(peek<uint16_t>(image, 0x46), 5u);
	const auto s = peek<pe::section_header>(image, section_at(4));
	EXPECT_EQ(std::string(s.name, s.name + 8), std::string(".builtin"));
	EXPECT_EQ(s.virtual_address, at);
	EXPECT_EQ(s.pointer_to_raw_data, at);
	EXPECT_EQ(s.size_of_raw_data, section.size());
	EXPECT_EQ(image.size(), at + section.size());
	EXPECT_TRUE(std::equal(section.begin(), section.end(), image.begin() + at));
	EXPECT_GE(peek<uint32_t>(image, OPT_AT + 56), at + section.size()); // SizeOfImage covers it
	// syssize is the kernel's bytes only: the zeros up to the section are no part of them.
	// (Copies: the header's fields are packed.)
	EXPECT_EQ(uint32_t{h.syssize}, uint32_t{header_of(firmware_image()).syssize});
	inspection i = inspect_image(image);
	EXPECT_EQ(i.broken, std::vector<std::string>{});
	EXPECT_NE(i.report.find("\"console=ttyS0 quiet\""), std::string::npos) << i.report;
	EXPECT_NE(i.report.find("a.cpio  5 bytes, CRC-32 " + strf("%08x", crc32_of(BUILTIN_FILES[0].data))), std::string::npos)
		<< i.report;
	EXPECT_NE(i.report.find("b.cpio  4097 bytes, CRC-32 " + strf("%08x", crc32_of(BUILTIN_FILES[1].data))),
		  std::string::npos) << i.report;
}

class InspectorBuiltin : public ::testing::TestWithParam<corrupt_case> {};

TEST_P(InspectorBuiltin, ReportsTheBrokenRule) { expect_broken_rule(builtin_image(), GetParam()); }

// Where the section and its parts lie in builtin_image().
size_t builtin_at() { return peek<pe::section_header>(builtin_image(), section_at(4)).pointer_to_raw_data; }
size_t builtin_part(size_t field) { return builtin_at() + peek<uint32_t>(builtin_image(), builtin_at() + field); }

INSTANTIATE_TEST_SUITE_P(
	Mkboot, InspectorBuiltin,
	::testing::Values(
		corrupt_case{"six_sections", set<uint16_t>(0x46, 6), "NumberOfSections holds 6"},
		corrupt_case{"fifth_named_otherwise", flip(section_at(4) + 1, 0x01), "NumberOfSections holds 5"},
		corrupt_case{"moved", [](bytes& b) { poke<uint32_t>(b, section_at(4) + 12, peek<uint32_t>(b, section_at(4) + 12) + 0x1000); },
			     ".builtin VirtualAddress holds"},
		corrupt_case{"writable", flip(section_at(4) + 39, 0x80), ".builtin Characteristics holds 0xc0000040"},
		corrupt_case{"magic", [](bytes& b) { b[builtin_at()] ^= 1; }, ".builtin record holds magic 0x49424d53"},
		corrupt_case{"line_without_its_nul",
			     [](bytes& b) { b[builtin_part(offsetof(builtin_record, cmdline_offset)) + BUILTIN_LINE.size()] = 'x'; },
			     ".builtin command line holds 19 bytes, should hold that many bytes before its NUL"},
		corrupt_case{"file_bytes_changed",
			     [](bytes& b) { b[builtin_part(offsetof(builtin_record, ramdisk_offset)) + 8] ^= 1; },
			     ".builtin file 2 CRC-32 holds"},
		corrupt_case{"file_outside_the_ramdisk",
			     [](bytes& b) { poke<uint32_t>(b, builtin_part(offsetof(builtin_record, files_offset)) + 4, 0x2000); },
			     ".builtin file 1 holds 0x2000 bytes at 0x0, should hold inside the ramdisk's 0x1009 bytes"},
		corrupt_case{"ramdisk_above_initrd_addr_max", set<uint32_t>(0x22C, 0x106FFF),
			     ".builtin ramdisk holds 0x106000 to 0x107008, should hold an end at or below initrd_addr_max 0x00106fff"},
		corrupt_case{"line_longer_than_cmdline_size", set<uint32_t>(0x238, 10),
			     ".builtin command line holds 19 bytes, should hold at most the kernel's cmdline_size (10)"}),
	[](const ::testing::TestParamInfo<corrupt_case>& info) { return std::string(info.param.name); });


// --cmdline and --initrd through the command line: the image carries what
// they name, and what cannot work is refused in one line, no image written.
TEST_F(Cli, BuiltinCommandLineAndRamdisk)
{
	write("setup.bin", make_setup());
	write("kernel.elf", make_elf(base_elf()));
	write("a.cpio", BUILTIN_FILES[0].data);
	fs::create_directory(dir / "sub");
	write("sub/b.cpio", BUILTIN_FILES[1].data);
	const std::vector<std::string> base = {"--setup", path("setup.bin"), "--kernel", path("kernel.elf")};
	auto with = [&](std::vector<std::string> more) {
		std::vector<std::string> v = base;
		v.insert(v.end(), more.begin(), more.end());
		return v;
	};

	run_result r = run(with({"--cmdline", BUILTIN_LINE, "--initrd", path("a.cpio"), "--initrd=" + path("sub/b.cpio"),
				 "-o", path("out/image")}));
	ASSERT_EQ(r.status, 0) << r.err;
	const bytes image = read("out/image");
	const auto s = peek<pe::section_header>(image, section_at(4));
	const auto rec = peek<builtin_record>(image, s.pointer_to_raw_data);
	EXPECT_EQ(rec.file_count, 2u);
	const auto second = peek<builtin_file>(image, s.pointer_to_raw_data + rec.files_offset + sizeof(builtin_file));
	EXPECT_STREQ(second.name, "b.cpio"); // the last component of the path
	r = run({"--info", path("out/image")});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("built-in cmdline"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(strf("b.cpio  4097 bytes, CRC-32 %08x", crc32_of(BUILTIN_FILES[1].data))), std::string::npos)
		<< r.out;

	// A kernel that declares initrd_addr_max as low as it may: room for a
	// loader's page above init_size, none for a ramdisk behind the section.
	const uint32_t init_size = header_of(image).init_size;
	mkboot_decl low = make_decl(MKBOOT_DECL_INITRD_ADDR_MAX);
	low.initrd_addr_max = ((KERNEL_LOAD_ADDR + init_size + 0xFFF) & ~0xFFFu) + 0xFFF;
	test_elf e = base_elf();
	e.mkboot_section = decl_bytes(low);
	write("low.elf", make_elf(e));

	const struct {
		const char* name;
		std::vector<std::string> args;
		int status;
		const char* says;
	} refused[] = {
		{"a line longer than cmdline_size", with({"--cmdline", std::string(0x800, 'x'), "-o", path("out/x")}), 1,
		 "--cmdline: the command line is 2048 bytes, longer than the kernel's cmdline_size (2047)"},
		{"a ramdisk above initrd_addr_max",
		 {"--setup", path("setup.bin"), "--kernel", path("low.elf"), "--initrd", path("a.cpio"), "-o", path("out/x")},
		 1, "--initrd: the built-in ramdisk (0x5 bytes) would end at "},
		{"a file that is not there", with({"--initrd", path("none.cpio"), "-o", path("out/x")}), 1, "none.cpio: "},
		{"the line twice", with({"--cmdline", "a", "--cmdline", "b", "-o", path("out/x")}), 2,
		 "option '--cmdline' given twice"},
		{"--initrd with no name", with({"--initrd="}), 2, "option '--initrd' needs a file name"},
		{"with --info", {"--info", path("out/image"), "--cmdline", "a"}, 2,
		 "--info takes no other option but --verbose"},
	};
	for (const auto& c : refused) {
		r = run(c.args);
		EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
		if (c.status == 1) {
			EXPECT_EQ(r.err_lines(), 1u) << c.name << ": " << r.err;
		}
		EXPECT_FALSE(fs::exists(dir / "out/x")) << c.name;
	}
	// The same low kernel with a line alone is fine.
	r = run({"--setup", path("setup.bin"), "--kernel", path("low.elf"), "--cmdline", "a", "-o", path("out/x")});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The project's own setup image, when the build has made one.
TEST(SetupImage, BuiltSetupImageIsAccepted)
{
	if (!fs::exists(MKBOOT_BUILT_SETUP))
		GTEST_SKIP() << MKBOOT_BUILT_SETUP << " not built";
	bytes setup, kernel;
	std::string err;
	ASSERT_TRUE(read_file(MKBOOT_BUILT_SETUP, 1 << 20, setup, err)) << err;
	ASSERT_TRUE(check_setup(setup, err)) << err;
	ASSERT_TRUE(read_file(MKBOOT_FIXTURE_ELF, 1 << 20, kernel, err)) << err;
	built r = lay_out(kernel);
	ASSERT_TRUE(r.ok) << r.err;
	bytes image = build_image(setup, r.kernel, r.fields);
	// The fixture's code, its .data at 0x1000, the start program behind it.
	EXPECT_EQ(image.size(), setup.size() + text_behind_start(0x1010));
	EXPECT_EQ(fields_in(image).code32_start, KERNEL_LOAD_ADDR + 0x10);
	EXPECT_EQ(inspect_image(setup).broken, std::vector<std::string>{});
	EXPECT_EQ(inspect_image(image).broken, std::vector<std::string>{});
}

} // namespace

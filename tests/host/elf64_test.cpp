// mkboot and 64-bit kernels: the rules of an x86-64 kernel's layout, as a
// table of ELF files made here and the one line each must be refused with;
// and the long-mode entry mkboot adds behind a kernel it takes, read back
// from the image it builds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <elf.h>

#include "entry_code.h"
#include "header_fields.h"
#include "image.h"
#include "inspect.h"
#include "kernel_reader.h"
#include "bootinfo.h"
#include "params.h"

namespace {

using mkboot::bytes;

constexpr uint64_t HIGH = 0xFFFFFFFF80000000ull;

struct seg {
	uint64_t vaddr, paddr, filesz, memsz;
	uint32_t flags;
};

// An x86-64 ELF executable: the headers, then each segment's stored bytes
// (a pattern) at its own 4 KiB-aligned offset; sections only for a
// declaration record (.mkboot, with the section names behind it).
bytes make_elf64(const std::vector<seg>& segs, uint64_t entry, uint16_t type = ET_EXEC,
		 uint16_t machine = EM_X86_64, std::optional<mkboot_decl> decl = std::nullopt)
{
	Elf64_Ehdr eh{};
	std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS64;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_type = type;
	eh.e_machine = machine;
	eh.e_version = EV_CURRENT;
	eh.e_entry = entry;
	eh.e_phoff = sizeof eh;
	eh.e_ehsize = sizeof eh;
	eh.e_phentsize = sizeof(Elf64_Phdr);
	eh.e_phnum = static_cast<uint16_t>(segs.size());
	bytes out(0x1000);
	std::memcpy(out.data(), &eh, sizeof eh);
	for (size_t i = 0; i < segs.size(); i++) {
		const seg& s = segs[i];
		Elf64_Phdr ph{};
		ph.p_type = PT_LOAD;
		ph.p_flags = s.flags;
		ph.p_offset = s.filesz ? out.size() + (s.vaddr & 0xFFF) : 0;
		ph.p_vaddr = s.vaddr;
		ph.p_paddr = s.paddr;
		ph.p_filesz = s.filesz;
		ph.p_memsz = s.memsz;
		ph.p_align = 0x1000;
		std::memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
		if (s.filesz) {
			const size_t at = out.size() + (s.vaddr & 0xFFF);
			out.resize(at + s.filesz);
			for (uint64_t j = 0; j < s.filesz; j++)
				out[at + j] = static_cast<uint8_t>(0x90 + i + j);
			out.resize((out.size() + 0xFFF) & ~size_t{0xFFF});
		}
	}
	if (decl) {
		static constexpr char names[] = "\0" MKBOOT_DECL_SECTION "\0.shstrtab";
		const size_t rec = out.size(), strtab = rec + sizeof *decl;
		const size_t shdrs = (strtab + sizeof names + 7) & ~size_t{7};
		Elf64_Shdr sh[3]{};
		sh[1].sh_name = 1;
		sh[1].sh_type = SHT_PROGBITS;
		sh[1].sh_offset = rec;
		sh[1].sh_size = sizeof *decl;
		sh[2].sh_name = sizeof MKBOOT_DECL_SECTION + 1;
		sh[2].sh_type = SHT_STRTAB;
		sh[2].sh_offset = strtab;
		sh[2].sh_size = sizeof names;
		out.resize(shdrs + sizeof sh);
		std::memcpy(out.data() + rec, &*decl, sizeof *decl);
		std::memcpy(out.data() + strtab, names, sizeof names);
		std::memcpy(out.data() + shdrs, sh, sizeof sh);
		eh.e_shoff = shdrs;
		eh.e_shentsize = sizeof(Elf64_Shdr);
		eh.e_shnum = 3;
		eh.e_shstrndx = 2;
		std::memcpy(out.data(), &eh, sizeof eh);
	}
	return out;
}

// A declaration record: init_size, and kernel_alignment when not 0.
mkboot_decl init_size_decl(uint32_t init_size, uint32_t alignment = 0)
{
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_INIT_SIZE | (alignment ? MKBOOT_DECL_KERNEL_ALIGNMENT : 0));
	d.init_size = init_size;
	d.kernel_alignment = alignment;
	return d;
}

// A higher-half kernel: code, read-only data, data with a large zero-filled tail.
const std::vector<seg> HIGHER_HALF = {
	{HIGH + 0x100000, 0x100000, 0x2345, 0x2345, PF_R | PF_X},
	{HIGH + 0x103000, 0x103000, 0x800, 0x800, PF_R},
	{HIGH + 0x104000, 0x104000, 0x100, 0x1000000, PF_R | PF_W},
};

struct refusal {
	const char* name;
	std::vector<seg> segs;
	uint64_t entry;
	uint16_t type;
	uint16_t machine;
	const char* says;
};

void PrintTo(const refusal& c, std::ostream* os)
{
	*os << c.name;
}

class Elf64Refusals : public testing::TestWithParam<refusal> {};

TEST_P(Elf64Refusals, OneLineNamesTheFault)
{
	const refusal& c = GetParam();
	const bytes file = make_elf64(c.segs, c.entry, c.type, c.machine);
	mkboot::kernel_layout k;
	std::string err;
	ASSERT_FALSE(mkboot::load_kernel(file, k, err)) << "taken";
	EXPECT_NE(err.find(c.says), std::string::npos) << err;
	EXPECT_EQ(err.find('\n'), std::string::npos) << err;
}

std::vector<seg> many_segments(unsigned n)
{
	std::vector<seg> v;
	for (unsigned i = 0; i < n; i++)
		v.push_back({HIGH + 0x100000 + i * 0x1000, 0x100000 + i * 0x1000, 0x10, 0x10, PF_R | PF_X});
	return v;
}

const refusal REFUSALS[] = {
	{"RelocatableObject", HIGHER_HALF, HIGH + 0x100000, ET_REL, EM_X86_64,
	 "(64-bit, x86-64, relocatable object), not an executable"},
	{"SharedObject", HIGHER_HALF, HIGH + 0x100000, ET_DYN, EM_X86_64, "shared object"},
	{"OtherMachine", HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_AARCH64, "not for x86-64 (machine 183)"},
	{"NotCanonical", {{0x0000800000100000ull, 0x100000, 0x100, 0x100, PF_R | PF_X}}, 0x0000800000100000ull,
	 ET_EXEC, EM_X86_64, "segment 0 (virtual 0x800000100000, physical 0x100000): its virtual addresses are not canonical"},
	{"LeavesTheLowerHalf", {{0x00007FFFFFFFF000ull, 0x100000, 0x100, 0x2000, PF_R | PF_X}},
	 0x00007FFFFFFFF000ull, ET_EXEC, EM_X86_64, "not canonical"},
	{"NeitherIdentityNorUpperHalf", {{0x40100000, 0x100000, 0x100, 0x100, PF_R | PF_X}}, 0x40100000, ET_EXEC,
	 EM_X86_64, "must be the physical one (identity-mapped) or in the upper half"},
	{"PageOffset", {{HIGH + 0x100010, 0x100000, 0x100, 0x100, PF_R | PF_X}}, HIGH + 0x100010, ET_EXEC,
	 EM_X86_64, "cannot be mapped with 4 KiB pages, its virtual and physical addresses differ within a page"},
	{"SharedVirtualPage",
	 {{HIGH + 0x100000, 0x100000, 0x800, 0x800, PF_R | PF_X}, {HIGH + 0x100800, 0x200800, 0x100, 0x100, PF_R}},
	 HIGH + 0x100000, ET_EXEC, EM_X86_64, "segment 1 (virtual 0xffffffff80100800, physical 0x200800) shares a 4 KiB virtual page"},
	{"VirtualOverlap",
	 {{HIGH + 0x100000, 0x100000, 0x2000, 0x2000, PF_R | PF_X}, {HIGH + 0x101000, 0x300000, 0x100, 0x100, PF_R}},
	 HIGH + 0x100000, ET_EXEC, EM_X86_64, "overlap in virtual memory"},
	{"PhysicalOverlap",
	 {{HIGH + 0x100000, 0x100000, 0x2000, 0x2000, PF_R | PF_X}, {HIGH + 0x400000, 0x101000, 0x100, 0x100, PF_R}},
	 HIGH + 0x100000, ET_EXEC, EM_X86_64, "overlap"},
	{"BelowOneMiB", {{HIGH + 0x80000, 0x80000, 0x100, 0x100, PF_R | PF_X}}, HIGH + 0x80000, ET_EXEC, EM_X86_64,
	 "lies below 0x100000"},
	{"EntryInTheTail", HIGHER_HALF, HIGH + 0x104100, ET_EXEC, EM_X86_64,
	 "entry point 0xffffffff80104100 is not in the stored bytes of a segment"},
	{"EntryNotExecutable", HIGHER_HALF, HIGH + 0x103000, ET_EXEC, EM_X86_64, "which is not executable"},
	{"EntryAtItsPhysicalAddress", HIGHER_HALF, 0x100000, ET_EXEC, EM_X86_64, "is not in the stored bytes"},
	{"TooManySegments", many_segments(LM_SEGMENTS_MAX + 1), HIGH + 0x100000, ET_EXEC, EM_X86_64,
	 "maps at most 32"},
};

INSTANTIATE_TEST_SUITE_P(Mkboot, Elf64Refusals, testing::ValuesIn(REFUSALS),
			 [](const testing::TestParamInfo<refusal>& i) { return i.param.name; });

bytes setup_image()
{
	std::ifstream f(SETUP_BIN_PATH, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

struct taken {
	const char* name;
	std::vector<seg> segs;
	uint64_t entry;
	uint32_t table_pages; // what the builder takes for this layout
	std::optional<mkboot_decl> decl = std::nullopt;
};

void PrintTo(const taken& c, std::ostream* os)
{
	*os << c.name;
}

class Elf64Taken : public testing::TestWithParam<taken> {};

// The image: the long-mode entry at code32_start behind the stored bytes,
// its parameter block filled, its memory in the first pages behind the
// kernel and a declared init_size, ending at 0x100000 + init_size (a
// multiple of the alignment), no byte of the zero-filled tail stored, and
// every header rule kept.
TEST_P(Elf64Taken, ImageCarriesTheLongModeEntry)
{
	const taken& c = GetParam();
	const bytes setup = setup_image();
	ASSERT_FALSE(setup.empty()) << SETUP_BIN_PATH;
	mkboot::kernel_layout k;
	mkboot::header_fields f;
	std::string err;
	ASSERT_TRUE(mkboot::load_kernel(make_elf64(c.segs, c.entry, ET_EXEC, EM_X86_64, c.decl), k, err)) << err;
	ASSERT_TRUE(mkboot::derive_fields(k, f, err)) << err;
	const bytes image = mkboot::build_image(setup, k, f);
	const mkboot::inspection check = mkboot::inspect_image(image);
	EXPECT_TRUE(check.broken.empty()) << check.broken.front();

	uint64_t stored_end = 0, mem_end = 0;
	for (const seg& s : c.segs) {
		stored_end = std::max(stored_end, s.paddr + s.filesz);
		mem_end = std::max(mem_end, s.paddr + s.memsz);
	}
	ASSERT_TRUE(f.code32_start);
	const uint32_t entry_at = *f.code32_start;
	EXPECT_EQ(entry_at, (stored_end + 15) & ~uint64_t{15});
	lm_params p;
	const size_t off = setup.size() + (entry_at - KERNEL_LOAD_ADDR) + LM_PARAMS_OFFSET;
	ASSERT_LE(off + sizeof p, image.size());
	std::memcpy(&p, image.data() + off, sizeof p);
	EXPECT_EQ(p.magic, LM_PARAMS_MAGIC);
	EXPECT_EQ(p.entry, c.entry);
	EXPECT_EQ(p.base, KERNEL_LOAD_ADDR);
	EXPECT_EQ(p.entry_offset, entry_at - KERNEL_LOAD_ADDR);
	EXPECT_EQ(p.flags, 0u) << "not movable: it declares nothing of the kind";
	ASSERT_EQ(p.segment_count, c.segs.size());
	for (size_t i = 0; i < c.segs.size(); i++) {
		EXPECT_EQ(p.segments[i].vaddr, c.segs[i].vaddr) << i;
		EXPECT_EQ(p.segments[i].paddr, c.segs[i].paddr) << i;
		EXPECT_EQ(p.segments[i].filesz, c.segs[i].filesz) << i;
		EXPECT_EQ(p.segments[i].memsz, c.segs[i].memsz) << i;
		EXPECT_EQ(p.segments[i].flags, c.segs[i].flags) << i;
	}
	// And the frame buffer's two edges, split in the identity map.
	EXPECT_EQ(p.table_pages, c.table_pages + LM_FB_TABLE_PAGES);
	EXPECT_EQ(p.stack_size, uint32_t{BOOT64_STACK_SIZE}) << "the default stack";
	EXPECT_EQ(p.direct_map_offset, BOOTINFO_DIRECT_MAP_DEFAULT);
	EXPECT_EQ(p.reserve_size, (LM_ENTRY_PAGES + p.table_pages) * LM_PAGE_SIZE + BOOT64_STACK_SIZE);
	uint64_t below = std::max<uint64_t>(mem_end, entry_at + longmode::entry_code_size);
	const bool declares_size = c.decl && (c.decl->declared & MKBOOT_DECL_INIT_SIZE);
	const uint32_t align = c.decl && (c.decl->declared & MKBOOT_DECL_KERNEL_ALIGNMENT) ? c.decl->kernel_alignment
											  : LM_PAGE_SIZE;
	if (declares_size)
		below = std::max<uint64_t>(below, KERNEL_LOAD_ADDR + c.decl->init_size);
	EXPECT_EQ(p.reserve_base % LM_PAGE_SIZE, 0u);
	EXPECT_GE(p.reserve_base, below);
	EXPECT_LT(p.reserve_base - below, align) << "the reserved memory lies right behind the kernel";
	EXPECT_EQ(KERNEL_LOAD_ADDR + f.init_size, uint64_t{p.reserve_base} + p.reserve_size) << "the stack's top";
	// The reserved memory is the kernel's own on UEFI too: the start
	// program places the kernel by it.
	EXPECT_EQ(KERNEL_LOAD_ADDR + f.kernel_memory, uint64_t{p.reserve_base} + p.reserve_size);
	EXPECT_EQ(f.init_size % align, 0u);
	// Behind the stored bytes only the long-mode entry and the UEFI start program.
	EXPECT_LT(image.size(), setup.size() + (stored_end - KERNEL_LOAD_ADDR) + longmode::entry_code_size + 0x4000 +
					mkboot::start_program().size())
		<< "the zero-filled tail is not stored";
	for (size_t from = 0, to; (to = check.report.find('\n', from)) != std::string::npos; from = to + 1)
		EXPECT_LE(to - from, 100u) << check.report.substr(from, to - from);
	EXPECT_NE(check.report.find("Kind: a 64-bit kernel, entered in long mode at " + mkboot::hex(c.entry) + " by the long-mode entry"),
		  std::string::npos)
		<< check.report;
}

const taken TAKEN[] = {
	{"HigherHalf", HIGHER_HALF, HIGH + 0x100000, 6 + 3 + 8},
	{"Identity",
	 {{0x100000, 0x100000, 0x2345, 0x2345, PF_R | PF_X}, {0x104000, 0x104000, 0x100, 0x1000000, PF_R | PF_W}},
	 0x100010, 6 + 9},
	// A start-up segment at its physical address and the rest in the higher half.
	{"LowAndHigh",
	 {{0x100000, 0x100000, 0x100, 0x100, PF_R | PF_X}, {HIGH + 0x101000, 0x101000, 0x100, 0x2000, PF_R | PF_W}},
	 0x100000, 6 + 1 + 3},
	// A declared init_size larger than the kernel (the README's record): the
	// reserved memory behind it.
	{"DeclaredInitSize", {{HIGH + 0x100000, 0x100000, 0x2345, 0x3000, PF_R | PF_X}}, HIGH + 0x100000, 6 + 3,
	 init_size_decl(0x400000)},
	// Exactly the kernel's memory, its zero-filled tail with it.
	{"DeclaredInitSizeExactly", HIGHER_HALF, HIGH + 0x100000, 6 + 3 + 8, init_size_decl(0x1004000)},
	// Exactly the kernel's bytes: the entry as stored lies behind them, and
	// the reserved memory behind the entry.
	{"DeclaredInitSizeBelowTheEntry", {{HIGH + 0x100000, 0x100000, 0x3000, 0x3000, PF_R | PF_X}}, HIGH + 0x100000,
	 6 + 3, init_size_decl(0x3000)},
	// With an alignment above a page: the reservation ends on it.
	{"DeclaredAlignment", {{HIGH + 0x100000, 0x100000, 0x2345, 0x3000, PF_R | PF_X}}, HIGH + 0x100000, 6 + 3,
	 init_size_decl(0x280000, 0x10000)},
};

INSTANTIATE_TEST_SUITE_P(Mkboot, Elf64Taken, testing::ValuesIn(TAKEN),
			 [](const testing::TestParamInfo<taken>& i) { return i.param.name; });

// ---- Movable kernels ---------------------------------------------------------

mkboot_decl movable_decl(uint32_t alignment = 0)
{
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_MOVABLE | (alignment ? MKBOOT_DECL_KERNEL_ALIGNMENT : 0));
	d.kernel_alignment = alignment;
	return d;
}

mkboot::declared_options movable_option(std::optional<uint32_t> alignment = std::nullopt)
{
	mkboot::declared_options o;
	o.movable = true;
	o.alignment = alignment;
	return o;
}

struct movable_case {
	const char* name;
	std::optional<mkboot_decl> decl;
	mkboot::declared_options options;
	uint32_t alignment;    // the header's kernel_alignment
	uint8_t min_alignment; // and min_alignment
};

void PrintTo(const movable_case& c, std::ostream* os)
{
	*os << c.name;
}

class Elf64Movable : public testing::TestWithParam<movable_case> {};

// A kernel declared movable, by its record or by --movable: the header says
// relocatable at its alignment, preferring 0x100000 (where BIOS loaders put
// it), min_alignment at most 20 (0x100000's own); init_size a multiple of
// the alignment, the reserved memory ending there; the long-mode entry's
// block marks it movable, its base 0x100000 and the entry's offset from it;
// and --info says so, every rule holding.
TEST_P(Elf64Movable, HeaderAndEntrySayItMayLieAnywhere)
{
	const movable_case& c = GetParam();
	const bytes setup = setup_image();
	ASSERT_FALSE(setup.empty()) << SETUP_BIN_PATH;
	mkboot::kernel_layout k;
	mkboot::header_fields f;
	std::string err;
	ASSERT_TRUE(mkboot::load_kernel(make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, c.decl), k, err,
					false, c.options))
		<< err;
	ASSERT_TRUE(mkboot::derive_fields(k, f, err)) << err;
	EXPECT_EQ(f.relocatable_kernel, 1);
	EXPECT_EQ(f.kernel_alignment, c.alignment);
	EXPECT_EQ(f.min_alignment, c.min_alignment);
	EXPECT_EQ(f.pref_address, KERNEL_LOAD_ADDR);
	EXPECT_EQ(f.init_size % c.alignment, 0u);
	const bytes image = mkboot::build_image(setup, k, f);
	const mkboot::inspection check = mkboot::inspect_image(image);
	EXPECT_TRUE(check.broken.empty()) << check.broken.front();
	EXPECT_NE(check.report.find("\n  movable              placed anywhere below 4 GiB"), std::string::npos)
		<< check.report;

	ASSERT_TRUE(f.code32_start);
	lm_params p;
	std::memcpy(&p, image.data() + setup.size() + (*f.code32_start - KERNEL_LOAD_ADDR) + LM_PARAMS_OFFSET, sizeof p);
	EXPECT_EQ(p.flags, uint32_t{LM_FLAG_MOVABLE});
	EXPECT_EQ(p.base, KERNEL_LOAD_ADDR);
	EXPECT_EQ(p.entry_offset, *f.code32_start - KERNEL_LOAD_ADDR);
	EXPECT_EQ(uint64_t{p.reserve_base} + p.reserve_size, KERNEL_LOAD_ADDR + uint64_t{f.init_size});
}

const movable_case MOVABLE[] = {
	{"Declared", movable_decl(), {}, 0x200000, 20},
	{"DeclaredWithAlignment", movable_decl(0x400000), {}, 0x400000, 20},
	{"DeclaredWithSmallAlignment", movable_decl(0x10000), {}, 0x10000, 16},
	{"Option", std::nullopt, movable_option(), 0x200000, 20},
	{"OptionWithAlignment", std::nullopt, movable_option(0x1000), 0x1000, 12},
	// The option and the record agree: nothing to refuse.
	{"OptionAndRecord", init_size_decl(0x1004000, 0x400000), movable_option(0x400000), 0x400000, 20},
};

INSTANTIATE_TEST_SUITE_P(Mkboot, Elf64Movable, testing::ValuesIn(MOVABLE),
			 [](const testing::TestParamInfo<movable_case>& i) { return i.param.name; });

// What cannot be movable, one line each: a kernel with an identity-mapped
// segment (which runs where it is loaded), relocatable_kernel alone (a
// 64-bit kernel may take physical addresses for virtual ones less a
// constant), a record that says both, an alignment below a page, an option
// that contradicts the record, and a kernel that has no long-mode entry.
TEST(Elf64Movable, RefusedWithOneLine)
{
	mkboot_decl relocatable = mkboot_decl_head(MKBOOT_DECL_RELOCATABLE | MKBOOT_DECL_KERNEL_ALIGNMENT);
	relocatable.relocatable_kernel = 1, relocatable.kernel_alignment = 0x200000;
	mkboot_decl both = movable_decl();
	both.declared |= MKBOOT_DECL_RELOCATABLE;
	const std::vector<seg> identity = {{0x100000, 0x100000, 0x2345, 0x2345, PF_R | PF_X}};
	const std::vector<seg> low_and_high = {{0x100000, 0x100000, 0x100, 0x100, PF_R | PF_X},
					       {HIGH + 0x101000, 0x101000, 0x100, 0x2000, PF_R | PF_W}};
	const struct {
		const char* name;
		bytes file;
		mkboot::declared_options options;
		bool flat;
		const char* says;
	} cases[] = {
		{"identity-mapped", make_elf64(identity, 0x100000, ET_EXEC, EM_X86_64, movable_decl()), {}, false,
		 "declared movable, but segment 0 (virtual 0x100000, physical 0x100000) is identity-mapped"},
		{"a start-up segment identity-mapped", make_elf64(low_and_high, 0x100000), movable_option(), false,
		 "declared movable, but segment 0"},
		{"relocatable_kernel alone", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, relocatable), {},
		 false, "relocatable_kernel 1 does not say it may lie elsewhere"},
		{"movable and relocatable_kernel 0", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, both),
		 {}, false, "declared movable and relocatable_kernel 0"},
		{"alignment below a page",
		 make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, movable_decl(0x800)), {}, false,
		 "declared movable with kernel_alignment 0x800: a movable kernel's alignment is a power of two of at "
		 "least 0x1000"},
		{"option against the record",
		 make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, init_size_decl(0x1004000, 0x400000)),
		 movable_option(0x200000), false,
		 "--movable=0x200000: the kernel's declaration record declares kernel_alignment 0x400000"},
		{"a flat binary", bytes(0x1000, 0x90), movable_option(), true,
		 "declared movable: only a 64-bit kernel linked in the upper half can be moved"},
	};
	for (const auto& c : cases) {
		mkboot::kernel_layout k;
		mkboot::header_fields f;
		std::string err;
		const bool taken = mkboot::load_kernel(c.file, k, err, c.flat, c.options) && mkboot::derive_fields(k, f, err);
		EXPECT_FALSE(taken) << c.name;
		EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
		EXPECT_EQ(err.find('\n'), std::string::npos) << c.name << ": " << err;
	}
}

// A declared init_size is checked against the kernel's own memory, not
// the memory mkboot reserves behind it.
TEST(Elf64, DeclaredInitSizeBelowTheKernelIsRefused)
{
	mkboot::kernel_layout k;
	mkboot::header_fields f;
	std::string err;
	ASSERT_TRUE(mkboot::load_kernel(make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
						   init_size_decl(0x1003fff)),
					k, err))
		<< err;
	EXPECT_FALSE(mkboot::derive_fields(k, f, err));
	EXPECT_EQ(err, "declared init_size 0x1003fff is smaller than the kernel's size in memory (0x1004000)");
}

// ---- The hand-over a 64-bit kernel declares ------------------------------------

mkboot_decl handover_decl(uint32_t mask, uint32_t boot_flags, uint32_t stack, uint64_t offset)
{
	mkboot_decl d = mkboot_decl_head(mask);
	d.boot_flags = boot_flags, d.stack_size = stack, d.direct_map_offset = offset;
	return d;
}

// The processors asked for, each on an ap_stack_size stack (0: none declared).
mkboot_decl processors_decl(uint32_t ap_stack)
{
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_BOOT_FLAGS | (ap_stack ? MKBOOT_DECL_AP_STACK_SIZE : 0));
	d.boot_flags = MKBOOT_BOOT_START_PROCESSORS, d.ap_stack_size = ap_stack;
	return d;
}

mkboot::declared_options handover_options(bool five, std::optional<uint32_t> stack, std::optional<uint64_t> offset)
{
	mkboot::declared_options o;
	o.five_level = five, o.stack_size = stack, o.direct_map_offset = offset;
	return o;
}

// Five levels, the stack size and the direct map's offset, declared in
// the record or by the options, reach the parameter block: the stack at
// the reserved memory's end of the size declared, the tables counted for
// five levels (one more than four: the PML5), and --info shows them.
TEST(Elf64Handover, DeclaredFieldsReachTheEntry)
{
	constexpr uint32_t ALL = MKBOOT_DECL_BOOT_FLAGS | MKBOOT_DECL_STACK_SIZE | MKBOOT_DECL_DIRECT_MAP_OFFSET;
	constexpr uint64_t OFFSET = 0xFFFFA00000000000ull;
	const struct {
		const char* name;
		std::optional<mkboot_decl> decl;
		mkboot::declared_options options;
	} cases[] = {
		{"record", handover_decl(ALL, MKBOOT_BOOT_FIVE_LEVEL, 0x10000, OFFSET), {}},
		{"options", std::nullopt, handover_options(true, 0x10000, OFFSET)},
		{"options and the same record", handover_decl(ALL, MKBOOT_BOOT_FIVE_LEVEL, 0x10000, OFFSET),
		 handover_options(true, 0x10000, OFFSET)},
	};
	const bytes setup = setup_image();
	ASSERT_FALSE(setup.empty()) << SETUP_BIN_PATH;
	for (const auto& c : cases) {
		mkboot::kernel_layout k;
		mkboot::header_fields f;
		std::string err;
		ASSERT_TRUE(mkboot::load_kernel(make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, c.decl), k,
						err, false, c.options) &&
			    mkboot::derive_fields(k, f, err))
			<< c.name << ": " << err;
		const bytes image = mkboot::build_image(setup, k, f);
		lm_params p;
		std::memcpy(&p, image.data() + setup.size() + (*f.code32_start - KERNEL_LOAD_ADDR) + LM_PARAMS_OFFSET,
			    sizeof p);
		EXPECT_EQ(p.flags, uint32_t{LM_FLAG_FIVE_LEVEL}) << c.name;
		EXPECT_EQ(p.stack_size, 0x10000u) << c.name;
		EXPECT_EQ(p.direct_map_offset, OFFSET) << c.name;
		EXPECT_EQ(p.table_pages, 6u + 3 + 8 + 2 + LM_FB_TABLE_PAGES)
			<< c.name << ": four levels', the PML5 and the upper half's own PML4";
		EXPECT_EQ(p.reserve_size, (LM_ENTRY_PAGES + p.table_pages) * LM_PAGE_SIZE + 0x10000) << c.name;
		EXPECT_EQ(KERNEL_LOAD_ADDR + f.init_size, uint64_t{p.reserve_base} + p.reserve_size) << c.name;
		const mkboot::inspection check = mkboot::inspect_image(image);
		EXPECT_TRUE(check.broken.empty()) << c.name << ": " << check.broken.front();
		for (const char* line : {"a 0x10000-byte stack", "five levels where the processor has LA57",
					 "physical memory from 0 at 0xffffa00000000000"})
			EXPECT_NE(check.report.find(line), std::string::npos) << c.name << ": " << line << "\n" << check.report;
	}
}

// The processors asked for reach the entry's block, with the declared
// stack size or the default, and --info says so; a kernel that does not
// ask gets neither.
TEST(Elf64Handover, ProcessorsAskedForReachTheEntry)
{
	const struct {
		std::optional<mkboot_decl> decl;
		uint32_t flags, ap_stack;
	} cases[] = {
		{processors_decl(0x8000), LM_FLAG_START_PROCESSORS, 0x8000},
		{processors_decl(0), LM_FLAG_START_PROCESSORS, MKBOOT_AP_STACK_SIZE_DEFAULT},
		{std::nullopt, 0, 0},
	};
	const bytes setup = setup_image();
	ASSERT_FALSE(setup.empty()) << SETUP_BIN_PATH;
	for (const auto& c : cases) {
		mkboot::kernel_layout k;
		mkboot::header_fields f;
		std::string err;
		ASSERT_TRUE(mkboot::load_kernel(make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64, c.decl), k,
						err) &&
			    mkboot::derive_fields(k, f, err))
			<< err;
		const bytes image = mkboot::build_image(setup, k, f);
		lm_params p;
		std::memcpy(&p, image.data() + setup.size() + (*f.code32_start - KERNEL_LOAD_ADDR) + LM_PARAMS_OFFSET,
			    sizeof p);
		EXPECT_EQ(p.flags, c.flags);
		EXPECT_EQ(p.ap_stack_size, c.ap_stack);
		const std::string line = "processors           every other one started and parked in long mode";
		EXPECT_EQ(mkboot::inspect_image(image).report.find(line) != std::string::npos, c.flags != 0)
			<< mkboot::inspect_image(image).report;
	}
}

// What cannot be: a segment in the direct map's window (the default one,
// or a declared one), a stack that is no whole number of pages or out of
// bounds, an offset off 1 GiB or outside the upper half, the reserved
// flag and field, an option against the record, and these fields for a
// 32-bit kernel.
TEST(Elf64Handover, RefusedWithOneLineThatGivesTheFix)
{
	const std::vector<seg> in_window = {{0xFFFF800000100000ull, 0x100000, 0x2345, 0x3000, PF_R | PF_X}};
	const std::vector<seg> window_end = {{0xFFFFBFFFFFFFF000ull, 0x100000, 0x1000, 0x1000, PF_R | PF_X}};
	const struct {
		const char* name;
		bytes file;
		mkboot::declared_options options;
		const char* says;
	} cases[] = {
		{"in the default window", make_elf64(in_window, 0xFFFF800000100000ull), {},
		 "segment 0 (virtual 0xffff800000100000, physical 0x100000) lies in the direct map's window, "
		 "0xffff800000000000 to 0xffffbfffffffffff (64 TiB, where the long-mode entry maps physical memory): "
		 "link the kernel elsewhere (such as at 0xffffffff80000000), or declare another direct_map_offset"},
		{"its last page", make_elf64(window_end, 0xFFFFBFFFFFFFF000ull), {}, "lies in the direct map's window"},
		{"in a declared window", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, {}, 0xFFFFC00000000000ull),
		 "lies in the direct map's window, 0xffffc00000000000 to 0xffffffffffffffff"},
		{"stack not of pages", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, 0x4800, {}),
		 "the declared stack_size 0x4800: a stack is a multiple of 4 KiB from 0x1000 to 0x1000000"},
		{"stack 0", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
				       handover_decl(MKBOOT_DECL_STACK_SIZE, 0, 0, 0)),
		 {}, "the declared stack_size 0x0"},
		{"stack too big", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, 0x1001000, {}),
		 "stack_size 0x1001000"},
		{"offset off 1 GiB", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, {}, 0xFFFF800000200000ull),
		 "the declared direct_map_offset 0xffff800000200000: the direct map lies on a 1 GiB boundary in the upper half"},
		{"offset in the lower half", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, {}, 0x40000000),
		 "direct_map_offset 0x40000000"},
		{"window past the top", make_elf64(HIGHER_HALF, HIGH + 0x100000), handover_options(false, {}, 0xFFFFC00040000000ull),
		 "to at most 0xffffc00000000000"},
		{"unknown boot flag", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
						 handover_decl(MKBOOT_DECL_BOOT_FLAGS, 0x4, 0, 0)),
		 {}, "the known flags are MKBOOT_BOOT_FIVE_LEVEL (0x1) and MKBOOT_BOOT_START_PROCESSORS (0x2)"},
		{"ap stack not whole pages", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
							processors_decl(0x1800)),
		 {}, "the declared ap_stack_size 0x1800: a processor's stack is a multiple of 4 KiB"},
		{"ap stack too large", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
						  processors_decl(0x200000)),
		 {}, "from 0x1000 to 0x100000 (1 MiB)"},
		{"option against the record", make_elf64(HIGHER_HALF, HIGH + 0x100000, ET_EXEC, EM_X86_64,
							 handover_decl(MKBOOT_DECL_STACK_SIZE, 0, 0x8000, 0)),
		 handover_options(false, 0x10000, {}), "--stack-size=0x10000: the kernel's declaration record declares stack_size 0x8000"},
		{"a 32-bit kernel", bytes(0x1000, 0x90), handover_options(true, {}, {}),
		 "declares boot_flags, which only the long-mode entry acts on"},
	};
	for (const auto& c : cases) {
		mkboot::kernel_layout k;
		mkboot::header_fields f;
		std::string err;
		const bool flat = c.file[0] != 0x7F;
		const bool taken = mkboot::load_kernel(c.file, k, err, flat, c.options) && mkboot::derive_fields(k, f, err);
		EXPECT_FALSE(taken) << c.name;
		EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
		EXPECT_EQ(err.find('\n'), std::string::npos) << c.name << ": " << err;
	}
	// Declared elsewhere, the same kernel is taken.
	mkboot::kernel_layout k;
	std::string err;
	EXPECT_TRUE(mkboot::load_kernel(make_elf64(in_window, 0xFFFF800000100000ull), k, err, false,
					handover_options(false, {}, 0xFFFFC00000000000ull)))
		<< err;
}

// A 32-bit kernel's image says so, and nothing of a 64-bit mapping.
TEST(Elf64, ThirtyTwoBitKernelKind)
{
	const bytes kernel(0x2000, 0x90);
	const auto lines = mkboot::describe_kernel_kind(kernel, KERNEL_LOAD_ADDR);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("a 32-bit kernel"), std::string::npos) << lines[0];
}

} // namespace

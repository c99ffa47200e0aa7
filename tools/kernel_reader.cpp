// The kernel readers of mkboot; see kernel_reader.h.
//
// One ELF reader serves both classes: it is a template over the class's
// records (elf32_class, elf64_class), whose fields have the same names, so
// that the placement rules are written once. What only a 64-bit kernel
// has, its virtual layout and the long-mode entry, follows in layout64.cpp.
#include "kernel_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <elf.h>    // the ELF records of both classes
#include <string.h> // memmem

#include "file_kind.h"  // classify_file
#include "header_fields.h" // least_flat_memory
#include "layout64.h"   // add_long_mode_entry
#include "bootinfo.h"   // BOOTINFO_DIRECT_MAP_DEFAULT
#include "pagetables.h" // UPPER_HALF
#include "params.h"     // LM_PAGE_SIZE
#include "rules.h"      // ADDRESS_LIMIT, PLACEABLE_END
#include "start_code.h" // the UEFI start program's size

namespace mkboot {

namespace {

// How to link a kernel at the load address, as the README gives it.
constexpr const char LINK_AT_LOAD_ADDR[] = "link with \". = 0x100000;\" at the start of the linker "
					   "script, or with \"ld -N -Ttext=0x100000\"";
// Where ld puts an i386 program linked without a script of its own.
constexpr uint64_t LD_DEFAULT_I386 = 0x08048000;
// The most zeros mkboot puts before the first stored byte: more come from a
// link at the wrong address (ld's default gives 127 MiB, an image that does
// not even fit the memory an emulator gives by default).
constexpr uint64_t ZERO_GAP_LIMIT = 16u << 20;

// ---------------------------------------------------------------- declaration

// The record at `off` of `file`, of which `room` bytes may be read: a
// version 1 record (64 bytes) with the version 2 fields zero, or a whole
// version 2 one, the bytes that are not there zero (`room` becomes how
// many were read). nullopt when not even the first 64 bytes are there.
std::optional<mkboot_decl> read_decl(byte_view file, uint64_t off, uint64_t& room)
{
	if (room < MKBOOT_DECL_V1_SIZE || off > file.size() || file.size() - off < MKBOOT_DECL_V1_SIZE)
		return std::nullopt;
	mkboot_decl d{};
	room = std::min<uint64_t>({room, file.size() - off, sizeof d});
	std::memcpy(&d, file.data() + off, room);
	return d;
}

// The version 2 fields, when declared: bounded values only (a 64-bit
// kernel's layout checks the rest, layout64.cpp).
bool check_v2_fields(const mkboot_decl& d, std::string& err)
{
	if (declared(d, MKBOOT_DECL_BOOT_FLAGS) && (d.boot_flags & ~uint32_t{MKBOOT_BOOT_KNOWN_FLAGS})) {
		err = "the declared boot_flags " + hex(d.boot_flags) +
		      ": the known flags are MKBOOT_BOOT_FIVE_LEVEL (0x1) and MKBOOT_BOOT_START_PROCESSORS (0x2)";
		return false;
	}
	if (declared(d, MKBOOT_DECL_STACK_SIZE) &&
	    (d.stack_size % LM_PAGE_SIZE || d.stack_size < MKBOOT_STACK_SIZE_MIN || d.stack_size > MKBOOT_STACK_SIZE_MAX)) {
		err = "the declared stack_size " + hex(d.stack_size) +
		      ": a stack is a multiple of 4 KiB from 0x1000 to 0x1000000 (16 MiB)";
		return false;
	}
	if (declared(d, MKBOOT_DECL_AP_STACK_SIZE) &&
	    (d.ap_stack_size % LM_PAGE_SIZE || d.ap_stack_size < MKBOOT_AP_STACK_SIZE_MIN ||
	     d.ap_stack_size > MKBOOT_AP_STACK_SIZE_MAX)) {
		err = "the declared ap_stack_size " + hex(d.ap_stack_size) +
		      ": a processor's stack is a multiple of 4 KiB from 0x1000 to 0x100000 (1 MiB)";
		return false;
	}
	if (declared(d, MKBOOT_DECL_DIRECT_MAP_OFFSET)) {
		const uint64_t o = d.direct_map_offset;
		if (o < longmode::UPPER_HALF || o % MKBOOT_DIRECT_MAP_ALIGN ||
		    o - longmode::UPPER_HALF > longmode::UPPER_HALF_SIZE - MKBOOT_DIRECT_MAP_WINDOW) {
			err = "the declared direct_map_offset " + hex(o) +
			      ": the direct map lies on a 1 GiB boundary in the upper half, its 64 TiB window "
			      "from " + hex(longmode::UPPER_HALF) + " to at most " +
			      hex(longmode::UPPER_HALF + (longmode::UPPER_HALF_SIZE - MKBOOT_DIRECT_MAP_WINDOW)) +
			      " (the default is " + hex(uint64_t{BOOTINFO_DIRECT_MAP_DEFAULT}) + ")";
			return false;
		}
	}
	return true;
}

// The record's head, and the record taken as the kernel's declaration.
bool take_decl(const mkboot_decl& d, uint64_t room, std::optional<mkboot_decl>& out, std::string& err)
{
	if (d.version != 1 && d.version != MKBOOT_DECL_VERSION) {
		err = "declaration record has version " + std::to_string(d.version) +
		      ", mkboot reads versions 1 and " + std::to_string(MKBOOT_DECL_VERSION);
		return false;
	}
	const unsigned want = d.version == 1 ? MKBOOT_DECL_V1_SIZE : MKBOOT_DECL_SIZE;
	if (d.size != want) {
		err = "declaration record gives its size as " + std::to_string(d.size) + ", version " +
		      std::to_string(d.version) + " has " + std::to_string(want);
		return false;
	}
	if (room < want) {
		err = "declaration record (version " + std::to_string(d.version) + ", " + std::to_string(want) +
		      " bytes) is cut off after " + std::to_string(room) + " bytes by the end of its section";
		return false;
	}
	const uint32_t known = d.version == 1 ? MKBOOT_DECL_V1_BITS : MKBOOT_DECL_KNOWN_BITS;
	if (d.declared & ~known) {
		err = "declaration record declares unknown fields (mask " + hex(d.declared) + ")" +
		      (d.version == 1 && !(d.declared & ~MKBOOT_DECL_KNOWN_BITS)
			       ? ": version 1 has no field of " + hex(d.declared & ~known) + " (a record of version 2 does)"
			       : "");
		return false;
	}
	mkboot_decl taken = d;
	if (d.version == 1) // the bytes behind a version 1 record are not its own
		std::memset(reinterpret_cast<uint8_t*>(&taken) + MKBOOT_DECL_V1_SIZE, 0,
			    sizeof taken - MKBOOT_DECL_V1_SIZE);
	if (!check_v2_fields(taken, err))
		return false;
	out = taken;
	return true;
}

// The command line's declarations taken into the kernel's record (raised
// to version 2 when it gets a version 2 field).
bool take_options(const declared_options& o, std::optional<mkboot_decl>& decl, std::string& err)
{
	if (!o.movable && !o.five_level && !o.stack_size && !o.direct_map_offset)
		return true;
	mkboot_decl d = decl.value_or(mkboot_decl_head(0));
	// A value the record declares too must be the same.
	auto agree = [&](const char* option, uint32_t bit, uint64_t has, uint64_t given, const char* field) {
		if (declared(d, bit) && has != given) {
			err = std::string(option) + "=" + hex(given) + ": the kernel's declaration record declares " +
			      field + " " + hex(has);
			return false;
		}
		d.declared |= bit;
		return true;
	};
	if (o.movable) {
		if (o.alignment) {
			if (!agree("--movable", MKBOOT_DECL_KERNEL_ALIGNMENT, d.kernel_alignment, *o.alignment,
				   "kernel_alignment"))
				return false;
			d.kernel_alignment = *o.alignment;
		}
		d.declared |= MKBOOT_DECL_MOVABLE;
	}
	if (o.five_level) {
		d.declared |= MKBOOT_DECL_BOOT_FLAGS;
		d.boot_flags |= MKBOOT_BOOT_FIVE_LEVEL;
	}
	if (o.stack_size) {
		if (!agree("--stack-size", MKBOOT_DECL_STACK_SIZE, d.stack_size, *o.stack_size, "stack_size"))
			return false;
		d.stack_size = *o.stack_size;
	}
	if (o.direct_map_offset) {
		if (!agree("--direct-map-offset", MKBOOT_DECL_DIRECT_MAP_OFFSET, d.direct_map_offset,
			   *o.direct_map_offset, "direct_map_offset"))
			return false;
		d.direct_map_offset = *o.direct_map_offset;
	}
	if (d.declared & ~MKBOOT_DECL_V1_BITS) {
		d.version = MKBOOT_DECL_VERSION;
		d.size = MKBOOT_DECL_SIZE;
	}
	if (!check_v2_fields(d, err))
		return false;
	decl = d;
	return true;
}

// The offset of the first 4-byte aligned magic pair in `file`, if any.
std::optional<uint64_t> find_decl_magic(byte_view file)
{
	const uint32_t magic[2] = {MKBOOT_DECL_MAGIC0, MKBOOT_DECL_MAGIC1};
	const uint8_t* const begin = file.data();
	const uint8_t* at = begin;
	size_t left = file.size();
	while (left >= sizeof magic) {
		const void* hit = ::memmem(at, left, magic, sizeof magic);
		if (!hit)
			break;
		const uint64_t off = static_cast<const uint8_t*>(hit) - begin;
		if (off % 4 == 0)
			return off;
		at = static_cast<const uint8_t*>(hit) + 1;
		left = file.size() - (off + 1);
	}
	return std::nullopt;
}

// A flat binary: the first 4-byte aligned magic pair anywhere in the file.
bool find_flat_decl(byte_view file, std::optional<mkboot_decl>& out, std::string& err)
{
	if (const std::optional<uint64_t> off = find_decl_magic(file)) {
		uint64_t room = file.size() - *off;
		const std::optional<mkboot_decl> d = read_decl(file, *off, room);
		if (!d || room < (d->version == 1 ? MKBOOT_DECL_V1_SIZE : MKBOOT_DECL_SIZE)) {
			err = "declaration record at " + hex(*off) + " is cut off by the end of the file";
			return false;
		}
		return take_decl(*d, room, out, err);
	}
	return true;
}

// ---------------------------------------------------------------- ELF

// The two ELF classes mkboot takes: i386 for a 32-bit kernel, x86-64 for a
// 64-bit one, entered through the long-mode entry (layout64.h). The records
// of both have the same field names.
struct elf32_class {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Shdr = Elf32_Shdr;
	static constexpr uint16_t machine = EM_386;
	static constexpr const char* name = "i386";
	static constexpr bool is64 = false;
};
struct elf64_class {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Shdr = Elf64_Shdr;
	static constexpr uint16_t machine = EM_X86_64;
	static constexpr const char* name = "x86-64";
	static constexpr bool is64 = true;
};

// A table of `count` records of `entsize` bytes at `off` (the program or
// the section headers, by `kind`): records of the class's size, in the file.
bool check_table(byte_view file, uint64_t off, uint64_t count, uint64_t entsize, uint64_t want,
		 const char* kind, std::string& err)
{
	if (entsize != want) {
		err = std::string("ELF ") + kind + " header size is " + std::to_string(entsize) + ", not " +
		      std::to_string(want);
		return false;
	}
	if (!in_file(off, count * want, file.size())) {
		err = std::string("ELF ") + kind + " headers lie outside the file";
		return false;
	}
	return true;
}

// The ELF header: a linked executable for the class's machine, with a
// program header table in the file. `what` says what the file is.
template <typename C>
bool check_elf_header(byte_view file, const typename C::Ehdr& eh, const std::string& what,
		      std::string& err)
{
	// Two version numbers, each told by its own name: the identification's
	// byte and the header's word.
	if (eh.e_ident[EI_VERSION] != EV_CURRENT) {
		err = "kernel ELF has unknown version " + std::to_string(eh.e_ident[EI_VERSION]) +
		      " in its identification (EI_VERSION, byte 6), should be 1";
		return false;
	}
	if (eh.e_version != EV_CURRENT) {
		err = "kernel ELF has unknown version " + std::to_string(eh.e_version) +
		      " in its header (e_version), should be 1";
		return false;
	}
	if (eh.e_machine != C::machine) {
		err = "is " + what + ", not for " + C::name + " (machine " + std::to_string(eh.e_machine) +
		      "); mkboot takes an i386 or x86-64 ELF executable";
		return false;
	}
	// The compiler's default link makes a position-independent executable
	// (ET_DYN) on most distributions; a kernel runs where it is linked.
	if (eh.e_type == ET_DYN) {
		err = "is " + what + ", not an executable linked at fixed addresses: link the kernel "
		      "with -no-pie (the compiler's default link makes a position-independent "
		      "executable) and a linker script that places it at 0x100000 (\"ld -T kernel.ld\")";
		return false;
	}
	if (eh.e_type == ET_REL) {
		err = "is " + what + ", not an executable: link the object into a kernel first "
		      "(\"ld -T kernel.ld\", with \". = 0x100000;\" in the script)";
		return false;
	}
	if (eh.e_type != ET_EXEC) {
		err = "is " + what + ", not an executable: mkboot takes a linked kernel";
		return false;
	}
	if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) {
		err = eh.e_phnum ? "kernel ELF uses extended program header numbering"
				 : "kernel ELF has no program headers";
		return false;
	}
	return check_table(file, eh.e_phoff, eh.e_phnum, eh.e_phentsize, sizeof(typename C::Phdr),
			   "program", err);
}

// Every loadable segment of the file, in file order. Each keeps the
// placement rules, an empty one too (it says where the kernel thinks it
// lies): stored bytes in the file, at or above KERNEL_LOAD_ADDR, below 4 GiB.
template <typename C>
bool read_loads(byte_view file, const typename C::Ehdr& eh,
		std::vector<elf_load<typename C::Phdr>>& out, std::string& err)
{
	using Phdr = typename C::Phdr;
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		const uint64_t at = eh.e_phoff + uint64_t{i} * sizeof(Phdr);
		const Phdr ph = read_at<Phdr>(file, at).value_or(Phdr{}); // the table is in the file
		if (ph.p_type != PT_LOAD)
			continue;
		std::string where = "segment " + std::to_string(i) + " (" + hex(ph.p_paddr) + ")";
		if (ph.p_filesz > ph.p_memsz) {
			err = where + " stores more bytes than it occupies in memory";
			return false;
		}
		if (ph.p_filesz && !in_file(ph.p_offset, ph.p_filesz, file.size())) {
			err = where + " lies outside the file";
			return false;
		}
		if (ph.p_paddr < KERNEL_LOAD_ADDR) {
			// Plain -Ttext puts the ELF headers in a segment of their own
			// below the text: name the fix the README gives.
			const bool headers = ph.p_offset == 0 && ph.p_filesz >= sizeof(typename C::Ehdr);
			err = where + " lies below " + hex(KERNEL_LOAD_ADDR) +
			      (headers ? ": it holds the ELF headers, as a link with plain -Ttext places "
					 "them; " + std::string(LINK_AT_LOAD_ADDR)
				       : ": link the kernel at 0x100000 (\". = 0x100000;\" in the linker script)");
			return false;
		}
		// A higher-half kernel linked without load addresses: the linker
		// puts each section's load address at its virtual one.
		if constexpr (C::is64) {
			if (ph.p_paddr == ph.p_vaddr && ph.p_vaddr >= longmode::UPPER_HALF) {
				err = where + " is loaded at its virtual address, in the upper half: give "
					      "each section a load address from 0x100000 with AT() in the "
					      "linker script, as in \".text : AT(ADDR(.text) - "
					      "0xffffffff80000000)\"";
				return false;
			}
		}
		if (ph.p_paddr > ADDRESS_LIMIT || ph.p_memsz > ADDRESS_LIMIT - ph.p_paddr) {
			err = "kernel too large: " + where + " extends past 4 GiB";
			return false;
		}
		out.push_back({i, ph});
	}
	return true;
}

// The segments with a size, by physical address, into `k`: none overlapping
// another, the stored part up to the last stored byte of any, and the zeros
// between them counted.
template <typename Phdr>
bool place_segments(byte_view file, const std::vector<elf_load<Phdr>>& loads, kernel_layout& k,
		    std::string& err)
{
	std::vector<elf_load<Phdr>> by_addr;
	for (const elf_load<Phdr>& l : loads)
		if (l.ph.p_memsz != 0)
			by_addr.push_back(l);
	std::sort(by_addr.begin(), by_addr.end(), [](const elf_load<Phdr>& a, const elf_load<Phdr>& b) {
		return a.ph.p_paddr < b.ph.p_paddr;
	});
	uint64_t stored_end = KERNEL_LOAD_ADDR, mem_end = KERNEL_LOAD_ADDR;
	for (size_t i = 0; i < by_addr.size(); i++) {
		const Phdr& ph = by_addr[i].ph;
		const Phdr& before = by_addr[i > 0 ? i - 1 : 0].ph;
		if (i > 0 && ph.p_paddr < uint64_t{before.p_paddr} + before.p_memsz) {
			err = "segments at " + hex(before.p_paddr) + " and " + hex(ph.p_paddr) + " overlap";
			return false;
		}
		// The image holds zeros from the load address to the first stored
		// byte: a kernel linked far above it (ld's default address for a
		// program, most often) would be mostly zeros.
		const uint64_t gap = ph.p_paddr - KERNEL_LOAD_ADDR;
		if (ph.p_filesz && stored_end == KERNEL_LOAD_ADDR && gap > ZERO_GAP_LIMIT) {
			const bool ld_default = (ph.p_paddr & ~uint64_t{0xFFF}) == LD_DEFAULT_I386;
			err = "segment " + std::to_string(by_addr[i].index) + " (" + hex(ph.p_paddr) + ") " +
			      (ld_default ? "lies at ld's default address for a program, " : "starts ") +
			      hex(gap) + " bytes (" + std::to_string(gap >> 20) + " MiB) above " +
			      hex(KERNEL_LOAD_ADDR) + ", which the image would fill with zeros: " +
			      LINK_AT_LOAD_ADDR;
			return false;
		}
		if (ph.p_filesz) {
			// Zeros between the end of what is stored so far and this segment.
			if (ph.p_paddr > stored_end)
				k.zero_gap += ph.p_paddr - stored_end;
			stored_end = std::max<uint64_t>(stored_end, uint64_t{ph.p_paddr} + ph.p_filesz);
		}
		mem_end = std::max<uint64_t>(mem_end, uint64_t{ph.p_paddr} + ph.p_memsz);
	}
	if (stored_end == KERNEL_LOAD_ADDR) {
		err = "kernel ELF has no bytes to load";
		return false;
	}
	for (const elf_load<Phdr>& l : by_addr) {
		const Phdr& ph = l.ph;
		const uint8_t* from = file.data() + (ph.p_filesz ? ph.p_offset : 0);
		k.segments.push_back({static_cast<uint32_t>(ph.p_paddr), static_cast<uint32_t>(ph.p_memsz),
				      ph.p_flags, bytes(from, from + ph.p_filesz)});
	}
	k.stored_size = stored_end - KERNEL_LOAD_ADDR;
	k.mem_size = mem_end - KERNEL_LOAD_ADDR;
	return true;
}

// A 32-bit kernel's entry: a virtual address, but the loader jumps with
// paging off, so code32_start is the physical address of the same byte.
// (A 64-bit kernel's entry is checked with its virtual layout.)
//
// The entry must lie in an executable segment, or in any when none says
// it is executable (then all of the kernel counts as code): the code32_start
// rule sees only .text, which a UEFI start program placed behind a data
// segment stretches over it.
bool place_entry32(const std::vector<elf_load<Elf32_Phdr>>& loads, uint32_t entry, kernel_layout& k,
		   std::string& err)
{
	const bool any_code = std::any_of(loads.begin(), loads.end(), [](const elf_load<Elf32_Phdr>& l) {
		return (l.ph.p_flags & PF_X) && l.ph.p_filesz && l.ph.p_memsz;
	});
	for (const elf_load<Elf32_Phdr>& l : loads) {
		if (entry >= l.ph.p_vaddr && entry - l.ph.p_vaddr < l.ph.p_filesz) {
			if (any_code && !(l.ph.p_flags & PF_X)) {
				err = "entry point " + hex(entry) + " lies in segment " + std::to_string(l.index) +
				      " (" + hex(l.ph.p_paddr) + "), which is not executable";
				return false;
			}
			k.entry = l.ph.p_paddr + (entry - l.ph.p_vaddr);
			return true;
		}
	}
	err = "entry point " + hex(entry) + " is not in the stored bytes of a segment";
	return false;
}

// Where a record lies in an ELF file that has no section MKBOOT_DECL_SECTION
// ("file offset 0x1040, in section .rodata"), or "" when the file holds
// none. `section_at` names the section that holds an offset ("" if none).
std::string find_stray_decl(byte_view file, const std::function<std::string(uint64_t)>& section_at)
{
	const std::optional<uint64_t> off = find_decl_magic(file);
	if (!off)
		return "";
	const std::string section = section_at(*off);
	return "file offset " + hex(*off) + (section.empty() ? "" : ", in section " + section);
}

// The declaration record: the start of the section MKBOOT_DECL_SECTION,
// found by its name. A file without section names declares nothing; a
// record elsewhere in the file, which is not read, is named in `stray`.
template <typename C>
bool find_elf_decl(byte_view file, const typename C::Ehdr& eh, std::optional<mkboot_decl>& out,
		   std::string& stray, std::string& err)
{
	using Shdr = typename C::Shdr;
	if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shstrndx == SHN_UNDEF) {
		stray = find_stray_decl(file, [](uint64_t) { return std::string(); });
		return true;
	}
	if (!check_table(file, eh.e_shoff, eh.e_shnum, eh.e_shentsize, sizeof(Shdr), "section", err))
		return false;
	if (eh.e_shstrndx >= eh.e_shnum) {
		err = "ELF section name table index " + std::to_string(eh.e_shstrndx) +
		      " is out of range";
		return false;
	}
	auto shdr = [&](unsigned i) {
		return read_at<Shdr>(file, eh.e_shoff + uint64_t{i} * sizeof(Shdr)).value_or(Shdr{});
	};
	const Shdr names = shdr(eh.e_shstrndx);
	if (names.sh_type == SHT_NOBITS || !in_file(names.sh_offset, names.sh_size, file.size())) {
		err = "ELF section name table lies outside the file";
		return false;
	}
	const char* table = reinterpret_cast<const char*>(file.data()) + names.sh_offset;
	auto name_of = [&](const Shdr& sh) {
		if (sh.sh_name >= names.sh_size)
			return std::string();
		return std::string(table + sh.sh_name, strnlen(table + sh.sh_name, names.sh_size - sh.sh_name));
	};
	constexpr char wanted[] = MKBOOT_DECL_SECTION;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		const Shdr sh = shdr(i);
		if (sh.sh_name >= names.sh_size ||
		    names.sh_size - sh.sh_name < sizeof wanted ||
		    std::memcmp(table + sh.sh_name, wanted, sizeof wanted) != 0)
			continue;
		if (sh.sh_type == SHT_NOBITS || !in_file(sh.sh_offset, sh.sh_size, file.size())) {
			err = "section " MKBOOT_DECL_SECTION " has no contents in the file";
			return false;
		}
		uint64_t room = sh.sh_size;
		const std::optional<mkboot_decl> d = read_decl(file, sh.sh_offset, room);
		if (!d || d->magic0 != MKBOOT_DECL_MAGIC0 || d->magic1 != MKBOOT_DECL_MAGIC1) {
			err = "section " MKBOOT_DECL_SECTION " does not start with a declaration record";
			return false;
		}
		return take_decl(*d, room, out, err);
	}
	// No section of that name: a record elsewhere in the file is not read,
	// which its author should know (a script that gathers .mkboot into
	// another output section, a section named otherwise).
	stray = find_stray_decl(file, [&](uint64_t off) {
		for (unsigned i = 1; i < eh.e_shnum; i++) {
			const Shdr sh = shdr(i);
			if (sh.sh_type != SHT_NOBITS && off >= sh.sh_offset && off - sh.sh_offset < sh.sh_size)
				return name_of(sh);
		}
		return std::string();
	});
	return true;
}

// An ELF kernel of class C, in the order its parts depend on each other:
// the header, the loadable segments and their placement, the entry, the
// declaration, and for a 64-bit kernel the long-mode entry behind it all.
template <typename C>
bool load_elf_as(byte_view file, const std::string& what, kernel_layout& k, std::string& err,
		 const declared_options& options)
{
	const std::optional<typename C::Ehdr> eh = read_at<typename C::Ehdr>(file, 0);
	if (!eh) {
		err = "ELF header is cut off by the end of the file";
		return false;
	}
	std::vector<elf_load<typename C::Phdr>> loads;
	if (!check_elf_header<C>(file, *eh, what, err) || !read_loads<C>(file, *eh, loads, err) ||
	    !place_segments(file, loads, k, err))
		return false;
	if constexpr (!C::is64) {
		if (!place_entry32(loads, eh->e_entry, k, err))
			return false;
	}
	k.elf = true;
	if (!find_elf_decl<C>(file, *eh, k.decl, k.stray_decl, err) || !take_options(options, k.decl, err))
		return false;
	if constexpr (C::is64)
		return add_long_mode_entry(loads, eh->e_entry, k, err);
	return true;
}

bool load_elf(byte_view file, kernel_layout& k, std::string& err, const declared_options& options)
{
	if (file.size() < EI_NIDENT) {
		err = "ELF header is cut off by the end of the file";
		return false;
	}
	// The file's class and machine first, in the words of classify_file:
	// "is an ELF file (64-bit, x86-64, executable)".
	const std::string what = classify_file(file).what;
	if (file[EI_DATA] == ELFDATA2LSB && file[EI_CLASS] == ELFCLASS32)
		return load_elf_as<elf32_class>(file, what, k, err, options);
	if (file[EI_DATA] == ELFDATA2LSB && file[EI_CLASS] == ELFCLASS64)
		return load_elf_as<elf64_class>(file, what, k, err, options);
	err = "is " + what + "; mkboot takes a little-endian i386 or x86-64 ELF executable";
	return false;
}

// ---------------------------------------------------------------- flat

// The longest run of zero bytes in `file`, into k.zero_run and k.zero_run_at.
void find_zero_run(byte_view file, kernel_layout& k)
{
	const uint8_t* const p = file.data();
	const size_t n = file.size();
	for (size_t i = 0; i < n;) {
		if (p[i]) {
			i++;
			continue;
		}
		size_t j = i + 1;
		while (j < n && !p[j])
			j++;
		if (j - i > k.zero_run) {
			k.zero_run = j - i;
			k.zero_run_at = i;
		}
		i = j;
	}
}

// A flat binary: taken when it declares itself a kernel with a record, or
// when --flat says that it is one (check_kernel_start has refused what it
// cannot be).
bool load_flat(byte_view file, const file_class& kind, bool flat, kernel_layout& k, std::string& err,
	       const declared_options& options)
{
	if (!find_flat_decl(file, k.decl, err))
		return false;
	if (!k.decl && !flat) {
		err = (kind.kind == file_kind::foreign ? "is " + kind.what + ", not an ELF file,"
						       : std::string("is not an ELF file")) +
		      " and holds no declaration record: give --flat to load it as it is, a flat binary "
		      "at 0x100000";
		return false;
	}
	if (!take_options(options, k.decl, err))
		return false;
	uint32_t size = static_cast<uint32_t>(file.size());
	k.stored_size = size;
	k.mem_size = size;
	k.entry = KERNEL_LOAD_ADDR;
	// Moved into place: a large kernel is in memory twice at most, the file and its copy.
	k.segments.push_back(
		{KERNEL_LOAD_ADDR, size, PF_R | PF_W | PF_X, bytes(file.begin(), file.end())});
	find_zero_run(file, k);
	k.code64 = code64_start(file);
	return true;
}

// The largest flat binary that fits below PLACEABLE_END with the start
// program behind it.
uint64_t largest_flat_kernel()
{
	const uint64_t room = PLACEABLE_END - KERNEL_LOAD_ADDR;
	return round_down(room - uefi::start_code_size, START_PROGRAM_ALIGN);
}

bool check_start(byte_view start, uint64_t size, bool flat, file_class& kind, std::string& err)
{
	kind = classify_file(start);
	switch (kind.kind) {
	case file_kind::elf:
		if (flat) {
			err = "is " + kind.what +
			      ": --flat takes a flat binary, and an ELF file is read without it";
			return false;
		}
		return true;
	case file_kind::other:
	case file_kind::foreign: {
		if (size > PLACEABLE_END - KERNEL_LOAD_ADDR) {
			err = "kernel too large: a flat binary of " + hex(size) + " bytes loaded at " +
			      hex(KERNEL_LOAD_ADDR) + " reaches past " + hex(PLACEABLE_END) + ", " +
			      PLACEABLE_END_NOTE;
			return false;
		}
		// The UEFI start program goes behind it unless its record declares
		// an entry of its own. The record is looked for in the file's first
		// FILE_KIND_WINDOW bytes only, the part read before the size is
		// judged, so that a file that cannot fit is never read whole;
		// load_kernel, given the whole file, looks there too, so that both
		// give one answer.
		std::optional<mkboot_decl> d;
		std::string bad_record; // told when the whole file is read
		(void)find_flat_decl(start.first(std::min(start.size(), FILE_KIND_WINDOW)), d, bad_record);
		const bool own_entry = d && declared(*d, MKBOOT_DECL_EFI64_ENTRY);
		if (least_flat_memory(size, own_entry) > PLACEABLE_END - KERNEL_LOAD_ADDR) {
			err = "kernel too large: a flat binary of " + hex(size) + " bytes loaded at " +
			      hex(KERNEL_LOAD_ADDR) + ", with mkboot's UEFI start program (" +
			      hex(uefi::start_code_size) + " bytes) behind it, reaches past " + hex(PLACEABLE_END) +
			      ", " + PLACEABLE_END_NOTE + " (the largest that fits is " +
			      hex(largest_flat_kernel()) + " bytes)";
			return false;
		}
		return true;
	}
	case file_kind::empty:
		err = "kernel is empty";
		return false;
	case file_kind::boot_image:
	case file_kind::setup_image:
		err = "is " + kind.what + ", not a kernel: give --kernel the kernel's ELF file or flat binary";
		return false;
	default:
		err = "is " + kind.what + ", not a kernel (an i386 or x86-64 ELF executable, or a flat binary)";
		return false;
	}
}

} // namespace

bool check_kernel_start(byte_view start, uint64_t size, bool flat, std::string& err)
{
	file_class kind;
	return check_start(start, size, flat, kind, err);
}

bool load_kernel(byte_view file, kernel_layout& out, std::string& err, bool flat,
		 const declared_options& options)
{
	out = kernel_layout{};
	file_class kind;
	if (!check_start(file, file.size(), flat, kind, err))
		return false;
	return kind.kind == file_kind::elf ? load_elf(file, out, err, options)
					   : load_flat(file, kind, flat, out, err, options);
}

std::string code64_start(byte_view code)
{
	constexpr uint8_t SHARED_ONE_BYTE[] = {0xFA, 0xFC, 0x90, 0x55}; // cli, cld, nop, push %ebp/%rbp
	constexpr size_t MAX_SHARED = 4;
	constexpr uint8_t ENDBR64[] = {0xF3, 0x0F, 0x1E, 0xFA};
	// mov, lea, movl $imm, xor, sub, add, cmp, test, movslq, the group-1
	// immediates; 0xB8 to 0xBF are movabs $imm64.
	constexpr uint8_t WITH_REX_W[] = {0x89, 0x8B, 0x8D, 0xC7, 0x31, 0x33, 0x29, 0x2B, 0x01,
					  0x03, 0x39, 0x3B, 0x85, 0x63, 0x81, 0x83};
	size_t at = 0;
	while (at < MAX_SHARED && at < code.size() &&
	       std::find(std::begin(SHARED_ONE_BYTE), std::end(SHARED_ONE_BYTE), code[at]) != std::end(SHARED_ONE_BYTE))
		at++;
	auto shown = [&](size_t n, const char* what) {
		std::string s;
		for (size_t i = at; i < at + n; i++)
			s += strf(i == at ? "%02x" : " %02x", code[i]);
		return s + ", " + what;
	};
	if (code.size() - at >= sizeof ENDBR64 && std::equal(std::begin(ENDBR64), std::end(ENDBR64), code.begin() + at))
		return shown(sizeof ENDBR64, "endbr64");
	if (code.size() - at >= 3 && (code[at] & 0xF8) == 0x48) {
		const uint8_t op = code[at + 1];
		if ((op >= 0xB8 && op <= 0xBF) ||
		    std::find(std::begin(WITH_REX_W), std::end(WITH_REX_W), op) != std::end(WITH_REX_W))
			return shown(3, "a REX.W prefix");
	}
	return "";
}

bytes stored_bytes(const kernel_layout& k)
{
	bytes out(k.stored_size, 0);
	for (const kernel_segment& s : k.segments)
		std::copy(s.data.begin(), s.data.end(), out.begin() + (s.paddr - KERNEL_LOAD_ADDR));
	return out;
}

} // namespace mkboot

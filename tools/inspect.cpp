// The image inspector of mkboot --info; see inspect.h.
//
// Every rule is checked on what the file holds, never on what it should
// hold, and every offset read from the file is checked against the file's
// size before it is used: read_at returns nothing for a record that does
// not fit.
#include "inspect.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "pe_format.h"

namespace mkboot {

using namespace pe;

namespace {

constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t SYSSIZE_UNIT = 16;                                // syssize counts 16-byte paragraphs
constexpr uint64_t SETUP_HEADER_END = SETUP_HEADER_OFFSET + sizeof(setup_header); // 0x26C
constexpr uint8_t SETUP_SIGNATURE_BYTES[4] = {0x55, 0xAA, 0x5A, 0x5A};
constexpr size_t VERSION_TEXT_MAX = 100;                             // shown of the version text
constexpr uint64_t MAX_DIRECTORIES = 16;                             // the format defines 16
constexpr size_t MAX_SHOWN_SECTIONS = (SETUP_HEADER_OFFSET - 2) / sizeof(section_header); // before 0x1ef

[[gnu::format(printf, 1, 2)]] std::string strf(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n < 0)
		return {};
	if (static_cast<size_t>(n) < sizeof buf)
		return std::string(buf, static_cast<size_t>(n));
	std::string s(static_cast<size_t>(n) + 1, '\0');
	va_start(ap, fmt);
	std::vsnprintf(s.data(), s.size(), fmt, ap);
	va_end(ap);
	s.resize(static_cast<size_t>(n));
	return s;
}

std::string hex(uint64_t v)
{
	return strf("0x%llx", static_cast<unsigned long long>(v));
}

uint64_t round_up(uint64_t v, uint64_t unit)
{
	return (v + unit - 1) / unit * unit;
}

// A packed record at `off`, or nothing when it does not lie wholly in the file.
template <typename T>
std::optional<T> read_at(byte_view f, uint64_t off)
{
	if (off > f.size() || f.size() - off < sizeof(T))
		return std::nullopt;
	T v;
	std::memcpy(&v, f.data() + off, sizeof v);
	return v;
}

// Bytes as text: printable ASCII as it is, anything else as '.'.
std::string printable(const uint8_t* p, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.';
	return s;
}

std::string section_name(const section_header& s)
{
	size_t n = strnlen(s.name, sizeof s.name);
	return printable(reinterpret_cast<const uint8_t*>(s.name), n);
}

struct checker {
	byte_view file;
	inspection out;

	void print(const std::string& line)
	{
		out.report += line;
		out.report += '\n';
	}
	// Unless `ok`: "FIELD holds HOLDS, should hold SHOULD".
	void rule(bool ok, const std::string& field, const std::string& holds, const std::string& should)
	{
		if (!ok)
			out.broken.push_back(field + " holds " + holds + ", should hold " + should);
	}
};

// What the setup header says about the layout; known once it was read and
// setup_sects gives a setup image that the file holds.
struct setup_facts {
	bool known = false;
	uint64_t setup_size = 0; // (setup_sects + 1) * 512
	uint32_t syssize = 0;
};

// ---------------------------------------------------------------- setup header

void show_version_text(checker& c, uint16_t kernel_version, uint64_t setup_size)
{
	uint64_t at = uint64_t{kernel_version} + SETUP_ENTRY_OFFSET;
	std::string shown = "(past the end of the setup image)";
	if (at < setup_size) {
		const uint8_t* p = c.file.data() + at;
		size_t room = static_cast<size_t>(std::min<uint64_t>(setup_size - at, VERSION_TEXT_MAX));
		const void* nul = std::memchr(p, 0, room);
		size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : room;
		shown = "\"" + printable(p, n) + (nul ? "\"" : "...\"");
	}
	c.print(strf("  %-20s 0x%04x  text at 0x%llx: %s", "kernel_version", kernel_version,
		     static_cast<unsigned long long>(at), shown.c_str()));
}

setup_facts check_setup_header(checker& c)
{
	setup_facts facts;
	const byte_view f = c.file;
	c.print("Setup header at 0x1f1");
	const std::optional<setup_header> hdr = read_at<setup_header>(f, SETUP_HEADER_OFFSET);
	if (!hdr) {
		c.print("  (the file ends before the end of the setup header)");
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       "at least " + hex(SETUP_HEADER_END) + " bytes (through the setup header)");
		return facts;
	}
	const setup_header& h = *hdr;
	const uint8_t sects = h.setup_sects;
	const uint64_t setup_size = (uint64_t{sects} + 1) * SECTOR_SIZE;
	const bool sects_in_range = sects >= 1 && sects <= SETUP_MAX_SECTS;
	const bool setup_in_file = sects_in_range && setup_size <= f.size();

	auto field = [&](const char* name, const std::string& value) {
		c.print(strf("  %-20s %s", name, value.c_str()));
	};
	const uint32_t magic = h.header;
	field("setup_sects", strf("0x%02x    setup image 0x%llx bytes", sects,
				  static_cast<unsigned long long>(setup_size)));
	field("root_flags", strf("0x%04x", h.root_flags));
	field("syssize", strf("0x%08x  0x%llx bytes behind the setup image%s", h.syssize,
			      static_cast<unsigned long long>(uint64_t{h.syssize} * SYSSIZE_UNIT),
			      h.syssize ? "" : ": no kernel"));
	field("vid_mode", strf("0x%04x", h.vid_mode));
	field("boot_flag", strf("0x%04x", h.boot_flag));
	field("header", strf("0x%08x (\"%s\")", magic,
			     printable(reinterpret_cast<const uint8_t*>(&magic), 4).c_str()));
	field("version", strf("0x%04x", h.version));
	field("realmode_swtch", strf("0x%08x", h.realmode_swtch));
	field("start_sys_seg", strf("0x%04x", h.start_sys_seg));
	if (setup_in_file)
		show_version_text(c, h.kernel_version, setup_size);
	else
		field("kernel_version", strf("0x%04x", h.kernel_version));
	field("type_of_loader", strf("0x%02x", h.type_of_loader));
	field("loadflags", strf("0x%02x", h.loadflags));
	field("setup_move_size", strf("0x%04x", h.setup_move_size));
	field("code32_start", strf("0x%08x", h.code32_start));
	field("heap_end_ptr", strf("0x%04x", h.heap_end_ptr));
	field("cmd_line_ptr", strf("0x%08x", h.cmd_line_ptr));
	field("initrd_addr_max", strf("0x%08x", h.initrd_addr_max));
	field("kernel_alignment", strf("0x%08x", h.kernel_alignment));
	field("relocatable_kernel", strf("%u", h.relocatable_kernel));
	field("min_alignment", strf("%u", h.min_alignment));
	field("xloadflags", strf("0x%04x", h.xloadflags));
	field("cmdline_size", strf("0x%08x", h.cmdline_size));
	field("payload", strf("offset 0x%08x, length 0x%08x", h.payload_offset, h.payload_length));
	field("pref_address", strf("0x%016llx", static_cast<unsigned long long>(h.pref_address)));
	field("init_size", strf("0x%08x", h.init_size));
	field("handover_offset", strf("0x%08x", h.handover_offset));
	field("kernel_info_offset", strf("0x%08x", h.kernel_info_offset));

	c.rule(h.boot_flag == SETUP_BOOT_FLAG, "boot_flag", strf("0x%04x", h.boot_flag), "0xaa55");
	c.rule(magic == SETUP_HDR_MAGIC, "header", strf("0x%08x", magic), "0x53726448 (\"HdrS\")");
	c.rule(sects_in_range, "setup_sects", hex(sects),
	       "1 to " + std::to_string(SETUP_MAX_SECTS) + " (a setup image of 2 to " +
		       std::to_string(SETUP_MAX_SECTS + 1) + " sectors)");
	if (!sects_in_range)
		return facts;
	if (!setup_in_file) {
		c.rule(false, "setup_sects", hex(sects) + " (" + hex(setup_size) + " bytes)",
		       "at most " + hex(f.size() / SECTOR_SIZE - 1) + " (the file holds " + hex(f.size()) +
			       " bytes)");
		return facts;
	}
	c.rule(setup_size % SECTION_ALIGNMENT == 0, "setup_sects", hex(sects) + " (" + hex(setup_size) + " bytes)",
	       "8n - 1 (the setup image ends on a 0x1000 boundary, where .text starts)");

	// The signature: the last bytes before the zero padding up to setup_size.
	uint64_t end = setup_size;
	while (end > SETUP_HEADER_END && f[end - 1] == 0)
		end--;
	const bool has_room = end >= SETUP_HEADER_END + sizeof SETUP_SIGNATURE_BYTES;
	const uint8_t* last = f.data() + end - 4;
	c.rule(has_room && std::memcmp(last, SETUP_SIGNATURE_BYTES, 4) == 0, "setup signature",
	       has_room ? strf("%02x %02x %02x %02x at 0x%llx", last[0], last[1], last[2], last[3],
			       static_cast<unsigned long long>(end - 4))
			: std::string("nothing (zeros behind the setup header)"),
	       "55 aa 5a 5a, the last stored bytes of the setup image");

	const uint64_t rest = f.size() - setup_size;
	c.rule(uint64_t{h.syssize} * SYSSIZE_UNIT == rest, "syssize", strf("0x%08x", h.syssize),
	       strf("0x%08llx (the file holds 0x%llx bytes behind the setup image%s)",
		    static_cast<unsigned long long>(rest / SYSSIZE_UNIT), static_cast<unsigned long long>(rest),
		    rest % SYSSIZE_UNIT ? ", not a multiple of 16" : ""));
	facts.known = true;
	facts.setup_size = setup_size;
	facts.syssize = h.syssize;
	return facts;
}

// ---------------------------------------------------------------- PE/COFF header

// The parts of the PE/COFF header that the later rules need.
struct pe_facts {
	section_header sec[SECTION_COUNT];
	optional_header opt;
};

// An address that must lie in .text; 0 is right for an empty .text (a setup
// image with no kernel yet).
void entry_rule(checker& c, const pe_facts& p, uint32_t addr, const std::string& field)
{
	const section_header& t = p.sec[TEXT_SECTION];
	const uint64_t va = t.virtual_address, size = t.virtual_size;
	if (size == 0)
		c.rule(addr == 0, field, hex(addr), "0 (.text is empty: there is no kernel)");
	else
		c.rule(addr >= va && addr - va < size, field, hex(addr),
		       "an address in .text (" + hex(va) + " to " + hex(va + size - 1) + ")");
}

void show_sections(checker& c, const section_header* sec, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		const section_header& s = sec[i];
		c.print(strf("  %-9s VirtualSize 0x%08x  VirtualAddress 0x%08x  Characteristics 0x%08x",
			     section_name(s).c_str(), s.virtual_size, s.virtual_address, s.characteristics));
		c.print(strf("  %-9s SizeOfRawData 0x%08x  PointerToRawData 0x%08x", "", s.size_of_raw_data,
			     s.pointer_to_raw_data));
		c.print(strf("  %-9s PointerToRelocations 0x%08x  NumberOfRelocations %u  "
			     "PointerToLinenumbers 0x%08x  NumberOfLinenumbers %u",
			     "", s.pointer_to_relocations, s.number_of_relocations, s.pointer_to_linenumbers,
			     s.number_of_linenumbers));
	}
}

// Where an address in .text lies in the kernel, and whether it is mkboot's stub.
std::string describe_entry(const checker& c, const section_header& text, uint32_t addr)
{
	if (addr < text.virtual_address || addr - text.virtual_address >= text.virtual_size)
		return "";
	const uint32_t off = addr - text.virtual_address;
	std::string s = strf(" (kernel byte 0x%x, at 0x%x from a BIOS loader)", off, KERNEL_LOAD_ADDR + off);
	const bytes stub = no_entry_stub();
	if (addr <= c.file.size() && c.file.size() - addr >= stub.size() &&
	    std::equal(stub.begin(), stub.end(), c.file.begin() + addr))
		s += ": mkboot's stub for a kernel with no UEFI entry";
	return s;
}

void check_sections(checker& c, const setup_facts& sf, const pe_facts& p)
{
	const uint64_t size = c.file.size();
	for (unsigned i = 0; i < SECTION_COUNT; i++) {
		const section_header& s = p.sec[i];
		const std::string name = SECTIONS[i].name;
		const uint64_t va = s.virtual_address, vsize = s.virtual_size;
		const uint64_t ptr = s.pointer_to_raw_data, raw = s.size_of_raw_data;

		char want_name[sizeof s.name] = {};
		std::memcpy(want_name, SECTIONS[i].name, std::strlen(SECTIONS[i].name));
		c.rule(std::memcmp(s.name, want_name, sizeof s.name) == 0, name + " Name",
		       "\"" + section_name(s) + "\"", "\"" + name + "\" (entry " + std::to_string(i + 1) + ")");
		c.rule(s.characteristics == SECTIONS[i].characteristics, name + " Characteristics",
		       strf("0x%08x", s.characteristics), strf("0x%08x", SECTIONS[i].characteristics));

		const uint64_t want_va = i == 0 ? uint64_t{HEADERS_SIZE}
						: uint64_t{p.sec[i - 1].virtual_address} + p.sec[i - 1].virtual_size;
		c.rule(va == want_va, name + " VirtualAddress", hex(va),
		       hex(want_va) + (i == 0 ? std::string(" (SizeOfHeaders)")
					      : " (right behind " + std::string(SECTIONS[i - 1].name) + ")"));
		c.rule(va % SECTION_ALIGNMENT == 0, name + " VirtualAddress", hex(va),
		       "a multiple of the SectionAlignment 0x1000");
		c.rule(ptr == va, name + " PointerToRawData", hex(ptr),
		       hex(va) + " (file offsets and addresses coincide in this image)");
		c.rule(raw % FILE_ALIGNMENT == 0, name + " SizeOfRawData", hex(raw),
		       "a multiple of the FileAlignment 0x200");
		if (i != DATA_SECTION)
			c.rule(raw == vsize, name + " SizeOfRawData", hex(raw),
			       hex(vsize) + " (its VirtualSize: all of it is in the file)");
		else
			c.rule(raw <= vsize, name + " SizeOfRawData", hex(raw),
			       "at most its VirtualSize " + hex(vsize));

		if (ptr > size) {
			c.rule(false, name + " PointerToRawData", hex(ptr),
			       "at most " + hex(size) + " (it points past the end of the file)");
		} else if (i == DATA_SECTION) {
			// The kernel's bytes, and the file, end with .data's raw data.
			c.rule(ptr + raw == size, name + " SizeOfRawData", hex(raw),
			       hex(size - ptr) + " (the file ends at " + hex(size) + ")");
		} else {
			c.rule(ptr + raw <= size, name + " SizeOfRawData", hex(raw),
			       "at most " + hex(size - ptr) + " (the file ends at " + hex(size) + ")");
		}
	}

	const section_header& compat = p.sec[COMPAT_SECTION];
	const section_header& text = p.sec[TEXT_SECTION];
	const section_header& data = p.sec[DATA_SECTION];
	if (sf.known) {
		const uint64_t compat_end = uint64_t{compat.virtual_address} + compat.virtual_size;
		c.rule(compat_end == sf.setup_size, ".compat VirtualSize", hex(compat.virtual_size),
		       hex(sf.setup_size - std::min<uint64_t>(compat.virtual_address, sf.setup_size)) +
			       " (.compat ends with the setup image, at " + hex(sf.setup_size) + ")");
		c.rule(text.virtual_address == sf.setup_size, ".text VirtualAddress", hex(text.virtual_address),
		       hex(sf.setup_size) + " (the first byte behind the setup image)");
	}

	const optional_header& o = p.opt;
	const uint64_t image_end = round_up(uint64_t{data.virtual_address} + data.virtual_size, SECTION_ALIGNMENT);
	c.rule(o.size_of_image == image_end, "SizeOfImage", hex(o.size_of_image),
	       hex(image_end) + " (the end of .data in memory)");
	c.rule(o.size_of_code == text.virtual_size, "SizeOfCode", hex(o.size_of_code),
	       hex(text.virtual_size) + " (the VirtualSize of .text)");
	c.rule(o.size_of_initialized_data == data.virtual_size, "SizeOfInitializedData",
	       hex(o.size_of_initialized_data), hex(data.virtual_size) + " (the VirtualSize of .data)");
	c.rule(o.base_of_code == text.virtual_address, "BaseOfCode", hex(o.base_of_code),
	       hex(text.virtual_address) + " (the VirtualAddress of .text)");
	entry_rule(c, p, o.address_of_entry_point, "AddressOfEntryPoint");
	c.print(strf("  Entry point 0x%08x", o.address_of_entry_point) +
		describe_entry(c, text, o.address_of_entry_point));
}

void check_compat_list(checker& c, const pe_facts& p)
{
	const section_header& s = p.sec[COMPAT_SECTION];
	const uint64_t start = s.pointer_to_raw_data;
	const uint64_t end = std::min<uint64_t>(start + s.size_of_raw_data, c.file.size());
	c.print("Compatibility list at " + hex(start));
	if (start >= end) {
		c.rule(false, "compatibility list", "nothing (.compat holds no bytes of the file)",
		       "a list ended by a type byte 0");
		return;
	}
	const byte_view f = c.file;
	uint64_t at = start;
	while (at < end) {
		const std::string where = "compat entry at " + hex(at);
		const uint8_t type = f[at];
		if (type == COMPAT_END) {
			c.print("  " + hex(at) + ": end of the list");
			return;
		}
		if (type != COMPAT_ENTRY_POINT) {
			c.print(strf("  0x%llx: type %u", static_cast<unsigned long long>(at), type));
			c.rule(false, where + " type", hex(type), "1 (an entry point) or 0 (the end of the list)");
			return;
		}
		if (end - at < 2)
			break;
		const uint8_t len = f[at + 1];
		if (len != COMPAT_ENTRY_POINT_LENGTH) {
			c.print(strf("  0x%llx: type 1, length %u", static_cast<unsigned long long>(at), len));
			c.rule(false, where + " length", std::to_string(len),
			       "8 (type, length, u16 machine type, u32 entry address)");
			return;
		}
		if (end - at < len) {
			c.rule(false, where + " length", std::to_string(len),
			       "at most " + std::to_string(end - at) + " (.compat ends at " + hex(end) + ")");
			return;
		}
		const uint16_t machine = *read_at<uint16_t>(f, at + 2);
		const uint32_t entry = *read_at<uint32_t>(f, at + 4);
		c.print(strf("  0x%llx: entry point for machine 0x%04x%s at 0x%08x", static_cast<unsigned long long>(at),
			     machine, machine == MACHINE_I386 ? " (i386)" : "", entry) +
			describe_entry(c, p.sec[TEXT_SECTION], entry));
		c.rule(machine == MACHINE_I386, where + " machine", strf("0x%04x", machine), "0x014c (i386)");
		entry_rule(c, p, entry, where + " entry address");
		at += len;
	}
	c.rule(false, "compatibility list", "no end marker in .compat (" + hex(start) + " to " + hex(end - 1) + ")",
	       "a type byte 0 that ends it");
}

void check_filler(checker& c)
{
	const byte_view f = c.file;
	const uint64_t end = std::min<uint64_t>(FILLER_END, f.size());
	for (uint64_t at = SECTION_TABLE_END; at < end; at++) {
		if (f[at] != 0xFF) {
			c.rule(false, "filler byte at " + hex(at), strf("0x%02x", f[at]),
			       "0xff (0x198 to 0x1f0: behind the section table, through the sentinel)");
			return;
		}
	}
}

void check_pe_header(checker& c, const setup_facts& sf)
{
	const byte_view f = c.file;
	c.print("PE/COFF header");
	const std::optional<uint16_t> e_magic = read_at<uint16_t>(f, 0);
	const std::optional<uint32_t> magic = read_at<uint32_t>(f, BOOT_MAGIC_OFFSET);
	const std::optional<uint32_t> lfanew = read_at<uint32_t>(f, DOS_LFANEW_OFFSET);
	if (!e_magic || !magic || !lfanew) {
		c.print("  (the file ends inside the DOS header)");
		return; // the setup header's check has said that the file is too short
	}
	auto field = [&](const char* name, const std::string& value) {
		c.print(strf("  %-28s %s", name, value.c_str()));
	};
	field("e_magic", strf("0x%04x (\"%s\")", *e_magic, printable(f.data(), 2).c_str()));
	field("boot image magic", strf("0x%08x", *magic));
	field("e_lfanew", strf("0x%08x", *lfanew));
	c.rule(*e_magic == DOS_MAGIC, "e_magic", strf("0x%04x", *e_magic), "0x5a4d (\"MZ\")");
	c.rule(*magic == BOOT_MAGIC, "boot image magic at 0x38", strf("0x%08x", *magic),
	       strf("0x%08x", BOOT_MAGIC));

	const uint64_t coff_at = uint64_t{*lfanew} + 4;
	const std::optional<uint32_t> signature = read_at<uint32_t>(f, *lfanew);
	const std::optional<coff_header> coff = read_at<coff_header>(f, coff_at);
	if (!signature || !coff) {
		c.rule(false, "e_lfanew", hex(*lfanew),
		       hex(PE_HEADER_OFFSET) + " (it points past the end of the file, at " + hex(f.size()) + ")");
		return;
	}
	c.rule(*lfanew == PE_HEADER_OFFSET, "e_lfanew", hex(*lfanew), hex(PE_HEADER_OFFSET));
	c.rule(*signature == PE_SIGNATURE, "PE signature", strf("0x%08x", *signature), "0x00004550 (\"PE\\0\\0\")");

	const coff_header& h = *coff;
	field("Machine", strf("0x%04x%s", h.machine, h.machine == MACHINE_X86_64 ? " (x86-64)" : ""));
	field("NumberOfSections", std::to_string(h.number_of_sections));
	field("TimeDateStamp", strf("0x%08x", h.time_date_stamp));
	field("PointerToSymbolTable", strf("0x%08x", h.pointer_to_symbol_table));
	field("NumberOfSymbols", std::to_string(h.number_of_symbols));
	field("SizeOfOptionalHeader", strf("0x%04x", h.size_of_optional_header));
	field("Characteristics", strf("0x%04x", h.characteristics));
	c.rule(h.machine == MACHINE_X86_64, "Machine", strf("0x%04x", h.machine), "0x8664 (x86-64)");
	c.rule(h.number_of_sections == SECTION_COUNT, "NumberOfSections", std::to_string(h.number_of_sections),
	       "4 (.setup, .compat, .text, .data)");
	c.rule(h.size_of_optional_header == OPTIONAL_HEADER_SIZE, "SizeOfOptionalHeader",
	       hex(h.size_of_optional_header), hex(OPTIONAL_HEADER_SIZE) + " (PE32+ with 6 data directories)");
	c.rule(h.characteristics & FILE_EXECUTABLE_IMAGE, "Characteristics", strf("0x%04x", h.characteristics),
	       strf("the executable-image bit 0x%04x (0x%04x in this image)", FILE_EXECUTABLE_IMAGE,
		    IMAGE_CHARACTERISTICS));

	const uint64_t opt_at = coff_at + sizeof(coff_header);
	const std::optional<optional_header> opt = read_at<optional_header>(f, opt_at);
	if (!opt) {
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       "at least " + hex(opt_at + sizeof(optional_header)) + " (through the optional header)");
		return;
	}
	const optional_header& o = *opt;
	auto u64 = [](uint64_t v) { return strf("0x%016llx", static_cast<unsigned long long>(v)); };
	field("Magic", strf("0x%04x%s", o.magic, o.magic == OPT_MAGIC_PE32_PLUS ? " (PE32+)" : ""));
	field("MajorLinkerVersion", std::to_string(o.major_linker_version));
	field("MinorLinkerVersion", std::to_string(o.minor_linker_version));
	field("SizeOfCode", strf("0x%08x", o.size_of_code));
	field("SizeOfInitializedData", strf("0x%08x", o.size_of_initialized_data));
	field("SizeOfUninitializedData", strf("0x%08x", o.size_of_uninitialized_data));
	field("AddressOfEntryPoint", strf("0x%08x", o.address_of_entry_point));
	field("BaseOfCode", strf("0x%08x", o.base_of_code));
	field("ImageBase", u64(o.image_base));
	field("SectionAlignment", strf("0x%08x", o.section_alignment));
	field("FileAlignment", strf("0x%08x", o.file_alignment));
	field("MajorOperatingSystemVersion", std::to_string(o.major_operating_system_version));
	field("MinorOperatingSystemVersion", std::to_string(o.minor_operating_system_version));
	field("MajorImageVersion", std::to_string(o.major_image_version));
	field("MinorImageVersion", std::to_string(o.minor_image_version));
	field("MajorSubsystemVersion", std::to_string(o.major_subsystem_version));
	field("MinorSubsystemVersion", std::to_string(o.minor_subsystem_version));
	field("Win32VersionValue", strf("0x%08x", o.win32_version_value));
	field("SizeOfImage", strf("0x%08x", o.size_of_image));
	field("SizeOfHeaders", strf("0x%08x", o.size_of_headers));
	field("CheckSum", strf("0x%08x", o.checksum));
	field("Subsystem", strf("%u%s", o.subsystem, o.subsystem == SUBSYSTEM_EFI_APPLICATION ? " (EFI application)" : ""));
	field("DllCharacteristics", strf("0x%04x", o.dll_characteristics));
	field("SizeOfStackReserve", u64(o.size_of_stack_reserve));
	field("SizeOfStackCommit", u64(o.size_of_stack_commit));
	field("SizeOfHeapReserve", u64(o.size_of_heap_reserve));
	field("SizeOfHeapCommit", u64(o.size_of_heap_commit));
	field("LoaderFlags", strf("0x%08x", o.loader_flags));
	field("NumberOfRvaAndSizes", std::to_string(o.number_of_rva_and_sizes));
	c.rule(o.magic == OPT_MAGIC_PE32_PLUS, "Magic", strf("0x%04x", o.magic), "0x020b (PE32+)");
	c.rule(o.section_alignment == SECTION_ALIGNMENT, "SectionAlignment", hex(o.section_alignment), "0x1000");
	c.rule(o.file_alignment == FILE_ALIGNMENT, "FileAlignment", hex(o.file_alignment), "0x200");
	c.rule(o.size_of_headers == HEADERS_SIZE, "SizeOfHeaders", hex(o.size_of_headers), "0x1000");
	c.rule(o.subsystem == SUBSYSTEM_EFI_APPLICATION, "Subsystem", std::to_string(o.subsystem),
	       "10 (EFI application)");
	c.rule(o.number_of_rva_and_sizes == DATA_DIRECTORIES, "NumberOfRvaAndSizes",
	       std::to_string(o.number_of_rva_and_sizes), "6");

	// The data directories that the optional header has room for: all empty,
	// since the firmware loads the image as it lies (no relocations).
	const uint64_t dir_at = opt_at + sizeof(optional_header);
	const uint64_t room = h.size_of_optional_header > sizeof(optional_header)
				      ? (h.size_of_optional_header - sizeof(optional_header)) / sizeof(data_directory)
				      : 0;
	const uint64_t dirs = std::min({uint64_t{o.number_of_rva_and_sizes}, room, MAX_DIRECTORIES});
	for (uint64_t i = 0; i < dirs; i++) {
		std::optional<data_directory> d = read_at<data_directory>(f, dir_at + i * sizeof(data_directory));
		if (!d)
			break;
		c.print(strf("  DataDirectory %-14llu VirtualAddress 0x%08x  Size 0x%08x",
			     static_cast<unsigned long long>(i), d->virtual_address, d->size));
		c.rule(!d->virtual_address && !d->size, "DataDirectory " + std::to_string(i),
		       hex(d->virtual_address) + ", " + hex(d->size),
		       "0, 0 (the image has no relocations, imports or exports)");
	}

	// The section table, and at most the entries that fit before the setup header.
	const uint64_t table_at = opt_at + h.size_of_optional_header;
	const uint64_t table_end = table_at + uint64_t{h.number_of_sections} * sizeof(section_header);
	c.rule(table_end == SECTION_TABLE_END, "section table end", hex(table_end),
	       "0x198 (four entries, then the 0xff filler and the setup header)");
	section_header sec[MAX_SHOWN_SECTIONS];
	unsigned n = 0;
	const uint64_t limit = std::min<uint64_t>(f.size(), SETUP_HEADER_OFFSET - 2);
	while (n < h.number_of_sections && n < std::size(sec) &&
	       table_at + (n + 1) * sizeof(section_header) <= limit) {
		sec[n] = *read_at<section_header>(f, table_at + n * sizeof(section_header));
		n++;
	}
	c.print("Section table at " + hex(table_at));
	show_sections(c, sec, n);
	if (n < SECTION_COUNT) {
		c.print(strf("  (only %u entries lie in the file before the setup header at 0x1ef)", n));
		return;
	}

	pe_facts p;
	std::copy(sec, sec + SECTION_COUNT, p.sec);
	p.opt = o;
	check_sections(c, sf, p);
	check_compat_list(c, p);
}

} // namespace

inspection inspect_image(byte_view file)
{
	checker c{file, {}};
	c.print(strf("0x%llx bytes", static_cast<unsigned long long>(file.size())));
	setup_facts sf = check_setup_header(c);
	check_pe_header(c, sf);
	check_filler(c);
	return c.out;
}

} // namespace mkboot

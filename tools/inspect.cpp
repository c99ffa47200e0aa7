// The image inspector of mkboot --info; see inspect.h.
//
// Every rule is checked on what the file holds, never on what it should
// hold, and every offset read from the file is checked against the file's
// size before it is used: read_at returns nothing for a record that does
// not fit. The order of the rules is the order in which a person should
// mend them: a truncated file says so first, then the setup header, the
// kernel fields, the PE/COFF header.
#include "inspect.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include <elf.h> // PF_R, PF_W, PF_X

#include "builtin.h"   // the built-in command line and ramdisk
#include "file_kind.h" // classify_file
#include "image.h"     // start_program
#include "params.h"    // lm_params: the long-mode entry's parameter block
#include "pe_format.h"
#include "start_params.h" // the UEFI start program's fixed places

namespace mkboot {

using namespace pe;

namespace {

// The sum is 0x1F1 + 0x7B = 0x26C, one past the header's last byte. That is why the message for a
// short file names 0x26b as the end, while the size it asks for is 0x26C.
constexpr uint64_t SETUP_HEADER_END = SETUP_HEADER_OFFSET + sizeof(setup_header); // 0x26C
// Kept as bytes, in file order, so that memcmp works on the file directly and no byte order of the
// host comes into it.
constexpr uint8_t SETUP_SIGNATURE_BYTES[4] = {0x55, 0xAA, 0x5A, 0x5A};
// Limits what is quoted in the report. The length, the NUL and the printability are judged on the
// whole text, so a longer text still passes.
constexpr size_t VERSION_TEXT_MAX = 100;                             // shown of the version text
constexpr uint64_t MAX_DIRECTORIES = 16;                             // the format defines 16
// (0x1F1 - 2) / 40 = 12 entries, more than can lie between a real table's start and 0x1EF. It is
// the size of a local array in check_pe_header, whose loop stops at this bound whatever
// NumberOfSections says.
constexpr size_t MAX_SHOWN_SECTIONS = (SETUP_HEADER_OFFSET - 2) / sizeof(section_header); // before 0x1ef
constexpr uint32_t SETUP_STACK_SIZE = 0x400;  // the stage's stack, behind its data
// A heap_end_ptr of 0xFE00 means an end at 0xFE00 + 0x200 = 0x10000, exactly the end of the
// segment. Every comparison of heap_end_ptr with an offset in the setup image has to add this
// first.
constexpr uint32_t HEAP_END_BIAS = 0x200;     // heap_end_ptr counts from 0x200
constexpr uint64_t SEGMENT_SIZE = 0x10000;    // the setup segment

// The parameter is unsigned, so bytes from 0x80 on compare as large values and fail the upper
// bound. Tab and newline fail as well, which keeps text taken from the file on one report line.
bool printable_byte(uint8_t c)
{
	return c >= 0x20 && c < 0x7F;
}

// Bytes as text: printable ASCII as it is, anything else as '.'.
std::string printable(const uint8_t* p, size_t n)
{
	// One character comes out for each byte that goes in, so the length of the result equals n and
	// columns built on it stay aligned even for binary data.
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += printable_byte(p[i]) ? static_cast<char>(p[i]) : '.';
	return s;
}

std::string section_name(const section_header& s)
{
	// The name field is padded with NULs but need not end in one: a name that fills the field has
	// no terminator, so strlen would run on into the next field.
	size_t n = strnlen(s.name, sizeof s.name);
	return printable(reinterpret_cast<const uint8_t*>(s.name), n);
}

// Fixed width with leading zeros, for addresses and sizes that stand under each other in the
// report; hex is used where a number stands in a sentence.
std::string u32x(uint32_t v)
{
	return strf("0x%08x", v);
}

std::string vid_mode_name(uint16_t v)
{
	// The three requests are special values of the same field as real mode numbers, so they are
	// matched first and anything left is shown as a number.
	switch (v) {
	case MODE_REQ_STANDARD: return "normal (80x25 text)";
	case MODE_REQ_DENSE: return "ext (80x50 or 80x43 text)";
	case MODE_REQ_MENU: return "ask (the mode menu)";
	default: return "mode number " + hex(v);
	}
}

constexpr size_t REPORT_WIDTH = 100; // the short report's lines fit in this many columns

// "  NAME  VALUE  NOTE", the columns of the short report; a long note goes
// on over further lines, under its first word.
std::string columns(const char* name, const std::string& value, const std::string& note)
{
	// With no note the value is not padded, so the line carries no trailing blanks.
	if (note.empty())
		return strf("  %-20s %s", name, value.c_str());
	// The indent is measured from the finished text and not taken as a constant: normally 2 + 20 +
	// 1 + 11 + 1 = 35, but a value longer than 11 characters, such as a payload's offset and
	// length, pushes the note and its further lines to the right together.
	std::string out = strf("  %-20s %-11s ", name, value.c_str());
	const size_t indent = out.size();
	size_t col = indent;
	size_t i = 0;
	while (i < note.size()) {
		size_t end = note.find(' ', i);
		if (end == std::string::npos)
			end = note.size();
		const std::string word = note.substr(i, end - i);
		// A word is moved down only if something already stands on the line, so a word too long
		// for any line is written anyway and the loop cannot stall. With col at 95 a word of four
		// letters still fits (95 + 1 + 4 = 100); one of five starts a new line.
		if (col > indent && col + 1 + word.size() > REPORT_WIDTH) {
			// The break goes into the returned string itself, since print adds a newline only at
			// the end. The caller gets one string that may span several report lines.
			out += "\n" + std::string(indent, ' ');
			col = indent;
		} else if (col > indent) {
			out += ' ';
			col++;
		}
		out += word;
		col += word.size();
		// Steps over the space just found. After the last word, end is note.size(), so i passes
		// the size and the loop condition ends it.
		i = end + 1;
	}
	return out;
}

// The state that the checks share. They append to `out` as they go, so the order of the calls is
// the order of the report and of the broken rules. `file` is a view without ownership: the
// caller's bytes must outlive the checker.
struct checker {
	byte_view file;
	bool verbose;
	inspection out;

	// Goes into both reports, unlike brief and full. The line may hold newlines of its own, as
	// columns makes them.
	void print(const std::string& line)
	{
		out.report += line;
		out.report += '\n';
	}
	// A line of the short report, or of the full one.
	void brief(const std::string& line)
	{
		// brief and full test the same flag the opposite way, so a line given to one of them
		// appears in exactly one of the two reports. The checks can call both without asking which
		// report is wanted.
		if (!verbose)
			print(line);
	}
	void full(const std::string& line)
	{
		if (verbose)
			print(line);
	}
	// A line of the short report in its columns.
	void item(const char* name, const std::string& value, const std::string& note = "")
	{
		brief(columns(name, value, note));
	}
	// Unless `ok`: "FIELD holds HOLDS, should hold SHOULD".
	void rule(bool ok, const std::string& field, const std::string& holds, const std::string& should)
	{
		// The three texts are built by the caller before this test, so they are evaluated even
		// when the rule holds. Subtractions inside them must therefore not wrap in the good case
		// either. A broken rule does not stop anything: a check that cannot go on has to return by
		// itself.
		if (!ok)
			out.broken.push_back(broken_rule{field, holds, should}.line());
	}
	void rules(const rule_list& list)
	{
		// Takes over rules judged elsewhere against the header alone, so that they end up in the
		// same list and in the place where the caller asked for them.
		for (const broken_rule& r : list)
			out.broken.push_back(r.line());
	}
};

// The PE/COFF header as far as it lies in the file, read before any rule:
// where it says the setup image and the kernel end tells a truncated file
// from a wrong field.
struct pe_view {
	// Set last by read_pe, so true means that coff, opt and all of sec are filled. While it is
	// false, sec may hold zeros or only its first entries and must not be used to judge the
	// layout.
	bool sections_read = false; // all four section entries lie in the file before 0x1ef
	uint32_t lfanew = 0;
	coff_header coff{};
	optional_header opt{};
	// Stays 0, 0 when the header has no room for directory 4, which read_certificates takes as an
	// image without signatures.
	data_directory certificates{}; // data directory 4, where the optional header has it
	section_header sec[SECTION_COUNT]{};
	std::optional<section_header> builtin; // a fifth entry named .builtin
};

// The fifth entry of a table that has one named .builtin.
std::optional<section_header> builtin_entry(byte_view f, uint64_t table_at, uint16_t count)
{
	// The five entries have to end at or before 0x1EF. A table at 0xF8 ends at 0xF8 + 5 * 40 =
	// 0x1C0 and fits. table_at is 64 bits wide, so a huge e_lfanew cannot wrap the sum to a small
	// value.
	if (count != SECTION_COUNT + 1 || table_at + (SECTION_COUNT + 1) * sizeof(section_header) > SETUP_HEADER_OFFSET - 2)
		return std::nullopt;
	std::optional<section_header> s = read_at<section_header>(f, table_at + SECTION_COUNT * sizeof(section_header));
	// Zero-filled to the width of the field, so the comparison covers the whole field and a longer
	// name that merely starts the same is refused. sizeof does not evaluate its operand, so naming
	// s->name here is fine even when s is empty.
	char want[sizeof s->name] = {};
	std::memcpy(want, BUILTIN_SECTION_NAME, std::strlen(BUILTIN_SECTION_NAME));
	// The test for an empty s has to stand first: the comparison behind it dereferences s.
	if (!s || std::memcmp(s->name, want, sizeof want) != 0)
		return std::nullopt;
	return s;
}

// Reports nothing. It gathers what it can and returns early with the rest zero; check_pe_header
// reads the same places again and words the faults. It runs before every check because the
// certificate table and the truncation tests need its result.
pe_view read_pe(byte_view f)
{
	pe_view p;
	const std::optional<uint32_t> lfanew = read_at<uint32_t>(f, DOS_LFANEW_OFFSET);
	if (!lfanew)
		return p;
	p.lfanew = *lfanew;
	// Widened before the addition: e_lfanew 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and find a
	// header at the front of the file. In 64 bits it lies past the end and read_at returns
	// nothing.
	const uint64_t coff_at = uint64_t{*lfanew} + 4;
	const std::optional<coff_header> coff = read_at<coff_header>(f, coff_at);
	const std::optional<optional_header> opt = read_at<optional_header>(f, coff_at + sizeof(coff_header));
	if (!coff || !opt)
		return p;
	p.coff = *coff;
	p.opt = *opt;
	const uint64_t dirs_at = coff_at + sizeof(coff_header) + sizeof(optional_header);
	// How many directories the declared header size leaves room for: 0xA0 - 0x70 = 0x30 bytes,
	// which makes 6 of 8 bytes. The comparison comes first because a size below the fixed part
	// would wrap in the unsigned subtraction and give an enormous room.
	const uint64_t room = coff->size_of_optional_header > sizeof(optional_header)
				      ? (coff->size_of_optional_header - sizeof(optional_header)) / sizeof(data_directory)
				      : 0;
	// Both the declared count and the room must reach past index 4. Without the second test a
	// large count with a short header would read the section table as a directory.
	if (std::min<uint64_t>(opt->number_of_rva_and_sizes, room) > CERTIFICATE_DIRECTORY)
		p.certificates = read_at<data_directory>(f, dirs_at + CERTIFICATE_DIRECTORY * sizeof(data_directory))
					 .value_or(data_directory{});
	// The table starts where the file's own SizeOfOptionalHeader puts it, as a PE loader finds it,
	// and not at a fixed offset. A wrong size therefore shows up as a displaced table.
	const uint64_t table_at = coff_at + sizeof(coff_header) + coff->size_of_optional_header;
	// More than four entries are accepted here; whether a fifth is allowed is judged in
	// check_pe_header. Fewer than four, or a table that reaches past 0x1EF, leaves sections_read
	// false.
	if (coff->number_of_sections < SECTION_COUNT || table_at + SECTION_COUNT * sizeof(section_header) > SETUP_HEADER_OFFSET - 2)
		return p;
	for (unsigned i = 0; i < SECTION_COUNT; i++) {
		std::optional<section_header> s = read_at<section_header>(f, table_at + i * sizeof(section_header));
		if (!s)
			return p;
		p.sec[i] = *s;
	}
	p.builtin = builtin_entry(f, table_at, coff->number_of_sections);
	p.sections_read = true;
	return p;
}

// The sum is made in 64 bits: an offset near 4 GiB plus a size would otherwise wrap and look like
// an end early in the file.
uint64_t section_end(const section_header& s)
{
	return uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
}

// The certificate table of a signed image, read before any rule: the rules
// hold for the file without it, the image as mkboot wrote it.
struct certificate_table {
	// Presence and correctness are kept apart. A table that is present with an empty `fault` is
	// cut off before the rules run; one with a fault stays part of the file and is reported as a
	// broken rule for DataDirectory 4.
	bool present = false;   // data directory 4 is not 0, 0
	uint32_t at = 0, size = 0;
	unsigned signatures = 0;
	std::string fault;      // what is wrong with it; empty: the image may carry it
};

certificate_table read_certificates(byte_view f, const pe_view& pe)
{
	certificate_table t;
	// For this directory the PE format stores a file offset in the VirtualAddress field, so the
	// value is used on the file directly, with no section to translate it through.
	t.at = pe.certificates.virtual_address;
	t.size = pe.certificates.size;
	// One nonzero half is enough. An offset with size 0 then counts as present and fails the size
	// test below, rather than passing as an unsigned image.
	t.present = t.at || t.size;
	if (!t.present)
		return t;
	const uint64_t end = uint64_t{t.at} + t.size;
	uint64_t sections_end = 0;
	for (const section_header& sec : pe.sec)
		sections_end = std::max(sections_end, section_end(sec));
	// The first fault found is the one kept. The walk over the records relies on these tests: it
	// runs only when start and size are multiples of 8 and the table ends exactly with the file.
	if (t.at % CERTIFICATE_ALIGNMENT || t.size % CERTIFICATE_ALIGNMENT || t.size < sizeof(win_certificate))
		t.fault = "it starts and ends on an 8-byte boundary and holds a record";
	else if (end != f.size())
		t.fault = "it ends at " + hex(end) + (end > f.size() ? ", past" : ", before") + " the end of the file at " +
			  hex(f.size());
	else if (!pe.sections_read || t.at < sections_end)
		t.fault = "it starts at " + hex(t.at) + ", inside the sections" +
			  (pe.sections_read ? " (they end at " + hex(sections_end) + ")" : std::string());
	// The records, one behind the other: both ends are 8-byte aligned and
	// the table ends with the file, so each head lies in it.
	for (uint64_t at = t.at; t.fault.empty() && at < end;) {
		// The dereference needs no test: `at` and `end` are both multiples of 8 and at < end, so
		// at least the 8 bytes of a record head remain, and `end` is the file's size.
		const win_certificate r = *read_at<win_certificate>(f, at);
		// A length below 8 must be refused because the walk advances by it: a length of 0 would
		// keep it at the same record for ever. The upper bound is written as a difference so that
		// it cannot overflow.
		if (r.length < sizeof r || r.length > end - at || r.revision != WIN_CERT_REVISION_2_0 ||
		    r.certificate_type != WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
			t.fault = strf("its record at 0x%llx (length 0x%x, revision 0x%04x, type 0x%04x) is no signature "
				       "(a length from 8 to the table's end, revision 0x0200, type 0x0002: PKCS#7 signed "
				       "data)",
				       static_cast<unsigned long long>(at), r.length, r.revision, r.certificate_type);
			break;
		}
		t.signatures++;
		// Records are padded to 8 bytes but state their unpadded length: 0x601 advances by 0x608.
		// Since the length fits before `end` and `end` is aligned, the rounded step cannot pass
		// it.
		at += round_up(r.length, CERTIFICATE_ALIGNMENT);
	}
	return t;
}

// What the setup header says about the layout; known once it was read and
// setup_sects gives a setup image that the file holds.
struct setup_facts {
	// Set as the last act of check_setup_header, so each early return there leaves it false. The
	// later checks that compare with setup_size test it first; otherwise they would measure
	// against 0.
	bool known = false;
	uint64_t setup_size = 0; // (setup_sects + 1) * 512
	uint64_t stored_end = 0; // the end of the setup image's stored bytes (behind the signature)
	uint32_t syssize = 0;
	uint32_t handover_offset = 0; // where mkboot puts its UEFI start program, when it does
};

// ---------------------------------------------------------------- setup header

// The build version text at kernel_version + 0x200, if it is one: printable,
// NUL-terminated inside the setup image, and starting where the rule says
// (not in the middle of some other text).
struct version_text {
	uint64_t at = 0;
	// Judged apart from `shown`, which holds something to print in either case, so that the report
	// can quote a text that breaks the rule.
	bool ok = false;
	std::string shown;
};

// Called before setup_sects is judged, so it trusts neither size: the text is bounded by the setup
// image and by the file, whichever ends first.
version_text read_version_text(byte_view f, uint16_t kernel_version, uint64_t setup_size)
{
	version_text v;
	// The field counts from 0x200, so a stored 0x0100 means a text at 0x300. The result is never
	// below 0x200, which the look at the byte in front of the text depends on.
	v.at = uint64_t{kernel_version} + SETUP_ENTRY_OFFSET;
	if (v.at >= setup_size || v.at >= f.size()) {
		v.shown = "(past the end of the setup image)";
		return v;
	}
	const uint8_t* p = f.data() + v.at;
	// At least 1, as both ends were found to lie behind v.at. It keeps the search for the NUL
	// inside the file when the text is not terminated.
	const uint64_t room = std::min<uint64_t>(setup_size, f.size()) - v.at;
	const void* nul = std::memchr(p, 0, static_cast<size_t>(room));
	// Without a NUL the text counts as all the room there is; it is then shown cut with dots and
	// `ok` stays false.
	const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : static_cast<size_t>(room);
	const bool all_printable = std::all_of(p, p + n, printable_byte);
	// The byte in front must not be printable, or the offset points into the middle of a text: for
	// "build 6.1" an offset that names the 6 finds a space before it and fails. An empty text
	// fails through n > 0.
	v.ok = nul && n > 0 && all_printable && !printable_byte(f[v.at - 1]);
	// The dots mean either that the text was longer than what is shown or that no NUL ended it.
	const size_t shown = std::min(n, VERSION_TEXT_MAX);
	v.shown = "\"" + printable(p, shown) + (shown < n || !nul ? "...\"" : "\"");
	return v;
}

void show_full_header(checker& c, const setup_header& h, uint64_t setup_size, const version_text& vt)
{
	// Every line of this function goes through here and so through full: in the short report the
	// calls leave no trace, and the caller need not choose between the two header listings.
	auto field = [&](const char* name, const std::string& value) {
		c.full(strf("  %-22s %s", name, value.c_str()));
	};
	// A copy in a local of its own, so that its bytes can be handed to printable through a pointer
	// without taking the address of a field inside the header structure.
	const uint32_t magic = h.header;
	const uint16_t jump = h.jump;
	field("setup_sects", strf("0x%02x    setup image 0x%llx bytes", h.setup_sects,
				  static_cast<unsigned long long>(setup_size)));
	field("root_flags", strf("0x%04x", h.root_flags));
	field("syssize", strf("0x%08x  0x%llx bytes behind the setup image%s", h.syssize,
			      static_cast<unsigned long long>(uint64_t{h.syssize} * SYSSIZE_UNIT),
			      h.syssize ? "" : ": no kernel"));
	field("ram_size", strf("0x%04x", h.ram_size));
	field("vid_mode", strf("0x%04x  %s", h.vid_mode, vid_mode_name(h.vid_mode).c_str()));
	field("root_dev", strf("0x%04x", h.root_dev));
	field("boot_flag", strf("0x%04x", h.boot_flag));
	// The low byte is the opcode, the high byte a signed distance counted from behind the two-byte
	// jump at 0x200. Bytes eb 6a lead to 0x202 + 0x6A = 0x26C; without the int8_t cast a backward
	// jump such as eb fe would be shown as forward.
	field("jump", strf("%02x %02x", jump & 0xFF, jump >> 8) +
			      ((jump & 0xFF) == 0xEB ? strf("   short jump to 0x%x", 0x202 + static_cast<int8_t>(jump >> 8)) : ""));
	field("header", strf("0x%08x (\"%s\")", magic, printable(reinterpret_cast<const uint8_t*>(&magic), 4).c_str()));
	field("version", strf("0x%04x", h.version));
	field("realmode_swtch", strf("0x%08x", h.realmode_swtch));
	field("start_sys_seg", strf("0x%04x", h.start_sys_seg));
	field("kernel_version", strf("0x%04x  text at 0x%llx: %s", h.kernel_version,
				     static_cast<unsigned long long>(vt.at), vt.shown.c_str()));
	field("type_of_loader", strf("0x%02x", h.type_of_loader));
	field("loadflags", strf("0x%02x    %s", h.loadflags, loadflags_names(h.loadflags).c_str()));
	field("setup_move_size", strf("0x%04x", h.setup_move_size));
	field("code32_start", strf("0x%08x", h.code32_start));
	field("ramdisk_image", strf("0x%08x", h.ramdisk_image));
	field("ramdisk_size", strf("0x%08x", h.ramdisk_size));
	field("bootsect_kludge", strf("0x%08x", h.bootsect_kludge));
	field("heap_end_ptr", strf("0x%04x", h.heap_end_ptr));
	field("ext_loader_ver", strf("0x%02x", h.ext_loader_ver));
	field("ext_loader_type", strf("0x%02x", h.ext_loader_type));
	field("cmd_line_ptr", strf("0x%08x", h.cmd_line_ptr));
	field("initrd_addr_max", strf("0x%08x", h.initrd_addr_max));
	field("kernel_alignment", strf("0x%08x", h.kernel_alignment));
	field("relocatable_kernel", strf("%u", h.relocatable_kernel));
	field("min_alignment", strf("%u", h.min_alignment));
	field("xloadflags", strf("0x%04x  %s", h.xloadflags, xloadflags_names(h.xloadflags).c_str()));
	field("cmdline_size", strf("0x%08x", h.cmdline_size));
	field("hardware_subarch", strf("0x%08x", h.hardware_subarch));
	field("hardware_subarch_data", strf("0x%016llx", static_cast<unsigned long long>(h.hardware_subarch_data)));
	field("payload_offset", strf("0x%08x", h.payload_offset));
	field("payload_length", strf("0x%08x", h.payload_length));
	field("setup_data", strf("0x%016llx", static_cast<unsigned long long>(h.setup_data)));
	field("pref_address", strf("0x%016llx", static_cast<unsigned long long>(h.pref_address)));
	field("init_size", strf("0x%08x", h.init_size));
	field("handover_offset", strf("0x%08x", h.handover_offset));
	field("kernel_info_offset", strf("0x%08x", h.kernel_info_offset));
}

// The short counterpart of show_full_header: all of its lines pass through item or brief and
// vanish in the full report. Fields on which the kernel's placement depends are left to
// show_kernel, which prints in both.
void show_brief_header(checker& c, const setup_header& h, uint64_t setup_size, const version_text& vt)
{
	const uint32_t magic = h.header;
	const uint16_t jump = h.jump;
	c.item("setup_sects", strf("0x%02x", h.setup_sects),
	       strf("setup image 0x%llx bytes", static_cast<unsigned long long>(setup_size)));
	c.item("syssize", u32x(h.syssize),
	       h.syssize ? strf("kernel 0x%llx bytes behind the setup image",
				static_cast<unsigned long long>(uint64_t{h.syssize} * SYSSIZE_UNIT))
			 : std::string("no kernel yet"));
	c.item("jump", strf("%02x %02x", jump & 0xFF, jump >> 8),
	       (jump & 0xFF) == 0xEB ? strf("short jump to 0x%x", 0x202 + static_cast<int8_t>(jump >> 8))
				     : std::string("(no short jump)"));
	c.item("boot_flag", strf("0x%04x", h.boot_flag),
	       strf("header \"%s\"", printable(reinterpret_cast<const uint8_t*>(&magic), 4).c_str()));
	c.item("kernel_version", strf("0x%04x", h.kernel_version), vt.shown);
	c.item("loadflags", strf("0x%02x", h.loadflags), loadflags_names(h.loadflags));
	c.item("vid_mode", strf("0x%04x", h.vid_mode), vid_mode_name(h.vid_mode));
	// Shown with the bias added, as the offset in the setup segment: 0xFE00 is printed as an end
	// at 0x10000. The sum is made in 32 bits, so it does not wrap at 64 KiB.
	c.item("heap_end_ptr", strf("0x%04x", h.heap_end_ptr),
	       strf("the setup heap ends at 0x%x", h.heap_end_ptr + HEAP_END_BIAS));
	c.item("cmdline_size", u32x(h.cmdline_size), strf("command lines of up to %u bytes", h.cmdline_size));
	c.item("hardware_subarch", u32x(h.hardware_subarch),
	       strf("%shardware_subarch_data 0x%llx", h.hardware_subarch == 0 ? "PC, " : "",
		    static_cast<unsigned long long>(h.hardware_subarch_data)));
	c.brief(strf("  constants            root_flags 0x%04x, start_sys_seg 0x%04x, setup_move_size 0x%04x,",
		     h.root_flags, h.start_sys_seg, h.setup_move_size));
	c.brief(strf("                       ram_size 0x%04x, root_dev 0x%04x", h.ram_size, h.root_dev));
	c.brief(strf("  for the boot loader  type_of_loader 0x%02x, ext_loader_ver 0x%02x, ext_loader_type 0x%02x,",
		     h.type_of_loader, h.ext_loader_ver, h.ext_loader_type));
	c.brief(strf("                       realmode_swtch 0x%x, cmd_line_ptr 0x%x, ramdisk_image 0x%x,",
		     h.realmode_swtch, h.cmd_line_ptr, h.ramdisk_image));
	c.brief(strf("                       ramdisk_size 0x%x, bootsect_kludge 0x%x, setup_data 0x%llx",
		     h.ramdisk_size, h.bootsect_kludge, static_cast<unsigned long long>(h.setup_data)));
}

// The kernel's placement and entry points, in the short report and the full one.
void show_kernel(checker& c, const setup_header& h, const kernel_extent& k)
{
	// Prints through print and not through item, so these lines stand in both reports.
	auto line = [&](const char* name, const std::string& value, const std::string& note = "") {
		c.print(columns(name, value, note));
	};
	// 0 means that the field is not used, so it gives "none" and not the kernel's first byte.
	auto offset = [&](uint32_t v) {
		return v ? strf("kernel byte 0x%x, at 0x%llx", v,
				static_cast<unsigned long long>(uint64_t{KERNEL_LOAD_ADDR} + v))
			 : std::string("none");
	};
	if (k.stored == 0)
		c.print("Kernel: none yet (a setup image: mkboot fills in these fields)");
	else
		c.print(strf("Kernel at 0x%x: 0x%llx bytes in the file, 0x%llx of them code", KERNEL_LOAD_ADDR,
			     static_cast<unsigned long long>(k.stored), static_cast<unsigned long long>(k.code)));
	// Compared before it is subtracted: an entry below 0x100000 would wrap in unsigned arithmetic,
	// so that case gets words and no kernel offset.
	const uint64_t entry = h.code32_start;
	line("code32_start", u32x(h.code32_start),
	     entry >= KERNEL_LOAD_ADDR ? strf("32-bit entry, kernel byte 0x%llx",
					      static_cast<unsigned long long>(entry - KERNEL_LOAD_ADDR))
				       : std::string("32-bit entry, below the kernel"));
	// The range is shown with its last byte: an init_size of 0x2000000 gives 0x100000 to
	// 0x20FFFFF. With 0 the note is left out, since the end would lie below the start.
	line("init_size", u32x(h.init_size),
	     h.init_size ? strf("memory from 0x%x to 0x%llx", KERNEL_LOAD_ADDR,
				static_cast<unsigned long long>(uint64_t{KERNEL_LOAD_ADDR} + h.init_size - 1))
			 : std::string(""));
	line("initrd_addr_max", u32x(h.initrd_addr_max),
	     strf("a ramdisk lies from 0x%llx (above the kernel) to here",
		  static_cast<unsigned long long>(uint64_t{KERNEL_LOAD_ADDR} + h.init_size)));
	line("relocatable_kernel", strf("%u", h.relocatable_kernel),
	     h.relocatable_kernel == 1 ? "relocatable: a loader may place it at any aligned address"
	     : h.relocatable_kernel == 0 ? "not relocatable: it runs at 0x100000"
					 : "");
	line("kernel_alignment", u32x(h.kernel_alignment),
	     strf("min_alignment %u, pref_address 0x%llx", h.min_alignment,
		  static_cast<unsigned long long>(h.pref_address)));
	line("xloadflags", strf("0x%04x", h.xloadflags), xloadflags_names(h.xloadflags));
	line("payload", h.payload_length || h.payload_offset
			       ? strf("offset 0x%x, length 0x%x", h.payload_offset, h.payload_length)
			       : std::string("none"));
	// The field holds a value to which a 64-bit loader adds 0x200 before it calls, so the address
	// really entered is shown next to it. A field of 0 has no such entry and is passed on for the
	// word "none".
	line("handover_offset", u32x(h.handover_offset),
	     h.handover_offset ? strf("the EFI hand-over entry at kernel byte 0x%llx (+ 0x200)",
				      static_cast<unsigned long long>(uint64_t{h.handover_offset} +
								      START_HANDOVER_CALL_OFFSET))
			       : offset(0));
	line("kernel_info_offset", u32x(h.kernel_info_offset), offset(h.kernel_info_offset));
}

// Two levels of success: without hdr the file was too short for the header and nothing further can
// be said; with hdr but facts.known false the fields can be shown, though no offset may be derived
// from setup_sects.
struct header_result {
	setup_facts facts;
	std::optional<setup_header> hdr;
};

// The setup header: what it says, whether the file holds all of it, and its
// own rules. The kernel's rules follow once the PE/COFF view is known.
header_result check_setup_header(checker& c, const pe_view& pe)
{
	header_result res;
	setup_facts& facts = res.facts;
	const byte_view f = c.file;
	const std::optional<setup_header> hdr = read_at<setup_header>(f, SETUP_HEADER_OFFSET);
	// `truncated` makes inspect_image stop after this check, so the one line about the size is not
	// followed by a row of faults that merely follow from it.
	if (!hdr) {
		c.print("Setup header at 0x1f1: the file ends before its end at 0x26b");
		c.out.truncated = true;
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       "at least " + hex(SETUP_HEADER_END) + " (the file is truncated: it ends inside the setup header)");
		return res;
	}
	res.hdr = hdr;
	const setup_header& h = *hdr;
	const uint8_t sects = h.setup_sects;
	// setup_sects does not count the first sector: 7 gives (7 + 1) * 512 = 0x1000 bytes. It is
	// only a claim of the file until the tests below have compared it with the range and the
	// file's size.
	const uint64_t setup_size = (uint64_t{sects} + 1) * SECTOR_SIZE;
	const bool sects_in_range = sects >= 1 && sects <= SETUP_MAX_SECTS;
	const version_text vt = read_version_text(f, h.kernel_version, setup_size);

	// The fields are shown before any rule can return, so the report has them even for an image
	// that turns out to be cut short.
	c.print(strf("Setup header at 0x1f1, version 0x%04x", h.version));
	show_brief_header(c, h, setup_size, vt);
	show_full_header(c, h, setup_size, vt);

	// Truncated: the file ends inside the setup image, and the PE/COFF
	// header's .compat, which ends with the setup image, agrees.
	const bool compat_agrees = pe.sections_read && section_end(pe.sec[COMPAT_SECTION]) == setup_size;
	// Two causes look the same here, a cut file and a wrong setup_sects. With 0x0F (0x2000 bytes)
	// and a file of 0x1800, a .compat that ends at 0x2000 confirms the size and the file is called
	// truncated; a .compat that ends at 0x1000 contradicts it and setup_sects is blamed further
	// down. Unreadable sections count as truncated.
	if (sects_in_range && f.size() < setup_size && (compat_agrees || !pe.sections_read)) {
		c.out.truncated = true;
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       "at least " + hex(setup_size) + " (the file is truncated: it ends inside the setup image, "
						       "whose setup_sects " + hex(sects) + " gives " + hex(setup_size) + " bytes)");
		return res;
	}

	c.rule(sects_in_range, "setup_sects", hex(sects),
	       "1 to " + std::to_string(SETUP_MAX_SECTS) + " (a setup image of 2 to " +
		       std::to_string(SETUP_MAX_SECTS + 1) + " sectors)");
	// Everything below derives offsets from setup_size, so an impossible sector count ends the
	// check. facts.known stays false.
	if (!sects_in_range)
		return res;
	// The size and .compat disagreed, so this is a wrong field. For a file of 0x1800 bytes the
	// largest sector count is 0x1800 / 0x200 - 1 = 0xb. The division gives at least 1, as the file
	// holds the whole header, so the subtraction cannot wrap.
	if (setup_size > f.size()) {
		c.rule(false, "setup_sects", hex(sects) + " (" + hex(setup_size) + " bytes)",
		       "at most " + hex(f.size() / SECTOR_SIZE - 1) + " (the file holds " + hex(f.size()) + " bytes)");
		return res;
	}
	// (8n - 1 + 1) * 512 is n * 0x1000: 7 and 15 fit, 8 does not. A broken alignment does not stop
	// the check, since the offsets are still usable.
	c.rule(setup_size % SECTION_ALIGNMENT == 0, "setup_sects", hex(sects) + " (" + hex(setup_size) + " bytes)",
	       "8n - 1 (the setup image ends on a 0x1000 boundary, where .text starts)");

	// The signature: the last bytes before the zero padding up to setup_size.
	uint64_t end = setup_size;
	// Walks back over the padding but stops at the header's end, so zero fields of the header are
	// not mistaken for padding. The reads stay inside the file because setup_size was found to be
	// no larger than it.
	while (end > SETUP_HEADER_END && f[end - 1] == 0)
		end--;
	// Needs `end` to be at least 0x26C + 4 = 0x270. Otherwise the four bytes in front of `end`
	// would belong partly to the setup header; the test guards the comparison as well as the text
	// shown.
	const bool has_room = end >= SETUP_HEADER_END + sizeof SETUP_SIGNATURE_BYTES;
	// Points into the file even when there is no room: setup_sects is at least 1 here, so `end` is
	// never below 0x26C.
	const uint8_t* last = f.data() + end - 4;
	c.rule(has_room && std::memcmp(last, SETUP_SIGNATURE_BYTES, 4) == 0, "setup signature",
	       has_room ? strf("%02x %02x %02x %02x at 0x%llx", last[0], last[1], last[2], last[3],
			       static_cast<unsigned long long>(end - 4))
			: std::string("nothing (zeros behind the setup header)"),
	       "55 aa 5a 5a, the last stored bytes of the setup image");

	// The kernel: truncated when the file ends before where both syssize
	// and the PE/COFF header's .data say it ends; otherwise syssize must
	// give the file's length.
	const uint64_t rest = f.size() - setup_size;
	// Made in 64 bits: a 32-bit syssize times 16 can exceed 4 GiB.
	const uint64_t want = setup_size + uint64_t{h.syssize} * SYSSIZE_UNIT;
	// As with the setup image, two fields have to agree before the file is called cut short. When
	// .data ends elsewhere, syssize is judged on its own below.
	if (want > f.size() && pe.sections_read && section_end(pe.sec[DATA_SECTION]) == want) {
		c.out.truncated = true;
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       hex(want) + " (the file is truncated: it ends inside the kernel, whose syssize " +
			       u32x(h.syssize) + " and .data both end at " + hex(want) + ")");
		return res;
	}
	// With a built-in section the file no longer ends with the kernel, so syssize has an upper
	// bound and no exact value: a section at 0x9000 behind a setup image of 0x1000 allows at most
	// 0x8000 / 16 = 0x800. The comparison with setup_size keeps the subtraction from wrapping.
	if (pe.builtin && pe.builtin->pointer_to_raw_data >= setup_size)
		c.rule(uint64_t{h.syssize} * SYSSIZE_UNIT <= pe.builtin->pointer_to_raw_data - setup_size, "syssize",
		       u32x(h.syssize), "at most " + u32x((pe.builtin->pointer_to_raw_data - setup_size) / SYSSIZE_UNIT) +
					   " (the kernel's bytes end before " BUILTIN_SECTION_NAME ")");
	else
	c.rule(uint64_t{h.syssize} * SYSSIZE_UNIT == rest, "syssize", u32x(h.syssize),
	       strf("0x%08llx (the file holds 0x%llx bytes behind the setup image%s)",
		    static_cast<unsigned long long>(rest / SYSSIZE_UNIT), static_cast<unsigned long long>(rest),
		    rest % SYSSIZE_UNIT ? ", not a multiple of 16" : ""));

	// The fields whose values do not depend on the kernel are judged by a function that works on
	// the header alone; those that do depend on it wait until inspect_image knows the kernel's
	// extent.
	rule_list fixed;
	check_fixed_fields(h, fixed);
	c.rules(fixed);
	c.rule(vt.ok, "kernel_version", strf("0x%04x", h.kernel_version),
	       "the offset - 0x200 of the build version text, a NUL-terminated printable text in the setup "
	       "image (at " + hex(vt.at) + ": " + vt.shown + ")");
	const uint64_t heap_end = uint64_t{h.heap_end_ptr} + HEAP_END_BIAS;
	// The stack begins where the stored bytes end, not at the padded end of the setup image. With
	// stored bytes up to 0x3A04 the heap must end at 0x3E04 or later, a heap_end_ptr of at least
	// 0x3C04; the upper limit is 0x10000 - 0x200 = 0xFE00.
	const uint64_t heap_min = end + SETUP_STACK_SIZE;
	c.rule(heap_end >= heap_min && heap_end <= SEGMENT_SIZE, "heap_end_ptr", strf("0x%04x", h.heap_end_ptr),
	       strf("0x%04llx to 0x%04llx (the end of the setup heap - 0x200: behind the setup image's data "
		    "and its 0x400-byte stack, inside the 64 KiB segment)",
		    static_cast<unsigned long long>(heap_min - HEAP_END_BIAS),
		    static_cast<unsigned long long>(SEGMENT_SIZE - HEAP_END_BIAS)));

	// Reached even with broken rules above, as long as the sizes could be relied on. `known`
	// speaks of the layout alone, not of a header without faults.
	facts.known = true;
	facts.setup_size = setup_size;
	facts.stored_end = end;
	facts.syssize = h.syssize;
	facts.handover_offset = h.handover_offset;
	return res;
}

// ---------------------------------------------------------------- PE/COFF header

// The parts of the PE/COFF header that the later rules need.
struct pe_facts {
	// Filled by check_pe_header only after four entries were read, so its users index it by
	// section number without a test.
	section_header sec[SECTION_COUNT];
	optional_header opt;
	std::optional<section_header> builtin;
};

// An address that must lie in .text; 0 is right for an empty .text (a setup
// image with no kernel yet).
void entry_rule(checker& c, const pe_facts& p, uint32_t addr, const std::string& field)
{
	// The bounds come from the .text entry as the file has it, so a wrong section entry can make a
	// right address look wrong; the section's own rules name that cause earlier in the list.
	const section_header& t = p.sec[TEXT_SECTION];
	const uint64_t va = t.virtual_address, size = t.virtual_size;
	// An empty section has no last address, so it gets a rule of its own; va + size - 1 in the
	// other branch therefore always has a size of at least 1. There the address is tested as addr
	// - va < size, which cannot overflow.
	if (size == 0)
		c.rule(addr == 0, field, hex(addr), "0 (.text is empty: there is no kernel)");
	else
		c.rule(addr >= va && addr - va < size, field, hex(addr),
		       "an address in .text (" + hex(va) + " to " + hex(va + size - 1) + ")");
}

void show_sections(checker& c, const section_header* sec, unsigned n)
{
	// Shows as many entries as could be read, also when there are too few or too many for the
	// rules, so that the full report lets a damaged table be seen as it is.
	for (unsigned i = 0; i < n; i++) {
		const section_header& s = sec[i];
		c.full(strf("  %-9s VirtualSize 0x%08x  VirtualAddress 0x%08x  Characteristics 0x%08x",
			    section_name(s).c_str(), s.virtual_size, s.virtual_address, s.characteristics));
		c.full(strf("  %-9s SizeOfRawData 0x%08x  PointerToRawData 0x%08x", "", s.size_of_raw_data,
			    s.pointer_to_raw_data));
		c.full(strf("  %-9s PointerToRelocations 0x%08x  NumberOfRelocations %u  "
			    "PointerToLinenumbers 0x%08x  NumberOfLinenumbers %u",
			    "", s.pointer_to_relocations, s.number_of_relocations, s.pointer_to_linenumbers,
			    s.number_of_linenumbers));
		c.full(strf("  %-9s (%s)", "", section_characteristics_names(s.characteristics).c_str()));
	}
}

// Whether the file holds mkboot's UEFI start program at addr: this mkboot's
// (its bytes, but for the parameter block that mkboot fills per image), or
// another build of it, older or newer (its filled parameter block, whose
// magic no kernel's own entry carries at that place).
enum class start_program_build { none, this_one, another };

start_program_build start_program_at(const checker& c, uint32_t addr)
{
	// Called with any address the file names, also one outside .text. It has to find out by itself
	// whether the bytes it compares lie in the file.
	const bytes prog = start_program();
	// The first byte behind the parameter block. The block differs from image to image, so the
	// program is compared in two pieces, in front of it and from here on.
	constexpr size_t block_end = START_PARAMS_OFFSET + START_PARAMS_SIZE;
	// The whole program must lie in the file before the iterators are formed, since std::equal
	// with three iterators does not check the second range.
	if (in_file(addr, prog.size(), c.file.size())) {
		const auto at = c.file.begin() + addr;
		if (std::equal(prog.begin(), prog.begin() + START_PARAMS_OFFSET, at) &&
		    std::equal(prog.begin() + block_end, prog.end(), at + block_end))
			return start_program_build::this_one;
	}
	// The weaker test comes second, so an exact match is never reported as another build. It needs
	// the file only up to the block's end, because another build may be shorter than this one. An
	// empty result of read_at compares unequal to the magic.
	const auto magic = read_at<uint32_t>(c.file, uint64_t{addr} + START_PARAMS_OFFSET);
	if (in_file(addr, block_end, c.file.size()) && magic == START_PARAMS_MAGIC)
		return start_program_build::another;
	return start_program_build::none;
}

// Where the image holds mkboot's UEFI start program, as an address (a
// file offset): at AddressOfEntryPoint, or else at handover_offset, where
// mkboot puts it too (its hand-over entry lies 0x200 into it). Nothing when
// neither place holds it: the kernel has a UEFI entry of its own.
std::optional<uint32_t> find_start_program(const checker& c, const section_header& text, uint32_t entry,
					   uint32_t handover_offset)
{
	// The UEFI entry is looked at first, so in an image where both places name the program the
	// result equals the entry and the rule on AddressOfEntryPoint holds.
	if (start_program_at(c, entry) != start_program_build::none)
		return entry;
	// handover_offset 0 names nothing, and one past the end of .text cannot lie in the kernel. For
	// an empty .text each offset is refused here.
	if (handover_offset == 0 || handover_offset >= text.virtual_size)
		return std::nullopt;
	const uint32_t at = text.virtual_address + handover_offset;
	if (start_program_at(c, at) != start_program_build::none)
		return at;
	return std::nullopt;
}

// Whose UEFI entry an address in .text is; `program`: where the start
// program lies, if the image holds one.
std::string entry_owner(const checker& c, uint32_t addr, std::optional<uint32_t> program)
{
	// The program was found, but not at this address. Within the program's length it is an entry
	// that was moved into its code; anywhere else it is foreign to the program. The comparison
	// comes before the subtraction so that a lower address cannot wrap.
	if (program && addr != *program)
		return addr > *program && addr - *program < start_program().size()
			       ? ": inside mkboot's UEFI start program, not at its entry"
			       : ": not mkboot's UEFI start program, which lies at " + hex(*program);
	// Here the address is the program's own start or no program was found, so classifying the
	// bytes once more settles whose entry it is.
	switch (start_program_at(c, addr)) {
	case start_program_build::this_one:
		return ": mkboot's UEFI start program (the kernel has no UEFI entry)";
	case start_program_build::another:
		return ": mkboot's UEFI start program, another build than this mkboot's (the kernel "
		       "has no UEFI entry)";
	case start_program_build::none:
		break;
	}
	return ": the kernel's own UEFI entry";
}

// The kernel byte an address in .text names; nothing outside .text.
std::optional<uint32_t> text_offset(const section_header& text, uint32_t addr)
{
	// The lower bound is tested first, since the subtraction would wrap below it. With .text at
	// 0x4000 the address 0x4100 gives 0x100. An empty .text yields nothing for any address.
	if (addr < text.virtual_address || addr - text.virtual_address >= text.virtual_size)
		return std::nullopt;
	return addr - text.virtual_address;
}

// Where an address in .text lies in the kernel, for the short report
// ("kernel byte 0x100, 0x100100 for a BIOS loader"); "" outside .text.
std::string entry_place(const section_header& text, uint32_t addr)
{
	// The empty string is used by check_sections as the sign that the address lies outside .text,
	// so it must not be replaced by a message here.
	const std::optional<uint32_t> off = text_offset(text, addr);
	return off ? strf("kernel byte 0x%x, 0x%x for a BIOS loader", *off, KERNEL_LOAD_ADDR + *off) : "";
}

// The same for the full report: " (kernel byte 0x100, at 0x100100 from a BIOS loader)".
std::string describe_entry(const section_header& text, uint32_t addr)
{
	const std::optional<uint32_t> off = text_offset(text, addr);
	return off ? strf(" (kernel byte 0x%x, at 0x%x from a BIOS loader)", *off, KERNEL_LOAD_ADDR + *off) : "";
}

void check_sections(checker& c, const setup_facts& sf, const pe_facts& p)
{
	const uint64_t size = c.file.size();
	// Each entry is measured against the fixed description at the same index and against the entry
	// in front of it. The loop goes through all four whatever it finds, so one pass lists every
	// fault of the table.
	for (unsigned i = 0; i < SECTION_COUNT; i++) {
		const section_header& s = p.sec[i];
		const std::string name = SECTIONS[i].name;
		// Widened once here, so that the sums and differences below are made in 64 bits.
		const uint64_t va = s.virtual_address, vsize = s.virtual_size;
		const uint64_t ptr = s.pointer_to_raw_data, raw = s.size_of_raw_data;

		// Padded with zeros to the field's width, so the padding behind the name is part of the
		// rule: stray bytes behind a short name break it.
		char want_name[sizeof s.name] = {};
		std::memcpy(want_name, SECTIONS[i].name, std::strlen(SECTIONS[i].name));
		c.rule(std::memcmp(s.name, want_name, sizeof s.name) == 0, name + " Name",
		       "\"" + section_name(s) + "\"", "\"" + name + "\" (entry " + std::to_string(i + 1) + ")");
		c.rule(s.characteristics == SECTIONS[i].characteristics, name + " Characteristics",
		       strf("0x%08x", s.characteristics),
		       strf("0x%08x (%s)", SECTIONS[i].characteristics,
			    section_characteristics_names(SECTIONS[i].characteristics).c_str()));

		// The expected address follows from the previous entry as the file has it. One wrong
		// VirtualSize therefore shows up at the next section's VirtualAddress, and the sections
		// behind that are not all reported with it.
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
		// The image has no relocations and no line numbers.
		const struct {
			const char* field;
			uint32_t value;
		} none[] = {{" PointerToRelocations", s.pointer_to_relocations},
			    {" NumberOfRelocations", s.number_of_relocations},
			    {" PointerToLinenumbers", s.pointer_to_linenumbers},
			    {" NumberOfLinenumbers", s.number_of_linenumbers}};
		// Four fields under one rule; the leading space in each field name joins it to the
		// section's name.
		for (const auto& z : none)
			c.rule(z.value == 0, name + z.field, hex(z.value),
			       "0 (the image has no relocations or line numbers)");
		// Only .data may be larger in memory than in the file: the rest of its VirtualSize is
		// memory without stored bytes. For the others a difference would mean missing code or
		// header bytes.
		if (i != DATA_SECTION)
			c.rule(raw == vsize, name + " SizeOfRawData", hex(raw),
			       hex(vsize) + " (its VirtualSize: all of it is in the file)");
		else
			c.rule(raw <= vsize, name + " SizeOfRawData", hex(raw),
			       "at most its VirtualSize " + hex(vsize));

		// Tested first so that size - ptr in the branches below cannot wrap. Those texts are built
		// even when their rule holds.
		if (ptr > size) {
			c.rule(false, name + " PointerToRawData", hex(ptr),
			       "at most " + hex(size) + " (it points past the end of the file)");
		} else if (i == DATA_SECTION && p.builtin) {
			// .data's stored bytes may end well before the built-in section, with zeros between
			// them, so this is a bound where the plain image has an equality. The std::min keeps
			// the printed difference from wrapping when .data starts behind that section.
			c.rule(ptr + raw <= p.builtin->pointer_to_raw_data, name + " SizeOfRawData", hex(raw),
			       "at most " + hex(p.builtin->pointer_to_raw_data - std::min<uint64_t>(ptr, p.builtin->pointer_to_raw_data)) +
				       " (" BUILTIN_SECTION_NAME " follows at " + hex(p.builtin->pointer_to_raw_data) + ")");
		} else if (i == DATA_SECTION) {
			// The kernel's bytes, and the file, end with .data's raw data.
			c.rule(ptr + raw == size, name + " SizeOfRawData", hex(raw),
			       hex(size - ptr) + " (the file ends at " + hex(size) + ")");
		} else {
			// .setup, .compat and .text are followed by other sections, so they need only lie
			// inside the file; their exact sizes are settled by the rules above.
			c.rule(ptr + raw <= size, name + " SizeOfRawData", hex(raw),
			       "at most " + hex(size - ptr) + " (the file ends at " + hex(size) + ")");
		}
	}

	const section_header& compat = p.sec[COMPAT_SECTION];
	const section_header& text = p.sec[TEXT_SECTION];
	const section_header& data = p.sec[DATA_SECTION];
	// Ties the section table to setup_sects, the two descriptions of the same boundary. Without a
	// usable setup size there is nothing to compare with, and the rules are left out.
	if (sf.known) {
		const uint64_t compat_end = uint64_t{compat.virtual_address} + compat.virtual_size;
		c.rule(compat_end == sf.setup_size, ".compat VirtualSize", hex(compat.virtual_size),
		       hex(sf.setup_size - std::min<uint64_t>(compat.virtual_address, sf.setup_size)) +
			       " (.compat ends with the setup image, at " + hex(sf.setup_size) + ")");
		c.rule(text.virtual_address == sf.setup_size, ".text VirtualAddress", hex(text.virtual_address),
		       hex(sf.setup_size) + " (the first byte behind the setup image)");
	}

	const optional_header& o = p.opt;
	// The section that ends the image in memory. SizeOfImage is its end rounded up to a page:
	// 0x8A3400 gives 0x8A4000.
	const section_header& last = p.builtin ? *p.builtin : data;
	const uint64_t image_end = round_up(uint64_t{last.virtual_address} + last.virtual_size, SECTION_ALIGNMENT);
	c.rule(o.size_of_image == image_end, "SizeOfImage", hex(o.size_of_image),
	       hex(image_end) + (p.builtin ? " (the end of " BUILTIN_SECTION_NAME " in memory)" : " (the end of .data in memory)"));
	c.rule(o.size_of_code == text.virtual_size, "SizeOfCode", hex(o.size_of_code),
	       hex(text.virtual_size) + " (the VirtualSize of .text)");
	// A built-in section counts as initialized data next to .data, so its size has to be added or
	// a good image with one would be reported.
	const uint64_t init_data = uint64_t{data.virtual_size} + (p.builtin ? p.builtin->virtual_size : 0);
	c.rule(o.size_of_initialized_data == init_data, "SizeOfInitializedData",
	       hex(o.size_of_initialized_data), hex(init_data) + (p.builtin ? " (the VirtualSizes of .data and " BUILTIN_SECTION_NAME ")" : " (the VirtualSize of .data)"));
	c.rule(o.base_of_code == text.virtual_address, "BaseOfCode", hex(o.base_of_code),
	       hex(text.virtual_address) + " (the VirtualAddress of .text)");
	entry_rule(c, p, o.address_of_entry_point, "AddressOfEntryPoint");
	// handover_offset is taken from the setup facts, so the search waits until those are known.
	const std::optional<uint32_t> program =
		sf.known ? find_start_program(c, text, o.address_of_entry_point, sf.handover_offset) : std::nullopt;
	// Empty when the entry lies outside .text: naming an owner there would call it the kernel's
	// own entry.
	const std::string owner = entry_place(text, o.address_of_entry_point).empty()
					  ? std::string()
					  : entry_owner(c, o.address_of_entry_point, program);
	c.full(strf("  Entry point 0x%08x", o.address_of_entry_point) +
	       describe_entry(text, o.address_of_entry_point) + owner);
	// Serves as text and as a test: it is empty exactly when the entry lies outside .text, which
	// the item below turns into its own wording after the case of no kernel.
	const std::string place = entry_place(text, o.address_of_entry_point) + owner;
	c.item("AddressOfEntryPoint", u32x(o.address_of_entry_point),
	       "64-bit UEFI entry" + (text.virtual_size == 0 ? std::string(": none yet (no kernel)")
				     : place.empty()     ? std::string(", outside .text")
							 : ", " + place));
	c.item(".setup .compat", strf("0x%08x", p.sec[SETUP_SECTION].virtual_address),
	       strf("to 0x%llx: the setup image", static_cast<unsigned long long>(
							   uint64_t{compat.virtual_address} + compat.virtual_size)));
	c.item(".text", u32x(text.virtual_address), strf("0x%x bytes of code", text.virtual_size));
	c.item(".data", u32x(data.virtual_address),
	       strf("0x%x bytes in memory, 0x%x of them in the file", data.virtual_size, data.size_of_raw_data));
}

void check_compat_list(checker& c, const pe_facts& p)
{
	const section_header& s = p.sec[COMPAT_SECTION];
	const uint64_t start = s.pointer_to_raw_data;
	// Clipped to the file's size, so every byte the walk reads below `end` exists even when the
	// entry claims more than the file holds.
	const uint64_t end = std::min<uint64_t>(start + s.size_of_raw_data, c.file.size());
	c.full("Compatibility list at " + hex(start));
	// Covers an empty section and one that starts at or behind the end of the file. It also makes
	// end - 1 in the last message meaningful.
	if (start >= end) {
		c.rule(false, "compatibility list", "nothing (.compat holds no bytes of the file)",
		       "a list ended by a type byte 0");
		return;
	}
	const byte_view f = c.file;
	uint64_t at = start;
	// Set once an entry point was read. It keeps the line "none" for a list that ends at once, not
	// for the end of every list.
	bool any = false;
	while (at < end) {
		const std::string where = "compat entry at " + hex(at);
		const uint8_t type = f[at];
		// The only way out of the walk without a broken rule. Bytes behind the marker are padding
		// and are not looked at.
		if (type == COMPAT_END) {
			c.full("  " + hex(at) + ": end of the list");
			if (!any)
				c.item("32-bit UEFI entry", "none");
			return;
		}
		// The walk gives up at the first record it does not know, rather than trusting that
		// record's length to lead to the next one.
		if (type != COMPAT_ENTRY_POINT) {
			c.full(strf("  0x%llx: type %u", static_cast<unsigned long long>(at), type));
			c.rule(false, where + " type", hex(type), "1 (an entry point) or 0 (the end of the list)");
			return;
		}
		// A lone type byte at the end of .compat has no length byte behind it. Leaving the loop
		// reaches the rule about the missing end marker.
		if (end - at < 2)
			break;
		const uint8_t len = f[at + 1];
		if (len != COMPAT_ENTRY_POINT_LENGTH) {
			c.full(strf("  0x%llx: type 1, length %u", static_cast<unsigned long long>(at), len));
			c.rule(false, where + " length", std::to_string(len),
			       "8 (type, length, u16 machine type, u32 entry address)");
			return;
		}
		// Together with the length test above this guarantees 8 bytes from `at`, which the two
		// reads below dereference without a check.
		if (end - at < len) {
			c.rule(false, where + " length", std::to_string(len),
			       "at most " + std::to_string(end - at) + " (.compat ends at " + hex(end) + ")");
			return;
		}
		// The record is type, length, a two-byte machine and a four-byte address, so a 32-bit x86
		// entry starts with the bytes 01 08 4c 01.
		const uint16_t machine = *read_at<uint16_t>(f, at + 2);
		const uint32_t entry = *read_at<uint32_t>(f, at + 4);
		c.full(strf("  0x%llx: entry point for machine 0x%04x%s at 0x%08x", static_cast<unsigned long long>(at),
			    machine, machine == MACHINE_I386 ? " (i386)" : "", entry) +
		       describe_entry(p.sec[TEXT_SECTION], entry));
		const std::string place = entry_place(p.sec[TEXT_SECTION], entry);
		c.item("32-bit UEFI entry", u32x(entry),
		       (machine == MACHINE_I386 ? std::string("for i386") : strf("for machine 0x%04x", machine)) +
			       (p.sec[TEXT_SECTION].virtual_size == 0 ? ": none yet (no kernel)"
				: place.empty()                      ? ", outside .text"
								     : ", " + place));
		c.rule(machine == MACHINE_I386, where + " machine", strf("0x%04x", machine), "0x014c (i386)");
		entry_rule(c, p, entry, where + " entry address");
		any = true;
		at += len;
	}
	// Reached when the records fill .compat to its last byte or a single byte is left over; a
	// reader of the list would run on into the kernel's code.
	c.rule(false, "compatibility list", "no end marker in .compat (" + hex(start) + " to " + hex(end - 1) + ")",
	       "a type byte 0 that ends it");
}

void check_filler(checker& c, bool builtin)
{
	const byte_view f = c.file;
	const uint64_t end = std::min<uint64_t>(FILLER_END, f.size());
	// A table of five entries ends at 0x1C0 and not at 0x198, so with a built-in section the
	// filler starts later; starting at 0x198 would report the fifth entry's own bytes.
	for (uint64_t at = builtin ? BUILTIN_TABLE_END : SECTION_TABLE_END; at < end; at++) {
		if (f[at] != 0xFF) {
			// One line for the first wrong byte, then the check ends: an overwritten filler would
			// otherwise give up to 89 broken rules for a single cause.
			c.rule(false, "filler byte at " + hex(at), strf("0x%02x", f[at]),
			       "0xff (0x198 to 0x1f0: behind the section table, through the sentinel)");
			return;
		}
	}
}

void check_pe_header(checker& c, const setup_facts& sf, const certificate_table& certs)
{
	const byte_view f = c.file;
	const std::optional<uint16_t> e_magic = read_at<uint16_t>(f, 0);
	const std::optional<uint32_t> magic = read_at<uint32_t>(f, BOOT_MAGIC_OFFSET);
	const std::optional<uint32_t> lfanew = read_at<uint32_t>(f, DOS_LFANEW_OFFSET);
	// These three lie in front of the setup header, which was read before this check is called, so
	// this is a guard for the dereferences below.
	if (!e_magic || !magic || !lfanew) {
		c.print("PE/COFF header: the file ends inside the DOS header");
		return; // the setup header's check has said that the file is too short
	}
	c.full("PE/COFF header");
	auto field = [&](const char* name, const std::string& value) {
		c.full(strf("  %-28s %s", name, value.c_str()));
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
	// Either record missing means that e_lfanew leads past the file. No later offset could be
	// computed, so the rules on sections and entry points are left out along with the rest.
	if (!signature || !coff) {
		c.brief("PE/COFF header: none where e_lfanew points");
		c.rule(false, "e_lfanew", hex(*lfanew),
		       hex(PE_HEADER_OFFSET) + " (it points past the end of the file, at " + hex(f.size()) + ")");
		return;
	}
	// A wrong offset does not end the check. The header is judged where the file says it is, since
	// that is where firmware looks.
	c.rule(*lfanew == PE_HEADER_OFFSET, "e_lfanew", hex(*lfanew), hex(PE_HEADER_OFFSET));
	c.rule(*signature == PE_SIGNATURE, "PE signature", strf("0x%08x", *signature), "0x00004550 (\"PE\\0\\0\")");

	const coff_header& h = *coff;
	field("Machine", strf("0x%04x%s", h.machine, h.machine == MACHINE_X86_64 ? " (x86-64)" : ""));
	field("NumberOfSections", std::to_string(h.number_of_sections));
	field("TimeDateStamp", strf("0x%08x", h.time_date_stamp));
	field("PointerToSymbolTable", strf("0x%08x", h.pointer_to_symbol_table));
	field("NumberOfSymbols", std::to_string(h.number_of_symbols));
	field("SizeOfOptionalHeader", strf("0x%04x", h.size_of_optional_header));
	field("Characteristics", strf("0x%04x (%s)", h.characteristics, pe_characteristics_names(h.characteristics).c_str()));
	c.rule(h.machine == MACHINE_X86_64, "Machine", strf("0x%04x", h.machine), "0x8664 (x86-64)");
	// Looked up again from this function's own view of the header. It decides three things below:
	// the allowed section count, where the table must end and which sections the rules treat as
	// last.
	const std::optional<section_header> builtin =
		builtin_entry(f, coff_at + sizeof(coff_header) + h.size_of_optional_header, h.number_of_sections);
	// Five is accepted only when the fifth entry lies in front of 0x1EF and has the right name;
	// any other extra section breaks the rule.
	c.rule(h.number_of_sections == SECTION_COUNT || builtin, "NumberOfSections", std::to_string(h.number_of_sections),
	       "4 (.setup, .compat, .text, .data), or 5 with " BUILTIN_SECTION_NAME " behind them");
	c.rule(h.size_of_optional_header == OPTIONAL_HEADER_SIZE, "SizeOfOptionalHeader",
	       hex(h.size_of_optional_header), hex(OPTIONAL_HEADER_SIZE) + " (PE32+ with 6 data directories)");
	// The flag word is judged bit by bit and not against one value, so bits that do not matter for
	// loading may differ and each harmful one gets its own reason.
	c.rule(h.characteristics & FILE_EXECUTABLE_IMAGE, "Characteristics", strf("0x%04x", h.characteristics),
	       strf("the executable-image bit 0x%04x (0x%04x in this image)", FILE_EXECUTABLE_IMAGE,
		    IMAGE_CHARACTERISTICS));
	c.rule(!(h.characteristics & FILE_RELOCS_STRIPPED), "Characteristics",
	       strf("0x%04x", h.characteristics),
	       strf("no relocations-stripped bit 0x%04x (0x%04x in this image: firmware does not "
		    "load an image that may not be moved)", FILE_RELOCS_STRIPPED, IMAGE_CHARACTERISTICS));
	c.rule(!(h.characteristics & FILE_DLL), "Characteristics", strf("0x%04x", h.characteristics),
	       strf("no DLL bit 0x%04x (0x%04x in this image: an application)", FILE_DLL,
		    IMAGE_CHARACTERISTICS));
	c.rule(!(h.characteristics & FILE_32BIT_MACHINE), "Characteristics", strf("0x%04x", h.characteristics),
	       strf("no 32BIT_MACHINE bit 0x%04x (0x%04x in this image: its Machine is x86-64)",
		    FILE_32BIT_MACHINE, IMAGE_CHARACTERISTICS));
	c.rule(!(h.characteristics & (FILE_BYTES_REVERSED_LO | FILE_BYTES_REVERSED_HI)), "Characteristics",
	       strf("0x%04x", h.characteristics),
	       strf("no BYTES_REVERSED bits 0x%04x and 0x%04x (0x%04x in this image: its words are "
		    "little-endian, as x86-64's)",
		    FILE_BYTES_REVERSED_LO, FILE_BYTES_REVERSED_HI, IMAGE_CHARACTERISTICS));

	const uint64_t opt_at = coff_at + sizeof(coff_header);
	const std::optional<optional_header> opt = read_at<optional_header>(f, opt_at);
	// Everything behind this point reads the optional header or is placed by its size, so the
	// check ends here.
	if (!opt) {
		c.rule(false, "image size", hex(f.size()) + " bytes",
		       "at least " + hex(opt_at + sizeof(optional_header)) + " (through the optional header)");
		return;
	}
	const optional_header& o = *opt;
	c.brief(strf("PE/COFF header: %s, %u sections, %s", h.machine == MACHINE_X86_64 ? "x86-64" : "other machine",
		     h.number_of_sections,
		     o.subsystem == SUBSYSTEM_EFI_APPLICATION ? "a UEFI application" : "no UEFI application"));
	c.item("Characteristics", strf("0x%04x", h.characteristics), pe_characteristics_names(h.characteristics));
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
	// Compared as a whole value, so the name is shown when that bit stands alone; a combination is
	// printed as a bare number.
	field("DllCharacteristics",
	      strf("0x%04x%s", o.dll_characteristics,
		   o.dll_characteristics == DLL_NX_COMPAT ? " (NX_COMPAT)" : ""));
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
	// A different count is reported but still honoured below, within limits, so that the full
	// report can show the directories that the file claims.
	c.rule(o.number_of_rva_and_sizes == DATA_DIRECTORIES, "NumberOfRvaAndSizes",
	       std::to_string(o.number_of_rva_and_sizes), "6");
	c.rule(o.image_base == IMAGE_BASE, "ImageBase", hex(o.image_base),
	       "0 (the image holds no address: it runs wherever the firmware loads it)");
	c.rule(o.dll_characteristics == IMAGE_DLL_CHARACTERISTICS, "DllCharacteristics",
	       strf("0x%04x", o.dll_characteristics), "0x0100 (NX_COMPAT alone)");
	c.rule(o.size_of_uninitialized_data == 0, "SizeOfUninitializedData",
	       hex(o.size_of_uninitialized_data), "0 (.data's VirtualSize covers the kernel's bss)");

	// The data directories that the optional header has room for: all empty,
	// since the firmware loads the image as it lies (no relocations), but
	// for the certificate table of a signed image.
	const uint64_t dir_at = opt_at + sizeof(optional_header);
	const uint64_t room = h.size_of_optional_header > sizeof(optional_header)
				      ? (h.size_of_optional_header - sizeof(optional_header)) / sizeof(data_directory)
				      : 0;
	// The smallest of three limits, because both the count and the header size come from the file:
	// a count of 0xFFFFFFFF with a header of 0xA0 bytes gives (0xA0 - 0x70) / 8 = 6 directories.
	const uint64_t dirs = std::min({uint64_t{o.number_of_rva_and_sizes}, room, MAX_DIRECTORIES});
	for (uint64_t i = 0; i < dirs; i++) {
		std::optional<data_directory> d = read_at<data_directory>(f, dir_at + i * sizeof(data_directory));
		if (!d)
			break;
		c.full(strf("  DataDirectory %-14llu VirtualAddress 0x%08x  Size 0x%08x",
			    static_cast<unsigned long long>(i), d->virtual_address, d->size));
		// Index 4 is the one directory that may be filled. It was judged before the checks began,
		// while the table was still part of the file seen, so only the stored result is used here.
		if (i == CERTIFICATE_DIRECTORY && certs.present) {
			c.rule(certs.fault.empty(), "DataDirectory 4", hex(d->virtual_address) + ", " + hex(d->size),
			       "0, 0 or a certificate table (the signatures) behind the sections at the end of the "
			       "file: " + certs.fault);
			continue;
		}
		c.rule(!d->virtual_address && !d->size, "DataDirectory " + std::to_string(i),
		       hex(d->virtual_address) + ", " + hex(d->size),
		       "0, 0 (the image has no relocations, imports or exports)");
	}
	// Printed in both reports, and only for a table that was accepted: its fault would already
	// stand among the broken rules.
	if (certs.present && certs.fault.empty())
		c.print(columns("signed", u32x(certs.at),
				strf("0x%x bytes of certificate table (%u signature%s)", certs.size,
				     certs.signatures, certs.signatures == 1 ? "" : "s")));

	// The section table, and at most the entries that fit before the setup header.
	const uint64_t table_at = opt_at + h.size_of_optional_header;
	// With the table at 0xF8, four entries of 40 bytes end at 0xF8 + 0xA0 = 0x198 and five at
	// 0x1C0. The rule catches a wrong count and a wrong SizeOfOptionalHeader alike.
	const uint64_t table_end = table_at + uint64_t{h.number_of_sections} * sizeof(section_header);
	c.rule(table_end == (builtin ? BUILTIN_TABLE_END : SECTION_TABLE_END), "section table end", hex(table_end),
	       builtin ? "0x1c0 (five entries, then the 0xff filler and the setup header)"
		       : "0x198 (four entries, then the 0xff filler and the setup header)");
	// Not initialised: only the first n entries are valid, so the uses below are bounded by n or
	// come after the test that n is at least four.
	section_header sec[MAX_SHOWN_SECTIONS];
	unsigned n = 0;
	const uint64_t limit = std::min<uint64_t>(f.size(), SETUP_HEADER_OFFSET - 2);
	// Stops at the declared count, at the array's size and at the last entry that ends by 0x1EF.
	// From 0xF8 six entries fit, as 0xF8 + 6 * 40 = 0x1E8. The limit is no larger than the file,
	// so the dereference below holds.
	while (n < h.number_of_sections && n < std::size(sec) &&
	       table_at + (n + 1) * sizeof(section_header) <= limit) {
		sec[n] = *read_at<section_header>(f, table_at + n * sizeof(section_header));
		n++;
	}
	c.full("Section table at " + hex(table_at));
	show_sections(c, sec, n);
	// The section rules index four entries, so with fewer they are skipped, and the compatibility
	// list with them, as its place comes from .compat.
	if (n < SECTION_COUNT) {
		c.print(strf("  (only %u section entries lie in the file before the setup header at 0x1ef)", n));
		return;
	}

	// From here on the rules work on this copy, whose entries are the ones just shown.
	pe_facts p;
	std::copy(sec, sec + SECTION_COUNT, p.sec);
	p.opt = o;
	p.builtin = builtin;
	check_sections(c, sf, p);
	check_compat_list(c, p);
}

// The built-in command line and ramdisk: the section behind the kernel's
// memory, its record whole and inside it, the line within cmdline_size,
// each file's CRC-32 as the table gives it, the ramdisk below
// initrd_addr_max where a BIOS loader leaves it.
void check_builtin(checker& c, const setup_header& h, const pe_view& pe, const setup_facts& sf)
{
	// Without a fifth entry there is nothing to check, and without a known setup size the
	// section's place cannot be derived.
	if (!pe.builtin || !sf.known)
		return;
	const section_header& s = *pe.builtin;
	const std::string name = BUILTIN_SECTION_NAME;
	// The same offset that the start address from a BIOS loader uses further down: once from the
	// end of the setup image for the file, once from 0x100000 for memory.
	const uint64_t want = sf.setup_size + BUILTIN_OFFSET(h.init_size);
	c.rule(s.virtual_address == want, name + " VirtualAddress", hex(s.virtual_address),
	       hex(want) + " (setup_size + init_size, a multiple of 4 KiB: behind the kernel's memory)");
	c.rule(s.pointer_to_raw_data == s.virtual_address, name + " PointerToRawData", hex(s.pointer_to_raw_data),
	       hex(s.virtual_address) + " (file offsets and addresses coincide in this image)");
	c.rule(s.characteristics == BUILTIN_CHARACTERISTICS, name + " Characteristics",
	       strf("0x%08x", s.characteristics),
	       strf("0x%08x (%s)", BUILTIN_CHARACTERISTICS, section_characteristics_names(BUILTIN_CHARACTERISTICS).c_str()));
	c.rule(s.size_of_raw_data == s.virtual_size && s.size_of_raw_data % FILE_ALIGNMENT == 0,
	       name + " SizeOfRawData", hex(s.size_of_raw_data),
	       hex(s.virtual_size) + " (its VirtualSize, a multiple of 0x200)");
	// The section has to be the last thing in the file. For a signed image the file seen here
	// already ends in front of the certificate table, so the rule holds there too.
	const uint64_t end = uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
	c.rule(end == c.file.size(), name + " SizeOfRawData", hex(s.size_of_raw_data),
	       hex(c.file.size() - std::min<uint64_t>(c.file.size(), s.pointer_to_raw_data)) +
		       " (the file ends with it, at " + hex(c.file.size()) + ")");
	const std::optional<builtin_record> r = read_at<builtin_record>(c.file, s.pointer_to_raw_data);
	// The rule above has reported a section that runs past the file. The code below reaches into
	// the section by pointer, so it must not go on in that case.
	if (!r || end > c.file.size())
		return;
	// The file table's end is computed in 64 bits, since a large count times the entry size could
	// wrap in 32 bits and seem to fit. The offsets of the record are used only after this test has
	// passed.
	const bool ok = builtin_record_ok(*r) && r->section_size == s.virtual_size &&
			uint64_t{r->files_offset} + uint64_t{r->file_count} * sizeof(builtin_file) <= r->section_size;
	c.rule(ok, name + " record", strf("magic 0x%08x, version %u, 0x%x bytes", r->magic, r->version, r->section_size),
	       strf("magic 0x%08x, version %u, the section's 0x%x bytes, its parts inside them", BUILTIN_MAGIC,
		    BUILTIN_VERSION, s.virtual_size));
	if (!ok)
		return;
	const uint8_t* base = c.file.data() + s.pointer_to_raw_data;
	// An offset of 0 means that no command line is built in: the record itself lies at 0, so no
	// part can.
	if (r->cmdline_offset) {
		const char* line = reinterpret_cast<const char*>(base + r->cmdline_offset);
		// The byte at the stated length is tested first, so strlen is sure to find a NUL no later
		// than there. strlen then catches an earlier NUL, which would cut the line short for
		// whoever reads it as a C string.
		const bool ended = line[r->cmdline_length] == 0 && std::strlen(line) == r->cmdline_length;
		c.rule(ended, name + " command line", std::to_string(r->cmdline_length) + " bytes",
		       "that many bytes before its NUL");
		c.rule(r->cmdline_length <= h.cmdline_size, name + " command line", std::to_string(r->cmdline_length) + " bytes",
		       "at most the kernel's cmdline_size (" + std::to_string(h.cmdline_size) + ")");
		c.print(columns("built-in cmdline", u32x(s.virtual_address + r->cmdline_offset),
				"\"" + printable(base + r->cmdline_offset, r->cmdline_length) + "\""));
	}
	if (!r->ramdisk_offset)
		return;
	// Where the ramdisk lies in memory when the kernel was loaded at 0x100000: the section keeps
	// its distance from the kernel's first byte.
	const uint64_t at = KERNEL_LOAD_ADDR + BUILTIN_OFFSET(h.init_size) + r->ramdisk_offset;
	c.print(columns("built-in ramdisk", u32x(s.virtual_address + r->ramdisk_offset),
			strf("0x%x bytes in %u file%s, at 0x%llx from a BIOS loader", r->ramdisk_size, r->file_count,
			     r->file_count == 1 ? "" : "s", static_cast<unsigned long long>(at))));
	// initrd_addr_max names the highest byte a ramdisk may use, so the last byte is compared and
	// not the end behind it. With a limit of 0x7FFFFFFF a ramdisk may end exactly there.
	c.rule(at + r->ramdisk_size - 1 <= h.initrd_addr_max, name + " ramdisk",
	       strf("0x%llx to 0x%llx", static_cast<unsigned long long>(at),
		    static_cast<unsigned long long>(at + r->ramdisk_size - 1)),
	       "an end at or below initrd_addr_max " + u32x(h.initrd_addr_max));
	// File offsets in the table count from the ramdisk's start, not from the section's, so the
	// entries are applied to this narrower view.
	const byte_view ramdisk = c.file.subspan(s.pointer_to_raw_data + r->ramdisk_offset, r->ramdisk_size);
	for (uint32_t i = 0; i < r->file_count; i++) {
		builtin_file e;
		// Copied out with memcpy because the entry lies at whatever alignment the file gives it.
		std::memcpy(&e, base + r->files_offset + i * sizeof e, sizeof e);
		const std::string file = printable(reinterpret_cast<const uint8_t*>(e.name), strnlen(e.name, sizeof e.name));
		// Added in 64 bits: an offset of 0xFFFFFFF0 with a size of 0x20 would wrap to 0x10 in 32
		// bits and appear to fit.
		const bool inside = uint64_t{e.offset} + e.size <= r->ramdisk_size;
		c.rule(inside, name + " file " + std::to_string(i + 1), strf("0x%x bytes at 0x%x", e.size, e.offset),
		       "inside the ramdisk's " + hex(r->ramdisk_size) + " bytes");
		// An entry that reaches outside is not read, as its view would leave the ramdisk. The
		// remaining files are still checked.
		if (!inside)
			continue;
		// Computed from the stored bytes, and this value is the one printed; the table's value
		// appears only in the broken rule when the two differ.
		const uint32_t crc = crc32_of(ramdisk.subspan(e.offset, e.size));
		c.rule(crc == e.crc32, name + " file " + std::to_string(i + 1) + " CRC-32", strf("0x%08x", e.crc32),
		       strf("0x%08x (the CRC-32 of its bytes)", crc));
		c.print(strf("  %-20s %s  %u bytes, CRC-32 %08x", "", file.c_str(), e.size, crc));
	}
}

// An image that holds mkboot's start program, at its UEFI entry or at
// handover_offset: the firmware enters the program at its first byte, so
// AddressOfEntryPoint names that byte (an entry moved into its code runs
// whatever instruction lies there); its parameter block holds the setup
// header as the file has it (what the EFI hand-over entry reads), and the
// hand-over bits of xloadflags name its hand-over entry, the 64-bit form
// only.
void check_start_program(checker& c, const setup_header& h, const pe_view& pe,
			 const setup_facts& sf)
{
	// Takes the sections from the view read at the start, so it does not depend on how far
	// check_pe_header got.
	if (!pe.sections_read || !sf.known)
		return;
	const section_header& text = pe.sec[TEXT_SECTION];
	const uint32_t entry = pe.opt.address_of_entry_point;
	const std::optional<uint32_t> found = find_start_program(c, text, entry, h.handover_offset);
	// The program may be recognised at an entry outside .text. Its place would then have no offset
	// in the kernel and the comparison with handover_offset no meaning; the entry rule reports
	// such an address.
	if (!found || !text_offset(text, *found))
		return;
	// handover_offset counts from the kernel's first byte, AddressOfEntryPoint from the start of
	// the image, so one value cannot be compared with both.
	const uint32_t program = *found - text.virtual_address; // from the kernel's first byte
	// Can fail only when the program was found through handover_offset, since a program found at
	// the entry is equal to it by definition.
	c.rule(entry == *found, "AddressOfEntryPoint", hex(entry),
	       hex(*found) + " (the entry of mkboot's UEFI start program, which lies at kernel byte " +
		       hex(program) + ", where handover_offset names it)");
	// The kernel's own memory is the kernel's fact, not the header's: the
	// block is compared with the value it holds, which must lie within
	// init_size (0: an older mkboot's block, placed by init_size).
	const uint64_t memory_at = uint64_t{*found} + START_PARAMS_OFFSET + offsetof(start_params, kernel_memory);
	// The block lies in the file, as the program was recognised there, so the 0 stands in for
	// nothing but an empty result. A stored 0 passes the bound as well.
	const uint32_t memory = read_at<uint32_t>(c.file, memory_at).value_or(0);
	c.rule(memory <= h.init_size, "start program kernel_memory", hex(memory),
	       "at most init_size (" + hex(h.init_size) + "), which covers the kernel's own memory and the "
	       "start program behind it");
	// Built from the file's own header and the block's own kernel_memory, so that field cannot
	// cause a difference. What remains to differ is the header copy, which goes stale when a field
	// is edited in the setup header alone.
	const bytes want = start_params_for(h, memory);
	const auto block = c.file.begin() + *found + START_PARAMS_OFFSET;
	// The position in `want` of the first difference, or its end when the block agrees. The
	// comparison stays in the file because find_start_program accepts only a program whose block
	// fits.
	const auto differs = std::mismatch(want.begin(), want.end(), block).first;
	const size_t at = static_cast<size_t>(differs - want.begin());
	// Turns a position in the block into the setup header's own offset: 0x23 bytes into the copy
	// is 0x1F1 + 0x23 = 0x214, code32_start. The value means something only from
	// START_PARAMS_HEADER on, and the text below uses it only then.
	const unsigned header_byte =
		static_cast<unsigned>(SETUP_HEADER_OFFSET + at - START_PARAMS_HEADER);
	c.rule(differs == want.end(), "start program parameter block",
	       at < START_PARAMS_HEADER ? std::string("no header copy (not filled in by mkboot)")
					: strf("a header copy that differs at 0x%x", header_byte),
	       "the setup header as the file has it (the EFI hand-over entry reads the kernel's "
	       "values there)");
	const uint16_t xlf = h.xloadflags;
	// handover_offset is tied to the program only when the header announces the 64-bit hand-over;
	// otherwise loaders ignore the field and this check leaves it alone.
	if (xlf & XLF_EFI_HANDOVER_64)
		c.rule(h.handover_offset == program, "handover_offset", hex(h.handover_offset),
		       hex(program) + " (XLF_EFI_HANDOVER_64: the start program's " +
			       "hand-over entry, at kernel byte " +
			       hex(program + START_HANDOVER_ENTRY) + ")");
	// Asked in every case: a 32-bit loader that believed the bit would jump into 64-bit code.
	c.rule(!(xlf & XLF_EFI_HANDOVER_32), "xloadflags",
	       strf("0x%04x (XLF_EFI_HANDOVER_32)", xlf),
	       "no XLF_EFI_HANDOVER_32 (the start program has no 32-bit hand-over entry)");
}

// A segment's flags as "RWX", "R-X", ...
std::string flag_text(uint32_t f)
{
	// Fixed positions, so that the absence of a right shows as a dash: PF_R and PF_X give "R-X".
	std::string s;
	s += f & PF_R ? 'R' : '-';
	s += f & PF_W ? 'W' : '-';
	s += f & PF_X ? 'X' : '-';
	return s;
}

} // namespace

std::vector<std::string> describe_kernel_kind(byte_view kernel, uint32_t code32_start)
{
	// The long-mode entry's parameter block, where code32_start names it.
	const uint64_t off = uint64_t{code32_start} - KERNEL_LOAD_ADDR + LM_PARAMS_OFFSET;
	// For a code32_start below 0x100000 the offset above has wrapped, and this test discards it
	// unused. At 0x100000 exactly, the block is read at LM_PARAMS_OFFSET of the kernel's bytes.
	const std::optional<lm_params> params =
		code32_start < KERNEL_LOAD_ADDR ? std::nullopt : read_at<lm_params>(kernel, off);
	// The magic is what makes a kernel a 64-bit one here. A block that does not fit in the stored
	// bytes counts as a 32-bit kernel, not as an error.
	if (!params || params->magic != LM_PARAMS_MAGIC)
		return {"Kind: a 32-bit kernel, entered at code32_start in protected mode"};
	// A copy that may be changed: the fields which an older version lacks are given their meaning
	// here, so the lines below need not ask for the version again.
	lm_params p = *params;
	std::vector<std::string> out;
	// Version 1 ended with the segments, version 2 with the flags: what
	// lies behind them is code.
	const bool v1 = p.version == 1, v2 = p.version == 2;
	if (v1)
		p.flags = 0;
	if (v1 || v2) {
		// Versions 1 and 2 have no field for the stack, so the fixed size is shown; the direct map
		// did not exist for them and 0 keeps its line out of the report.
		p.stack_size = BOOT64_STACK_SIZE;
		p.direct_map_offset = 0;
	}
	// Segment size and count are tested before the loop because it indexes a fixed array with the
	// structure's own stride: a larger count would run past it, another size would misread each
	// segment after the first.
	if ((p.version != LM_PARAMS_VERSION && !v1 && !v2) || p.segment_size != LM_SEGMENT_SIZE || p.segment_count == 0 ||
	    p.segment_count > LM_SEGMENTS_MAX) {
		out.push_back(strf("Kind: a 64-bit kernel; this mkboot cannot read its long-mode entry's "
				   "parameters (version %u, %u segments)", p.version, p.segment_count));
		// An unknown version is described and not treated as a broken rule, since this function
		// returns lines for the report alone.
		return out;
	}
	out.push_back(strf("Kind: a 64-bit kernel, entered in long mode at 0x%llx by the long-mode entry",
			   static_cast<unsigned long long>(p.entry)));
	// Only the first line carries the label; the others leave the column blank and read as its
	// continuation.
	for (uint32_t i = 0; i < p.segment_count; i++) {
		const lm_segment& s = p.segments[i];
		out.push_back(strf("  %-20s 0x%016llx -> 0x%08x, 0x%x bytes (0x%x stored), %s", i ? "" : "mapping",
				   static_cast<unsigned long long>(s.vaddr), s.paddr, s.memsz, s.filesz,
				   flag_text(s.flags).c_str()));
	}
	// The end is inclusive and computed in 64 bits, so an area that ends at 4 GiB is shown as
	// 0xffffffff.
	out.push_back(strf("  %-20s 0x%x-0x%llx: the entry's copy, %u table pages, a 0x%x-byte stack",
			   "reserved", p.reserve_base,
			   static_cast<unsigned long long>(uint64_t{p.reserve_base} + p.reserve_size - 1), p.table_pages,
			   p.stack_size));
	out.push_back(strf("  %-20s the first 4 GiB identity-mapped", ""));
	out.push_back(strf("  %-20s %s", "paging", p.flags & LM_FLAG_FIVE_LEVEL
				   ? "five levels where the processor has LA57, else four"
				   : "four levels"));
	if (p.direct_map_offset)
		out.push_back(strf("  %-20s physical memory from 0 at 0x%016llx (tables taken at boot)", "direct map",
				   static_cast<unsigned long long>(p.direct_map_offset)));
	// Each flag adds a line only when it is set, so a kernel without these features gets a shorter
	// description and no list of negatives.
	if (p.flags & LM_FLAG_MOVABLE)
		out.push_back(strf("  %-20s placed anywhere below 4 GiB on a multiple of kernel_alignment, "
				   "mapped from there", "movable"));
	if (p.flags & LM_FLAG_START_PROCESSORS)
		out.push_back(strf("  %-20s every other one started and parked in long mode, 0x%x-byte stacks",
				   "processors", p.ap_stack_size));
	return out;
}

inspection inspect_image(byte_view file, bool verbose)
{
	// The kind is settled first: the offsets of a boot image mean nothing in another file, so any
	// other kind comes back with its description and no rule checked.
	const file_class kind = classify_file(file);
	if (kind.kind != file_kind::boot_image && kind.kind != file_kind::setup_image)
		return inspection{kind.what, false, {}, {}};
	// Read from the whole file, with the certificate table still in it: the directory entry found
	// here is what tells where to cut.
	const pe_view pe = read_pe(file);
	// A signed image: every rule holds for the image in front of its
	// certificate table, as it was before it was signed.
	const certificate_table certs = read_certificates(file, pe);
	// A table at 0x5000 of 0x600 bytes in a file of 0x5600 leaves 0x5000 bytes for the rules, so
	// those that compare with the file's end still hold. A faulty table is not cut off and the
	// rules see the file with it.
	checker c{certs.present && certs.fault.empty() ? file.first(certs.at) : file, verbose, {}};
	// Gives the size of the file as it was passed in, certificate table included, so it can be
	// compared with a directory listing.
	c.print(strf("0x%llx bytes: %s", static_cast<unsigned long long>(file.size()), kind.what.c_str()));
	header_result hr = check_setup_header(c, pe);
	// In a truncated file nearly every later rule would fail for the same reason, so the one line
	// that names the cause is left to stand alone.
	if (c.out.truncated || !hr.hdr)
		return c.out;

	// The kernel's fields, against what the file holds of the kernel:
	// syssize's bytes, the code as far as .text reaches.
	const setup_header& h = *hr.hdr;
	kernel_extent k;
	k.stored = uint64_t{h.syssize} * SYSSIZE_UNIT;
	// Taken as all code unless .text confirms its place behind the setup image. It is capped by
	// the stored bytes, so a VirtualSize that is too large cannot make the code exceed the kernel.
	k.code = k.stored;
	if (pe.sections_read && hr.facts.known && pe.sec[TEXT_SECTION].virtual_address == hr.facts.setup_size)
		k.code = std::min<uint64_t>(pe.sec[TEXT_SECTION].virtual_size, k.stored);
	show_kernel(c, h, k);
	// What kind of kernel the stored bytes enter at code32_start.
	if (k.stored && hr.facts.known && hr.facts.setup_size < c.file.size())
		for (const std::string& line : describe_kernel_kind(c.file.subspan(hr.facts.setup_size), h.code32_start))
			c.print(line);
	// Judged after show_kernel has printed the fields, with the extent just worked out; the
	// PE/COFF rules follow and so come later in the list.
	rule_list kr;
	check_kernel_fields(h, k, kr);
	c.rules(kr);

	check_pe_header(c, hr.facts, certs);
	// Runs on the view from read_pe, as does the built-in check behind it: both return at once
	// when their part of the image is absent.
	check_start_program(c, h, pe, hr.facts);
	check_builtin(c, h, pe, hr.facts);
	// Uses the same finding of a fifth entry that the other checks use, so the filler starts where
	// the accepted table ends.
	check_filler(c, pe.builtin.has_value());
	return c.out;
}

} // namespace mkboot

// The derivation of the setup header and PE/COFF header fields; see
// header_fields.h.
//
// derive_fields runs one step per group of fields, in the order in which
// they depend on each other: the offsets into the kernel's stored bytes,
// the PE/COFF sections (which place the UEFI start program and so fix
// syssize), the kernel's placement, the start program's EFI hand-over
// (handover_offset, xloadflags), the memory it needs (init_size, and the
// kernel's own part of it that the start program places), the
// ramdisk limit above that memory, ".data" in memory, and last the rules
// the whole header must keep. Each step checks what the declaration asks
// of its fields and gives the first fault it finds.
#include "header_fields.h"

#include <algorithm>
#include <bit>

#include <elf.h> // PF_X

#include "pe_format.h"
#include "start_code.h"   // the UEFI start program's size
#include "start_params.h" // where its EFI hand-over entry lies

namespace mkboot {

namespace {

// A declared offset into the kernel must lie below `limit`; `beyond` says
// what ends there.
bool declared_below(const mkboot_decl& d, uint32_t bit, const char* name, uint32_t off,
		    uint64_t limit, const std::string& beyond, std::string& err)
{
	if (declared(d, bit) && off >= limit) {
		err = std::string("declared ") + name + " " + hex(off) + " lies beyond " + beyond;
		return false;
	}
	return true;
}

// The offsets into the kernel: each must name stored bytes, the kernel's
// own, which is stricter than the header rule (that sees the zero padding
// too). The two UEFI entries are checked against ".text" once it is known.
bool derive_offsets(const kernel_layout& k, const mkboot_decl& d, header_fields& f, std::string& err)
{
	const uint64_t stored = k.stored_size;
	if (declared(d, MKBOOT_DECL_PAYLOAD_OFFSET))
		f.payload_offset = d.payload_offset;
	if (declared(d, MKBOOT_DECL_PAYLOAD_LENGTH))
		f.payload_length = d.payload_length;
	const std::string beyond = "the kernel's stored bytes (" + hex(stored) + ")";
	if (uint64_t{f.payload_offset} + f.payload_length > stored) {
		err = "declared payload " + hex(f.payload_offset) + "+" + hex(f.payload_length) + " lies beyond " +
		      beyond;
		return false;
	}
	auto in_stored = [&](uint32_t bit, const char* name, uint32_t off) {
		return declared_below(d, bit, name, off, stored, beyond, err);
	};
	if (!in_stored(MKBOOT_DECL_HANDOVER_OFFSET, "handover_offset", d.handover_offset) ||
	    !in_stored(MKBOOT_DECL_KERNEL_INFO_OFFSET, "kernel_info_offset", d.kernel_info_offset) ||
	    !in_stored(MKBOOT_DECL_EFI64_ENTRY, "efi64_entry", d.efi64_entry) ||
	    !in_stored(MKBOOT_DECL_COMPAT32_ENTRY, "compat32_entry", d.compat32_entry))
		return false;
	if (declared(d, MKBOOT_DECL_HANDOVER_OFFSET))
		f.handover_offset = d.handover_offset;
	if (declared(d, MKBOOT_DECL_KERNEL_INFO_OFFSET))
		f.kernel_info_offset = d.kernel_info_offset;
	return true;
}

// The end of the kernel's code, from its first byte: the stored bytes of
// the last executable segment, or all of them if no segment says it is
// executable.
uint64_t code_end_of(const kernel_layout& k)
{
	uint64_t end = 0;
	for (const kernel_segment& s : k.segments)
		if ((s.flags & PF_X) && !s.data.empty())
			end = std::max<uint64_t>(end, s.paddr - KERNEL_LOAD_ADDR + s.data.size());
	return end ? end : k.stored_size;
}

// Where the UEFI start program goes: the first 16-byte aligned place
// behind the kernel's code that holds none of the kernel's stored bytes.
// Segments are sorted by address.
uint64_t place_start_program(const kernel_layout& k, uint64_t code_end, uint64_t size)
{
	uint64_t at = round_up(code_end, START_PROGRAM_ALIGN);
	for (const kernel_segment& s : k.segments) {
		uint64_t from = s.paddr - KERNEL_LOAD_ADDR, to = from + s.data.size();
		if (to > at && from < at + size)
			at = round_up(to, START_PROGRAM_ALIGN);
	}
	return at;
}

// The PE/COFF sections. File offsets and addresses coincide and there are
// no relocations, so both sections start on a SectionAlignment boundary
// and hold the kernel's bytes where a loader puts them from
// KERNEL_LOAD_ADDR. ".text" runs from the first byte through the kernel's
// code and through the UEFI start program, which a kernel that declares
// no 64-bit UEFI entry gets as its entry; ".data" holds the rest of the
// stored bytes, padded to the FileAlignment. Both together are what syssize
// counts. The UEFI entries must lie in ".text".
bool derive_sections(const kernel_layout& k, const mkboot_decl& d, header_fields& f, std::string& err)
{
	const uint64_t stored = k.stored_size;
	uint64_t code_end = code_end_of(k);
	if (declared(d, MKBOOT_DECL_EFI64_ENTRY)) {
		f.efi64_entry = d.efi64_entry;
	} else {
		const uint64_t size = uefi::start_code_size;
		const uint64_t at = place_start_program(k, code_end, size);
		f.start_program_at = static_cast<uint32_t>(at);
		f.efi64_entry = static_cast<uint32_t>(at);
		code_end = std::max(code_end, at + size);
	}
	const uint64_t text = round_up(code_end, pe::SECTION_ALIGNMENT);
	const uint64_t data_raw = stored > text ? round_up(stored - text, pe::FILE_ALIGNMENT) : 0;
	const std::string beyond = "the kernel's code (.text ends at " + hex(text) +
				   ", behind the last executable segment)";
	auto in_text = [&](uint32_t bit, const char* name, uint32_t off) {
		return declared_below(d, bit, name, off, text, beyond, err);
	};
	if (!in_text(MKBOOT_DECL_EFI64_ENTRY, "efi64_entry", d.efi64_entry) ||
	    !in_text(MKBOOT_DECL_COMPAT32_ENTRY, "compat32_entry", d.compat32_entry))
		return false;
	if (declared(d, MKBOOT_DECL_COMPAT32_ENTRY))
		f.compat32_entry = d.compat32_entry;
	f.syssize = static_cast<uint32_t>((text + data_raw) / SYSSIZE_UNIT);
	f.text_size = static_cast<uint32_t>(text);
	f.data_raw_size = static_cast<uint32_t>(data_raw);
	return true;
}

// The kernel's bytes in the image behind the setup image: ".text" and
// ".data"'s raw data.
uint64_t padded_size(const header_fields& f)
{
	return uint64_t{f.text_size} + f.data_raw_size;
}

// A movable 64-bit kernel in the header: relocatable, at its alignment,
// preferring 0x100000 still, where BIOS loaders put it (they load the
// protected-mode part there, movable or not), and where UEFI firmware may
// well have room for a small kernel. min_alignment is at most 20, 0x100000's
// own (pref_address must be a multiple of 2^min_alignment): a loader that
// finds no room on a multiple of kernel_alignment may put it on any MiB.
constexpr uint8_t MOVABLE_MIN_ALIGNMENT_MAX = 20;
static_assert(KERNEL_LOAD_ADDR == 1u << MOVABLE_MIN_ALIGNMENT_MAX);

// Where the kernel may run and what it can do, which the header cannot
// show to be true: only what the record declares.
bool derive_placement(const kernel_layout& k, const mkboot_decl& d, header_fields& f, std::string& err)
{
	if (declared(d, MKBOOT_DECL_MOVABLE) && !k.movable_alignment) {
		err = "declared movable: only a 64-bit kernel linked in the upper half can be moved (its long-mode "
		      "entry maps it from wherever it lies); a 32-bit kernel whose code runs at any address "
		      "declares relocatable_kernel 1 instead";
		return false;
	}
	constexpr uint32_t LONG_MODE_ONLY = MKBOOT_DECL_BOOT_FLAGS | MKBOOT_DECL_STACK_SIZE | MKBOOT_DECL_DIRECT_MAP_OFFSET;
	if ((d.declared & LONG_MODE_ONLY) && !k.long_mode) {
		err = std::string("declares ") +
		      (declared(d, MKBOOT_DECL_BOOT_FLAGS) ? "boot_flags"
		       : declared(d, MKBOOT_DECL_STACK_SIZE) ? "stack_size" : "direct_map_offset") +
		      ", which only the long-mode entry acts on: a 32-bit kernel is entered on no stack of "
		      "the boot's and maps memory itself (leave it out, or build an x86-64 kernel)";
		return false;
	}
	if (declared(d, MKBOOT_DECL_RELOCATABLE))
		f.relocatable_kernel = d.relocatable_kernel;
	if (k.movable_alignment) {
		f.relocatable_kernel = 1;
		f.kernel_alignment = *k.movable_alignment;
		f.min_alignment = static_cast<uint8_t>(
			std::min(std::countr_zero(*k.movable_alignment), int{MOVABLE_MIN_ALIGNMENT_MAX}));
	}
	if (f.relocatable_kernel && !k.movable_alignment && !declared(d, MKBOOT_DECL_KERNEL_ALIGNMENT)) {
		err = "a relocatable kernel must declare kernel_alignment";
		return false;
	}
	if (declared(d, MKBOOT_DECL_KERNEL_ALIGNMENT) && !k.movable_alignment) {
		f.kernel_alignment = d.kernel_alignment;
		f.min_alignment = static_cast<uint8_t>(std::countr_zero(d.kernel_alignment));
	}
	if (declared(d, MKBOOT_DECL_MIN_ALIGNMENT)) {
		if (!declared(d, MKBOOT_DECL_KERNEL_ALIGNMENT) && !k.movable_alignment) {
			err = "declared min_alignment needs a declared kernel_alignment";
			return false;
		}
		f.min_alignment = d.min_alignment;
	}
	if (declared(d, MKBOOT_DECL_PREF_ADDRESS))
		f.pref_address = d.pref_address;
	if (declared(d, MKBOOT_DECL_XLOADFLAGS)) {
		const uint16_t x = d.xloadflags;
		if ((x & (XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64)) && !declared(d, MKBOOT_DECL_HANDOVER_OFFSET)) {
			err = "xloadflags: a firmware hand-over entry needs a declared handover_offset";
			return false;
		}
		if ((x & XLF_KERNEL_64) && k.stored_size <= KERNEL64_ENTRY_OFFSET) {
			err = "xloadflags: XLF_KERNEL_64 needs a 64-bit entry at offset 0x200, "
			      "beyond the kernel's stored bytes";
			return false;
		}
		f.xloadflags = x;
	}
	return true;
}

// The end of the kernel in memory, from the load address: every segment,
// the zero padding the loader copies behind the stored bytes, and a
// declared init_size (a flat binary's bss).
uint64_t memory_end(const kernel_layout& k, const mkboot_decl& d, const header_fields& f)
{
	const uint64_t end = std::max(k.mem_size, padded_size(f));
	return declared(d, MKBOOT_DECL_INIT_SIZE) ? std::max<uint64_t>(end, d.init_size) : end;
}

// The kernel's own memory from the load address: its stored bytes, every
// segment (a 64-bit kernel's long-mode entry and the memory reserved for it
// among them) and a declared init_size; not the UEFI start program behind
// it, which init_size counts too (memory_end). What the start program
// places the kernel by on UEFI, where it runs from its own copy.
uint64_t kernel_memory_end(const kernel_layout& k, const mkboot_decl& d)
{
	const uint64_t end = std::max(k.mem_size, k.stored_size);
	return declared(d, MKBOOT_DECL_INIT_SIZE) ? std::max<uint64_t>(end, d.init_size) : end;
}

// The EFI hand-over: a kernel with no 64-bit UEFI entry of its own gets
// the start program's hand-over entry, which handover_offset names (the
// program's offset: the entry lies START_HANDOVER_ENTRY into it, where a
// loader calls, handover_offset + 0x200) and XLF_EFI_HANDOVER_64 announces.
// The start program is then the image's only code for the firmware: such a
// kernel cannot declare a hand-over entry of its own. The start program has
// no 32-bit form of the hand-over, and there is no 64-bit entry at
// code32_start + 0x200 for XLF_KERNEL_64 to announce.
static_assert(START_HANDOVER_ENTRY == START_HANDOVER_CALL_OFFSET,
	      "a loader calls handover_offset + 0x200");
static_assert(BOOT_PROTOCOL_VERSION >= 0x020B,
	      "a loader reads handover_offset from protocol 2.11 on");
bool derive_handover(const mkboot_decl& d, header_fields& f, std::string& err)
{
	if (!f.start_program_at)
		return true;
	const uint16_t handover_bits = XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64;
	if (declared(d, MKBOOT_DECL_HANDOVER_OFFSET) || (f.xloadflags & handover_bits)) {
		err = "declared handover_offset: a kernel without a 64-bit UEFI entry of its own "
		      "(efi64_entry) gets mkboot's UEFI start program, whose EFI hand-over entry "
		      "handover_offset names";
		return false;
	}
	f.handover_offset = *f.start_program_at;
	f.xloadflags |= XLF_EFI_HANDOVER_64;
	return true;
}

// A declared init_size below the kernel's size in memory. It counts from
// the load address: a kernel linked above it, whose declared size would do
// from there, is told that this is why.
std::string init_size_too_small(const kernel_layout& k, const mkboot_decl& d)
{
	const uint64_t own = own_mem_size(k);
	std::string err = "declared init_size " + hex(d.init_size) +
			  " is smaller than the kernel's size in memory (" + hex(own) + ")";
	const uint64_t linked = k.segments.empty() ? KERNEL_LOAD_ADDR : k.segments.front().paddr;
	const uint64_t above = linked - KERNEL_LOAD_ADDR;
	if (above > 0 && d.init_size + above >= own)
		err += ": init_size counts from " + hex(KERNEL_LOAD_ADDR) + ", and the kernel is linked at " +
		       hex(linked) + ", " + hex(above) + " bytes above; declare init_size " + hex(own) +
		       " (the kernel's end - 0x100000), or link the kernel at 0x100000";
	return err;
}

// init_size: the memory from the load address, in units of the alignment.
// A declared init_size must cover the kernel's own memory; the memory mkboot
// reserves behind a 64-bit kernel lies behind the declared size, and the
// header's init_size covers both.
bool derive_init_size(const kernel_layout& k, const mkboot_decl& d, header_fields& f, std::string& err)
{
	if (declared(d, MKBOOT_DECL_INIT_SIZE) && d.init_size < own_mem_size(k)) {
		err = init_size_too_small(k, d);
		return false;
	}
	const uint64_t unit = std::has_single_bit(f.kernel_alignment) ? f.kernel_alignment : 1;
	const uint64_t init_size = round_up(memory_end(k, d, f), unit);
	if (init_size > PLACEABLE_END - KERNEL_LOAD_ADDR) {
		err = "kernel too large: init_size " + hex(init_size) + " from " + hex(KERNEL_LOAD_ADDR) +
		      " reaches past " + hex(PLACEABLE_END) + ", " + PLACEABLE_END_NOTE;
		return false;
	}
	f.init_size = static_cast<uint32_t>(init_size);
	f.kernel_memory = static_cast<uint32_t>(kernel_memory_end(k, d));
	return true;
}

// A loader puts a ramdisk above the kernel's memory, in whole pages, and
// ends it at or below initrd_addr_max: a declared limit must leave room
// for a page there.
bool derive_initrd_addr_max(const mkboot_decl& d, header_fields& f, std::string& err)
{
	if (!declared(d, MKBOOT_DECL_INITRD_ADDR_MAX))
		return true;
	const uint64_t kernel_end = KERNEL_LOAD_ADDR + uint64_t{f.init_size};
	const uint64_t lowest = round_up(kernel_end, RAMDISK_PAGE) + RAMDISK_PAGE - 1;
	if (d.initrd_addr_max < lowest) {
		err = "declared initrd_addr_max " + hex(d.initrd_addr_max) +
		      " leaves no room for a ramdisk above the kernel's memory (" + hex(KERNEL_LOAD_ADDR) +
		      " to " + hex(kernel_end - 1) + ", init_size " + hex(f.init_size) + "): declare " +
		      hex(lowest) + " at least, room for one 4 KiB page";
		return false;
	}
	f.initrd_addr_max = d.initrd_addr_max;
	return true;
}

// ".data" in memory: to the end of the kernel in memory, and never empty.
bool derive_data_size(const kernel_layout& k, const mkboot_decl& d, header_fields& f, std::string& err)
{
	const uint64_t text = f.text_size;
	const uint64_t in_memory = round_up(memory_end(k, d, f) - text, pe::SECTION_ALIGNMENT);
	const uint64_t data_size = std::max<uint64_t>(in_memory, pe::SECTION_ALIGNMENT);
	if (text + data_size > ADDRESS_LIMIT - KERNEL_LOAD_ADDR) {
		err = "kernel too large: its PE/COFF image (" + hex(text + data_size) + " bytes) from " +
		      hex(KERNEL_LOAD_ADDR) + " extends past 4 GiB";
		return false;
	}
	f.data_size = static_cast<uint32_t>(data_size);
	return true;
}

// The header these fields give must keep the rules mkboot --info checks.
// A broken rule is the declaration's fault when the record declared the
// field it names, else the kernel's.
bool check_header_rules(const mkboot_decl& d, const header_fields& f, std::string& err)
{
	setup_header h{};
	h.code32_start = KERNEL_LOAD_ADDR;
	write_header_fields(f, h);
	rule_list broken;
	check_kernel_fields(h, {padded_size(f), f.text_size}, broken);
	if (broken.empty())
		return true;
	const broken_rule& r = broken.front();
	static constexpr struct {
		const char* field;
		uint32_t bit;
	} from_decl[] = {
		{"relocatable_kernel", MKBOOT_DECL_RELOCATABLE}, {"kernel_alignment", MKBOOT_DECL_KERNEL_ALIGNMENT},
		{"min_alignment", MKBOOT_DECL_MIN_ALIGNMENT},    {"pref_address", MKBOOT_DECL_PREF_ADDRESS},
		{"kernel_alignment", MKBOOT_DECL_MOVABLE},       {"min_alignment", MKBOOT_DECL_MOVABLE},
		{"xloadflags", MKBOOT_DECL_XLOADFLAGS},          {"init_size", MKBOOT_DECL_INIT_SIZE},
		{"pref_address + init_size", MKBOOT_DECL_PREF_ADDRESS | MKBOOT_DECL_INIT_SIZE},
		{"payload", MKBOOT_DECL_PAYLOAD_OFFSET | MKBOOT_DECL_PAYLOAD_LENGTH},
		{"handover_offset", MKBOOT_DECL_HANDOVER_OFFSET},
		{"kernel_info_offset", MKBOOT_DECL_KERNEL_INFO_OFFSET},
		{"initrd_addr_max", MKBOOT_DECL_INITRD_ADDR_MAX},
	};
	bool by_decl = false;
	for (const auto& e : from_decl)
		by_decl |= r.field == e.field && declared(d, e.bit);
	err = std::string(by_decl ? "the declaration record" : "the kernel") +
	      " gives a setup header that breaks a rule: " + r.line();
	return false;
}

} // namespace

bool derive_fields(const kernel_layout& k, header_fields& f, std::string& err)
{
	f = header_fields{};
	const mkboot_decl d = declaration_of(k);
	if (k.entry != KERNEL_LOAD_ADDR)
		f.code32_start = k.entry;
	return derive_offsets(k, d, f, err) && derive_sections(k, d, f, err) &&
	       derive_placement(k, d, f, err) && derive_handover(d, f, err) &&
	       derive_init_size(k, d, f, err) && derive_initrd_addr_max(d, f, err) &&
	       derive_data_size(k, d, f, err) && check_header_rules(d, f, err);
}

uint64_t least_flat_memory(uint64_t size, bool own_uefi_entry)
{
	// One segment, all of it code: the start program goes right behind it,
	// as place_start_program puts it.
	const uint64_t code_end = own_uefi_entry ? size : round_up(size, START_PROGRAM_ALIGN) + uefi::start_code_size;
	return round_up(code_end, pe::SECTION_ALIGNMENT);
}

void write_header_fields(const header_fields& f, setup_header& h)
{
	h.syssize = f.syssize;
	if (f.code32_start)
		h.code32_start = *f.code32_start;
	h.init_size = f.init_size;
	h.payload_offset = f.payload_offset;
	h.payload_length = f.payload_length;
	h.handover_offset = f.handover_offset;
	h.kernel_info_offset = f.kernel_info_offset;
	h.relocatable_kernel = f.relocatable_kernel;
	h.kernel_alignment = f.kernel_alignment;
	h.min_alignment = f.min_alignment;
	h.pref_address = f.pref_address;
	h.xloadflags = f.xloadflags;
	h.initrd_addr_max = f.initrd_addr_max;
}

} // namespace mkboot

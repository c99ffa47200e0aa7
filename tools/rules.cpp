// The rules of a boot image shared by mkboot --info and the builder; see rules.h.
#include "rules.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pe_format.h"

namespace mkboot {

namespace {

constexpr uint8_t MAX_MIN_ALIGNMENT = 31;            // 2^31 is the largest u32 power of two
// The field is stored little-endian, so 0x6AEB lies in the image as EB 6A. The displacement 0x6A
// counts from the end of the two-byte instruction: 0x202 + 0x6A = 0x26C.
constexpr uint16_t JUMP_TO_ENTRY_CODE = 0x6AEB;      // EB 6A: a short jump from 0x202 to 0x26C

// Records a rule only when `ok` is false, so the list keeps the order in which the checks run. The
// texts are built before the call even for a rule that holds, so building them must be valid for
// every input.
void add(rule_list& out, bool ok, std::string field, std::string holds, std::string should)
{
	if (!ok)
		out.push_back({std::move(field), std::move(holds), std::move(should)});
}

struct flag_name {
	// A mask with exactly one bit set: names() compares it for equality with a single bit, so a
	// mask of several bits would never match.
	uint32_t bit;
	const char* name;
};

// The set bits of `v` in bit order, by name where `table` has one.
std::string names(uint32_t v, std::span<const flag_name> table)
{
	// Without this case a value of 0 would give an empty string, since the loop below appends only
	// for set bits.
	if (v == 0)
		return "none";
	std::string s;
	for (unsigned bit = 0; bit < 32; bit++) {
		const uint32_t m = 1u << bit;
		if (!(v & m))
			continue;
		// With the table of pe_characteristics_names, 0x0012 gives "EXECUTABLE_IMAGE bit 4": bit 1
		// has an entry, bit 4 has none and is shown by its number.
		const auto f = std::find_if(table.begin(), table.end(), [&](const flag_name& n) { return n.bit == m; });
		s += s.empty() ? "" : " ";
		s += f != table.end() ? std::string(f->name) : "bit " + std::to_string(bit);
	}
	return s;
}

// One field that holds the same value in every image.
struct fixed_field {
	const char* name;
	size_t offset; // in the image
	// In bytes, at most 8, because check_fixed_fields copies the field into a uint64_t.
	unsigned width;
	uint64_t value;
	const char* why;
};

// Expands to two initialisers, `offset` and `width`, both taken from the struct member, so a table
// row cannot disagree with the header's layout.
#define AT(f) (SETUP_HEADER_OFFSET + offsetof(setup_header, f)), sizeof(setup_header::f)
const fixed_field FIXED[] = {
	{"root_flags", AT(root_flags), 0x0001, "(a constant of this header)"},
	{"ram_size", AT(ram_size), 0, "(unused: 0)"},
	{"vid_mode", AT(vid_mode), MODE_REQ_STANDARD,
	 "(normal, 80x25 text: a loader writes its vga= request over it)"},
	{"root_dev", AT(root_dev), 0, "(unused: 0)"},
	{"boot_flag", AT(boot_flag), SETUP_BOOT_FLAG, "(the mark of a boot sector)"},
	{"jump", AT(jump), JUMP_TO_ENTRY_CODE,
	 "(a short jump to the entry code at 0x26c, right behind the header)"},
	{"header", AT(header), SETUP_HDR_MAGIC, "(\"HdrS\", the mark of this header)"},
	{"version", AT(version), BOOT_PROTOCOL_VERSION,
	 "(the header layout that runs through kernel_info_offset)"},
	{"realmode_swtch", AT(realmode_swtch), 0,
	 "(0: a loader's hook, which the stage would call; the loader sets it)"},
	{"start_sys_seg", AT(start_sys_seg), SYSSEG, "(a constant of this header)"},
	{"type_of_loader", AT(type_of_loader), 0, "(0: the boot loader fills it in)"},
	{"loadflags", AT(loadflags), LOADED_HIGH,
	 "(the kernel is loaded at 0x100000; a loader sets the other bits)"},
	{"setup_move_size", AT(setup_move_size), 0x8000, "(a constant of this header)"},
	{"ramdisk_image", AT(ramdisk_image), 0, "(0: the boot loader fills it in)"},
	{"ramdisk_size", AT(ramdisk_size), 0, "(0: the boot loader fills it in)"},
	{"bootsect_kludge", AT(bootsect_kludge), 0, "(unused: 0)"},
	{"ext_loader_ver", AT(ext_loader_ver), 0, "(0: the boot loader fills it in)"},
	{"ext_loader_type", AT(ext_loader_type), 0, "(0: the boot loader fills it in)"},
	{"cmd_line_ptr", AT(cmd_line_ptr), 0, "(0: the boot loader fills it in)"},
	{"cmdline_size", AT(cmdline_size), 0x7FF, "(command lines of up to 2047 bytes)"},
	{"hardware_subarch", AT(hardware_subarch), 0, "(0: a PC)"},
	{"hardware_subarch_data", AT(hardware_subarch_data), 0, "(unused on a PC: 0)"},
	{"setup_data", AT(setup_data), 0, "(0: the boot loader fills it in)"},
};
#undef AT

// Formats both the value found and the value wanted, so the two sides of a broken rule read alike.
// The jump is shown as its bytes in memory order, 0x6AEB as "eb 6a".
std::string shown(const fixed_field& f, uint64_t v)
{
	if (f.offset == SETUP_HEADER_OFFSET + offsetof(setup_header, jump))
		return strf("%02x %02x", static_cast<unsigned>(v & 0xFF), static_cast<unsigned>(v >> 8));
	// Two hex digits for each byte of the field: 0x7FF in a field of 4 bytes becomes 0x000007ff.
	std::string s = strf("0x%0*llx", static_cast<int>(f.width * 2), static_cast<unsigned long long>(v));
	if (f.offset == SETUP_HEADER_OFFSET + offsetof(setup_header, loadflags))
		s += " (" + loadflags_names(static_cast<uint8_t>(v)) + ")";
	return s;
}

} // namespace

void check_fixed_fields(const setup_header& h, rule_list& out)
{
	// A byte copy of the header lets one loop read fields of different widths by offset. The
	// table's offsets count from the start of the image, hence the subtraction of
	// SETUP_HEADER_OFFSET below.
	uint8_t raw[sizeof h];
	std::memcpy(raw, &h, sizeof h);
	for (const fixed_field& f : FIXED) {
		// Must start at 0: the copy fills only the low `width` bytes, which on a little-endian
		// host are the value's low bytes.
		uint64_t v = 0;
		std::memcpy(&v, raw + (f.offset - SETUP_HEADER_OFFSET), f.width);
		add(out, v == f.value, f.name, shown(f, v), shown(f, f.value) + " " + f.why);
	}
}

void check_kernel_fields(const setup_header& h, const kernel_extent& k, rule_list& out)
{
	// Decides how far the checks go: the rules on the header's own fields run in both cases, those
	// that compare with the kernel's bytes only when there are some.
	const bool kernel = k.stored != 0;
	const uint32_t align = h.kernel_alignment;
	const uint8_t reloc = h.relocatable_kernel, min = h.min_alignment;
	const uint16_t xlf = h.xloadflags;
	const uint64_t pref = h.pref_address, init = h.init_size;
	// False for 0 as well, so the later steps guarded by it neither count the trailing zeros of a
	// bad alignment nor divide by zero.
	const bool align_ok = std::has_single_bit(align);

	add(out, reloc <= 1, "relocatable_kernel", std::to_string(reloc), "0 or 1");
	add(out, align_ok, "kernel_alignment", hex(align), "a power of two");
	// For a power of two the trailing zeros are its exponent: kernel_alignment 0x200000 allows
	// min_alignment up to 21. With a bad alignment there is no exponent to compare with, so only
	// the general limit applies.
	if (align_ok)
		add(out, min <= std::countr_zero(align), "min_alignment", std::to_string(min),
		    strf("at most %d (2^min_alignment must not exceed kernel_alignment %s)",
			 std::countr_zero(align), hex(align).c_str()));
	else
		add(out, min <= MAX_MIN_ALIGNMENT, "min_alignment", std::to_string(min), "at most 31");

	add(out, pref >= KERNEL_LOAD_ADDR, "pref_address", hex(pref), "at least 0x100000");
	// The guard keeps the shift in range: min_alignment is a byte and could be up to 255, while
	// shifting a 64-bit value by 64 or more is undefined.
	if (min <= MAX_MIN_ALIGNMENT)
		add(out, pref % (1ull << min) == 0, "pref_address", hex(pref),
		    "a multiple of 2^min_alignment (" + hex(1ull << min) + ")");
	if (reloc == 0)
		add(out, pref == KERNEL_LOAD_ADDR, "pref_address", hex(pref),
		    "0x100000 (a kernel that is not relocatable runs where it is loaded)");
	// The address is compared first so that the subtraction cannot wrap, and the size is held
	// against the room left instead of forming a sum that could overflow 64 bits. For pref_address
	// 0x1000000 the room is 0xFDC00000.
	add(out, pref < PLACEABLE_END && init <= PLACEABLE_END - pref, "pref_address + init_size",
	    hex(pref) + " + " + hex(init),
	    "an end at or below " + hex(PLACEABLE_END) + ", " + PLACEABLE_END_NOTE +
		    " (the kernel where it prefers to run)");

	// A loader puts the ramdisk above the kernel and below initrd_addr_max
	// (its last byte at or below it), in whole pages: there must be room for
	// one page at least above the kernel's memory from 0x100000 (a loader
	// that rounds the ramdisk's start down to a page would otherwise put it
	// over the kernel). A kernel whose memory reaches past the default limit
	// may keep that: it takes no ramdisk.
	const uint64_t kernel_end = uint64_t{KERNEL_LOAD_ADDR} + init;
	// The last byte of the first whole page above the kernel. With init_size 0x123400 the kernel
	// ends at 0x223400, the page starts at 0x224000 and the result is 0x224FFF.
	const uint64_t page_end = round_up(kernel_end, RAMDISK_PAGE) + RAMDISK_PAGE - 1;
	// Caps the demand at the default limit: init_size 0x80000000 gives a page end of 0x80100FFF,
	// but 0x7FFFFFFF is still accepted.
	const uint64_t ramdisk_floor = std::min<uint64_t>(page_end, SAFE_INITRD_ADDR_MAX);
	add(out, h.initrd_addr_max >= ramdisk_floor, "initrd_addr_max", strf("0x%08x", h.initrd_addr_max),
	    "at least " + hex(ramdisk_floor) +
		    (ramdisk_floor == page_end ? " (room for a 4 KiB ramdisk page above the kernel's memory, "
						 "which ends at " + hex(kernel_end) + ", 0x100000 + init_size)"
					       : std::string(" (the default)")));

	add(out, (xlf & ~XLF_KNOWN_BITS) == 0, "xloadflags", strf("0x%04x", xlf),
	    "only bits 0 to 6 (unknown: " + xloadflags_names(xlf & ~XLF_KNOWN_BITS) + ")");
	if (xlf & XLF_CAN_BE_LOADED_ABOVE_4G)
		add(out, (xlf & XLF_KERNEL_64) && reloc == 1, "xloadflags",
		    strf("0x%04x (%s)", xlf, xloadflags_names(xlf).c_str()),
		    "XLF_KERNEL_64 and relocatable_kernel 1 beside XLF_CAN_BE_LOADED_ABOVE_4G");

	// The rules after this block compare with `stored` and `code`, which say nothing without a
	// kernel, so the function ends here after checking the default entry.
	if (!kernel) {
		add(out, h.code32_start == KERNEL_LOAD_ADDR, "code32_start", strf("0x%08x", h.code32_start),
		    "0x00100000 (no kernel yet: its first byte)");
		return;
	}

	// The kernel's own bytes: entries and offsets must name them.
	const uint64_t stored = k.stored, code = k.code;
	const uint64_t entry = h.code32_start;
	// The range is half-open: 0x3000 bytes of code allow 0x100000 to 0x102FFF. With no code every
	// entry fails, and the message then avoids computing a last address of 0x100000 - 1.
	add(out, entry >= KERNEL_LOAD_ADDR && entry - KERNEL_LOAD_ADDR < code, "code32_start",
	    strf("0x%08x", h.code32_start),
	    code ? "an address in the kernel's code (" + hex(KERNEL_LOAD_ADDR) + " to " +
			   hex(KERNEL_LOAD_ADDR + code - 1) + ", .text)"
		 : std::string("an address in the kernel's code (.text is empty)"));
	// Strictly greater, so that at least the entry's first byte exists: 0x200 stored bytes are too
	// few, 0x201 pass.
	if (xlf & XLF_KERNEL_64)
		add(out, stored > KERNEL64_ENTRY_OFFSET, "xloadflags", strf("0x%04x (XLF_KERNEL_64)", xlf),
		    "no XLF_KERNEL_64: its 64-bit entry at kernel byte 0x200 lies beyond the kernel's " +
			    hex(stored) + " bytes");
	auto offset_rule = [&](const char* name, uint32_t v) {
		add(out, v == 0 || v < stored, name, hex(v),
		    "0 (none) or an offset into the kernel's " + hex(stored) + " bytes");
	};
	offset_rule("handover_offset", h.handover_offset);
	// offset_rule accepts 0 as "none", so an announced hand-over entry needs this second check to
	// demand a real offset.
	if (xlf & (XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64))
		add(out, h.handover_offset != 0, "handover_offset", hex(h.handover_offset),
		    "an offset other than 0 (xloadflags announces an EFI hand-over entry: " +
			    xloadflags_names(xlf & (XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64)) +
			    ", at kernel byte handover_offset + 0x200)");
	offset_rule("kernel_info_offset", h.kernel_info_offset);
	// Widened to 64 bits before adding, so that 0xFFFFFFF0 + 0x20 gives 0x100000010 and fails
	// instead of wrapping to 0x10. The end may equal `stored`, and an absent payload of 0+0
	// passes.
	add(out, uint64_t{h.payload_offset} + h.payload_length <= stored, "payload",
	    hex(h.payload_offset) + "+" + hex(h.payload_length),
	    "bytes inside the kernel's " + hex(stored) + " bytes");

	add(out, init >= stored, "init_size", hex(init),
	    "at least " + hex(stored) + " (the kernel's bytes in the file, which the loader copies)");
	if (align_ok)
		add(out, init % align == 0, "init_size", hex(init),
		    "a multiple of kernel_alignment " + hex(align));
	// The earlier end check starts from pref_address; this one covers a kernel that runs from
	// 0x100000, which leaves at most 0xFEB00000 bytes.
	add(out, init <= PLACEABLE_END - KERNEL_LOAD_ADDR, "init_size", hex(init),
	    "at most " + hex(PLACEABLE_END - KERNEL_LOAD_ADDR) +
		    " (from 0x100000 the kernel's memory must end at " + hex(PLACEABLE_END) + " or below, " +
		    PLACEABLE_END_NOTE + ")");
}

std::string loadflags_names(uint8_t v)
{
	static constexpr flag_name table[] = {
		{LOADED_HIGH, "LOADED_HIGH"}, {KASLR_FLAG, "KASLR_FLAG"}, {QUIET_FLAG, "QUIET_FLAG"},
		{KEEP_SEGMENTS, "KEEP_SEGMENTS"}, {CAN_USE_HEAP, "CAN_USE_HEAP"}};
	return names(v, table);
}

std::string xloadflags_names(uint16_t v)
{
	static constexpr flag_name table[] = {
		{XLF_KERNEL_64, "XLF_KERNEL_64"},
		{XLF_CAN_BE_LOADED_ABOVE_4G, "XLF_CAN_BE_LOADED_ABOVE_4G"},
		{XLF_EFI_HANDOVER_32, "XLF_EFI_HANDOVER_32"},
		{XLF_EFI_HANDOVER_64, "XLF_EFI_HANDOVER_64"},
		{XLF_EFI_KEXEC, "XLF_EFI_KEXEC"},
		{XLF_5LEVEL, "XLF_5LEVEL"},
		{XLF_5LEVEL_ENABLED, "XLF_5LEVEL_ENABLED"}};
	return names(v, table);
}

std::string pe_characteristics_names(uint16_t v)
{
	// The COFF file characteristics (PE/COFF format).
	static constexpr flag_name table[] = {
		{0x0001, "RELOCS_STRIPPED"}, {0x0002, "EXECUTABLE_IMAGE"},
		{0x0004, "LINE_NUMS_STRIPPED"}, {0x0008, "LOCAL_SYMS_STRIPPED"},
		{0x0010, "AGGRESSIVE_WS_TRIM"}, {0x0020, "LARGE_ADDRESS_AWARE"},
		{0x0080, "BYTES_REVERSED_LO"}, {0x0100, "32BIT_MACHINE"},
		{0x0200, "DEBUG_STRIPPED"}, {0x0400, "REMOVABLE_RUN_FROM_SWAP"},
		{0x0800, "NET_RUN_FROM_SWAP"}, {0x1000, "SYSTEM"}, {0x2000, "DLL"},
		{0x4000, "UP_SYSTEM_ONLY"}, {0x8000, "BYTES_REVERSED_HI"}};
	return names(v, table);
}

// For example, the .text value 0x60000020 gives "CODE EXECUTE READ", in bit order rather than
// table order.
std::string section_characteristics_names(uint32_t v)
{
	static constexpr flag_name table[] = {
		{pe::SCN_CNT_CODE, "CODE"}, {pe::SCN_CNT_INITIALIZED_DATA, "INITIALIZED_DATA"},
		{pe::SCN_MEM_DISCARDABLE, "DISCARDABLE"}, {pe::SCN_MEM_EXECUTE, "EXECUTE"},
		{pe::SCN_MEM_READ, "READ"}, {pe::SCN_MEM_WRITE, "WRITE"}};
	return names(v, table);
}

} // namespace mkboot

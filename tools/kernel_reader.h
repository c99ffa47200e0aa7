// The kernel readers of mkboot: a kernel file laid out as a loader puts it
// in memory from KERNEL_LOAD_ADDR, with its declaration record. An i386 or
// x86-64 ELF executable is read by one reader for both classes (placed by
// its segments' physical addresses; a 64-bit kernel also gets the
// long-mode entry, layout64.h); any other file that is not recognisably
// something else is a flat binary, loaded as it is, when it holds a
// declaration record or mkboot is told so (--flat).
//
// Every function that can fail returns false and leaves one line of English
// (no trailing newline) in `err`.
#ifndef MKBOOT_KERNEL_READER_H
#define MKBOOT_KERNEL_READER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bootparam.h"   // KERNEL_LOAD_ADDR
#include "helpers.h"     // bytes, byte_view
#include "mkboot_decl.h" // mkboot_decl, MKBOOT_DECL_*

namespace mkboot {

// One loadable piece of the kernel, by physical address.
struct kernel_segment {
	uint32_t paddr;
	uint32_t memsz;
	uint32_t flags; // ELF PF_X, PF_W, PF_R; a flat binary is one segment with all three
	bytes data;     // the stored bytes (the ELF p_filesz); the rest of memsz is bss
};

// The protected-mode part as a loader puts it in memory from KERNEL_LOAD_ADDR.
// The stored part runs from KERNEL_LOAD_ADDR to the last stored byte of any
// segment; what no segment stores in it is zero. It is only put together by
// stored_bytes and build_image, so that laying out a kernel with far-apart
// segments costs no memory for the gap.
struct kernel_layout {
	uint64_t stored_size = 0;              // length of the stored part
	uint64_t mem_size = 0;                 // KERNEL_LOAD_ADDR up to the end of the last segment
	std::optional<uint64_t> own_mem_size;  // mem_size of the kernel's own segments, where mkboot adds
	                                       // memory behind them (a 64-bit kernel's long-mode entry)
	uint32_t entry = KERNEL_LOAD_ADDR;     // physical address of the 32-bit entry
	std::vector<kernel_segment> segments;  // sorted by paddr, none empty
	std::optional<mkboot_decl> decl;       // the kernel's declaration record, if any
	std::optional<uint32_t> movable_alignment; // a movable 64-bit kernel: its alignment (layout64.h)
	bool elf = false;                      // read from an ELF file (else a flat binary)
	bool long_mode = false;                // a 64-bit kernel, behind the long-mode entry
	uint64_t zero_gap = 0;                 // stored bytes no segment fills (before and between segments)
	uint64_t zero_run = 0;                 // a flat binary: its longest run of zero bytes,
	uint64_t zero_run_at = 0;              // from this kernel byte
	std::string stray_decl;                // an ELF kernel without a section .mkboot: where in
	                                       // the file a record lies that mkboot does not read
	                                       // ("file offset 0x1040, in section .rodata"), if any
	std::string code64;                    // a flat binary whose entry reads as 64-bit code:
	                                       // its bytes and why ("48 89 f7, a REX.W prefix")
};

// What mkboot's command line declares of a kernel beside its record: taken
// into the record (a kernel without one gets one), where a field the record
// declares too must hold the same value.
struct declared_options {
	bool movable = false;                // --movable: MKBOOT_DECL_MOVABLE
	std::optional<uint32_t> alignment;   // --movable=ALIGN: kernel_alignment
	bool five_level = false;             // --five-level: MKBOOT_BOOT_FIVE_LEVEL in boot_flags
	std::optional<uint32_t> stack_size;  // --stack-size=SIZE
	std::optional<uint64_t> direct_map_offset; // --direct-map-offset=ADDR
};

// Lay out a kernel file (ELF when it starts with the ELF magic, else flat)
// and find its declaration record, with `options` taken into it. A file that is recognisably something
// else (a boot image, a setup image, a PE file, a text file, a compressed
// file) is refused, saying what it is. A file that is no ELF file is a flat
// binary when it holds a declaration record, or when `flat` (--flat) says
// so; otherwise it is refused, saying what it looks like. `flat` refuses an
// ELF file.
bool load_kernel(byte_view file, kernel_layout& out, std::string& err, bool flat = false,
		 const declared_options& options = {});

// What the start of a kernel file (its first FILE_KIND_WINDOW bytes, or all
// of a shorter file) and its size decide before the rest is read: a file
// that is recognisably no kernel, --flat given for an ELF file, a flat
// binary too large to be placed below PLACEABLE_END with the UEFI start
// program behind it (unless a record in those first bytes declares an
// entry of its own). load_kernel checks the same; the builder asks first,
// so that such a file is never read whole.
bool check_kernel_start(byte_view start, uint64_t size, bool flat, std::string& err);

// Whether the first instruction of `code` is plainly 64-bit code, which a
// 32-bit entry would run as other instructions: a 64-bit kernel made flat
// by objcopy -O binary. Plainly: behind at most a few one-byte
// instructions that both modes share (cli, cld, nop, push of the frame
// pointer), endbr64, or a REX.W prefix in front of one of the usual
// register moves and arithmetic, which in 32-bit code would be a "dec"
// of a register that no kernel entry starts with. Returns those bytes and
// what they are ("48 89 f7, a REX.W prefix"), or "".
std::string code64_start(byte_view code);

// The stored part, gaps filled with zeros.
bytes stored_bytes(const kernel_layout& kernel);

// A loadable segment of an ELF file and its index among the program
// headers, as the ELF reader hands a 64-bit kernel's segments on to its
// virtual layout (layout64.h).
template <typename Phdr>
struct elf_load {
	unsigned index;
	Phdr ph;
};

// The kernel's declaration record; a kernel that has none declares nothing.
inline mkboot_decl declaration_of(const kernel_layout& kernel)
{
	return kernel.decl.value_or(mkboot_decl{});
}

// The kernel's own size in memory from KERNEL_LOAD_ADDR, without what
// mkboot adds behind it.
inline uint64_t own_mem_size(const kernel_layout& kernel)
{
	return kernel.own_mem_size.value_or(kernel.mem_size);
}

// Whether the record declares the field of `bit` (MKBOOT_DECL_*).
inline bool declared(const mkboot_decl& d, uint32_t bit)
{
	return (d.declared & bit) != 0;
}

} // namespace mkboot

#endif

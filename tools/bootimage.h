// Boot image assembly for mkboot: the setup image checks, the kernel layout
// (flat binary or 32-bit ELF, placed from KERNEL_LOAD_ADDR), the setup header
// and PE/COFF header fields derived from it, and the atomic write of the result.
//
// Every function that can fail returns false and leaves one line of English
// (no trailing newline) in `err`.
#ifndef MKBOOT_BOOTIMAGE_H
#define MKBOOT_BOOTIMAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h> // mode_t, dev_t, ino_t

#include "bootparam.h"   // setup_header, KERNEL_LOAD_ADDR, XLF_*
#include "mkboot_decl.h" // mkboot_decl, MKBOOT_DECL_*
#include "rules.h"       // byte_view, the header rules

namespace mkboot {

using bytes = std::vector<uint8_t>;

// Values given to a kernel that declares nothing: they claim nothing the
// kernel may not do. The kernel is not moved (it runs where it is linked),
// and 0x100000 is a multiple of the page-sized alignment unit, so that unit
// is true of it; a larger unit would only inflate init_size.
constexpr uint32_t SAFE_KERNEL_ALIGNMENT = 0x1000;
constexpr uint8_t SAFE_MIN_ALIGNMENT = 12;              // log2(SAFE_KERNEL_ALIGNMENT)
constexpr uint64_t SAFE_PREF_ADDRESS = KERNEL_LOAD_ADDR;
constexpr uint8_t SAFE_RELOCATABLE = 0;
constexpr uint16_t SAFE_XLOADFLAGS = 0;
// A ramdisk below 2 GiB: where any loader can put one, and within reach of a
// kernel that addresses memory with signed 32-bit numbers.
constexpr uint32_t SAFE_INITRD_ADDR_MAX = DEFAULT_INITRD_ADDR_MAX;

constexpr uint32_t START_PROGRAM_ALIGN = 16;            // where the UEFI start program goes behind the kernel
constexpr uint64_t ZERO_GAP_WARNING = 0x100000;         // zeros in the image worth a warning (1 MiB)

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
	uint32_t entry = KERNEL_LOAD_ADDR;     // physical address of the 32-bit entry
	std::vector<kernel_segment> segments;  // sorted by paddr, none empty
	std::optional<mkboot_decl> decl;       // the kernel's declaration record, if any
	bool elf = false;                      // read from an ELF file (else a flat binary)
	uint64_t zero_gap = 0;                 // stored bytes no segment fills (before and between segments)
};

// The setup header and PE/COFF header fields mkboot writes; nothing else in
// the setup image changes. The PE/COFF values count from the kernel's first
// byte; build_image adds setup_size, where ".text" starts.
struct header_fields {
	uint32_t syssize = 0;
	std::optional<uint32_t> code32_start;  // set only when the entry is not KERNEL_LOAD_ADDR
	uint32_t init_size = 0;
	uint32_t payload_offset = 0;
	uint32_t payload_length = 0;
	uint32_t handover_offset = 0;
	uint32_t kernel_info_offset = 0;
	uint8_t relocatable_kernel = SAFE_RELOCATABLE;
	uint32_t kernel_alignment = SAFE_KERNEL_ALIGNMENT;
	uint8_t min_alignment = SAFE_MIN_ALIGNMENT;
	uint64_t pref_address = SAFE_PREF_ADDRESS;
	uint16_t xloadflags = SAFE_XLOADFLAGS;
	uint32_t initrd_addr_max = SAFE_INITRD_ADDR_MAX;

	uint32_t text_size = 0;     // ".text": VirtualSize and SizeOfRawData, a multiple of 4 KiB
	uint32_t data_raw_size = 0; // ".data": SizeOfRawData, a multiple of 512
	uint32_t data_size = 0;     // ".data": VirtualSize, a multiple of 4 KiB, at least 4 KiB
	uint32_t efi64_entry = 0;   // AddressOfEntryPoint: the declared entry, or the start program
	std::optional<uint32_t> start_program_at;  // where the UEFI start program goes, for a kernel with no entry
	std::optional<uint32_t> compat32_entry;    // the compatibility list's entry, if declared

	bool operator==(const header_fields&) const = default;
};

// Read a whole regular file of 1 to max_size bytes. The file is opened
// without blocking and its type checked before any read, so that a FIFO or
// a device named by mistake fails at once instead of hanging the run. For a
// file above max_size, `out` receives its first bytes (up to 4 KiB), so that
// the caller can say what the file is.
bool read_file(const std::string& path, uint64_t max_size, bytes& out, std::string& err);

// A whole regular file mapped read-only: the inspector reads only the parts
// it checks, so a huge (or sparse) file costs no memory.
class mapped_file {
public:
	mapped_file() = default;
	mapped_file(const mapped_file&) = delete;
	mapped_file& operator=(const mapped_file&) = delete;
	~mapped_file();
	byte_view view() const { return {static_cast<const uint8_t*>(addr_), size_}; }

	// Map `path`; files above max_size are refused, saying how large they are.
	bool map(const std::string& path, uint64_t max_size, std::string& err);

private:
	void* addr_ = nullptr;
	size_t size_ = 0;
};

// Check that `setup` is a complete setup image mkboot can fill in.
bool check_setup(byte_view setup, std::string& err);

// Lay out a kernel file (ELF when it starts with the ELF magic, else flat)
// and find its declaration record. A file that is recognisably something
// else (a boot image, a setup image, a PE file, a text file, a compressed
// file) is refused, saying what it is.
bool load_kernel(byte_view file, kernel_layout& out, std::string& err);

// The stored part, gaps filled with zeros.
bytes stored_bytes(const kernel_layout& kernel);

// Check the declaration against the layout and compute the header fields;
// the result must keep the header rules of rules.h, the ones mkboot --info
// applies to the image.
bool derive_fields(const kernel_layout& kernel, header_fields& out, std::string& err);

// The boot image: `setup` with the fields patched, then the stored kernel
// bytes padded with zeros to the end of ".text" and on to a multiple of 512
// (the end of ".data"'s raw data), with the UEFI start program, if any, in
// the padding. `setup` must have passed check_setup.
bytes build_image(byte_view setup, const kernel_layout& kernel, const header_fields& fields);

// The entry that a kernel with no 64-bit firmware entry gets: the UEFI
// start program (uefi/start), position-independent x86-64 code that loads
// the kernel as a BIOS loader would, builds the zero page as the setup stage
// would, leaves the firmware and enters code32_start in 32-bit protected
// mode in the hand-over state. Entered at its first byte.
bytes start_program();

// Write `data` to `path` through a temporary file beside it, fsync and
// rename; on failure the temporary file is removed and `path` is untouched.
// `mode`: the permission bits of the new file (else 0666 less the umask).
bool write_file_atomic(const std::string& path, byte_view data, std::string& err,
		       std::optional<mode_t> mode = std::nullopt);

// Where an image named by -o is written: `path` itself, or the file that a
// chain of symbolic links ends at, with the mode bits of a file it
// replaces. Refused, with one line: an existing file that is not a regular
// file (a FIFO, a device, a directory), a directory that does not exist.
struct output_target {
	std::string path;          // the file to replace or create
	bool exists = false;
	mode_t mode = 0;           // its permission bits, when it exists
	dev_t dev = 0;
	ino_t ino = 0;
};
bool resolve_output(const std::string& path, output_target& out, std::string& err);

// Remove the temporary file of a write in progress, if any. Safe to call
// from a signal handler.
void remove_pending_temp();

// What one run of the builder is asked to do.
struct build_request {
	std::string setup_path, kernel_path, image_path;
	bool setup_is_default = false;          // setup_path was not given, only found
	std::vector<std::string> setup_tried;   // for a default: every place looked at
};

// The whole run: check the output, read both inputs, build the image, check
// it by the rules of mkboot --info and write it. Errors name the file they
// concern; `warnings` receives lines about a kernel that builds but is
// likely not what its author meant (nothing declared, megabytes of zeros).
bool make_boot_image(const build_request& req, std::vector<std::string>& warnings, std::string& err);

} // namespace mkboot

#endif

// The assembly of a boot image: the setup image checked to be one mkboot
// can fill in, its setup header and PE/COFF header patched with the
// derived fields (header_fields.h), and the kernel's stored bytes laid
// behind it with the UEFI start program where the fields place it.
#ifndef MKBOOT_IMAGE_H
#define MKBOOT_IMAGE_H

#include <optional>
#include <string>
#include <vector>

#include "header_fields.h" // header_fields
#include "kernel_reader.h" // kernel_layout

namespace mkboot {

// Check that `setup` is a complete setup image mkboot can fill in; false
// with one line in `err` when it is not.
bool check_setup(byte_view setup, std::string& err);

// The boot image: `setup` with the fields patched, then the stored kernel
// bytes padded with zeros to the end of ".text" and on to a multiple of 512
// (the end of ".data"'s raw data), with the UEFI start program, if any, in
// the padding. `setup` must have passed check_setup.
// With `builtin` (builtin_section's bytes), the image goes on with zeros to
// setup_size + BUILTIN_OFFSET(init_size) and ends with that section, a
// fifth entry of the section table (builtin.h).
bytes build_image(byte_view setup, const kernel_layout& kernel, const header_fields& fields,
		  const bytes* builtin = nullptr);

// One file of the built-in ramdisk: the name shown for it and its bytes.
struct builtin_input {
	std::string name;
	bytes data;
};

// The ".builtin" section's bytes (builtin.h) for a command line (none:
// nullopt) and the ramdisk's files, joined in order; a multiple of 512
// bytes.
bytes builtin_section(const std::optional<std::string>& cmdline, const std::vector<builtin_input>& files);

// The CRC-32 of the gzip and zip formats (reflected polynomial 0xEDB88320).
uint32_t crc32_of(byte_view data);

// The entry that a kernel with no 64-bit firmware entry gets: the UEFI
// start program (uefi/start), position-independent x86-64 code that loads
// the kernel as a BIOS loader would, builds the zero page as the setup stage
// would, leaves the firmware and enters code32_start in 32-bit protected
// mode in the hand-over state. Entered by the firmware at its first byte,
// and by a loader's EFI hand-over at START_HANDOVER_ENTRY (start_params.h),
// which handover_offset names. As ustart.bin holds it: the parameter block
// still empty.
bytes start_program();

// The start program's parameter block as build_image fills it in an image
// whose setup header (as written) is `h` and whose kernel's own memory is
// `kernel_memory` (header_fields): START_PARAMS_SIZE bytes, for
// START_PARAMS_OFFSET in the program.
bytes start_params_for(const setup_header& h, uint32_t kernel_memory);

} // namespace mkboot

#endif

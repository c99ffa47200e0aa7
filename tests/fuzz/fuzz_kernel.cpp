// Fuzz target: mkboot's kernel reader (ELF32, ELF64 with the long-mode
// entry, flat binaries) and the image builder behind it, on arbitrary
// files seeded with real kernels, read as mkboot reads them with --flat for
// a file that is no ELF file (without it, most would be refused for want of
// a declaration record). A kernel it takes must give an image that keeps
// every rule mkboot --info checks; one it refuses must say why.

#include <cstddef>
#include <cstdint>

#include "tools_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_tools::setup_image();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const mkboot::byte_view file(data, size);
	fuzz_tools::build_and_check(file, mkboot::classify_file(file).kind != mkboot::file_kind::elf);
	return 0;
}

// Fuzz target: mkboot's image inspector (mkboot --info) on arbitrary files,
// seeded with real images (setup.bin, boot images, PE/COFF fixtures), short
// or verbose (--verbose for inputs of odd length). It must never crash, and
// keeps its answer's form.

#include <cstddef>
#include <cstdint>

#include "tools_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	mkboot::byte_view file(data, size);
	fuzz_tools::inspect_checked(file, size & 1);
	return 0;
}

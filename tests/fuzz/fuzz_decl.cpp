// Fuzz target: the image builder on arbitrary declaration records. The
// input is a record's fields and a flat kernel; the record (with its two
// magic words, mostly a valid version and size) goes into the kernel at a
// 4-byte aligned place the input chooses, and mkboot reads, derives and
// builds as for any flat kernel. What it takes must give an image that
// keeps its own rules.
//
// Input: byte 0 = where the record goes (in 4-byte steps, modulo the
// kernel's length), byte 1 = bit 0: a wrong version, bit 1: a wrong size,
// bit 2: unused, bit 3: keep unknown bits of `declared`;
// then 56 bytes of the record after its magic words (version, size,
// declared, the fields); then the kernel.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_tools::setup_image();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t fields = MKBOOT_DECL_SIZE - 8;
	if (size < 2 + fields)
		return 0;
	uint8_t where = data[0], flags = data[1];
	mkboot_decl d;
	memcpy(reinterpret_cast<uint8_t *>(&d) + 8, data + 2, fields);
	d.magic0 = MKBOOT_DECL_MAGIC0;
	d.magic1 = MKBOOT_DECL_MAGIC1;
	if (!(flags & 1))
		d.version = MKBOOT_DECL_VERSION;
	if (!(flags & 2))
		d.size = MKBOOT_DECL_SIZE;
	if (!(flags & 8))
		d.declared &= MKBOOT_DECL_KNOWN_BITS;

	mkboot::bytes kernel(data + 2 + fields, data + size);
	kernel.resize((kernel.size() + 3) & ~size_t(3));
	size_t at = kernel.empty() ? 0 : (4 * (size_t)where) % (kernel.size() + 4);
	if (at > kernel.size())
		at = kernel.size();
	kernel.insert(kernel.begin() + (ptrdiff_t)at, reinterpret_cast<const uint8_t *>(&d),
		      reinterpret_cast<const uint8_t *>(&d) + sizeof(d));
	fuzz_tools::build_and_check(kernel);
	return 0;
}

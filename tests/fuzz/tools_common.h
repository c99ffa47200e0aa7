// What the fuzz targets of the host tools share: the setup image they build
// with (read once, from the path the build gives), and the check that an
// image mkboot built keeps every rule mkboot --info checks.
#ifndef FUZZ_TOOLS_COMMON_H
#define FUZZ_TOOLS_COMMON_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "file_kind.h"
#include "header_fields.h"
#include "image.h"
#include "inspect.h"
#include "kernel_reader.h"

namespace fuzz_tools {

// Images above this are not built: the builder would need the memory for
// a kernel that a few header bytes place gigabytes away, which is no fault.
constexpr uint64_t BUILD_LIMIT = 64u << 20;

inline const mkboot::bytes &setup_image()
{
	static mkboot::bytes setup = [] {
		std::ifstream f(SETUP_BIN_PATH, std::ios::binary);
		mkboot::bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		std::string err;
		if (b.empty() || !mkboot::check_setup(b, err)) {
			fprintf(stderr, "fuzz: no usable setup image at %s: %s\n", SETUP_BIN_PATH, err.c_str());
			abort();
		}
		return b;
	}();
	return setup;
}

[[noreturn]] inline void fail(const std::string &what)
{
	fprintf(stderr, "fuzz: %s\n", what.c_str());
	abort();
}

// The inspector's answer keeps its own form: one line per broken rule.
inline mkboot::inspection inspect_checked(mkboot::byte_view file, bool verbose)
{
	mkboot::inspection r = mkboot::inspect_image(file, verbose);
	for (const std::string &line : r.broken)
		if (line.find('\n') != std::string::npos)
			fail("a broken-rule line holds a line feed: " + line);
	if (!r.not_an_image.empty() && r.not_an_image.find('\n') != std::string::npos)
		fail("the not-an-image line holds a line feed");
	return r;
}

// Read the kernel, derive the header, build the image and inspect it: what
// mkboot writes must keep the rules mkboot --info checks. `flat`: --flat.
// What the builder refuses from the file's start before reading the rest,
// the reader must refuse from the whole file as well.
inline void build_and_check(mkboot::byte_view kernel_file, bool flat = false)
{
	mkboot::kernel_layout k;
	mkboot::header_fields f;
	std::string err, early;
	const mkboot::byte_view start =
		kernel_file.first(std::min(kernel_file.size(), mkboot::FILE_KIND_WINDOW));
	const bool admitted = mkboot::check_kernel_start(start, kernel_file.size(), flat, early);
	if (!mkboot::load_kernel(kernel_file, k, err, flat)) {
		if (err.empty())
			fail("load_kernel refused a kernel without saying why");
		return;
	}
	if (!admitted)
		fail("a kernel the reader takes is refused from its start: " + early);
	if (!mkboot::derive_fields(k, f, err)) {
		if (err.empty())
			fail("derive_fields refused a kernel without saying why");
		return;
	}
	if (k.stored_size > BUILD_LIMIT)
		return;
	mkboot::bytes image = mkboot::build_image(setup_image(), k, f);
	mkboot::inspection r = inspect_checked(image, false);
	if (!r.not_an_image.empty() || r.truncated || !r.broken.empty())
		fail("an image mkboot built breaks its own rules: " +
		     (r.not_an_image.empty() ? (r.truncated ? std::string("truncated")
							    : r.broken.front())
					     : r.not_an_image));
}

} // namespace fuzz_tools

#endif

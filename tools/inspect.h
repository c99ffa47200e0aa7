// The image inspector of mkboot --info: the setup header and the PE/COFF
// header of a boot image, shown for a person, and the rules that tie them
// to each other and to the file checked (rules.h holds the rules of the
// header fields that the builder applies too).
#ifndef MKBOOT_INSPECT_H
#define MKBOOT_INSPECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "rules.h"

namespace mkboot {

struct inspection {
	std::string not_an_image;        // set when the file is no boot image at all: what it is
	bool truncated = false;          // the file ends before where its headers say it ends
	std::string report;              // the header fields, several lines ending in '\n'
	std::vector<std::string> broken; // one line per broken rule (no '\n'), a truncated
					 // file's first: "FIELD holds X, should hold Y (why)"
};

// Read every header field of `file` (a boot image, or a setup image with no
// kernel behind it: syssize 0 and empty .text and .data) and check the
// rules. The report shows what a user cares about (the fields with their
// flags by name, where the kernel goes and its entry points); `verbose`
// shows every field of both headers instead. No field is trusted to index
// the file: each offset taken from the file is checked against its size first.
inspection inspect_image(byte_view file, bool verbose = false);

// What kind of kernel an image enters at code32_start, given the stored
// kernel bytes (from KERNEL_LOAD_ADDR): a 32-bit one, or a 64-bit one behind
// the long-mode entry, shown with its entry point, its mapping and the
// memory the entry reserves, as its parameter block says.
std::vector<std::string> describe_kernel_kind(byte_view kernel, uint32_t code32_start);

} // namespace mkboot

#endif

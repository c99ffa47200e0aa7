// The image inspector of mkboot --info: the setup header and the PE/COFF
// header of a boot image, shown for a person, and the rules that tie them
// to each other and to the file checked.
#ifndef MKBOOT_INSPECT_H
#define MKBOOT_INSPECT_H

#include <string>
#include <vector>

#include "bootimage.h" // byte_view

namespace mkboot {

struct inspection {
	std::string report;              // the header fields, several lines ending in '\n'
	std::vector<std::string> broken; // one line per broken rule (no '\n'):
					 // "FIELD holds X, should hold Y (why)"
};

// Read every header field of `file` (a boot image, or a setup image with no
// kernel behind it: syssize 0 and empty .text and .data) and check the rules.
// No field is trusted to index the file: each offset taken from the file is
// checked against its size first.
inspection inspect_image(byte_view file);

} // namespace mkboot

#endif

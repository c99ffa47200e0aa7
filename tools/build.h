// One run of the image builder: check the output named by -o, read the
// setup image and the kernel, derive the header fields, build the image,
// check it by the rules of mkboot --info and write it.
#ifndef MKBOOT_BUILD_H
#define MKBOOT_BUILD_H

#include <optional>
#include <string>
#include <vector>

#include "kernel_reader.h" // declared_options

namespace mkboot {

// What one run of the builder is asked to do.
struct build_request {
	std::string setup_path, kernel_path, image_path;
	bool flat = false;                      // --flat: what is no ELF file is a flat binary
	declared_options declare;               // --movable
	bool setup_is_default = false;          // setup_path was not given, only found
	std::vector<std::string> setup_tried;   // for a default: every place looked at
	std::optional<std::string> cmdline;     // --cmdline: the built-in command line
	std::vector<std::string> initrds;       // --initrd: the built-in ramdisk's files, in order
};

// The whole run. Errors are one line (no trailing newline) in `err` and
// name the file they concern; `warnings` receives lines about a kernel that
// builds but is likely not what its author meant (nothing declared,
// megabytes of zeros).
bool make_boot_image(const build_request& req, std::vector<std::string>& warnings, std::string& err);

} // namespace mkboot

#endif

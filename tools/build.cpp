// One run of the image builder; see build.h.
#include "build.h"

#include <sys/stat.h> // stat

#include "file_kind.h"     // classify_file
#include "files.h"         // read_file, resolve_output, write_file_atomic
#include "header_fields.h" // derive_fields
#include "image.h"         // check_setup, build_image
#include "inspect.h"       // inspect_image
#include "kernel_reader.h" // load_kernel

namespace mkboot {

namespace {

constexpr uint64_t ZERO_GAP_WARNING = 0x100000;         // zeros in the image worth a warning (1 MiB)

} // namespace

bool make_boot_image(const build_request& req, std::vector<std::string>& warnings, std::string& err)
{
	// The output first: a wrong -o must not cost the reading of the inputs,
	// and must never be one of them.
	output_target target;
	if (!resolve_output(req.image_path, target, err)) {
		err = req.image_path + ": " + err;
		return false;
	}
	if (target.exists) {
		for (const std::string* input : {&req.kernel_path, &req.setup_path}) {
			struct stat st;
			if (::stat(input->c_str(), &st) == 0 && st.st_dev == target.dev && st.st_ino == target.ino) {
				err = req.image_path + ": is the " +
				      (input == &req.kernel_path ? "kernel " : "setup image ") + *input +
				      " itself: mkboot never writes the image over one of its inputs";
				return false;
			}
		}
	}

	bytes setup, kernel_file;
	kernel_layout kernel;
	header_fields fields;
	// A setup image is at most SETUP_MAX_SECTS + 1 sectors; anything longer is wrong anyway.
	constexpr uint64_t setup_max = (SETUP_MAX_SECTS + 1) * SECTOR_SIZE;
	if (!read_file(req.setup_path, setup_max, setup, err)) {
		if (req.setup_is_default && err.starts_with("cannot open")) {
			std::string tried;
			for (const std::string& t : req.setup_tried)
				tried += (tried.empty() ? "" : ", ") + t;
			err = "no setup image given (--setup) and none found where mkboot looks by default (" + tried +
			      "): give the setup image (setup.bin) with --setup FILE";
			return false;
		}
		// A file too large to be a setup image: say what it is instead.
		const file_class kind = classify_file(setup);
		if (err.starts_with("too large") && !setup.empty() && kind.kind != file_kind::setup_image)
			err = "is " + kind.what + ", not a setup image" +
			      (kind.kind == file_kind::elf ? ": --setup takes the flat setup image (setup.bin), "
							     "not the ELF file it is linked as"
							   : "");
		err = req.setup_path + ": " + err;
		return false;
	}
	if (!check_setup(setup, err)) {
		err = req.setup_path + ": " + err;
		return false;
	}
	// What the kernel's first bytes and size decide is decided before the
	// rest is read: a file too large to be a flat kernel is never read whole.
	const admit_file admit = [&](byte_view start, uint64_t size, std::string& e) {
		return check_kernel_start(start, size, req.flat, e);
	};
	if (!read_file(req.kernel_path, ADDRESS_LIMIT, kernel_file, err, admit, FILE_KIND_WINDOW) ||
	    !load_kernel(kernel_file, kernel, err, req.flat, req.declare) ||
	    !derive_fields(kernel, fields, err)) {
		err = req.kernel_path + ": " + err;
		return false;
	}
	kernel_file = bytes(); // the layout holds the segments' bytes

	if (!kernel.decl)
		warnings.push_back(
			req.kernel_path + ": the kernel declares nothing (" +
			(kernel.elf ? std::string("no section " MKBOOT_DECL_SECTION "; a link with --gc-sections drops it "
						  "unless the script KEEPs it or the record has the retain attribute")
				    : std::string("no declaration record in the file")) +
			"): it is described as not relocatable, 4 KiB aligned, at 0x100000, with xloadflags 0");
	if (kernel.zero_gap >= ZERO_GAP_WARNING)
		warnings.push_back(req.kernel_path + ": the image holds " + hex(kernel.zero_gap) + " bytes (" +
				   std::to_string(kernel.zero_gap >> 20) +
				   " MiB) of zeros where the kernel stores nothing: its segments start far above "
				   "0x100000 or lie far apart (link the kernel at 0x100000)");
	if (kernel.zero_run >= ZERO_GAP_WARNING)
		warnings.push_back(req.kernel_path + ": the flat binary holds " + hex(kernel.zero_run) +
				   " bytes (" + std::to_string(kernel.zero_run >> 20) +
				   " MiB) of zeros in a row from kernel byte " + hex(kernel.zero_run_at) +
				   ": objcopy -O binary fills the space between sections that lie far "
				   "apart with zeros (link the sections close together, or give mkboot "
				   "the ELF file)");

	const bytes image = build_image(setup, kernel, fields);
	// The image must keep every rule of mkboot --info; a rule the builder
	// broke is its own fault, and no such image is written.
	inspection check = inspect_image(image);
	if (!check.broken.empty()) {
		err = req.kernel_path + ": the image would break a rule: " + check.broken.front();
		return false;
	}
	if (!write_file_atomic(target.path, image, err,
			       target.exists ? std::optional<mode_t>(target.mode) : std::nullopt)) {
		err = req.image_path + ": " + err;
		return false;
	}
	return true;
}

} // namespace mkboot

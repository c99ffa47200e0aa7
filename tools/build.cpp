// One run of the image builder; see build.h.
#include "build.h"

#include <cstring>    // memcpy
#include <sys/stat.h> // stat

#include "builtin.h"       // BUILTIN_OFFSET

#include "file_kind.h"     // classify_file
#include "files.h"         // read_file, resolve_output, write_file_atomic
#include "header_fields.h" // derive_fields
#include "image.h"         // check_setup, build_image
#include "inspect.h"       // inspect_image
#include "kernel_reader.h" // load_kernel

namespace mkboot {

namespace {

constexpr uint64_t ZERO_GAP_WARNING = 0x100000;         // zeros in the image worth a warning (1 MiB)
// What UEFI firmware commonly leaves free from 0x100000, where a kernel
// that cannot move must run: OVMF (256 MiB) keeps memory of its own from
// 0x806000, so 0x100000 to 0x805fff is free (measured; docs/loaders.md).
constexpr uint64_t UEFI_FREE_AT_LOAD_ADDR = 0x806000 - KERNEL_LOAD_ADDR;

// The warnings of a kernel that the image is made for all the same, one
// line each, for the likely mistakes that mkboot cannot refuse: a
// declaration it cannot see, memory the firmware may not have, code of
// the wrong mode, megabytes of zeros.
void warn_about(const build_request& req, const kernel_layout& kernel, const header_fields& fields,
		std::vector<std::string>& warnings)
{
	const std::string& name = req.kernel_path;
	// An ELF file tells mkboot the kernel's memory and entry; a record adds
	// what it cannot tell, and a kernel without one is described by values
	// that claim nothing, true of any kernel. Two cases need a word: a
	// record that the file holds where mkboot does not read it, and a flat
	// binary, whose bss mkboot cannot see.
	if (!kernel.decl && !kernel.stray_decl.empty())
		warnings.push_back(name + ": the kernel declares nothing: it holds a declaration record (at " +
				   kernel.stray_decl + "), but mkboot reads an ELF kernel's record only at the "
				   "start of a section named " MKBOOT_DECL_SECTION ": give it an output section of "
				   "its own in the linker script (" MKBOOT_DECL_SECTION " : { KEEP(*(" MKBOOT_DECL_SECTION
				   ")) })");
	if (!kernel.decl && !kernel.elf)
		warnings.push_back(name + ": the flat binary declares nothing (no declaration record in the "
				   "file), and mkboot cannot see a bss behind its bytes: its memory is taken to end at " +
				   hex(KERNEL_LOAD_ADDR + uint64_t{fields.init_size}) + " (init_size " +
				   hex(fields.init_size) + "), where a loader may put the ramdisk; a kernel that "
				   "uses memory beyond declares init_size in a record");
	if (!kernel.code64.empty())
		warnings.push_back(name + ": the flat binary starts with 64-bit code (" + kernel.code64 +
				   "), which the 32-bit entry at 0x100000 runs as other instructions: a 64-bit "
				   "kernel made flat by objcopy -O binary has lost the ELF header that says so; "
				   "give mkboot the ELF file, which gets the long-mode entry");
	if (kernel.zero_gap >= ZERO_GAP_WARNING)
		warnings.push_back(name + ": the image holds " + hex(kernel.zero_gap) + " bytes (" +
				   std::to_string(kernel.zero_gap >> 20) +
				   " MiB) of zeros where the kernel stores nothing: its segments start far above "
				   "0x100000 or lie far apart (link the kernel at 0x100000)");
	if (kernel.zero_run >= ZERO_GAP_WARNING)
		warnings.push_back(name + ": the flat binary holds " + hex(kernel.zero_run) + " bytes (" +
				   std::to_string(kernel.zero_run >> 20) +
				   " MiB) of zeros in a row from kernel byte " + hex(kernel.zero_run_at) +
				   ": objcopy -O binary fills the space between sections that lie far "
				   "apart with zeros (link the sections close together, or give mkboot "
				   "the ELF file)");
	// A kernel that cannot move runs at 0x100000 from UEFI firmware too,
	// in its own memory where the start program places it (init_size
	// covers the program as well), else in all of init_size.
	const uint64_t uefi_memory = fields.start_program_at ? fields.kernel_memory : fields.init_size;
	if (!fields.relocatable_kernel && uefi_memory > UEFI_FREE_AT_LOAD_ADDR)
		warnings.push_back(name + ": the kernel cannot move and needs " + hex(uefi_memory) +
				   " bytes from 0x100000 (" + (fields.start_program_at ? "its memory" : "init_size") +
				   "), more than UEFI firmware commonly leaves free "
				   "there (OVMF: " + hex(UEFI_FREE_AT_LOAD_ADDR) + " bytes, 0x100000 to " +
				   hex(KERNEL_LOAD_ADDR + UEFI_FREE_AT_LOAD_ADDR - 1) + "): from UEFI it will find no "
				   "room; keep its memory within " + hex(UEFI_FREE_AT_LOAD_ADDR) +
				   " bytes (take large buffers from the memory map rather than the bss)" +
				   (kernel.long_mode ? ", or declare it movable (mkboot --movable) if it is linked in the "
						       "upper half and reads its physical base from the zero page"
						     : ", or declare it relocatable if its code runs at any address"));
}

// The built-in section for --cmdline and --initrd, checked against what
// the kernel's header can take: a line within cmdline_size, a ramdisk that
// ends at or below initrd_addr_max where a BIOS loader leaves it (behind
// init_size from 0x100000) and an image within 4 GiB.
bool builtin_for(const build_request& req, byte_view setup, const header_fields& fields, bytes& out,
		 std::string& err)
{
	setup_header h;
	std::memcpy(&h, setup.data() + SETUP_HEADER_OFFSET, sizeof h);
	if (req.cmdline && req.cmdline->size() > h.cmdline_size) {
		err = "--cmdline: the command line is " + std::to_string(req.cmdline->size()) +
		      " bytes, longer than the kernel's cmdline_size (" + std::to_string(h.cmdline_size) + ")";
		return false;
	}
	std::vector<builtin_input> files;
	for (const std::string& path : req.initrds) {
		builtin_input in;
		if (!read_file(path, ADDRESS_LIMIT, in.data, err)) {
			err = path + ": " + err;
			return false;
		}
		in.name = path.substr(path.find_last_of('/') + 1);
		files.push_back(std::move(in));
	}
	out = builtin_section(req.cmdline, files);
	const builtin_record& r = *reinterpret_cast<const builtin_record*>(out.data());
	const uint64_t at = KERNEL_LOAD_ADDR + BUILTIN_OFFSET(fields.init_size);
	const uint64_t end = at + out.size();
	if (r.ramdisk_size && at + r.ramdisk_offset + r.ramdisk_size - 1 > fields.initrd_addr_max) {
		err = "--initrd: the built-in ramdisk (" + hex(r.ramdisk_size) + " bytes) would end at " +
		      hex(at + r.ramdisk_offset + r.ramdisk_size - 1) + ", above the kernel's initrd_addr_max " +
		      hex(fields.initrd_addr_max) + ", where a BIOS loader leaves it (behind init_size " +
		      hex(fields.init_size) + " from 0x100000)";
		return false;
	}
	if (end > ADDRESS_LIMIT) {
		err = "--initrd: the built-in ramdisk makes the image end at " + hex(end) +
		      " from 0x100000, past 4 GiB, more than its header can describe";
		return false;
	}
	return true;
}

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

	warn_about(req, kernel, fields, warnings);

	bytes builtin;
	const bool has_builtin = req.cmdline || !req.initrds.empty();
	if (has_builtin && !builtin_for(req, setup, fields, builtin, err)) {
		if (err.starts_with("--"))
			err = req.kernel_path + ": " + err;
		return false;
	}

	const bytes image = build_image(setup, kernel, fields, has_builtin ? &builtin : nullptr);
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

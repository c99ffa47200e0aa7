// mkboot: join the setup image and a protected-mode kernel into a boot image,
// or inspect one. The command line lives here; a build runs in build.cpp,
// the inspector in inspect.cpp (the README's "Source layout" names the
// other files of tools/ and their jobs).
//
// Where mkboot finds the setup image without --setup, first found wins:
//   1. installed: <prefix>/bin/mkboot looks for <prefix>/share/rmsetup/setup.bin,
//      that is ${CMAKE_INSTALL_DATADIR}/rmsetup/setup.bin beside
//      ${CMAKE_INSTALL_BINDIR}/mkboot (the path from the binary's directory is
//      MKBOOT_SETUP_FROM_BINDIR, which tools/CMakeLists.txt computes from the
//      GNUInstallDirs variables; install setup.bin there);
//   2. the build tree: setup.bin in the directory of the mkboot executable.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <limits.h>   // PATH_MAX
#include <sys/stat.h> // stat
#include <unistd.h>   // readlink

#include "build.h"   // make_boot_image
#include "files.h"   // mapped_file, remove_pending_temp
#include "inspect.h" // inspect_image

#ifndef MKBOOT_VERSION
#define MKBOOT_VERSION "0.1.0"
#endif
#ifndef MKBOOT_SETUP_FROM_BINDIR
#define MKBOOT_SETUP_FROM_BINDIR "../share/rmsetup/setup.bin"
#endif

namespace {

// Exit statuses.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_BAD_INPUT = 1; // an input was wrong, the image could not be written,
				  // or (--info) a rule of the image is broken
constexpr int EXIT_USAGE = 2;     // the command line was wrong

constexpr const char USAGE[] =
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP]\n"
	"       mkboot --info IMAGE [--verbose]\n";

constexpr const char HELP[] =
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP]\n"
	"       mkboot --info IMAGE [--verbose]\n"
	"\n"
	"Joins the setup image and a protected-mode kernel into a boot image: the setup\n"
	"image with its setup header and PE/COFF header filled in, then the kernel as\n"
	"loaded at 0x100000, padded with zeros to the end of the PE/COFF sections.\n"
	"The image boots through a BIOS boot loader and the setup stage, and starts as\n"
	"a PE application under UEFI firmware on x86-64.\n"
	"\n"
	"  --kernel FILE       the protected-mode kernel (required)\n"
	"  -o, --output FILE   the boot image to write (required): a regular file, new\n"
	"                      or replaced, never one of the inputs; through a symbolic\n"
	"                      link, the file it leads to. It is written to a temporary\n"
	"                      file beside that file and renamed, so a failed run\n"
	"                      leaves it as it was; a replaced file keeps its mode bits\n"
	"  --setup FILE        the setup image (default: the installed one,\n"
	"                      PREFIX/share/rmsetup/setup.bin for PREFIX/bin/mkboot,\n"
	"                      else setup.bin in the directory of the mkboot executable)\n"
	"  --info IMAGE        print the headers of IMAGE and check their rules (below)\n"
	"  -v, --verbose       with --info: every field of both headers\n"
	"  --help, --version   print this text or the version\n"
	"Options also take the form --kernel=FILE.\n"
	"\n"
	"The setup image must be (setup_sects + 1) * 512 bytes long with setup_sects\n"
	"from 1 to 64 (the old meaning of 0 is not accepted), with no kernel behind it,\n"
	"keep every rule that --info checks, and end its stored bytes, before the zero\n"
	"padding, with the signature 55 AA 5A 5A.\n"
	"\n"
	"KERNEL is either\n"
	"  - a 32-bit little-endian i386 ELF executable: its PT_LOAD segments are placed\n"
	"    by physical address (p_paddr), at or above 0x100000, without overlap, gaps\n"
	"    filled with zeros. The image holds the bytes up to the last stored byte of\n"
	"    any segment: the kernel must clear its own trailing bss. The entry point,\n"
	"    taken from p_vaddr to p_paddr, becomes code32_start when it is not\n"
	"    0x100000. Link it with a script that starts at \". = 0x100000;\" or with\n"
	"    \"ld -N -Ttext=0x100000\" (plain -Ttext adds a segment below 0x100000).\n"
	"  - an x86-64 ELF executable, placed by physical address the same way, each\n"
	"    segment's virtual address its physical one or in the canonical upper half\n"
	"    (a higher-half kernel), the entry point in an executable segment's stored\n"
	"    bytes. mkboot places its long-mode entry behind the kernel as code32_start\n"
	"    and reserves memory behind the kernel and a declared init_size for its\n"
	"    page tables and stack (in init_size): after checking that the processor\n"
	"    has long mode and that the memory map shows all of that memory as RAM,\n"
	"    it clears each segment's zero-filled tail, maps the kernel, enters long\n"
	"    mode and jumps to the entry point with RSI = the zero page (the README's\n"
	"    table \"What your 64-bit kernel is handed\").\n"
	"  - otherwise a flat binary, loaded at 0x100000, whose first byte is the entry.\n"
	"A file that is recognisably something else (a boot image, a setup image, a PE\n"
	"file, an ELF file of another class or machine, a text or compressed file) is\n"
	"refused, saying what it is.\n"
	"\n"
	"Setup header fields written:\n"
	"  syssize             the kernel's length in the image / 16 (see .text, .data)\n"
	"  code32_start        the ELF entry point, if not 0x100000\n"
	"  init_size           the kernel's size in memory from 0x100000 (ELF: through\n"
	"                      the last segment's p_memsz; flat: the file, which must\n"
	"                      declare init_size to cover its bss), or the declared\n"
	"                      init_size, rounded up to kernel_alignment; for a 64-bit\n"
	"                      kernel through the memory reserved behind both\n"
	"  payload_offset, payload_length, handover_offset, kernel_info_offset\n"
	"                      the declared values, otherwise 0\n"
	"  relocatable_kernel, kernel_alignment, min_alignment, pref_address, xloadflags\n"
	"                      the declared values; a kernel that does not declare them\n"
	"                      gets 0, 0x1000, 12, 0x100000 and 0: not relocatable, run\n"
	"                      where linked, no 64-bit or firmware hand-over entry.\n"
	"                      A declared kernel_alignment without min_alignment gives\n"
	"                      min_alignment = log2(kernel_alignment).\n"
	"  initrd_addr_max     the declared value, otherwise 0x7fffffff: the highest\n"
	"                      address a boot loader may put a ramdisk's last byte at\n"
	"                      (the loader writes where it put the ramdisk into\n"
	"                      ramdisk_image and ramdisk_size)\n"
	"\n"
	"PE/COFF header fields written (file offsets and addresses relative to the\n"
	"image base coincide, and there are no relocations: the firmware may load the\n"
	"image anywhere, and a kernel byte at 0x100000 + N for a BIOS loader lies at\n"
	"the image base + setup_size + N):\n"
	"  .text               at setup_size: the kernel from its first byte through\n"
	"                      the stored bytes of its last executable (PF_X) segment\n"
	"                      (all of a flat binary, or of an ELF file without one)\n"
	"                      and through the UEFI start program, if any, rounded up to\n"
	"                      4 KiB; all of it is in the file (VirtualSize =\n"
	"                      SizeOfRawData = SizeOfCode)\n"
	"  .data               right behind .text: the rest of the stored bytes, in\n"
	"                      the file padded with zeros to a multiple of 512; in\n"
	"                      memory through the end of the last segment (or the\n"
	"                      declared init_size if larger: a flat binary's bss),\n"
	"                      rounded up to 4 KiB, at least 4 KiB\n"
	"                      (VirtualSize = SizeOfInitializedData). The file ends\n"
	"                      with .data's bytes: syssize * 16 = the two sizes in\n"
	"                      the file, a multiple of 512; the zeros padded behind\n"
	"                      the stored bytes are harmless to a BIOS loader, and\n"
	"                      init_size covers them\n"
	"  SizeOfImage         the end of .data in memory\n"
	"  AddressOfEntryPoint setup_size + the declared efi64_entry: 64-bit code\n"
	"                      entered as the firmware enters an application (MS x64\n"
	"                      calling convention: RCX image handle, RDX system table),\n"
	"                      position-independent. A kernel that declares none gets\n"
	"                      mkboot's UEFI start program at the first 16-byte\n"
	"                      boundary behind its code where it stores no bytes: it\n"
	"                      loads the kernel where a BIOS loader would (with an\n"
	"                      initrd=\\path from the command line), builds the zero\n"
	"                      page as the setup stage does from the firmware's\n"
	"                      memory map, screen and tables, leaves the firmware and\n"
	"                      enters code32_start in 32-bit protected mode in the\n"
	"                      same hand-over state as from a BIOS loader. What fails\n"
	"                      before that gives one line on the firmware's console\n"
	"                      and an error status, and the firmware goes on to its\n"
	"                      next boot option. A BIOS loader copies the start\n"
	"                      program behind the kernel's stored bytes, into memory\n"
	"                      the kernel owns\n"
	"  compatibility list  its entry for machine 0x014C (32-bit x86 firmware) gets\n"
	"                      setup_size + the declared compat32_entry; a kernel that\n"
	"                      declares none gets an empty list\n"
	"Nothing else in the setup image changes.\n"
	"\n"
	"A kernel declares fields with a struct mkboot_decl (include/mkboot_decl.h):\n"
	"the magic words 0x4B424B4D 0xD3C1A55E, version 1, size 64, a mask of the\n"
	"declared fields (MKBOOT_DECL_*), then the values. An ELF kernel puts it at the\n"
	"start of a section named \".mkboot\" (a link with --gc-sections drops that\n"
	"section unless the linker script KEEPs it or the record has the retain\n"
	"attribute); a flat binary anywhere in the file, 4-byte aligned (the first\n"
	"match counts). A kernel that declares nothing gets a warning on stderr.\n"
	"Offsets count from the kernel's first byte. Refused: offsets or a payload\n"
	"beyond the stored bytes, init_size below the size in memory, kernel_alignment\n"
	"not a power of two, min_alignment above log2(kernel_alignment),\n"
	"relocatable_kernel other than 0 or 1 or without kernel_alignment, pref_address\n"
	"below 0x100000, unaligned, moved for a kernel that is not relocatable, or not\n"
	"leaving room for init_size below 4 GiB, unknown xloadflags bits, loading above\n"
	"4 GiB without XLF_KERNEL_64 and relocation, a firmware hand-over bit without\n"
	"handover_offset, XLF_KERNEL_64 with no bytes at offset 0x200, an entry point\n"
	"outside the kernel's code, efi64_entry or compat32_entry outside .text,\n"
	"initrd_addr_max below the end of the kernel's memory (0x100000 + init_size),\n"
	"unknown mask bits. The image is checked by the rules of --info before it is\n"
	"written.\n"
	"\n"
	"mkboot --info IMAGE prints the setup header, the kernel's placement and entry\n"
	"points and the PE/COFF header of IMAGE (a boot image, or a setup image with\n"
	"no kernel: syssize 0, .text and .data empty, entry points 0), with the flag\n"
	"bits by name, and checks the rules of the format: a truncated file first;\n"
	"then the setup header: setup_sects against the file (a multiple of 4 KiB, the\n"
	"start of .text), the setup signature, syssize against the file, the fields\n"
	"with one value in every image (the constants, and those a boot loader fills\n"
	"in), the version text and the heap end; the kernel's fields (alignment,\n"
	"relocation, pref_address, xloadflags, init_size against the kernel's bytes,\n"
	"initrd_addr_max above the kernel, code32_start in its code, the offsets into\n"
	"it); \"MZ\", the boot image magic\n"
	"at 0x38 and the PE header at 0x40; the PE/COFF constants and empty data\n"
	"directories; the four sections, in order, each right behind the one before,\n"
	"aligned, at file offsets equal to their addresses, inside the file, .compat\n"
	"ending at setup_size, .data ending with the file; SizeOfImage, SizeOfCode,\n"
	"SizeOfInitializedData, BaseOfCode and AddressOfEntryPoint against them; the\n"
	"0xFF filler from 0x198 through the sentinel at 0x1F0; the compatibility list\n"
	"(entries inside .compat, an end marker, entry addresses in .text). Each broken\n"
	"rule is one line \"broken: FIELD holds X, should hold Y\" behind the fields.\n"
	"A file that is no boot image at all is one line on stderr saying what it is.\n"
	"\n"
	"Errors: one line on stderr and no image written; warnings (a kernel that\n"
	"declares nothing, megabytes of zeros in the image) are lines on stderr\n"
	"beginning \"mkboot: warning: \". A kernel too large is one that reaches past\n"
	"4 GiB from 0x100000, in its segments or its init_size.\n"
	"Exit status: 0 done (--info: every rule holds), 1 bad input or failed write\n"
	"(--info: a rule is broken, or IMAGE is no boot image or cannot be read), 2 bad\n"
	"command line.\n";

// The places a default setup image is looked for, in order (see the top of
// this file).
std::vector<std::string> default_setup_paths()
{
	char exe[PATH_MAX];
	ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return {"setup.bin"};
	std::string path(exe, static_cast<size_t>(n));
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return {"setup.bin"};
	const std::string dir = path.substr(0, slash + 1);
	return {dir + MKBOOT_SETUP_FROM_BINDIR, dir + "setup.bin"};
}

int usage_error(const std::string& msg)
{
	std::fprintf(stderr, "mkboot: %s\n%s", msg.c_str(), USAGE);
	return EXIT_USAGE;
}

// A signal that ends the run must not leave the temporary file behind: the
// handler removes it (unlink is safe in a handler) and the signal, raised
// again with its default action, ends the process as it would have.
void on_signal(int sig)
{
	mkboot::remove_pending_temp();
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

void catch_signals()
{
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
			SIGVTALRM, SIGPROF})
		::sigaction(sig, &sa, nullptr);
	// Past a file-size limit, a write then fails with EFBIG and the run
	// ends through its own error path, removing the temporary file.
	std::signal(SIGXFSZ, SIG_IGN);
}

// mkboot --info: the report, then one line per broken rule.
int show_info(const std::string& path, bool verbose)
{
	// An image is at most a setup image of 65 sectors and a kernel of 4 GiB.
	constexpr uint64_t max_size = mkboot::ADDRESS_LIMIT + (SETUP_MAX_SECTS + 1) * mkboot::SECTOR_SIZE;
	mkboot::mapped_file file;
	std::string err;
	if (!file.map(path, max_size, err)) {
		std::fprintf(stderr, "mkboot: %s: %s\n", path.c_str(), err.c_str());
		return EXIT_BAD_INPUT;
	}
	mkboot::inspection r = mkboot::inspect_image(file.view(), verbose);
	if (!r.not_an_image.empty()) {
		std::fprintf(stderr, "mkboot: %s: not a boot image: it is %s\n", path.c_str(), r.not_an_image.c_str());
		return EXIT_BAD_INPUT;
	}
	std::printf("%s: ", path.c_str());
	std::fputs(r.report.c_str(), stdout);
	for (const std::string& line : r.broken)
		std::printf("broken: %s\n", line.c_str());
	if (r.broken.empty())
		std::puts("All rules hold.");
	else if (r.truncated)
		std::puts("The file is truncated.");
	else
		std::printf("%zu rule%s broken.\n", r.broken.size(), r.broken.size() == 1 ? "" : "s");
	return r.broken.empty() ? EXIT_DONE : EXIT_BAD_INPUT;
}

int build(mkboot::build_request& req)
{
	if (req.setup_path.empty()) {
		req.setup_is_default = true;
		req.setup_tried = default_setup_paths();
		req.setup_path = req.setup_tried.front();
		for (const std::string& p : req.setup_tried) {
			struct stat st;
			if (::stat(p.c_str(), &st) == 0) {
				req.setup_path = p;
				break;
			}
		}
	}
	catch_signals();
	std::vector<std::string> warnings;
	std::string err;
	bool ok;
	try {
		ok = mkboot::make_boot_image(req, warnings, err);
	} catch (const std::bad_alloc&) {
		ok = false;
		err = req.kernel_path + ": out of memory while laying out the kernel";
	}
	for (const std::string& w : warnings)
		std::fprintf(stderr, "mkboot: warning: %s\n", w.c_str());
	if (!ok) {
		std::fprintf(stderr, "mkboot: %s\n", err.c_str());
		return EXIT_BAD_INPUT;
	}
	return EXIT_DONE;
}

} // namespace

int main(int argc, char** argv)
{
	std::string kernel, image, setup, info;
	bool verbose = false;
	struct option_slot {
		const char* long_name;
		const char* short_name;
		std::string* value;
	} const options[] = {
		{"--kernel", nullptr, &kernel},
		{"--output", "-o", &image},
		{"--setup", nullptr, &setup},
		{"--info", nullptr, &info},
	};

	// --verbose is a flag wherever it stands, also right behind --info
	// (a file of that name is "./-v").
	std::vector<char*> args;
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		if (arg == "--verbose" || arg == "-v")
			verbose = true;
		else
			args.push_back(argv[i]);
	}
	const int count = static_cast<int>(args.size());
	for (int i = 0; i < count; i++) {
		std::string_view arg = args[i];
		if (arg == "--help" || arg == "-h") {
			std::fputs(HELP, stdout);
			return EXIT_DONE;
		}
		if (arg == "--version") {
			std::puts("mkboot " MKBOOT_VERSION);
			return EXIT_DONE;
		}
		const option_slot* slot = nullptr;
		std::string_view value;
		bool has_value = false;
		for (const option_slot& o : options) {
			std::string_view name = o.long_name;
			if (arg == name || (o.short_name && arg == o.short_name)) {
				slot = &o;
			} else if (arg.size() > name.size() && arg.starts_with(name) &&
				   arg[name.size()] == '=') {
				slot = &o;
				value = arg.substr(name.size() + 1);
				has_value = true;
			}
			if (slot)
				break;
		}
		if (!slot) {
			if (arg.starts_with("-"))
				return usage_error("unknown option '" + std::string(arg) + "'");
			return usage_error("unexpected argument '" + std::string(arg) + "'");
		}
		if (!has_value) {
			if (i + 1 >= count)
				return usage_error("option '" + std::string(arg) + "' needs a file name");
			value = args[++i];
		}
		if (value.empty())
			return usage_error("option '" + std::string(slot->long_name) + "' needs a file name");
		if (!slot->value->empty())
			return usage_error("option '" + std::string(slot->long_name) + "' given twice");
		*slot->value = value;
	}
	if (!info.empty()) {
		if (!kernel.empty() || !image.empty() || !setup.empty())
			return usage_error("--info takes no other option but --verbose");
		try {
			return show_info(info, verbose);
		} catch (const std::bad_alloc&) {
			std::fprintf(stderr, "mkboot: %s: out of memory while inspecting it\n", info.c_str());
			return EXIT_BAD_INPUT;
		}
	}
	if (verbose)
		return usage_error("--verbose goes with --info");
	if (kernel.empty())
		return usage_error("no kernel given (--kernel)");
	if (image.empty())
		return usage_error("no output image given (-o)");
	mkboot::build_request req;
	req.setup_path = setup;
	req.kernel_path = kernel;
	req.image_path = image;
	return build(req);
}

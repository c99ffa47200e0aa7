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
#include <bit>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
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
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP] [--flat] [--movable]\n"
	"              [--cmdline TEXT] [--initrd FILE]...\n"
	"       mkboot --info IMAGE [--verbose]\n";

// --movable's ALIGN: a power of two from a page to 1 GiB.
constexpr uint64_t MOVABLE_ALIGN_MIN = 0x1000, MOVABLE_ALIGN_MAX = 0x40000000;

// The short help: the usage, each option in a line, where to read more.
// The manual page (docs/mkboot.1) holds the rest.
constexpr const char HELP[] =
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP] [--flat] [--movable]\n"
	"              [--cmdline TEXT] [--initrd FILE]...\n"
	"       mkboot --info IMAGE [--verbose]\n"
	"\n"
	"Joins the setup image and a protected-mode kernel into a boot image that\n"
	"boots through a BIOS boot loader or UEFI firmware, or checks an image.\n"
	"\n"
	"  --kernel FILE      the kernel: an i386 or x86-64 ELF file, or a flat binary\n"
	"  -o, --output FILE  the boot image to write; a failed run leaves it as it was\n"
	"  --setup FILE       the setup image (default: installed, else the build's)\n"
	"  --flat             take a kernel that is no ELF file as a flat binary\n"
	"  --cmdline TEXT     the image's own command line, for a loader that gives none\n"
	"  --initrd FILE      a file of the ramdisk stored in the image (repeatable)\n"
	"  --movable[=ALIGN]  let loaders place the 64-bit kernel anywhere (ALIGN: 2M)\n"
	"  --stack-size=N, --five-level, --direct-map-offset=A  a 64-bit kernel's entry\n"
	"  --info IMAGE       show the headers of IMAGE and check their rules\n"
	"  -v, --verbose      with --info: every field of both headers\n"
	"  -h, --help         show this text\n"
	"  --version          show the version\n"
	"\n"
	"Exit status: 0 done (--info: all rules hold); 1 bad input, a failed write or a\n"
	"broken rule; 2 bad command line. More in the manual page: man mkboot\n"
	"(docs/mkboot.1 in the source tree).\n";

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

// A number with an optional K, M or G (KiB, MiB, GiB), decimal or 0x hex:
// --stack-size and --direct-map-offset.
bool parse_size(std::string_view text, uint64_t& out)
{
	int base = 10;
	if (text.starts_with("0x") || text.starts_with("0X")) {
		text.remove_prefix(2);
		base = 16;
	}
	uint64_t v = 0;
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
	if (ec != std::errc() || end == text.data())
		return false;
	const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
	const int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
	if (shift < 0 || v > (~uint64_t{0} >> shift))
		return false;
	out = v << shift;
	return true;
}

// --movable=ALIGN's number: decimal or 0x hex, with K, M or G for KiB,
// MiB or GiB; false unless it is a power of two from MOVABLE_ALIGN_MIN to
// MOVABLE_ALIGN_MAX.
bool parse_alignment(std::string_view text, uint32_t& out)
{
	uint64_t v = 0;
	if (!parse_size(text, v) || v > MOVABLE_ALIGN_MAX || !std::has_single_bit(v) || v < MOVABLE_ALIGN_MIN)
		return false;
	out = static_cast<uint32_t>(v);
	return true;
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
	std::optional<std::string> cmdline;
	std::vector<std::string> initrds;
	bool verbose = false, flat = false;
	mkboot::declared_options declare;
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

	// --verbose, --flat and --movable are flags wherever they stand, also
	// right behind an option that takes a file (a file of that name is
	// "./-v"); --movable carries its value after '=' or none.
	std::vector<char*> args;
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		if (arg == "--verbose" || arg == "-v")
			verbose = true;
		else if (arg == "--flat")
			flat = true;
		else if (arg == "--movable" || arg.starts_with("--movable=")) {
			if (declare.movable)
				return usage_error("option '--movable' given twice");
			declare.movable = true;
			if (arg != "--movable") {
				uint32_t align = 0;
				const std::string_view value = arg.substr(std::string_view("--movable=").size());
				if (!parse_alignment(value, align))
					return usage_error("--movable=" + std::string(value) +
							   ": ALIGN is a power of two from 4K to 1G (such as 2M, "
							   "0x200000 or 2097152)");
				declare.alignment = align;
			}
		} else if (arg == "--five-level") {
			declare.five_level = true;
		} else if (arg.starts_with("--stack-size") || arg.starts_with("--direct-map-offset")) {
			const bool stack = arg.starts_with("--stack-size");
			const std::string_view name = stack ? "--stack-size" : "--direct-map-offset";
			if (arg.size() == name.size() || arg[name.size()] != '=')
				return usage_error("option '" + std::string(name) + "' takes its value after '=' (" +
						   std::string(name) + (stack ? "=64K)" : "=0xffffc00000000000)"));
			const std::string_view value = arg.substr(name.size() + 1);
			uint64_t v = 0;
			if (!parse_size(value, v) || (stack && v > UINT32_MAX))
				return usage_error(std::string(name) + "=" + std::string(value) + ": " +
						   (stack ? "SIZE is a number of bytes (such as 64K, 0x10000 or 65536)"
							  : "ADDR is a number (such as 0xffffc00000000000)"));
			if (stack ? declare.stack_size.has_value() : declare.direct_map_offset.has_value())
				return usage_error("option '" + std::string(name) + "' given twice");
			if (stack)
				declare.stack_size = static_cast<uint32_t>(v);
			else
				declare.direct_map_offset = v;
		} else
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
		// The built-in command line (any text, given once) and ramdisk
		// files (given as often as there are files).
		bool is_cmdline = arg == "--cmdline" || arg.starts_with("--cmdline=");
		bool is_initrd = arg == "--initrd" || arg.starts_with("--initrd=");
		if (is_cmdline || is_initrd) {
			std::string_view text;
			const size_t eq = arg.find('=');
			if (eq != std::string_view::npos) {
				text = arg.substr(eq + 1);
			} else {
				if (i + 1 >= count)
					return usage_error("option '" + std::string(arg) + "' needs " +
							   (is_cmdline ? "a text" : "a file name"));
				text = args[++i];
			}
			if (is_cmdline) {
				if (cmdline)
					return usage_error("option '--cmdline' given twice");
				cmdline = std::string(text);
			} else {
				if (text.empty())
					return usage_error("option '--initrd' needs a file name");
				initrds.emplace_back(text);
			}
			continue;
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
		if (!kernel.empty() || !image.empty() || !setup.empty() || flat || declare.movable || declare.five_level ||
		    declare.stack_size || declare.direct_map_offset || cmdline || !initrds.empty())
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
	// "-" is no name for standard output here: the image is written whole
	// to a temporary file and renamed into place, which a pipe cannot give,
	// and a boot image on a terminal is of no use.
	if (image == "-")
		return usage_error("-o -: mkboot writes the image to a file, not to standard output; "
				   "for a file named -, give -o ./-");
	mkboot::build_request req;
	req.setup_path = setup;
	req.kernel_path = kernel;
	req.image_path = image;
	req.flat = flat;
	req.cmdline = cmdline;
	req.initrds = initrds;
	req.declare = declare;
	return build(req);
}

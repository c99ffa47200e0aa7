// mkboot: join the setup image and a protected-mode kernel into a boot image,
// or inspect one. The command line lives here; the image logic is in
// bootimage.cpp, the inspector in inspect.cpp.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include <limits.h> // PATH_MAX
#include <unistd.h> // readlink

#include "bootimage.h"
#include "inspect.h"

#ifndef MKBOOT_VERSION
#define MKBOOT_VERSION "0.1.0"
#endif

namespace {

// Exit statuses.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_BAD_INPUT = 1; // an input was wrong, the image could not be written,
				  // or (--info) a rule of the image is broken
constexpr int EXIT_USAGE = 2;     // the command line was wrong

constexpr const char USAGE[] =
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP]\n"
	"       mkboot --info IMAGE\n";

constexpr const char HELP[] =
	"usage: mkboot --kernel KERNEL -o IMAGE [--setup SETUP]\n"
	"       mkboot --info IMAGE\n"
	"\n"
	"Joins the setup image and a protected-mode kernel into a boot image: the setup\n"
	"image with its setup header and PE/COFF header filled in, then the kernel as\n"
	"loaded at 0x100000, padded with zeros to the end of the PE/COFF sections.\n"
	"The image boots through a BIOS boot loader and the setup stage, and starts as\n"
	"a PE application under UEFI firmware on x86-64.\n"
	"\n"
	"  --kernel FILE       the protected-mode kernel (required)\n"
	"  -o, --output FILE   the boot image to write (required); it is written to a\n"
	"                      temporary file beside FILE and renamed, so a failed run\n"
	"                      leaves FILE as it was\n"
	"  --setup FILE        the setup image (default: setup.bin in the directory of\n"
	"                      the mkboot executable)\n"
	"  --info IMAGE        print the headers of IMAGE and check their rules (below)\n"
	"  --help, --version   print this text or the version\n"
	"Options also take the form --kernel=FILE.\n"
	"\n"
	"The setup image must be (setup_sects + 1) * 512 bytes long with setup_sects\n"
	"from 1 to 64 (the old meaning of 0 is not accepted), carry 0xAA55 at 0x1FE,\n"
	"\"HdrS\" at 0x202, header version 0x020F or later and loadflags bit 0, and end\n"
	"its stored bytes, before the zero padding, with the signature 55 AA 5A 5A.\n"
	"\n"
	"KERNEL is either\n"
	"  - a 32-bit little-endian i386 ELF executable: its PT_LOAD segments are placed\n"
	"    by physical address (p_paddr), at or above 0x100000, without overlap, gaps\n"
	"    filled with zeros. The image holds the bytes up to the last stored byte of\n"
	"    any segment: the kernel must clear its own trailing bss. The entry point,\n"
	"    taken from p_vaddr to p_paddr, becomes code32_start when it is not\n"
	"    0x100000. Link it with a script that starts at \". = 0x100000;\" or with\n"
	"    \"ld -N -Ttext=0x100000\" (plain -Ttext adds a segment below 0x100000).\n"
	"  - otherwise a flat binary, loaded at 0x100000, whose first byte is the entry.\n"
	"\n"
	"Setup header fields written:\n"
	"  syssize             the kernel's length in the image / 16 (see .text, .data)\n"
	"  code32_start        the ELF entry point, if not 0x100000\n"
	"  init_size           the kernel's size in memory from 0x100000 (ELF: through\n"
	"                      the last segment's p_memsz; flat: the file, which must\n"
	"                      declare init_size to cover its bss), or the declared\n"
	"                      init_size, rounded up to kernel_alignment\n"
	"  payload_offset, payload_length, handover_offset, kernel_info_offset\n"
	"                      the declared values, otherwise 0\n"
	"  relocatable_kernel, kernel_alignment, min_alignment, pref_address, xloadflags\n"
	"                      the declared values; a kernel that does not declare them\n"
	"                      gets 0, 0x1000, 12, 0x100000 and 0: not relocatable, run\n"
	"                      where linked, no 64-bit or firmware hand-over entry.\n"
	"                      A declared kernel_alignment without min_alignment gives\n"
	"                      min_alignment = log2(kernel_alignment).\n"
	"\n"
	"PE/COFF header fields written (file offsets and addresses relative to the\n"
	"image base coincide, and there are no relocations: the firmware may load the\n"
	"image anywhere, and a kernel byte at 0x100000 + N for a BIOS loader lies at\n"
	"the image base + setup_size + N):\n"
	"  .text               at setup_size: the kernel from its first byte through\n"
	"                      the stored bytes of its last executable (PF_X) segment\n"
	"                      (all of a flat binary, or of an ELF file without one)\n"
	"                      and through the no-entry stub, if any, rounded up to\n"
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
	"                      mkboot's stub at the first 16-byte boundary behind its\n"
	"                      code where it stores no bytes: the stub prints \"This\n"
	"                      image has no UEFI entry point: start it from a BIOS\n"
	"                      boot loader.\" on the firmware's console and returns\n"
	"                      EFI_UNSUPPORTED, and the firmware goes on to its next\n"
	"                      boot option. A BIOS loader copies the stub behind the\n"
	"                      kernel's stored bytes, into memory the kernel owns\n"
	"  compatibility list  its entry for machine 0x014C (32-bit x86 firmware) gets\n"
	"                      setup_size + the declared compat32_entry; a kernel that\n"
	"                      declares none gets an empty list\n"
	"Nothing else in the setup image changes.\n"
	"\n"
	"A kernel declares fields with a struct mkboot_decl (include/mkboot_decl.h):\n"
	"the magic words 0x4B424B4D 0xD3C1A55E, version 1, size 64, a mask of the\n"
	"declared fields (MKBOOT_DECL_*), then the values. An ELF kernel puts it at the\n"
	"start of a section named \".mkboot\"; a flat binary anywhere 4-byte aligned in\n"
	"its first 64 KiB (the first match counts). Offsets count from the kernel's\n"
	"first byte. Refused: offsets or a payload beyond the stored bytes, init_size\n"
	"below the size in memory, kernel_alignment not a power of two, min_alignment\n"
	"above log2(kernel_alignment), relocatable_kernel other than 0 or 1 or without\n"
	"kernel_alignment, pref_address below 0x100000, unaligned, or moved for a kernel\n"
	"that is not relocatable, unknown xloadflags bits, loading above 4 GiB without\n"
	"XLF_KERNEL_64 and relocation, a firmware hand-over bit without handover_offset,\n"
	"XLF_KERNEL_64 with no bytes at offset 0x200, efi64_entry or compat32_entry\n"
	"outside .text, unknown mask bits.\n"
	"\n"
	"mkboot --info IMAGE prints the setup header and the PE/COFF header of IMAGE (a\n"
	"boot image, or a setup image with no kernel: syssize 0, .text and .data\n"
	"empty, entry points 0) and checks the rules that tie them together: boot flag,\n"
	"\"HdrS\" and the setup signature; setup_sects against the file (a multiple of\n"
	"4 KiB, the start of .text); syssize against the file; \"MZ\", the boot image\n"
	"magic at 0x38 and the PE header at 0x40; the PE/COFF constants and empty data\n"
	"directories; the four sections, in order, each right behind the one before,\n"
	"aligned, at file offsets equal to their addresses, inside the file, .compat\n"
	"ending at setup_size, .data ending with the file; SizeOfImage, SizeOfCode,\n"
	"SizeOfInitializedData, BaseOfCode and AddressOfEntryPoint against them; the\n"
	"0xFF filler from 0x198 through the sentinel at 0x1F0; the compatibility list\n"
	"(entries inside .compat, an end marker, entry addresses in .text). Each broken\n"
	"rule is one line \"broken: FIELD holds X, should hold Y\" behind the fields.\n"
	"\n"
	"Errors: one line on stderr and no image written. A kernel too large is one\n"
	"that reaches past 4 GiB from 0x100000, in its segments or its init_size.\n"
	"Exit status: 0 done (--info: every rule holds), 1 bad input or failed write\n"
	"(--info: a rule is broken or IMAGE cannot be read), 2 bad command line.\n";

// setup.bin beside the running executable.
std::string default_setup_path()
{
	char exe[PATH_MAX];
	ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return "setup.bin";
	std::string path(exe, static_cast<size_t>(n));
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos ? "setup.bin" : path.substr(0, slash + 1) + "setup.bin";
}

int usage_error(const std::string& msg)
{
	std::fprintf(stderr, "mkboot: %s\n%s", msg.c_str(), USAGE);
	return EXIT_USAGE;
}

// A signal during the write must not leave the temporary file behind.
void on_signal(int sig)
{
	mkboot::remove_pending_temp();
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

// mkboot --info: the report, then one line per broken rule.
int show_info(const std::string& path)
{
	// An image is at most a setup image of 65 sectors and a kernel of 4 GiB.
	constexpr uint64_t max_size = mkboot::ADDRESS_LIMIT + (SETUP_MAX_SECTS + 1) * 512;
	mkboot::bytes file;
	std::string err;
	if (!mkboot::read_file(path, max_size, file, err)) {
		std::fprintf(stderr, "mkboot: %s: %s\n", path.c_str(), err.c_str());
		return EXIT_BAD_INPUT;
	}
	mkboot::inspection r = mkboot::inspect_image(file);
	std::printf("%s: ", path.c_str());
	std::fputs(r.report.c_str(), stdout);
	for (const std::string& line : r.broken)
		std::printf("broken: %s\n", line.c_str());
	if (r.broken.empty())
		std::puts("All rules hold.");
	else
		std::printf("%zu rule%s broken.\n", r.broken.size(), r.broken.size() == 1 ? "" : "s");
	return r.broken.empty() ? EXIT_DONE : EXIT_BAD_INPUT;
}

} // namespace

int main(int argc, char** argv)
{
	std::string kernel, image, setup, info;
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

	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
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
			if (i + 1 >= argc)
				return usage_error("option '" + std::string(arg) + "' needs a file name");
			value = argv[++i];
		}
		if (value.empty())
			return usage_error("option '" + std::string(slot->long_name) + "' needs a file name");
		if (!slot->value->empty())
			return usage_error("option '" + std::string(slot->long_name) + "' given twice");
		*slot->value = value;
	}
	if (!info.empty()) {
		if (!kernel.empty() || !image.empty() || !setup.empty())
			return usage_error("--info takes no other option");
		return show_info(info);
	}
	if (kernel.empty())
		return usage_error("no kernel given (--kernel)");
	if (image.empty())
		return usage_error("no output image given (-o)");
	if (setup.empty())
		setup = default_setup_path();

	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		std::signal(sig, on_signal);

	std::string err;
	bool ok;
	try {
		ok = mkboot::make_boot_image(setup, kernel, image, err);
	} catch (const std::bad_alloc&) {
		ok = false;
		err = kernel + ": out of memory while laying out the kernel";
	}
	if (!ok) {
		std::fprintf(stderr, "mkboot: %s\n", err.c_str());
		return EXIT_BAD_INPUT;
	}
	return EXIT_DONE;
}

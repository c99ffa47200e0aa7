// What a file is, told from its first bytes; see file_kind.h.
#include "file_kind.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <elf.h>

#include "bootparam.h" // setup_header, its marks
#include "pe_format.h"

namespace mkboot {

namespace {

std::string elf_machine(uint16_t m)
{
	switch (m) {
	case EM_386: return "i386";
	case EM_X86_64: return "x86-64";
	case EM_ARM: return "ARM";
	case EM_AARCH64: return "AArch64";
	case EM_RISCV: return "RISC-V";
	case EM_PPC: return "PowerPC";
	case EM_PPC64: return "PowerPC 64";
	case EM_MIPS: return "MIPS";
	case EM_S390: return "S/390";
	default: return "machine " + std::to_string(m);
	}
}

std::string describe_elf(byte_view f)
{
	if (f.size() < EI_NIDENT)
		return "an ELF file (cut off inside its header)";
	const uint8_t cls = f[EI_CLASS], data = f[EI_DATA];
	std::string s = cls == ELFCLASS32 ? "32-bit" : cls == ELFCLASS64 ? "64-bit" : "class " + std::to_string(cls);
	const std::optional<uint16_t> type = read_at<uint16_t>(f, offsetof(Elf32_Ehdr, e_type));
	const std::optional<uint16_t> machine = read_at<uint16_t>(f, offsetof(Elf32_Ehdr, e_machine));
	if (data == ELFDATA2LSB && type && machine) {
		s += ", " + elf_machine(*machine);
		s += *type == ET_EXEC ? ", executable"
		     : *type == ET_DYN ? ", shared object or position-independent executable"
		     : *type == ET_REL ? ", relocatable object"
		     : *type == ET_CORE ? ", core dump"
					: ", type " + std::to_string(*type);
	} else if (data == ELFDATA2MSB) {
		s += ", big-endian";
	}
	return "an ELF file (" + s + ")";
}

// Printable text: no NUL, no control character but the usual white space
// and escape, and any byte above 0x7F part of a well-formed UTF-8 sequence.
// `f` is the start of the file; `whole` says whether it is all of it (a
// sequence cut by the end of a mere start does not count against it).
bool looks_like_text(byte_view f, bool whole)
{
	size_t i = 0;
	while (i < f.size()) {
		const uint8_t c = f[i];
		if (c < 0x80) {
			if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1B)
				return false;
			if (c == 0x7F)
				return false;
			i++;
			continue;
		}
		const size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
		if (n == 0)
			return false;
		if (i + n >= f.size())
			return !whole;
		for (size_t j = 1; j <= n; j++)
			if ((f[i + j] & 0xC0) != 0x80)
				return false;
		i += n + 1;
	}
	return true;
}

} // namespace

file_class classify_file(byte_view f)
{
	if (f.empty())
		return {file_kind::empty, "an empty file"};
	if (f.size() >= SELFMAG && std::memcmp(f.data(), ELFMAG, SELFMAG) == 0)
		return {file_kind::elf, describe_elf(f)};

	const bool has_mz = read_at<uint16_t>(f, 0) == pe::DOS_MAGIC;
	const int marks = has_mz + (read_at<uint32_t>(f, pe::BOOT_MAGIC_OFFSET) == pe::BOOT_MAGIC) +
			  (read_at<uint16_t>(f, SETUP_HEADER_OFFSET + offsetof(setup_header, boot_flag)) ==
			   SETUP_BOOT_FLAG) +
			  (read_at<uint32_t>(f, SETUP_HEADER_OFFSET + offsetof(setup_header, header)) ==
			   SETUP_HDR_MAGIC);
	if (marks >= 2) {
		const uint32_t syssize =
			read_at<uint32_t>(f, SETUP_HEADER_OFFSET + offsetof(setup_header, syssize)).value_or(0);
		if (syssize == 0)
			return {file_kind::setup_image, "a setup image (a boot image with no kernel yet)"};
		return {file_kind::boot_image, "a boot image (a setup image with a kernel behind it)"};
	}
	if (has_mz) {
		const std::optional<uint32_t> lfanew = read_at<uint32_t>(f, pe::DOS_LFANEW_OFFSET);
		return {file_kind::pe,
			lfanew && read_at<uint32_t>(f, *lfanew) == pe::PE_SIGNATURE
				? "a PE/COFF executable with no setup header"
				: "a DOS executable (\"MZ\") with no setup header"};
	}

	static constexpr struct {
		const char* magic;
		size_t len;
		const char* what;
	} compressed[] = {
		{"\x1f\x8b", 2, "a gzip-compressed file"},
		{"\xfd" "7zXZ\0", 6, "an xz-compressed file"},
		{"\x28\xb5\x2f\xfd", 4, "a zstd-compressed file"},
		{"BZh", 3, "a bzip2-compressed file"},
		{"\x89LZO", 4, "an lzop-compressed file"},
	};
	for (const auto& c : compressed)
		if (f.size() >= c.len && std::memcmp(f.data(), c.magic, c.len) == 0)
			return {file_kind::compressed, c.what};
	// Formats that are no kernel, by their marks: what a kernel given by
	// mistake most often is (an archive of the sources, a ramdisk, a
	// picture, the boot medium itself). An ISO 9660 image first: a hybrid
	// one starts with a disk's boot sector.
	static constexpr struct {
		size_t at;
		const char* magic;
		size_t len;
		const char* what;
	} foreign[] = {
		{0x8001, "CD001", 5, "an ISO 9660 image (a CD or DVD image)"},
		{257, "ustar", 5, "a tar archive"},
		{0, "PK\x03\x04", 4, "a zip archive"},
		{0, "PK\x05\x06", 4, "a zip archive"},
		{0, "070701", 6, "a cpio archive (the format of a ramdisk)"},
		{0, "070702", 6, "a cpio archive (the format of a ramdisk)"},
		{0, "070707", 6, "a cpio archive (the format of a ramdisk)"},
		{0, "!<arch>\n", 8, "an ar archive (a static library)"},
		{0, "\x89PNG\r\n\x1a\n", 8, "a PNG picture"},
		{0, "\xff\xd8\xff", 3, "a JPEG picture"},
		{0, "GIF87a", 6, "a GIF picture"},
		{0, "GIF89a", 6, "a GIF picture"},
		{0, "%PDF-", 5, "a PDF document"},
		{0x1FE, "\x55\xaa", 2,
		 "a boot sector or disk image (0x55 0xaa at 0x1fe, no setup header)"},
	};
	for (const auto& c : foreign)
		if (in_file(c.at, c.len, f.size()) &&
		    std::memcmp(f.data() + c.at, c.magic, c.len) == 0)
			return {file_kind::foreign, c.what};
	// Text: judged from the first 4 KiB, which is enough and keeps a huge file cheap.
	constexpr size_t TEXT_WINDOW = 4096;
	if (looks_like_text(f.first(std::min(f.size(), TEXT_WINDOW)), f.size() <= TEXT_WINDOW))
		return {file_kind::text, "a text file"};
	return {file_kind::other, "data with no boot image marks"};
}

} // namespace mkboot

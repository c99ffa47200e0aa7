// Boot image assembly for mkboot; see bootimage.h.
#include "bootimage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <elf.h>      // the ELF records of both classes
#include <fcntl.h>    // open
#include <signal.h>   // sig_atomic_t
#include <limits.h>   // PATH_MAX
#include <string.h>   // memmem
#include <sys/mman.h> // mmap
#include <sys/stat.h> // fstat, lstat, fchmod, umask
#include <unistd.h>   // read, write, fsync, close, unlink, readlink

#include "elf64.h"
#include "inspect.h"
#include "pe_format.h"
#include "start_code.h" // the UEFI start program

namespace mkboot {

static_assert(std::endian::native == std::endian::little,
	      "the records are little-endian and are copied as they lie in memory");

namespace {

constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t SYSSIZE_UNIT = 16;       // syssize counts 16-byte paragraphs
constexpr int SYMLINK_LIMIT = 40;           // links followed for -o, as the kernel does

uint64_t round_up(uint64_t v, uint64_t unit) // unit: a power of two
{
	return (v + unit - 1) & ~(unit - 1);
}

// Copy a packed record out of `file` at `off`; false if it does not fit.
template <typename T>
bool read_record(byte_view file, uint64_t off, T& out)
{
	if (off > file.size() || file.size() - off < sizeof(T))
		return false;
	std::memcpy(&out, file.data() + off, sizeof(T));
	return true;
}

// True if [off, off + len) lies inside a file of `size` bytes.
bool in_file(uint64_t off, uint64_t len, uint64_t size)
{
	return off <= size && len <= size - off;
}

// ---------------------------------------------------------------- declaration

bool check_decl_head(const mkboot_decl& d, std::string& err)
{
	if (d.version != MKBOOT_DECL_VERSION) {
		err = "declaration record has version " + std::to_string(d.version) +
		      ", mkboot reads version " + std::to_string(MKBOOT_DECL_VERSION);
		return false;
	}
	if (d.size != MKBOOT_DECL_SIZE) {
		err = "declaration record gives its size as " + std::to_string(d.size) +
		      ", version 1 has " + std::to_string(MKBOOT_DECL_SIZE);
		return false;
	}
	if (d.declared & ~MKBOOT_DECL_KNOWN_BITS) {
		err = "declaration record declares unknown fields (mask " + hex(d.declared) + ")";
		return false;
	}
	return true;
}

// A flat binary: the first 4-byte aligned magic pair anywhere in the file.
bool find_flat_decl(byte_view file, std::optional<mkboot_decl>& out, std::string& err)
{
	const uint32_t magic[2] = {MKBOOT_DECL_MAGIC0, MKBOOT_DECL_MAGIC1};
	const uint8_t* const begin = file.data();
	const uint8_t* at = begin;
	size_t left = file.size();
	while (left >= sizeof magic) {
		const void* hit = ::memmem(at, left, magic, sizeof magic);
		if (!hit)
			break;
		const uint64_t off = static_cast<const uint8_t*>(hit) - begin;
		if (off % 4 != 0) {
			at = static_cast<const uint8_t*>(hit) + 1;
			left = file.size() - (off + 1);
			continue;
		}
		mkboot_decl d;
		if (!read_record(file, off, d)) {
			err = "declaration record at " + hex(off) + " is cut off by the end of the file";
			return false;
		}
		if (!check_decl_head(d, err))
			return false;
		out = d;
		return true;
	}
	return true;
}

// ---------------------------------------------------------------- ELF

// The two ELF classes mkboot takes: i386 for a 32-bit kernel, x86-64 for a
// 64-bit one, entered through the long-mode entry (elf64.cpp). The records
// of both have the same field names.
struct elf32_class {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Shdr = Elf32_Shdr;
	static constexpr uint16_t machine = EM_386;
	static constexpr const char* name = "i386";
	static constexpr bool is64 = false;
};
struct elf64_class {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Shdr = Elf64_Shdr;
	static constexpr uint16_t machine = EM_X86_64;
	static constexpr const char* name = "x86-64";
	static constexpr bool is64 = true;
};

template <typename C>
bool load_elf_sections(byte_view file, const typename C::Ehdr& eh, std::optional<mkboot_decl>& out,
		       std::string& err)
{
	using Shdr = typename C::Shdr;
	if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shstrndx == SHN_UNDEF)
		return true; // no section names: no declaration
	if (eh.e_shentsize != sizeof(Shdr)) {
		err = "ELF section header size is " + std::to_string(eh.e_shentsize) + ", not " +
		      std::to_string(sizeof(Shdr));
		return false;
	}
	if (!in_file(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr), file.size())) {
		err = "ELF section headers lie outside the file";
		return false;
	}
	if (eh.e_shstrndx >= eh.e_shnum) {
		err = "ELF section name table index " + std::to_string(eh.e_shstrndx) +
		      " is out of range";
		return false;
	}
	auto shdr = [&](unsigned i) {
		Shdr sh;
		read_record(file, eh.e_shoff + uint64_t{i} * sizeof(Shdr), sh);
		return sh;
	};
	Shdr names = shdr(eh.e_shstrndx);
	if (names.sh_type == SHT_NOBITS || !in_file(names.sh_offset, names.sh_size, file.size())) {
		err = "ELF section name table lies outside the file";
		return false;
	}
	const char* table = reinterpret_cast<const char*>(file.data()) + names.sh_offset;
	constexpr char wanted[] = MKBOOT_DECL_SECTION;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		Shdr sh = shdr(i);
		if (sh.sh_name >= names.sh_size ||
		    names.sh_size - sh.sh_name < sizeof wanted ||
		    std::memcmp(table + sh.sh_name, wanted, sizeof wanted) != 0)
			continue;
		if (sh.sh_type == SHT_NOBITS || !in_file(sh.sh_offset, sh.sh_size, file.size())) {
			err = "section " MKBOOT_DECL_SECTION " has no contents in the file";
			return false;
		}
		mkboot_decl d;
		if (sh.sh_size < sizeof d || !read_record(file, sh.sh_offset, d) ||
		    d.magic0 != MKBOOT_DECL_MAGIC0 || d.magic1 != MKBOOT_DECL_MAGIC1) {
			err = "section " MKBOOT_DECL_SECTION " does not start with a declaration record";
			return false;
		}
		if (!check_decl_head(d, err))
			return false;
		out = d;
		return true;
	}
	return true;
}

template <typename C>
bool load_elf_as(byte_view file, const std::string& what, kernel_layout& k, std::string& err)
{
	using Ehdr = typename C::Ehdr;
	using Phdr = typename C::Phdr;
	Ehdr eh;
	if (!read_record(file, 0, eh)) {
		err = "ELF header is cut off by the end of the file";
		return false;
	}
	if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_version != EV_CURRENT) {
		err = "kernel ELF has unknown version " + std::to_string(eh.e_version);
		return false;
	}
	if (eh.e_machine != C::machine) {
		err = "is " + what + ", not for " + C::name + " (machine " + std::to_string(eh.e_machine) +
		      "); mkboot takes an i386 or x86-64 ELF executable";
		return false;
	}
	if (eh.e_type != ET_EXEC) {
		err = "is " + what + ", not an executable: mkboot takes a linked kernel";
		return false;
	}
	if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) {
		err = eh.e_phnum ? "kernel ELF uses extended program header numbering"
				 : "kernel ELF has no program headers";
		return false;
	}
	if (eh.e_phentsize != sizeof(Phdr)) {
		err = "ELF program header size is " + std::to_string(eh.e_phentsize) + ", not " +
		      std::to_string(sizeof(Phdr));
		return false;
	}
	if (!in_file(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Phdr), file.size())) {
		err = "ELF program headers lie outside the file";
		return false;
	}

	// Every loadable segment keeps the placement rules, an empty one too
	// (it says where the kernel thinks it lies); only those with a size
	// take part in the layout.
	std::vector<Phdr> loads; // PT_LOAD with a size, in file order
	std::vector<elf64_load> loads64; // a 64-bit kernel's PT_LOAD, for its virtual layout
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Phdr ph;
		read_record(file, eh.e_phoff + uint64_t{i} * sizeof(Phdr), ph);
		if (ph.p_type != PT_LOAD)
			continue;
		std::string where = "segment " + std::to_string(i) + " (" + hex(ph.p_paddr) + ")";
		if (ph.p_filesz > ph.p_memsz) {
			err = where + " stores more bytes than it occupies in memory";
			return false;
		}
		if (ph.p_filesz && !in_file(ph.p_offset, ph.p_filesz, file.size())) {
			err = where + " lies outside the file";
			return false;
		}
		if (ph.p_paddr < KERNEL_LOAD_ADDR) {
			// Plain -Ttext puts the ELF headers in a segment of their own
			// below the text: name the fix the README gives.
			const bool headers = ph.p_offset == 0 && ph.p_filesz >= sizeof(Ehdr);
			err = where + " lies below " + hex(KERNEL_LOAD_ADDR) +
			      (headers ? ": it holds the ELF headers, as a link with plain -Ttext places them; link "
					 "with \". = 0x100000;\" at the start of the linker script, or with "
					 "\"ld -N -Ttext=0x100000\""
				       : ": link the kernel at 0x100000 (\". = 0x100000;\" in the linker script)");
			return false;
		}
		if (ph.p_paddr > ADDRESS_LIMIT || ph.p_memsz > ADDRESS_LIMIT - ph.p_paddr) {
			err = "kernel too large: " + where + " extends past 4 GiB";
			return false;
		}
		if (ph.p_memsz != 0)
			loads.push_back(ph);
		if constexpr (C::is64)
			loads64.push_back({i, ph});
	}

	std::vector<Phdr> by_addr = loads;
	std::sort(by_addr.begin(), by_addr.end(),
		  [](const Phdr& a, const Phdr& b) { return a.p_paddr < b.p_paddr; });
	uint64_t stored_end = KERNEL_LOAD_ADDR, mem_end = KERNEL_LOAD_ADDR;
	for (size_t i = 0; i < by_addr.size(); i++) {
		const Phdr& ph = by_addr[i];
		if (i > 0 && ph.p_paddr < uint64_t{by_addr[i - 1].p_paddr} + by_addr[i - 1].p_memsz) {
			err = "segments at " + hex(by_addr[i - 1].p_paddr) + " and " + hex(ph.p_paddr) +
			      " overlap";
			return false;
		}
		if (ph.p_filesz) {
			// Zeros between the end of what is stored so far and this segment.
			if (ph.p_paddr > stored_end)
				k.zero_gap += ph.p_paddr - stored_end;
			stored_end = std::max<uint64_t>(stored_end, uint64_t{ph.p_paddr} + ph.p_filesz);
		}
		mem_end = std::max<uint64_t>(mem_end, uint64_t{ph.p_paddr} + ph.p_memsz);
	}
	if (stored_end == KERNEL_LOAD_ADDR) {
		err = "kernel ELF has no bytes to load";
		return false;
	}

	// The entry is a virtual address; the loader jumps with paging off.
	// A 64-bit kernel's entry is checked with its virtual layout.
	bool entry_found = C::is64;
	for (const Phdr& ph : loads) {
		if (C::is64)
			break;
		if (eh.e_entry >= ph.p_vaddr && eh.e_entry - ph.p_vaddr < ph.p_filesz) {
			k.entry = ph.p_paddr + (eh.e_entry - ph.p_vaddr);
			entry_found = true;
			break;
		}
	}
	if (!entry_found) {
		err = "entry point " + hex(eh.e_entry) + " is not in the stored bytes of a segment";
		return false;
	}

	for (const Phdr& ph : by_addr) {
		const uint8_t* from = file.data() + (ph.p_filesz ? ph.p_offset : 0);
		k.segments.push_back({static_cast<uint32_t>(ph.p_paddr), static_cast<uint32_t>(ph.p_memsz),
				      ph.p_flags, bytes(from, from + ph.p_filesz)});
	}
	k.stored_size = stored_end - KERNEL_LOAD_ADDR;
	k.mem_size = mem_end - KERNEL_LOAD_ADDR;
	k.elf = true;
	if (!load_elf_sections<C>(file, eh, k.decl, err))
		return false;
	if constexpr (C::is64)
		return add_long_mode_entry(loads64, eh.e_entry, k, err);
	return true;
}

bool load_elf(byte_view file, kernel_layout& k, std::string& err)
{
	if (file.size() < EI_NIDENT) {
		err = "ELF header is cut off by the end of the file";
		return false;
	}
	// The file's class and machine first, in the words of classify_file:
	// "is an ELF file (64-bit, x86-64, executable)".
	const std::string what = classify_file(file).what;
	if (file[EI_DATA] == ELFDATA2LSB && file[EI_CLASS] == ELFCLASS32)
		return load_elf_as<elf32_class>(file, what, k, err);
	if (file[EI_DATA] == ELFDATA2LSB && file[EI_CLASS] == ELFCLASS64)
		return load_elf_as<elf64_class>(file, what, k, err);
	err = "is " + what + "; mkboot takes a little-endian i386 or x86-64 ELF executable";
	return false;
}

bool load_flat(byte_view file, kernel_layout& k, std::string& err)
{
	if (file.empty()) {
		err = "kernel is empty";
		return false;
	}
	if (file.size() > ADDRESS_LIMIT - KERNEL_LOAD_ADDR) {
		err = "kernel too large: loaded at " + hex(KERNEL_LOAD_ADDR) + " it extends past 4 GiB";
		return false;
	}
	uint32_t size = static_cast<uint32_t>(file.size());
	k.stored_size = size;
	k.mem_size = size;
	k.entry = KERNEL_LOAD_ADDR;
	k.segments = {{KERNEL_LOAD_ADDR, size, PF_R | PF_W | PF_X, bytes(file.begin(), file.end())}};
	return find_flat_decl(file, k.decl, err);
}

// ---------------------------------------------------------------- PE/COFF layout

// Where the UEFI start program goes: the first 16-byte aligned place
// behind the kernel's code that holds none of the kernel's stored bytes.
// Segments are sorted by address.
uint64_t place_start_program(const kernel_layout& k, uint64_t code_end, uint64_t size)
{
	uint64_t at = round_up(code_end, START_PROGRAM_ALIGN);
	for (const kernel_segment& s : k.segments) {
		uint64_t from = s.paddr - KERNEL_LOAD_ADDR, to = from + s.data.size();
		if (to > at && from < at + size)
			at = round_up(to, START_PROGRAM_ALIGN);
	}
	return at;
}

// ---------------------------------------------------------------- temp file

// The temporary file of the write in progress, for remove_pending_temp.
char pending_temp[PATH_MAX];
volatile sig_atomic_t pending_temp_set = 0;

bool write_all(int fd, byte_view data)
{
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

std::string parent_dir(const std::string& path)
{
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------- files

// The kind of a file that is not a regular one, for a message.
std::string file_type_name(mode_t m)
{
	if (S_ISDIR(m))
		return "a directory";
	if (S_ISFIFO(m))
		return "a FIFO";
	if (S_ISCHR(m))
		return "a character device";
	if (S_ISBLK(m))
		return "a block device";
	if (S_ISSOCK(m))
		return "a socket";
	return "not a regular file";
}

// Open a file for reading, refusing anything but a regular file before the
// first read: O_NONBLOCK keeps the open itself from waiting for a FIFO's
// writer (or a device), and for a regular file it changes nothing.
int open_regular(const std::string& path, std::string& err)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		err = "cannot open: " + std::string(std::strerror(errno));
		return -1;
	}
	struct stat st;
	if (::fstat(fd, &st) != 0) {
		err = "cannot read: " + std::string(std::strerror(errno));
		::close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		err = "cannot read: is " + file_type_name(st.st_mode) + ", not a regular file";
		::close(fd);
		return -1;
	}
	int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	return fd;
}

} // namespace

// ---------------------------------------------------------------- public

bool read_file(const std::string& path, uint64_t max_size, bytes& out, std::string& err)
{
	out.clear();
	int fd = open_regular(path, err);
	if (fd < 0)
		return false;
	struct stat st;
	::fstat(fd, &st);
	if (st.st_size == 0) {
		err = "file is empty";
		::close(fd);
		return false;
	}
	const uint64_t size = static_cast<uint64_t>(st.st_size);
	if (size > max_size) {
		err = "too large (" + hex(size) + " bytes, at most " + hex(max_size) + ")";
		out.resize(static_cast<size_t>(std::min<uint64_t>(size, 4096)));
		ssize_t n = ::read(fd, out.data(), out.size());
		out.resize(n > 0 ? static_cast<size_t>(n) : 0);
		::close(fd);
		return false;
	}
	out.resize(static_cast<size_t>(size));
	size_t done = 0;
	while (done < out.size()) {
		ssize_t n = ::read(fd, out.data() + done, out.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			err = n < 0 ? "cannot read: " + std::string(std::strerror(errno))
				    : "file shrank while being read";
			::close(fd);
			return false;
		}
		done += static_cast<size_t>(n);
	}
	::close(fd);
	return true;
}

mapped_file::~mapped_file()
{
	if (addr_)
		::munmap(addr_, size_);
}

bool mapped_file::map(const std::string& path, uint64_t max_size, std::string& err)
{
	int fd = open_regular(path, err);
	if (fd < 0)
		return false;
	struct stat st;
	::fstat(fd, &st);
	const uint64_t size = static_cast<uint64_t>(st.st_size);
	if (size == 0) {
		err = "file is empty";
		::close(fd);
		return false;
	}
	if (size > max_size || size > SIZE_MAX) {
		err = "is " + hex(size) + " bytes, larger than any boot image (at most " + hex(max_size) + ")";
		::close(fd);
		return false;
	}
	void* a = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (a == MAP_FAILED) {
		err = "cannot read: " + std::string(std::strerror(errno));
		return false;
	}
	addr_ = a;
	size_ = static_cast<size_t>(size);
	return true;
}

bool check_setup(byte_view setup, std::string& err)
{
	// What the file is, when it is not a setup image.
	const file_class kind = classify_file(setup);
	if (kind.kind == file_kind::elf) {
		err = "is " + kind.what + ", not a setup image: --setup takes the flat setup image "
		      "(setup.bin), not the ELF file it is linked as";
		return false;
	}
	if (kind.kind == file_kind::boot_image) {
		err = "is " + kind.what + ", not a setup image alone: --setup takes setup.bin";
		return false;
	}
	if (kind.kind != file_kind::setup_image) {
		err = "is " + kind.what + ", not a setup image";
		return false;
	}
	setup_header h;
	if (!read_record(setup, SETUP_HEADER_OFFSET, h)) {
		err = "setup image is too short (" + std::to_string(setup.size()) +
		      " bytes) to hold a setup header";
		return false;
	}
	if (h.setup_sects == 0 || h.setup_sects > SETUP_MAX_SECTS) {
		err = "setup image gives setup_sects " + std::to_string(h.setup_sects) +
		      ", mkboot takes 1 to " + std::to_string(SETUP_MAX_SECTS);
		return false;
	}
	uint64_t want = (uint64_t{h.setup_sects} + 1) * SECTOR_SIZE;
	if (setup.size() != want) {
		err = "setup image is " + std::to_string(setup.size()) + " bytes, its setup_sects " +
		      std::to_string(h.setup_sects) + " gives " + std::to_string(want);
		return false;
	}
	// Every rule that mkboot --info checks, on the setup image alone.
	inspection check = inspect_image(setup);
	if (!check.broken.empty()) {
		err = "setup image breaks a rule: " + check.broken.front();
		return false;
	}
	pe::image_headers ph;
	std::memcpy(&ph, setup.data() + pe::PE_HEADER_OFFSET, sizeof ph);
	const uint8_t* list = setup.data() + ph.sections[pe::COMPAT_SECTION].pointer_to_raw_data;
	if (list[0] != pe::COMPAT_ENTRY_POINT) {
		err = "setup image's compatibility list does not start with an entry point for mkboot to fill";
		return false;
	}
	return true;
}

bool load_kernel(byte_view file, kernel_layout& out, std::string& err)
{
	out = kernel_layout{};
	const file_class kind = classify_file(file);
	switch (kind.kind) {
	case file_kind::elf:
		return load_elf(file, out, err);
	case file_kind::other:
		return load_flat(file, out, err);
	case file_kind::empty:
		err = "kernel is empty";
		return false;
	case file_kind::boot_image:
	case file_kind::setup_image:
		err = "is " + kind.what + ", not a kernel: give --kernel the kernel's ELF file or flat binary";
		return false;
	default:
		err = "is " + kind.what + ", not a kernel (an i386 ELF executable or a flat binary)";
		return false;
	}
}

bool derive_fields(const kernel_layout& k, header_fields& f, std::string& err)
{
	f = header_fields{};
	const mkboot_decl none{};
	const mkboot_decl& d = k.decl ? *k.decl : none;
	auto declared = [&](uint32_t bit) { return (d.declared & bit) != 0; };
	const uint64_t stored = k.stored_size;

	if (k.entry != KERNEL_LOAD_ADDR)
		f.code32_start = k.entry;

	// Offsets into the kernel must name stored bytes: the kernel's own,
	// stricter than the header rule (which sees the zero padding too).
	auto inside = [&](uint32_t bit, const char* name, uint32_t off) {
		if (declared(bit) && off >= stored) {
			err = std::string("declared ") + name + " " + hex(off) +
			      " lies beyond the kernel's stored bytes (" + hex(stored) + ")";
			return false;
		}
		return true;
	};
	if (declared(MKBOOT_DECL_PAYLOAD_OFFSET))
		f.payload_offset = d.payload_offset;
	if (declared(MKBOOT_DECL_PAYLOAD_LENGTH))
		f.payload_length = d.payload_length;
	if (uint64_t{f.payload_offset} + f.payload_length > stored) {
		err = "declared payload " + hex(f.payload_offset) + "+" + hex(f.payload_length) +
		      " lies beyond the kernel's stored bytes (" + hex(stored) + ")";
		return false;
	}
	if (!inside(MKBOOT_DECL_HANDOVER_OFFSET, "handover_offset", d.handover_offset) ||
	    !inside(MKBOOT_DECL_KERNEL_INFO_OFFSET, "kernel_info_offset", d.kernel_info_offset) ||
	    !inside(MKBOOT_DECL_EFI64_ENTRY, "efi64_entry", d.efi64_entry) ||
	    !inside(MKBOOT_DECL_COMPAT32_ENTRY, "compat32_entry", d.compat32_entry))
		return false;

	// The PE/COFF sections. File offsets and addresses coincide and there
	// are no relocations, so both sections start on a SectionAlignment
	// boundary and hold the kernel's bytes where a loader puts them from
	// KERNEL_LOAD_ADDR. ".text" runs from the first byte through the stored
	// bytes of the last executable segment (all of them if no segment says
	// it is executable), and through the UEFI start program; ".data" holds the
	// rest of the stored bytes, padded to the FileAlignment, and reaches the
	// end of the kernel in memory.
	uint64_t code_end = 0;
	for (const kernel_segment& s : k.segments)
		if ((s.flags & PF_X) && !s.data.empty())
			code_end = std::max<uint64_t>(code_end, s.paddr - KERNEL_LOAD_ADDR + s.data.size());
	if (code_end == 0)
		code_end = stored;
	if (declared(MKBOOT_DECL_EFI64_ENTRY)) {
		f.efi64_entry = d.efi64_entry;
	} else {
		const uint64_t size = uefi::start_code_size;
		const uint64_t at = place_start_program(k, code_end, size);
		f.start_program_at = static_cast<uint32_t>(at);
		f.efi64_entry = static_cast<uint32_t>(at);
		code_end = std::max(code_end, at + size);
	}
	const uint64_t text = round_up(code_end, pe::SECTION_ALIGNMENT);
	const uint64_t data_raw = stored > text ? round_up(stored - text, pe::FILE_ALIGNMENT) : 0;
	const uint64_t padded = text + data_raw; // the file behind the setup image
	auto in_text = [&](uint32_t bit, const char* name, uint32_t off) {
		if (declared(bit) && off >= text) {
			err = std::string("declared ") + name + " " + hex(off) +
			      " lies beyond the kernel's code (.text ends at " + hex(text) +
			      ", behind the last executable segment)";
			return false;
		}
		return true;
	};
	if (!in_text(MKBOOT_DECL_EFI64_ENTRY, "efi64_entry", d.efi64_entry) ||
	    !in_text(MKBOOT_DECL_COMPAT32_ENTRY, "compat32_entry", d.compat32_entry))
		return false;
	if (declared(MKBOOT_DECL_COMPAT32_ENTRY))
		f.compat32_entry = d.compat32_entry;
	f.syssize = static_cast<uint32_t>(padded / SYSSIZE_UNIT);
	f.text_size = static_cast<uint32_t>(text);
	f.data_raw_size = static_cast<uint32_t>(data_raw);

	if (declared(MKBOOT_DECL_HANDOVER_OFFSET))
		f.handover_offset = d.handover_offset;
	if (declared(MKBOOT_DECL_KERNEL_INFO_OFFSET))
		f.kernel_info_offset = d.kernel_info_offset;

	// What the header cannot show: which fields the record declared.
	if (declared(MKBOOT_DECL_RELOCATABLE))
		f.relocatable_kernel = d.relocatable_kernel;
	if (f.relocatable_kernel && !declared(MKBOOT_DECL_KERNEL_ALIGNMENT)) {
		err = "a relocatable kernel must declare kernel_alignment";
		return false;
	}
	if (declared(MKBOOT_DECL_KERNEL_ALIGNMENT)) {
		f.kernel_alignment = d.kernel_alignment;
		f.min_alignment = static_cast<uint8_t>(std::countr_zero(d.kernel_alignment));
	}
	if (declared(MKBOOT_DECL_MIN_ALIGNMENT)) {
		if (!declared(MKBOOT_DECL_KERNEL_ALIGNMENT)) {
			err = "declared min_alignment needs a declared kernel_alignment";
			return false;
		}
		f.min_alignment = d.min_alignment;
	}
	if (declared(MKBOOT_DECL_PREF_ADDRESS))
		f.pref_address = d.pref_address;
	if (declared(MKBOOT_DECL_XLOADFLAGS)) {
		const uint16_t x = d.xloadflags;
		if ((x & (XLF_EFI_HANDOVER_32 | XLF_EFI_HANDOVER_64)) && !declared(MKBOOT_DECL_HANDOVER_OFFSET)) {
			err = "xloadflags: a firmware hand-over entry needs a declared handover_offset";
			return false;
		}
		if ((x & XLF_KERNEL_64) && stored <= KERNEL64_ENTRY_OFFSET) {
			err = "xloadflags: XLF_KERNEL_64 needs a 64-bit entry at offset 0x200, "
			      "beyond the kernel's stored bytes";
			return false;
		}
		f.xloadflags = x;
	}

	// Memory from the load address: every segment, and the zero padding the
	// loader copies behind the stored bytes.
	uint64_t need = std::max(k.mem_size, padded);
	if (declared(MKBOOT_DECL_INIT_SIZE)) {
		if (d.init_size < k.mem_size) {
			err = "declared init_size " + hex(d.init_size) +
			      " is smaller than the kernel's size in memory (" + hex(k.mem_size) + ")";
			return false;
		}
		need = std::max<uint64_t>(need, d.init_size);
	}
	const uint64_t unit = std::has_single_bit(f.kernel_alignment) ? f.kernel_alignment : 1;
	uint64_t init_size = round_up(need, unit);
	if (init_size > ADDRESS_LIMIT - KERNEL_LOAD_ADDR) {
		err = "kernel too large: init_size " + hex(init_size) + " from " + hex(KERNEL_LOAD_ADDR) +
		      " extends past 4 GiB";
		return false;
	}
	f.init_size = static_cast<uint32_t>(init_size);

	// A loader puts a ramdisk above the kernel's memory and ends it at or
	// below initrd_addr_max: a declared limit must leave room there.
	if (declared(MKBOOT_DECL_INITRD_ADDR_MAX)) {
		const uint64_t kernel_end = KERNEL_LOAD_ADDR + init_size;
		if (d.initrd_addr_max < kernel_end) {
			err = "declared initrd_addr_max " + hex(d.initrd_addr_max) +
			      " leaves no room for a ramdisk above the kernel's memory (" + hex(KERNEL_LOAD_ADDR) +
			      " to " + hex(kernel_end - 1) + ", init_size " + hex(init_size) + ")";
			return false;
		}
		f.initrd_addr_max = d.initrd_addr_max;
	}

	// ".data" in memory: to the end of the last segment, or of the declared
	// init_size if larger (a flat binary's bss), and never empty.
	uint64_t mem_end = std::max(k.mem_size, padded);
	if (declared(MKBOOT_DECL_INIT_SIZE))
		mem_end = std::max<uint64_t>(mem_end, d.init_size);
	const uint64_t data_size = std::max<uint64_t>(round_up(mem_end - text, pe::SECTION_ALIGNMENT),
						      pe::SECTION_ALIGNMENT);
	if (text + data_size > ADDRESS_LIMIT - KERNEL_LOAD_ADDR) {
		err = "kernel too large: its PE/COFF image (" + hex(text + data_size) + " bytes) from " +
		      hex(KERNEL_LOAD_ADDR) + " extends past 4 GiB";
		return false;
	}
	f.data_size = static_cast<uint32_t>(data_size);

	// The header these fields give must keep the rules mkboot --info checks.
	setup_header h{};
	h.code32_start = f.code32_start.value_or(KERNEL_LOAD_ADDR);
	h.init_size = f.init_size;
	h.payload_offset = f.payload_offset;
	h.payload_length = f.payload_length;
	h.handover_offset = f.handover_offset;
	h.kernel_info_offset = f.kernel_info_offset;
	h.relocatable_kernel = f.relocatable_kernel;
	h.kernel_alignment = f.kernel_alignment;
	h.min_alignment = f.min_alignment;
	h.pref_address = f.pref_address;
	h.xloadflags = f.xloadflags;
	h.initrd_addr_max = f.initrd_addr_max;
	rule_list broken;
	check_kernel_fields(h, {padded, text}, broken);
	if (!broken.empty()) {
		const broken_rule& r = broken.front();
		static constexpr struct {
			const char* field;
			uint32_t bit;
		} from_decl[] = {
			{"relocatable_kernel", MKBOOT_DECL_RELOCATABLE}, {"kernel_alignment", MKBOOT_DECL_KERNEL_ALIGNMENT},
			{"min_alignment", MKBOOT_DECL_MIN_ALIGNMENT},    {"pref_address", MKBOOT_DECL_PREF_ADDRESS},
			{"xloadflags", MKBOOT_DECL_XLOADFLAGS},          {"init_size", MKBOOT_DECL_INIT_SIZE},
			{"pref_address + init_size", MKBOOT_DECL_PREF_ADDRESS | MKBOOT_DECL_INIT_SIZE},
			{"payload", MKBOOT_DECL_PAYLOAD_OFFSET | MKBOOT_DECL_PAYLOAD_LENGTH},
			{"handover_offset", MKBOOT_DECL_HANDOVER_OFFSET},
			{"kernel_info_offset", MKBOOT_DECL_KERNEL_INFO_OFFSET},
			{"initrd_addr_max", MKBOOT_DECL_INITRD_ADDR_MAX},
		};
		bool by_decl = false;
		for (const auto& e : from_decl)
			by_decl |= r.field == e.field && declared(e.bit);
		err = std::string(by_decl ? "the declaration record" : "the kernel") +
		      " gives a setup header that breaks a rule: " + r.line();
		return false;
	}
	return true;
}

bytes build_image(byte_view setup, const kernel_layout& k, const header_fields& f)
{
	bytes img(setup.begin(), setup.end());
	setup_header h;
	std::memcpy(&h, img.data() + SETUP_HEADER_OFFSET, sizeof h);
	h.syssize = f.syssize;
	if (f.code32_start)
		h.code32_start = *f.code32_start;
	h.init_size = f.init_size;
	h.payload_offset = f.payload_offset;
	h.payload_length = f.payload_length;
	h.handover_offset = f.handover_offset;
	h.kernel_info_offset = f.kernel_info_offset;
	h.relocatable_kernel = f.relocatable_kernel;
	h.kernel_alignment = f.kernel_alignment;
	h.min_alignment = f.min_alignment;
	h.pref_address = f.pref_address;
	h.xloadflags = f.xloadflags;
	h.initrd_addr_max = f.initrd_addr_max;
	std::memcpy(img.data() + SETUP_HEADER_OFFSET, &h, sizeof h);

	// The PE/COFF header: ".text" starts at setup_size, the setup image's
	// length, and every address is relative to the image base.
	const uint32_t base = static_cast<uint32_t>(setup.size());
	pe::image_headers ph;
	std::memcpy(&ph, img.data() + pe::PE_HEADER_OFFSET, sizeof ph);
	ph.opt.size_of_code = f.text_size;
	ph.opt.size_of_initialized_data = f.data_size;
	ph.opt.address_of_entry_point = base + f.efi64_entry;
	ph.opt.size_of_image = base + f.text_size + f.data_size;
	pe::section_header& text = ph.sections[pe::TEXT_SECTION];
	text.virtual_size = text.size_of_raw_data = f.text_size;
	pe::section_header& data = ph.sections[pe::DATA_SECTION];
	data.virtual_address = data.pointer_to_raw_data = base + f.text_size;
	data.virtual_size = f.data_size;
	data.size_of_raw_data = f.data_raw_size;
	std::memcpy(img.data() + pe::PE_HEADER_OFFSET, &ph, sizeof ph);

	// The compatibility list: its first entry gets the 32-bit entry, or
	// becomes the end of the list for a kernel that has none.
	uint8_t* entry = img.data() + ph.sections[pe::COMPAT_SECTION].pointer_to_raw_data;
	if (f.compat32_entry) {
		uint32_t addr = base + *f.compat32_entry;
		std::memcpy(entry + 4, &addr, sizeof addr);
	} else {
		std::memset(entry, 0, pe::COMPAT_ENTRY_POINT_LENGTH);
	}

	img.resize(setup.size() + uint64_t{f.syssize} * SYSSIZE_UNIT, 0);
	for (const kernel_segment& s : k.segments)
		std::copy(s.data.begin(), s.data.end(),
			  img.begin() + setup.size() + (s.paddr - KERNEL_LOAD_ADDR));
	if (f.start_program_at)
		std::copy(uefi::start_code, uefi::start_code + uefi::start_code_size,
			  img.begin() + setup.size() + *f.start_program_at);
	return img;
}

bytes start_program()
{
	return bytes(uefi::start_code, uefi::start_code + uefi::start_code_size);
}

bytes stored_bytes(const kernel_layout& k)
{
	bytes out(k.stored_size, 0);
	for (const kernel_segment& s : k.segments)
		std::copy(s.data.begin(), s.data.end(), out.begin() + (s.paddr - KERNEL_LOAD_ADDR));
	return out;
}

bool write_file_atomic(const std::string& path, byte_view data, std::string& err, std::optional<mode_t> mode)
{
	std::string temp = path + ".tmpXXXXXX";
	// Signals wait while the file is created and its name recorded: one
	// that came in between would find a file the handler does not know.
	sigset_t all, before;
	sigfillset(&all);
	::sigprocmask(SIG_BLOCK, &all, &before);
	int fd = ::mkstemp(temp.data());
	const int create_errno = errno;
	if (fd >= 0 && temp.size() < sizeof pending_temp) {
		std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
		pending_temp_set = 1;
	}
	::sigprocmask(SIG_SETMASK, &before, nullptr);
	if (fd < 0) {
		err = "cannot create a temporary file beside it: " + std::string(std::strerror(create_errno));
		return false;
	}
	auto fail = [&](const char* what) {
		err = std::string(what) + ": " + std::strerror(errno);
		if (fd >= 0)
			::close(fd);
		::unlink(temp.c_str());
		pending_temp_set = 0;
		return false;
	};
	mode_t bits;
	if (mode) {
		bits = *mode;
	} else {
		mode_t mask = ::umask(0);
		::umask(mask);
		bits = 0666 & ~mask;
	}
	if (::fchmod(fd, bits) != 0)
		return fail("cannot set the mode of the temporary file");
	if (!write_all(fd, data))
		return fail("cannot write");
	if (::fsync(fd) != 0)
		return fail("cannot sync");
	int closing = fd;
	fd = -1;
	if (::close(closing) != 0)
		return fail("cannot write");
	if (::rename(temp.c_str(), path.c_str()) != 0)
		return fail("cannot replace");
	pending_temp_set = 0;
	int dir = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0) { // make the rename itself durable; the image is complete either way
		::fsync(dir);
		::close(dir);
	}
	return true;
}

void remove_pending_temp()
{
	if (pending_temp_set)
		::unlink(pending_temp);
}

bool resolve_output(const std::string& path, output_target& out, std::string& err)
{
	out = output_target{};
	std::string at = path;
	for (int links = 0;; links++) {
		struct stat st;
		if (::lstat(at.c_str(), &st) != 0) {
			if (errno != ENOENT && errno != ENOTDIR) {
				err = "cannot use " + at + ": " + std::strerror(errno);
				return false;
			}
			// A new file: its directory must be there.
			const std::string dir = parent_dir(at);
			const std::string via = at == path ? "" : "leads to " + at + ", but ";
			struct stat ds;
			if (::stat(dir.c_str(), &ds) != 0) {
				err = via + "the directory " + dir + " does not exist";
				return false;
			}
			if (!S_ISDIR(ds.st_mode)) {
				err = via + dir + " is not a directory";
				return false;
			}
			out.path = at;
			return true;
		}
		if (S_ISLNK(st.st_mode)) {
			if (links >= SYMLINK_LIMIT) {
				err = "too many levels of symbolic links";
				return false;
			}
			std::string target(PATH_MAX, '\0');
			ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
			if (n < 0 || static_cast<size_t>(n) >= target.size()) {
				err = "cannot read the symbolic link " + at;
				return false;
			}
			target.resize(static_cast<size_t>(n));
			at = target.starts_with('/') || at.find('/') == std::string::npos
				     ? target
				     : parent_dir(at) + "/" + target;
			continue;
		}
		if (!S_ISREG(st.st_mode)) {
			err = (at == path ? std::string("is ") : "leads to " + at + ", ") + file_type_name(st.st_mode) +
			      ": mkboot writes an image only to a regular file, or creates one";
			return false;
		}
		out.path = at;
		out.exists = true;
		out.mode = st.st_mode & 07777;
		out.dev = st.st_dev;
		out.ino = st.st_ino;
		return true;
	}
}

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
	if (!read_file(req.kernel_path, ADDRESS_LIMIT, kernel_file, err) ||
	    !load_kernel(kernel_file, kernel, err) || !derive_fields(kernel, fields, err)) {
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

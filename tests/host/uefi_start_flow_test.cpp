// The UEFI start program run on the host against a small firmware of our
// own: boot services that hand out memory, a memory map, a loaded image, a
// volume with files and a console that records lines. The mode switch is
// replaced by a recorder that ends the run; what it was handed is checked.
//
// The kernel goes where a BIOS loader puts it, 0x100000: the test maps host
// memory there (and the firmware's other memory below 4 GiB), and skips when
// the host will not give that address.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bootparam.h"
#include "efi.h"

using namespace uefi;

extern "C" efi_status EFIAPI efi_start(efi_handle image, efi_system_table* st);

namespace {

using bytes = std::vector<uint8_t>;

// What the switch was handed; thrown to end the run.
struct switched {
	const uint8_t* gdt_pointer;
	const void* trampoline;
	const boot_params* zp;
	uint32_t entry, stack_top;
};

constexpr uint64_t KERNEL_AT = KERNEL_LOAD_ADDR;
constexpr uint64_t KERNEL_ROOM = 0x100000;   // host memory mapped at 0x100000
constexpr uint64_t POOL_SIZE = 0x400000;     // the firmware's other memory, below 4 GiB
constexpr uint32_t KERNEL_BYTES = 0x3000;

// ---------------------------------------------------------------- the firmware

struct firmware {
	// Memory: a bump allocator in `pool` for pages and pool buffers; pages
	// at 0x100000 only by address. Every allocation is remembered until freed.
	uint8_t* pool = nullptr;
	uint64_t pool_used = 0;
	std::map<uint64_t, uint64_t> pages;  // address -> count
	std::map<void*, uint64_t> buffers;
	bool kernel_room_free = true;        // 0x100000 conventional in the map
	bool refuse_kernel_address = false;  // AllocateAddress fails anyway
	int stale_keys = 0;                  // ExitBootServices calls that find the key stale
	int exits = 0;
	uint64_t key = 1;

	std::map<std::u16string, bytes> files;
	bytes image;
	std::u16string options;
	std::vector<std::string> console;

	efi_system_table st{};
	efi_boot_services bs{};
	efi_simple_text_output out{};
	efi_loaded_image li{};
	efi_simple_file_system fs{};
	efi_file root{}, file{};
	const bytes* open_file = nullptr;
	uint64_t read_at = 0;
	int open_files = 0;

	firmware();
	~firmware() { munmap(pool, POOL_SIZE); }
	uint64_t alloc(uint64_t bytes)
	{
		const uint64_t at = reinterpret_cast<uintptr_t>(pool) + pool_used;
		pool_used += (bytes + 0xFFF) & ~uint64_t{0xFFF};
		EXPECT_LE(pool_used, POOL_SIZE);
		return at;
	}
	// The map: the pool as conventional memory above what is used, the
	// kernel's room, and a descriptor per allocation.
	bytes memory_map() const
	{
		std::vector<efi_memory_descriptor> d;
		d.push_back({EFI_CONVENTIONAL_MEMORY, 0, 0, 0, 0x9F, 0});
		bool kernel_taken = false;
		for (const auto& [at, n] : pages) {
			d.push_back({EFI_LOADER_DATA, 0, at, 0, n, 0});
			kernel_taken |= at == KERNEL_AT;
		}
		if (!kernel_taken)
			d.push_back({kernel_room_free ? uint32_t{EFI_CONVENTIONAL_MEMORY} : uint32_t{EFI_BOOT_SERVICES_DATA},
				     0, KERNEL_AT, 0, KERNEL_ROOM / 4096, 0});
		bytes b(d.size() * sizeof(efi_memory_descriptor));
		std::memcpy(b.data(), d.data(), b.size());
		return b;
	}
	size_t live_allocations() const { return pages.size() + buffers.size(); }
};

firmware* fw = nullptr;

// The four firmware calls a test case may make fail are steered by fw's flags.
efi_status EFIAPI allocate_pages(efi_allocate_type type, uint32_t, uint64_t n, uint64_t* memory)
{
	if (type == ALLOCATE_ADDRESS) {
		if (*memory != KERNEL_AT || n * 4096 > KERNEL_ROOM || !fw->kernel_room_free || fw->refuse_kernel_address)
			return EFI_NOT_FOUND;
	} else {
		*memory = fw->alloc(n * 4096);
	}
	fw->pages[*memory] = n;
	fw->key++;
	return EFI_SUCCESS;
}
efi_status EFIAPI free_pages(uint64_t memory, uint64_t n)
{
	auto it = fw->pages.find(memory);
	EXPECT_TRUE(it != fw->pages.end() && it->second == n) << std::hex << memory;
	if (it != fw->pages.end())
		fw->pages.erase(it);
	fw->key++;
	return EFI_SUCCESS;
}
efi_status EFIAPI get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* desc_size, uint32_t* version)
{
	const bytes m = fw->memory_map();
	*desc_size = sizeof(efi_memory_descriptor);
	*version = 1;
	if (*size < m.size()) {
		*size = m.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = m.size();
	std::memcpy(map, m.data(), m.size());
	*key = fw->key;
	return EFI_SUCCESS;
}
efi_status EFIAPI allocate_pool(uint32_t, uint64_t size, void** buffer)
{
	*buffer = reinterpret_cast<void*>(fw->alloc(size));
	fw->buffers[*buffer] = size;
	fw->key++;
	return EFI_SUCCESS;
}
efi_status EFIAPI free_pool(void* buffer)
{
	EXPECT_EQ(fw->buffers.erase(buffer), 1u);
	fw->key++;
	return EFI_SUCCESS;
}
efi_status EFIAPI handle_protocol(efi_handle, const efi_guid* guid, void** out)
{
	if (std::memcmp(guid, &LOADED_IMAGE_PROTOCOL_GUID, sizeof *guid) == 0)
		*out = &fw->li;
	else if (std::memcmp(guid, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sizeof *guid) == 0)
		*out = &fw->fs;
	else
		return EFI_UNSUPPORTED;
	return EFI_SUCCESS;
}
efi_status EFIAPI locate_protocol(const efi_guid*, void*, void**) { return EFI_NOT_FOUND; } // no screen
efi_status EFIAPI set_watchdog_timer(uint64_t, uint64_t, uint64_t, const char16*) { return EFI_SUCCESS; }
efi_status EFIAPI exit_boot_services(efi_handle, uint64_t key)
{
	fw->exits++;
	if (fw->stale_keys > 0) {
		fw->stale_keys--;
		fw->key++; // something in the firmware allocated meanwhile
		return EFI_INVALID_PARAMETER;
	}
	return key == fw->key ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
efi_status EFIAPI output_string(efi_simple_text_output*, const char16* s)
{
	std::string line;
	for (; *s; s++)
		line += static_cast<char>(*s);
	fw->console.push_back(line);
	return EFI_SUCCESS;
}
efi_status EFIAPI open_volume(efi_simple_file_system*, efi_file** root)
{
	*root = &fw->root;
	fw->open_files++;
	return EFI_SUCCESS;
}
efi_status EFIAPI file_open(efi_file*, efi_file** out, const char16* name, uint64_t, uint64_t)
{
	auto it = fw->files.find(reinterpret_cast<const char16_t*>(name));
	if (it == fw->files.end())
		return EFI_NOT_FOUND;
	fw->open_file = &it->second;
	fw->read_at = 0;
	fw->open_files++;
	*out = &fw->file;
	return EFI_SUCCESS;
}
efi_status EFIAPI file_close(efi_file*)
{
	fw->open_files--;
	return EFI_SUCCESS;
}
efi_status EFIAPI file_read(efi_file*, uint64_t* size, void* buffer)
{
	const uint64_t n = std::min<uint64_t>({*size, fw->open_file->size() - fw->read_at, 1000}); // short reads
	std::memcpy(buffer, fw->open_file->data() + fw->read_at, n);
	fw->read_at += n;
	*size = n;
	return EFI_SUCCESS;
}
efi_status EFIAPI file_get_info(efi_file*, const efi_guid*, uint64_t* size, void* buffer)
{
	if (*size < sizeof(efi_file_info))
		return EFI_BUFFER_TOO_SMALL;
	efi_file_info info{};
	info.size = sizeof info;
	info.file_size = fw->open_file->size();
	std::memcpy(buffer, &info, sizeof info);
	return EFI_SUCCESS;
}

firmware::firmware()
{
	pool = static_cast<uint8_t*>(
		mmap(nullptr, POOL_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
	bs.allocate_pages = allocate_pages;
	bs.free_pages = free_pages;
	bs.get_memory_map = get_memory_map;
	bs.allocate_pool = allocate_pool;
	bs.free_pool = free_pool;
	bs.handle_protocol = handle_protocol;
	bs.locate_protocol = locate_protocol;
	bs.set_watchdog_timer = set_watchdog_timer;
	bs.exit_boot_services = exit_boot_services;
	out.output_string = output_string;
	fs.open_volume = open_volume;
	root.open = file_open;
	root.close = file_close;
	file.close = file_close;
	file.read = file_read;
	file.get_info = file_get_info;
	st.boot_services = &bs;
	st.con_out = &out;
	li.device_handle = &fs;

	std::ifstream f(SETUP_BIN_PATH, std::ios::binary);
	image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	const size_t setup = image.size();
	image.resize(setup + KERNEL_BYTES);
	for (uint32_t i = 0; i < KERNEL_BYTES; i++)
		image[setup + i] = static_cast<uint8_t>(i * 7 + 1);
	// The fields mkboot writes for a kernel that declares nothing.
	setup_header h;
	std::memcpy(&h, image.data() + SETUP_HEADER_OFFSET, sizeof h);
	h.syssize = KERNEL_BYTES / 16;
	h.init_size = 0x8000;
	h.relocatable_kernel = 0;
	h.kernel_alignment = 0x1000;
	h.min_alignment = 12;
	h.pref_address = KERNEL_LOAD_ADDR;
	std::memcpy(image.data() + SETUP_HEADER_OFFSET, &h, sizeof h);
}

// Host memory where the kernel goes: mapped once for the whole run.
bool kernel_room()
{
	static void* at = mmap(reinterpret_cast<void*>(KERNEL_AT), KERNEL_ROOM, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	return at == reinterpret_cast<void*>(KERNEL_AT);
}

class StartProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!kernel_room())
			GTEST_SKIP() << "the host does not map memory at 0x100000";
		fw = &f;
		ASSERT_NE(f.pool, MAP_FAILED);
		ASSERT_GT(f.image.size(), 0x1000u + KERNEL_BYTES) << SETUP_BIN_PATH;
	}
	void TearDown() override { fw = nullptr; }

	// Run the program to its end: the switch (*out set) or a return.
	efi_status run(switched* out)
	{
		f.li.image_base = f.image.data();
		f.li.image_size = f.image.size();
		f.li.load_options = f.options.empty() ? nullptr : f.options.data();
		f.li.load_options_size = static_cast<uint32_t>(f.options.size() * 2);
		try {
			return efi_start(&f, &f.st);
		} catch (const switched& s) {
			*out = s;
			return EFI_SUCCESS;
		}
	}
	firmware f;
};

// The whole way: the command line without the shell's program word, the
// initrd read in short pieces, a stale map key twice, and what the switch
// is handed.
TEST_F(StartProgram, HandsOverAfterRetryingTheExit)
{
	f.options = u"kernel.efi initrd=\\boot\\rd.img quiet";
	bytes rd(5000);
	for (size_t i = 0; i < rd.size(); i++)
		rd[i] = static_cast<uint8_t>(i ^ 0x5A);
	f.files[u"\\boot\\rd.img"] = rd;
	f.stale_keys = 2;
	switched s{};
	ASSERT_EQ(run(&s), EFI_SUCCESS);
	ASSERT_NE(s.zp, nullptr) << "the program returned instead of switching";
	EXPECT_EQ(f.console, std::vector<std::string>{});
	EXPECT_EQ(f.exits, 3);
	EXPECT_EQ(f.open_files, 0);

	// The kernel's stored bytes at 0x100000, the rest of init_size zero.
	const uint8_t* k = reinterpret_cast<const uint8_t*>(KERNEL_AT);
	const size_t setup = f.image.size() - KERNEL_BYTES;
	EXPECT_EQ(std::memcmp(k, f.image.data() + setup, KERNEL_BYTES), 0);
	EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + 0x8000, [](uint8_t c) { return c == 0; }));

	const boot_params& zp = *s.zp;
	EXPECT_EQ(s.entry, KERNEL_AT);
	EXPECT_EQ(zp.hdr.code32_start, KERNEL_AT);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(uintptr_t{zp.hdr.cmd_line_ptr})),
		  "initrd=\\boot\\rd.img quiet");
	ASSERT_EQ(zp.hdr.ramdisk_size, rd.size());
	EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t{zp.hdr.ramdisk_image}), rd.data(), rd.size()), 0);
	// The map the zero page holds is the final one: the kernel's pages in it.
	bool kernel_in_map = false;
	for (unsigned i = 0; i < zp.e820_entries; i++)
		kernel_in_map |= zp.e820_table[i].addr <= KERNEL_AT &&
				 zp.e820_table[i].addr + zp.e820_table[i].size >= KERNEL_AT + 0x8000 &&
				 zp.e820_table[i].type == 1;
	EXPECT_TRUE(kernel_in_map);
	EXPECT_EQ(zp.efi_info.efi_memmap_size, f.memory_map().size());
	// The descriptor table pointer and the stack lie in the zero page's block.
	uint16_t limit;
	uint64_t base;
	std::memcpy(&limit, s.gdt_pointer, 2);
	std::memcpy(&base, s.gdt_pointer + 2, 8);
	EXPECT_EQ(limit, 0x27);
	const uint64_t block = reinterpret_cast<uintptr_t>(s.zp);
	EXPECT_EQ(base, block + 0x1000);
	EXPECT_GT(s.stack_top, block + 0x1000);
	EXPECT_LE(s.stack_top, zp.hdr.cmd_line_ptr);
}

// Each failure before the end of boot services: one line with the prefix,
// an error status, and everything allocated given back.
TEST_F(StartProgram, EachFailureSaysOneLineAndGivesBackItsMemory)
{
	struct {
		const char* name;
		void (*arrange)(firmware&);
		const char* line; // the start of the line
		efi_status status;
	} const cases[] = {
		{"0x100000 taken", [](firmware& f) { f.kernel_room_free = false; },
		 "rmsetup: no room for the kernel: 0x8000 bytes at 0x100000 are not free", EFI_OUT_OF_RESOURCES},
		{"the allocation refused", [](firmware& f) { f.refuse_kernel_address = true; },
		 "rmsetup: cannot allocate the kernel's 0x8000 bytes at 0x100000", EFI_NOT_FOUND},
		{"no such initrd", [](firmware& f) { f.options = u"initrd=\\missing.img"; },
		 "rmsetup: cannot load the initrd \\missing.img: Not Found", EFI_NOT_FOUND},
		{"a control character", [](firmware& f) { f.options = u"quiet\x01"; },
		 "rmsetup: cannot use the command line: ", EFI_INVALID_PARAMETER},
		{"the image's header spoiled", [](firmware& f) { f.image[0x202] = 0; },
		 "rmsetup: the image at ", EFI_LOAD_ERROR},
	};
	for (const auto& c : cases) {
		firmware fresh;
		fw = &fresh;
		c.arrange(fresh);
		fresh.li.image_base = fresh.image.data();
		fresh.li.image_size = fresh.image.size();
		fresh.li.load_options = fresh.options.empty() ? nullptr : fresh.options.data();
		fresh.li.load_options_size = static_cast<uint32_t>(fresh.options.size() * 2);
		efi_status got = 0;
		try {
			got = efi_start(&fresh, &fresh.st);
		} catch (const switched&) {
			ADD_FAILURE() << c.name << ": switched";
			continue;
		}
		EXPECT_EQ(got, c.status) << c.name;
		ASSERT_EQ(fresh.console.size(), 1u) << c.name;
		EXPECT_EQ(fresh.console[0].rfind(c.line, 0), 0u) << c.name << ": " << fresh.console[0];
		EXPECT_EQ(fresh.console[0].substr(fresh.console[0].size() - 2), "\r\n") << c.name;
		EXPECT_EQ(fresh.live_allocations(), 0u) << c.name;
		EXPECT_EQ(fresh.open_files, 0) << c.name;
		EXPECT_EQ(fresh.exits, 0) << c.name;
	}
	fw = &f;
}

} // namespace

// The mode switch and the trampoline it copies, in place of entry.S.
asm(".section .rodata\n"
    ".globl uefi_trampoline32\n.globl uefi_trampoline32_end\n"
    "uefi_trampoline32: .byte 0xf4, 0xf4, 0xf4, 0xf4\n"
    "uefi_trampoline32_end:\n"
    ".text\n");
extern "C" [[noreturn]] void uefi_switch(const void* gdt_pointer, const void* trampoline, const void* zero_page,
					 uint32_t entry, uint32_t stack_top)
{
	throw switched{static_cast<const uint8_t*>(gdt_pointer), trampoline, static_cast<const boot_params*>(zero_page),
		       entry, stack_top};
}

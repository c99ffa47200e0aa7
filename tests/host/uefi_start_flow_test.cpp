// The UEFI start program run on the host against a small firmware of our
// own: boot services that hand out memory, a memory map, a loaded image, a
// volume with files and directories, a loader's ramdisk through LoadFile2,
// the shell's parameters, two graphics outputs, the firmware's variables, the
// memory attribute protocol, a console that records lines, and for the
// boot records the configuration tables, a clock, an RNG protocol and a
// processor (the counter, CPUID, the random number instructions, the PM
// timer's port) that entry.S's stand-ins below give. The mode
// switch is replaced by a recorder that ends the run; what it was handed is
// checked. Both entries run: the firmware's (efi_start) and the EFI
// hand-over entry (efi_handover), the latter on a kernel a loader of the
// test's own has put in memory with a zero page; the program's copy of
// itself and the stop after a failed ExitBootServices are recorded by
// stand-ins as well.
//
// The kernel goes where a BIOS loader puts it, 0x100000: the test maps host
// memory there (and the firmware's other memory below 4 GiB), and skips when
// the host will not give that address.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootinfo.h"
#include "bootparam.h"
#include "efi.h"
#include "uefi_tables.h"
#include "x86.h"
#include "start/handover_entry.h"
#include "start/processor.h"
#include "start/start_params.h"

using namespace uefi;

extern "C" efi_status EFIAPI efi_start(efi_handle image, efi_system_table* st);
// The stand-in program's bytes (below), where the firmware's entry reads its parameter block.
extern "C" uint8_t stand_in_program[];

namespace {

using bytes = std::vector<uint8_t>;

// What the switch was handed; thrown to end the run.
struct switched {
	const uint8_t* gdt_pointer;
	const void* trampoline;
	const boot_params* zp;
	uint32_t entry, stack_top;
};

// The line the program stopped the machine with; thrown to end the run.
struct stopped {
	std::string text;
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
	std::vector<efi_memory_descriptor> more_runs; // in the map as well
	bool console_changes_map = false;    // each console line allocates (a new key)
	bool refuse_kernel_address = false;  // AllocateAddress fails anyway
	bool refuse_pool = false;            // AllocatePool has no room
	uint64_t specific_purpose = 0;       // bytes from 0x100000 on that are specific-purpose memory
	int map_reads = 0;                   // GetMemoryMap calls that filled a buffer
	// What uefi_read_processor finds: by default tables and a stack in the
	// firmware's own memory, high above the kernel's room.
	processor_state cpu{{0x47, 0x7F000000}, {0xFFF, 0x7F001000}, 0x7F100000};
	uint64_t image_at = 0;               // the loaded image copied there (in the kernel's room)
	uint64_t stalled = 0;                // microseconds waited through Stall
	int stale_keys = 0;                  // ExitBootServices calls that find the key stale
	int exits = 0;
	efi_handle exit_handle = nullptr;    // the handle ExitBootServices was given
	bool seal_on_failed_exit = false;    // after a failed exit, other services record a fault
	std::vector<std::string> after_exit; // the services called after a failed exit
	uint64_t key = 1;
	// The program's copy of itself (uefi_in_copy): where, its bytes, and
	// the allocations held when it started running there.
	const uint8_t* copy = nullptr;
	bytes copy_bytes;
	std::map<uint64_t, uint64_t> pages_at_copy;
	efi_memory_attribute attributes{};   // offered when has_attributes
	bool has_attributes = false;
	std::map<uint64_t, uint64_t> cleared; // address -> attributes cleared there

	std::map<std::u16string, bytes> files;
	std::set<std::u16string> directories;  // names among files that are directories
	std::map<std::u16string, bytes> grown; // a file's bytes from its second opening on
	std::map<std::u16string, int> openings;
	std::optional<bytes> offered;          // the loader's ramdisk through LoadFile2
	bool offered_read_fails = false;
	std::optional<std::u16string> shell_word; // the shell's argv[0]
	std::map<std::u16string, uint8_t> variables; // SecureBoot, SetupMode
	bool console_has_screen = false;       // the console's handle carries a graphics output
	bool any_screen = false;               // LocateProtocol finds one
	bytes image;
	std::u16string options;
	std::vector<std::string> console;

	// The boot records' sources. The machine's time runs on as the
	// program works: each read of the memory map takes a millisecond, each
	// read of the counter or the timer a microsecond.
	fw_tables table_mem;
	std::vector<efi_configuration_table> tables;
	std::optional<efi_time> time;          // GetTime's answer; none: it fails
	std::optional<bytes> rng;              // the RNG protocol's bytes; none: no protocol
	bool rng_fails = false;
	efi_rng rng_protocol{};
	uint64_t now_ns = 0;
	uint64_t tsc_hz = 2'000'000'000;
	std::map<uint32_t, std::array<uint32_t, 4>> cpuid; // leaf -> EAX..EDX; absent: zeros
	int rdseed_failures = 0, rdrand_failures = 0;       // carry clear so often first; -1: always
	std::vector<uint16_t> ports_read;

	efi_system_table st{};
	efi_boot_services bs{};
	efi_runtime_services rt{};
	efi_simple_text_output out{};
	efi_loaded_image li{};
	efi_simple_file_system fs{};
	efi_file root{}, file{};
	efi_load_file2 lf2{};
	efi_shell_parameters shell{};
	const char16* shell_argv[1] = {};
	// Two screens: the console's, and another one LocateProtocol finds first.
	efi_gop_mode_info screen_mode{0, 800, 600, EFI_PIXEL_BGR_RESERVED_8BIT, {}, 800};
	efi_graphics_output_mode console_mode{1, 0, &screen_mode, sizeof screen_mode, 0x80000000, 800 * 600 * 4};
	efi_graphics_output_mode other_mode{1, 0, &screen_mode, sizeof screen_mode, 0xC0000000, 800 * 600 * 4};
	efi_graphics_output console_gop{nullptr, nullptr, nullptr, &console_mode};
	efi_graphics_output other_gop{nullptr, nullptr, nullptr, &other_mode};
	const bytes* open_file = nullptr;
	uint64_t read_at = 0;
	int open_files = 0;
	std::set<std::u16string> opened;     // every file opened so far
	size_t opened_before_read = 0;       // how many when the first byte was read
	std::map<std::u16string, uint64_t> bytes_read;
	const std::u16string* open_name = nullptr;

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
	// kernel's room (conventional where nothing is allocated in it), and a
	// descriptor per allocation. Specific-purpose memory keeps its attribute
	// where it is allocated, as the firmware keeps it.
	uint64_t sp_at(uint64_t at) const
	{
		return at >= KERNEL_AT && at < KERNEL_AT + specific_purpose ? EFI_MEMORY_SP : 0;
	}
	void free_run(std::vector<efi_memory_descriptor>& d, uint64_t lo, uint64_t hi) const
	{
		const uint64_t cut = std::clamp(KERNEL_AT + specific_purpose, lo, hi);
		if (cut > lo)
			d.push_back({EFI_CONVENTIONAL_MEMORY, 0, lo, 0, (cut - lo) / 4096, sp_at(lo)});
		if (hi > cut)
			d.push_back({EFI_CONVENTIONAL_MEMORY, 0, cut, 0, (hi - cut) / 4096, sp_at(cut)});
	}
	bytes memory_map() const
	{
		std::vector<efi_memory_descriptor> d;
		d.push_back({EFI_CONVENTIONAL_MEMORY, 0, 0, 0, 0x9F, 0});
		uint64_t room_at = KERNEL_AT;
		for (const auto& [at, n] : pages) {
			d.push_back({EFI_LOADER_DATA, 0, at, 0, n, sp_at(at)});
			if (kernel_room_free && at >= KERNEL_AT && at < KERNEL_AT + KERNEL_ROOM) {
				free_run(d, room_at, at);
				room_at = at + n * 4096;
			}
		}
		if (kernel_room_free)
			free_run(d, room_at, KERNEL_AT + KERNEL_ROOM);
		else
			d.push_back({EFI_BOOT_SERVICES_DATA, 0, KERNEL_AT, 0, KERNEL_ROOM / 4096, 0});
		d.insert(d.end(), more_runs.begin(), more_runs.end());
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
		if (*memory < KERNEL_AT || *memory - KERNEL_AT + n * 4096 > KERNEL_ROOM || !fw->kernel_room_free ||
		    fw->refuse_kernel_address)
			return EFI_NOT_FOUND;
		for (const auto& [at, held] : fw->pages)
			if (at < *memory + n * 4096 && at + held * 4096 > *memory)
				return EFI_NOT_FOUND; // taken already
	} else {
		const uint64_t next = reinterpret_cast<uintptr_t>(fw->pool) + fw->pool_used;
		if (type == ALLOCATE_MAX_ADDRESS && next + n * 4096 - 1 > *memory)
			return EFI_NOT_FOUND;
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
	fw->now_ns += 1'000'000;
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
	fw->map_reads++;
	return EFI_SUCCESS;
}
efi_status EFIAPI allocate_pool(uint32_t, uint64_t size, void** buffer)
{
	if (fw->refuse_pool)
		return EFI_OUT_OF_RESOURCES;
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
bool is(const efi_guid* a, const efi_guid& b) { return std::memcmp(a, &b, sizeof b) == 0; }

efi_status EFIAPI handle_protocol(efi_handle handle, const efi_guid* guid, void** out)
{
	if (handle == fw && is(guid, LOADED_IMAGE_PROTOCOL_GUID))
		*out = &fw->li;
	else if (handle == fw && is(guid, SHELL_PARAMETERS_PROTOCOL_GUID) && fw->shell_word)
		*out = &fw->shell;
	else if (handle == &fw->fs && is(guid, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))
		*out = &fw->fs;
	else if (handle == &fw->lf2 && is(guid, LOAD_FILE2_PROTOCOL_GUID))
		*out = &fw->lf2;
	else if (handle == &fw->out && is(guid, GRAPHICS_OUTPUT_PROTOCOL_GUID) && fw->console_has_screen)
		*out = &fw->console_gop;
	else
		return EFI_UNSUPPORTED;
	return EFI_SUCCESS;
}
efi_status EFIAPI locate_protocol(const efi_guid* guid, void*, void** out)
{
	if (is(guid, MEMORY_ATTRIBUTE_PROTOCOL_GUID) && fw->has_attributes) {
		*out = &fw->attributes;
		return EFI_SUCCESS;
	}
	if (is(guid, RNG_PROTOCOL_GUID)) {
		if (!fw->rng)
			return EFI_NOT_FOUND;
		*out = &fw->rng_protocol;
		return EFI_SUCCESS;
	}
	if (!is(guid, GRAPHICS_OUTPUT_PROTOCOL_GUID) || !fw->any_screen)
		return EFI_NOT_FOUND;
	*out = &fw->other_gop;
	return EFI_SUCCESS;
}
// The initrd media device path: a handle only when the loader offers a
// ramdisk, and only for exactly that path.
efi_status EFIAPI locate_device_path(const efi_guid* guid, efi_device_path** path, efi_handle* device)
{
	const efi_device_path* p = *path;
	efi_vendor_media_node vendor;
	std::memcpy(&vendor, p, sizeof vendor);
	const efi_device_path* end = reinterpret_cast<const efi_device_path*>(reinterpret_cast<const uint8_t*>(p) + 20);
	EXPECT_TRUE(is(guid, LOAD_FILE2_PROTOCOL_GUID));
	EXPECT_EQ(vendor.header.type, 4);
	EXPECT_EQ(vendor.header.subtype, 3);
	EXPECT_EQ(vendor.header.length[0] | vendor.header.length[1] << 8, 20);
	EXPECT_TRUE(is(&vendor.vendor, INITRD_MEDIA_GUID));
	EXPECT_EQ(end->type, 0x7F);
	EXPECT_EQ(end->subtype, 0xFF);
	EXPECT_EQ(end->length[0] | end->length[1] << 8, 4);
	if (!fw->offered)
		return EFI_NOT_FOUND;
	*path = const_cast<efi_device_path*>(end);
	*device = &fw->lf2;
	return EFI_SUCCESS;
}
efi_status EFIAPI load_file(efi_load_file2* self, efi_device_path* path, uint8_t boot_policy, uint64_t* size,
			    void* buffer)
{
	EXPECT_EQ(self, &fw->lf2);
	EXPECT_EQ(boot_policy, 0);
	// The rest of the path behind the handle's, as LocateDevicePath left
	// it: the end node. OVMF answers Not Found to anything else.
	if (!path || path->type != 0x7F || path->subtype != 0xFF)
		return EFI_NOT_FOUND;
	const bytes& rd = *fw->offered;
	if (!buffer || *size < rd.size()) {
		*size = rd.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	if (fw->offered_read_fails)
		return efi_error(7); // Device Error
	std::memcpy(buffer, rd.data(), rd.size());
	*size = rd.size();
	return EFI_SUCCESS;
}
efi_status EFIAPI get_variable(const char16* name, const efi_guid* vendor, uint32_t*, uint64_t* size, void* data)
{
	EXPECT_TRUE(is(vendor, GLOBAL_VARIABLE_GUID));
	auto it = fw->variables.find(reinterpret_cast<const char16_t*>(name));
	if (it == fw->variables.end())
		return EFI_NOT_FOUND;
	if (*size < 1) {
		*size = 1;
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = 1;
	*static_cast<uint8_t*>(data) = it->second;
	return EFI_SUCCESS;
}
efi_status EFIAPI get_time(efi_time* t, void* capabilities)
{
	EXPECT_EQ(capabilities, nullptr);
	if (!fw->time)
		return efi_error(7); // Device Error
	*t = *fw->time;
	return EFI_SUCCESS;
}
efi_status EFIAPI get_rng(efi_rng* self, const efi_guid* algorithm, uint64_t length, uint8_t* value)
{
	EXPECT_EQ(self, &fw->rng_protocol);
	EXPECT_EQ(algorithm, nullptr) << "the firmware's default algorithm";
	if (fw->rng_fails || length > fw->rng->size())
		return efi_error(7);
	std::memcpy(value, fw->rng->data(), length);
	return EFI_SUCCESS;
}
efi_status EFIAPI set_watchdog_timer(uint64_t, uint64_t, uint64_t, const char16*) { return EFI_SUCCESS; }
efi_status EFIAPI stall(uint64_t microseconds)
{
	fw->stalled += microseconds;
	return EFI_SUCCESS;
}
void seal(firmware& f);
efi_status EFIAPI exit_boot_services(efi_handle handle, uint64_t key)
{
	fw->exits++;
	fw->exit_handle = handle;
	if (fw->stale_keys > 0) {
		fw->stale_keys--;
		fw->key++; // something in the firmware allocated meanwhile
		if (fw->seal_on_failed_exit)
			seal(*fw);
		return EFI_INVALID_PARAMETER;
	}
	return key == fw->key ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
// After a failed exit only GetMemoryMap and ExitBootServices may be called:
// the rest of the firmware records each call instead.
efi_status after_exit(const char* service)
{
	fw->after_exit.push_back(service);
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI sealed_allocate_pages(efi_allocate_type, uint32_t, uint64_t, uint64_t*)
{
	return after_exit("AllocatePages");
}
efi_status EFIAPI sealed_free_pages(uint64_t, uint64_t) { return after_exit("FreePages"); }
efi_status EFIAPI sealed_allocate_pool(uint32_t, uint64_t, void**)
{
	return after_exit("AllocatePool");
}
efi_status EFIAPI sealed_free_pool(void*) { return after_exit("FreePool"); }
efi_status EFIAPI sealed_handle_protocol(efi_handle, const efi_guid*, void**)
{
	return after_exit("HandleProtocol");
}
efi_status EFIAPI sealed_locate_protocol(const efi_guid*, void*, void**)
{
	return after_exit("LocateProtocol");
}
efi_status EFIAPI sealed_output_string(efi_simple_text_output*, const char16*)
{
	return after_exit("OutputString");
}
void seal(firmware& f)
{
	f.bs.allocate_pages = sealed_allocate_pages;
	f.bs.free_pages = sealed_free_pages;
	f.bs.allocate_pool = sealed_allocate_pool;
	f.bs.free_pool = sealed_free_pool;
	f.bs.handle_protocol = sealed_handle_protocol;
	f.bs.locate_protocol = sealed_locate_protocol;
	f.out.output_string = sealed_output_string;
}
// The memory attribute protocol: what was cleared where.
efi_status EFIAPI clear_memory_attributes(efi_memory_attribute* self, uint64_t base,
					  uint64_t length, uint64_t attributes)
{
	EXPECT_EQ(self, &fw->attributes);
	EXPECT_EQ(base % 4096, 0u);
	EXPECT_EQ(length % 4096, 0u);
	auto it = fw->pages.find(base);
	EXPECT_TRUE(it != fw->pages.end() && it->second * 4096 == length)
		<< std::hex << base << " " << length;
	fw->cleared[base] |= attributes;
	return EFI_SUCCESS;
}
efi_status EFIAPI output_string(efi_simple_text_output*, const char16* s)
{
	std::string line;
	for (; *s; s++)
		line += static_cast<char>(*s);
	fw->console.push_back(line);
	if (fw->console_changes_map)
		fw->key++;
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
	if (fw->openings[it->first]++ == 1 && fw->grown.count(it->first))
		it->second = fw->grown[it->first];
	fw->opened.insert(it->first);
	fw->open_name = &it->first;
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
	if (fw->bytes_read.empty())
		fw->opened_before_read = fw->opened.size();
	fw->bytes_read[*fw->open_name] += n;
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
	info.attribute = fw->directories.count(*fw->open_name) ? EFI_FILE_DIRECTORY : 0;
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
	bs.locate_device_path = locate_device_path;
	bs.set_watchdog_timer = set_watchdog_timer;
	bs.stall = stall;
	bs.exit_boot_services = exit_boot_services;
	out.output_string = output_string;
	attributes.clear_memory_attributes = clear_memory_attributes;
	rt.get_variable = get_variable;
	rt.get_time = get_time;
	rng_protocol.get_rng = get_rng;
	lf2.load_file = load_file;
	fs.open_volume = open_volume;
	root.open = file_open;
	root.close = file_close;
	file.close = file_close;
	file.read = file_read;
	file.get_info = file_get_info;
	st.boot_services = &bs;
	st.con_out = &out;
	st.console_out_handle = &out;
	st.runtime_services = &rt;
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

// Run the program on f to its end: the switch (*out set, EFI_SUCCESS) or
// a return.
efi_status run_program(firmware& f, switched* out)
{
	fw = &f;
	f.li.image_base = f.image.data();
	if (f.image_at) {
		std::memcpy(reinterpret_cast<void*>(f.image_at), f.image.data(), f.image.size());
		f.li.image_base = reinterpret_cast<void*>(f.image_at);
	}
	f.li.image_size = f.image.size();
	f.st.configuration_table = f.tables.data();
	f.st.number_of_table_entries = f.tables.size();
	f.li.load_options = f.options.empty() ? nullptr : f.options.data();
	f.li.load_options_size = static_cast<uint32_t>(f.options.size() * 2);
	if (f.shell_word) {
		f.shell_argv[0] = reinterpret_cast<const char16*>(f.shell_word->c_str());
		f.shell.argv = f.shell_argv;
		f.shell.argc = 1;
	}
	try {
		return efi_start(&f, &f.st);
	} catch (const switched& s) {
		*out = s;
		return EFI_SUCCESS;
	}
}

// The image's initrd_addr_max.
void set_initrd_addr_max(firmware& f, uint32_t v) { std::memcpy(f.image.data() + 0x22C, &v, sizeof v); }

// Load options as a boot entry written in 8-bit text holds them.
std::u16string eight_bit(const char* text, size_t n)
{
	std::u16string u;
	for (size_t i = 0; i < n; i += 2)
		u += char16_t(uint8_t(text[i]) | (i + 1 < n ? uint8_t(text[i + 1]) << 8 : 0));
	return u;
}

// A file of n bytes that a wrong offset or a short copy changes.
bytes file_of(size_t n, uint8_t seed)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
	return b;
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
	efi_status run(switched* out) { return run_program(f, out); }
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
	// The table's task state segment lies in the block too: 104 zero bytes
	// of the program's own, below the trampoline and the stack.
	uint64_t tss;
	std::memcpy(&tss, reinterpret_cast<const uint8_t*>(base) + HANDOVER_TSS_SELECTOR, 8);
	const uint64_t tss_at = (tss >> 16 & 0xFFFFFF) | (tss >> 56) << 24;
	EXPECT_EQ(tss & ~0xFF0000FFFFFF0000ull, 0x0000890000000067ull) << std::hex << tss;
	EXPECT_GE(tss_at, base + 0x30 + 10);
	EXPECT_LE(tss_at + 104, reinterpret_cast<uintptr_t>(s.trampoline));
	EXPECT_TRUE(std::all_of(reinterpret_cast<const uint8_t*>(tss_at), reinterpret_cast<const uint8_t*>(tss_at) + 104,
				[](uint8_t b) { return b == 0; }));
}

// A map too long for the zero page: the warning is said before the final
// map is read, so that the first ExitBootServices finds the key current
// even where the console's call changes the map.
TEST_F(StartProgram, TheLongMapWarningComesBeforeTheFinalMap)
{
	// 200 usable pages with reserved ones between, above the pool.
	for (uint64_t i = 0; i < 400; i++)
		f.more_runs.push_back({i % 2 ? uint32_t{EFI_RESERVED_MEMORY_TYPE} : uint32_t{EFI_CONVENTIONAL_MEMORY},
				       0, 0xC0000000 + i * 4096, 0, 1, 0});
	f.console_changes_map = true;
	switched s{};
	ASSERT_EQ(run(&s), EFI_SUCCESS);
	ASSERT_NE(s.zp, nullptr) << "the program returned instead of switching";
	ASSERT_EQ(f.console.size(), 1u);
	EXPECT_EQ(f.console[0].rfind("rmsetup: warning: the firmware's memory map has more runs than the zero "
				     "page holds: ", 0), 0u) << f.console[0];
	EXPECT_EQ(f.exits, 1) << "the first ExitBootServices found a stale key";
	EXPECT_EQ(s.zp->e820_entries, E820_MAX_ENTRIES_ZEROPAGE);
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
		// The records' facts come from the firmware's pool, not from
		// bytes the program stores in every image.
		{"no pool for the records' facts", [](firmware& f) { f.refuse_pool = true; },
		 "rmsetup: no room for the boot records' facts (", EFI_OUT_OF_RESOURCES},
		// A kernel that does not fit: what is free, and what to change.
		{"0x100000 taken", [](firmware& f) { f.kernel_room_free = false; },
		 "rmsetup: no room for the kernel: 0x8000 bytes at 0x100000 are not free, 0x0 are "
		 "(the firmware loaded this image at 0x", EFI_OUT_OF_RESOURCES},
		{"init_size past what is free", [](firmware& f) {
			 const uint32_t init_size = 0x180000;
			 std::memcpy(f.image.data() + 0x260, &init_size, 4);
		 }, "rmsetup: no room for the kernel: 0x180000 bytes at 0x100000 are not free, 0x100000 are "
		 "(the firmware loaded this image at 0x", EFI_OUT_OF_RESOURCES},
		// Free by the map and yet in use: a kernel that cannot move is
		// refused, with what is in its way.
		{"the stack in the kernel's memory", [](firmware& f) { f.cpu.sp = 0x104008; },
		 "rmsetup: the kernel's memory 0x100000 to 0x107fff covers the stack this program runs on at "
		 "0x102000 to 0x114fff (free in the memory map but in use); the kernel is not relocatable "
		 "(the firmware loaded this image at 0x", EFI_OUT_OF_RESOURCES},
		{"the interrupt table in it", [](firmware& f) { f.cpu.idtr = {0x7FF, 0x106000}; },
		 "rmsetup: the kernel's memory 0x100000 to 0x107fff covers the firmware's interrupt table at "
		 "0x106000 to 0x1067ff (free", EFI_OUT_OF_RESOURCES},
		{"the descriptor table across its end", [](firmware& f) { f.cpu.gdtr = {0x2F, 0x107FF0}; },
		 "rmsetup: the kernel's memory 0x100000 to 0x107fff covers the firmware's descriptor table at "
		 "0x107ff0 to 0x10801f (free", EFI_OUT_OF_RESOURCES},
		{"the loaded image in it", [](firmware& f) { f.image_at = 0x107000; },
		 "rmsetup: the kernel's memory 0x100000 to 0x107fff covers this program's loaded image at "
		 "0x107000 to 0x", EFI_OUT_OF_RESOURCES},
		{"the allocation refused", [](firmware& f) { f.refuse_kernel_address = true; },
		 "rmsetup: cannot allocate the kernel's 0x8000 bytes at 0x100000", EFI_NOT_FOUND},
		// Given by address, and then found in the final map to be
		// specific-purpose memory: refused as when the map is read first.
		{"specific-purpose memory at 0x100000", [](firmware& f) { f.specific_purpose = 0x10000; },
		 "rmsetup: no room for the kernel: 0x8000 bytes at 0x100000 are not free, 0x0 are "
		 "(the firmware loaded this image at 0x", EFI_OUT_OF_RESOURCES},
		{"no such initrd", [](firmware& f) { f.options = u"initrd=\\missing.img"; },
		 "rmsetup: cannot load the initrd \\missing.img: Not Found", EFI_NOT_FOUND},
		{"a control character", [](firmware& f) { f.options = u"quiet\x01"; },
		 "rmsetup: cannot use the command line: ", EFI_INVALID_PARAMETER},
		{"the image's header spoiled", [](firmware& f) { f.image[0x202] = 0; },
		 "rmsetup: the image at ", EFI_LOAD_ERROR},
		// The ramdisk's refusals, each naming the file or the word.
		{"a directory as initrd", [](firmware& f) {
			 f.options = u"initrd=\\a initrd=\\boot";
			 f.files[u"\\a"] = file_of(10, 1);
			 f.files[u"\\boot"] = file_of(258, 2);
			 f.directories.insert(u"\\boot");
		 }, "rmsetup: cannot load the initrd \\boot: is a directory\r\n", EFI_INVALID_PARAMETER},
		{"the second initrd missing", [](firmware& f) {
			 f.options = u"initrd=\\a initrd=\\missing.img";
			 f.files[u"\\a"] = file_of(10, 1);
		 }, "rmsetup: cannot load the initrd \\missing.img: Not Found\r\n", EFI_NOT_FOUND},
		{"an empty initrd= word", [](firmware& f) {
			 f.options = u"initrd=\\a initrd= quiet";
			 f.files[u"\\a"] = file_of(10, 1);
		 }, "rmsetup: cannot load the initrd: initrd= word 2 is empty\r\n", EFI_INVALID_PARAMETER},
		{"initrds past initrd_addr_max", [](firmware& f) {
			 f.options = u"initrd=\\a initrd=\\b initrd=\\c";
			 f.files[u"\\a"] = file_of(5001, 1);
			 f.files[u"\\b"] = file_of(3300, 2);
			 f.files[u"\\c"] = file_of(100, 3);
			 set_initrd_addr_max(f, 0x1FFF);
		 }, "rmsetup: cannot load the initrd \\b: the ramdisks' 8404 bytes in all do not fit below 0x2000\r\n",
		 EFI_OUT_OF_RESOURCES},
		{"one initrd past initrd_addr_max", [](firmware& f) {
			 f.options = u"initrd=\\a";
			 f.files[u"\\a"] = file_of(9000, 1);
			 set_initrd_addr_max(f, 0x1FFF);
		 }, "rmsetup: cannot load the initrd \\a: its 9000 bytes do not fit below 0x2000\r\n",
		 EFI_OUT_OF_RESOURCES},
		{"no room below initrd_addr_max", [](firmware& f) {
			 f.options = u"initrd=\\a initrd=\\b";
			 f.files[u"\\a"] = file_of(10, 1);
			 f.files[u"\\b"] = file_of(10, 2);
			 set_initrd_addr_max(f, 0x100FFFFF); // the pool lies higher
		 }, "rmsetup: cannot load the initrds: no room for their 22 bytes below 0x10100000: Not Found\r\n",
		 EFI_NOT_FOUND},
		// Both grow between the passes: two pages hold the first sizes, and
		// the second file then starts behind the allocation's last byte.
		{"initrds that grow while they are read", [](firmware& f) {
			 f.options = u"initrd=\\a initrd=\\b";
			 f.files[u"\\a"] = file_of(4093, 1);
			 f.files[u"\\b"] = file_of(1, 2);
			 f.grown[u"\\a"] = file_of(4097, 1);
			 f.grown[u"\\b"] = file_of(8000, 2);
		 }, "rmsetup: cannot load the initrd \\b: it grew while the initrds were read\r\n", EFI_LOAD_ERROR},
		{"the loader's ramdisk unreadable", [](firmware& f) {
			 f.offered = file_of(100, 4);
			 f.offered_read_fails = true;
		 }, "rmsetup: cannot load the initrd the loader offers (LoadFile2): read failed: Device Error\r\n",
		 efi_error(7)},
		{"load options in 8-bit text not UTF-8", [](firmware& f) { f.options = eight_bit("caf\xe9 quiet", 10); },
		 "rmsetup: cannot use the command line: 8-bit text that is not UTF-8 (at character 3)\r\n",
		 EFI_INVALID_PARAMETER},
	};
	for (const auto& c : cases) {
		firmware fresh;
		c.arrange(fresh);
		switched s{};
		const efi_status got = run_program(fresh, &s);
		if (s.zp) {
			ADD_FAILURE() << c.name << ": switched";
			continue;
		}
		EXPECT_EQ(got, c.status) << c.name;
		ASSERT_EQ(fresh.console.size(), 1u) << c.name;
		EXPECT_EQ(fresh.console[0].rfind(c.line, 0), 0u) << c.name << ": " << fresh.console[0];
		EXPECT_EQ(fresh.console[0].substr(fresh.console[0].size() - 2), "\r\n") << c.name;
		// Only the kernel that does not fit tells how to make it fit, and
		// the line stays for a while.
		const bool no_room = fresh.console[0].rfind("rmsetup: no room for the kernel", 0) == 0;
		if (no_room) {
			EXPECT_NE(fresh.console[0].find("): make its init_size smaller, link it where more is free, "
							"or declare it relocatable\r\n"),
				  std::string::npos)
				<< c.name << ": " << fresh.console[0];
		}
		const bool in_use = fresh.console[0].rfind("rmsetup: the kernel's memory", 0) == 0;
		EXPECT_EQ(fresh.stalled, no_room || in_use ? 5'000'000u : 0u) << c.name;
		EXPECT_EQ(fresh.live_allocations(), 0u) << c.name;
		EXPECT_EQ(fresh.open_files, 0) << c.name;
		EXPECT_EQ(fresh.exits, 0) << c.name;
	}
	fw = &f;
}

void set_relocatable(firmware& f, uint32_t alignment);

// The kernel goes to pref_address through the firmware's allocator alone:
// the one map read is the final one. The map is read to place it only when
// the firmware will not give that memory; memory it gives that the final
// map shows as specific-purpose has the kernel placed again by that map,
// where the map would have put it at first.
TEST_F(StartProgram, TheKernelAtItsPreferredAddressNeedsOnlyTheFinalMap)
{
	struct {
		const char* name;
		void (*arrange)(firmware&);
		uint64_t at;
		int map_reads;
	} const cases[] = {
		{"free at pref_address", [](firmware&) {}, KERNEL_AT, 1},
		{"relocatable, free at pref_address", [](firmware& f) { set_relocatable(f, 0x1000); }, KERNEL_AT, 1},
		{"relocatable, a page taken there", [](firmware& f) {
			 set_relocatable(f, 0x1000);
			 f.pages[KERNEL_AT] = 1;
		 }, KERNEL_AT + 0x1000, 2},
		{"relocatable, specific-purpose memory there", [](firmware& f) {
			 set_relocatable(f, 0x1000);
			 f.specific_purpose = 0x10000;
		 }, KERNEL_AT + 0x10000, 2}, // the final map, read again after the move
	};
	for (const auto& c : cases) {
		firmware fresh;
		c.arrange(fresh);
		const size_t held = fresh.pages.size(); // in the room, before the run
		std::memset(reinterpret_cast<void*>(KERNEL_AT), 0xEE, KERNEL_ROOM);
		switched s{};
		ASSERT_EQ(run_program(fresh, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(fresh.console, std::vector<std::string>{}) << c.name;
		EXPECT_EQ(fresh.map_reads, c.map_reads) << c.name;
		EXPECT_EQ(s.entry, c.at) << c.name;
		EXPECT_EQ(s.zp->hdr.code32_start, c.at) << c.name;
		const uint8_t* k = reinterpret_cast<const uint8_t*>(c.at);
		const size_t setup = fresh.image.size() - KERNEL_BYTES;
		EXPECT_EQ(std::memcmp(k, fresh.image.data() + setup, KERNEL_BYTES), 0) << c.name;
		EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + 0x8000, [](uint8_t b) { return b == 0; })) << c.name;
		// The kernel's pages are held, and no others of the room but those
		// held before: a first place is given back.
		EXPECT_EQ(fresh.pages.count(c.at), 1u) << c.name;
		size_t in_room = 0;
		for (const auto& [at, n] : fresh.pages)
			in_room += at >= KERNEL_AT && at < KERNEL_AT + KERNEL_ROOM;
		EXPECT_EQ(in_room, held + 1) << c.name;
	}
	fw = &f;
}

// A kernel that may move goes clear of what the firmware calls free but
// uses: the first page behind it, with the kernel's bytes there, whatever
// lay there before.
TEST_F(StartProgram, ARelocatableKernelGoesClearOfTheFirmwaresLiveMemory)
{
	const uint64_t image_end = (KERNEL_AT + f.image.size() + 0xFFF) & ~uint64_t{0xFFF};
	struct {
		const char* name;
		void (*arrange)(firmware&);
		uint64_t at;
	} const cases[] = {
		{"the stack", [](firmware& f) { f.cpu.sp = 0x104008; }, 0x115000},
		{"the interrupt table", [](firmware& f) { f.cpu.idtr = {0x7FF, 0x100000}; }, 0x101000},
		{"the descriptor table", [](firmware& f) { f.cpu.gdtr = {0x2F, 0x100FF0}; }, 0x102000},
		// Each in the way of the place behind the one before.
		{"all three", [](firmware& f) {
			 f.cpu.gdtr = {0x2F, 0x100FF0};
			 f.cpu.sp = 0x10A000;
			 f.cpu.idtr = {0xFFF, 0x11B000};
		 }, 0x11C000},
		{"the loaded image", [](firmware& f) { f.image_at = KERNEL_AT; }, image_end},
	};
	for (const auto& c : cases) {
		firmware fresh;
		set_relocatable(fresh, 0x1000);
		c.arrange(fresh);
		std::memset(reinterpret_cast<void*>(KERNEL_AT), 0xEE, 0x80000);
		switched s{};
		ASSERT_EQ(run_program(fresh, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(s.entry, c.at) << c.name;
		const size_t setup = fresh.image.size() - KERNEL_BYTES;
		EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(c.at), fresh.image.data() + setup, KERNEL_BYTES))
			<< c.name << ": the kernel's bytes";
		EXPECT_EQ(fresh.console, std::vector<std::string>{}) << c.name;
	}
	fw = &f;
}

// The ramdisk the kernel is handed: the loader's through LoadFile2 first,
// else every initrd= word's file in order, joined in one allocation with
// each file's start 4-byte aligned and zero bytes between. Every file's
// size is read before any byte, and no byte twice.
TEST_F(StartProgram, RamdisksJoinedOrOffered)
{
	const bytes a = file_of(5001, 1), b = file_of(3000, 2), c = file_of(4096, 3), none;
	auto join = [](std::vector<const bytes*> files) {
		bytes j;
		for (const bytes* f : files) {
			j.resize((j.size() + 3) & ~size_t{3}, 0);
			j.insert(j.end(), f->begin(), f->end());
		}
		return j;
	};
	struct {
		const char* name;
		std::u16string options;
		std::optional<bytes> offered;
		bytes want;
		size_t bytes_read; // from the volume: each file's bytes once for each word
	} const cases[] = {
		{"one file", u"initrd=\\a", {}, a, 5001},
		{"two files, padding between", u"initrd=\\a quiet initrd=\\b", {}, join({&a, &b}), 8001},
		{"an empty file among them", u"initrd=\\b initrd=\\e initrd=\\a initrd=\\c", {},
		 join({&b, &none, &a, &c}), 12097},
		{"the same file twice", u"initrd=\\a initrd=\\a", {}, join({&a, &a}), 10002},
		{"the loader's ramdisk, initrd= not looked at", u"initrd=\\missing.img", c, c, 0},
		{"no ramdisk at all", u"quiet", {}, {}, 0},
	};
	for (const auto& cc : cases) {
		firmware fresh;
		fresh.options = cc.options;
		fresh.offered = cc.offered;
		fresh.files[u"\\a"] = a;
		fresh.files[u"\\b"] = b;
		fresh.files[u"\\c"] = c;
		fresh.files[u"\\e"] = none;
		switched s{};
		ASSERT_EQ(run_program(fresh, &s), EFI_SUCCESS) << cc.name;
		ASSERT_NE(s.zp, nullptr) << cc.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(fresh.console, std::vector<std::string>{}) << cc.name;
		EXPECT_EQ(fresh.open_files, 0) << cc.name;
		const setup_header& h = s.zp->hdr;
		ASSERT_EQ(h.ramdisk_size, cc.want.size()) << cc.name;
		if (cc.want.empty()) {
			EXPECT_EQ(h.ramdisk_image, 0u) << cc.name;
		} else {
			EXPECT_EQ(h.ramdisk_image % 4096, 0u) << cc.name;
			EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(uintptr_t{h.ramdisk_image}),
					reinterpret_cast<const uint8_t*>(uintptr_t{h.ramdisk_image}) + h.ramdisk_size),
				  cc.want)
				<< cc.name;
		}
		// One allocation for the ramdisk beside the low block, the kernel,
		// the boot records and the final memory map.
		EXPECT_EQ(fresh.pages.size(), cc.want.empty() ? 4u : 5u) << cc.name;
		uint64_t read = 0;
		for (const auto& [name, n] : fresh.bytes_read)
			read += n;
		EXPECT_EQ(read, cc.bytes_read) << cc.name << ": read twice or short";
		if (cc.bytes_read) {
			EXPECT_EQ(fresh.opened_before_read, fresh.opened.size())
				<< cc.name << ": a byte read before a size";
		}
	}
	fw = &f;
}

// What else the program takes from the firmware for the zero page: the
// command line without the program's own word (named by the shell's
// parameters protocol, else by the loaded image's file path, else the .efi
// rule), Secure Boot's state from the variables, the console's own screen
// before any other.
TEST_F(StartProgram, ZeroPageFactsFromTheFirmware)
{
	struct {
		const char* name;
		void (*arrange)(firmware&);
		const char* cmdline;
		uint8_t secure_boot;
		uint32_t lfb_base;
	} const cases[] = {
		{"the shell's word without .efi", [](firmware& f) {
			 f.options = u"demo demo.efi quiet";
			 f.shell_word = u"FS0:\\demo.EFI";
		 }, "demo.efi quiet", 1, 0},
		{"no shell: the .efi rule", [](firmware& f) { f.options = u"demo demo.efi quiet"; },
		 "demo demo.efi quiet", 1, 0},
		{"no shell: the loaded image's file name", [](firmware& f) {
			 // A network boot's: the file's name first, not named .efi.
			 static const uint8_t path[] = {4, 4, 22, 0, 'd', 0, 'e', 0, 'm', 0, 'o', 0, '.', 0, 'i', 0,
							'm', 0, 'g', 0, 0, 0, 0x7F, 0xFF, 4, 0};
			 f.li.file_path = const_cast<uint8_t*>(path);
			 f.options = u"demo.img tool.efi quiet";
		 }, "tool.efi quiet", 1, 0},
		{"load options in 8-bit text", [](firmware& f) { f.options = eight_bit("console=ttyS0 quiet", 20); },
		 "console=ttyS0 quiet", 1, 0},
		{"Secure Boot enabled", [](firmware& f) {
			 f.variables[u"SecureBoot"] = 1;
			 f.variables[u"SetupMode"] = 0;
		 }, "", 3, 0},
		{"Secure Boot in setup mode", [](firmware& f) {
			 f.variables[u"SecureBoot"] = 1;
			 f.variables[u"SetupMode"] = 1;
		 }, "", 2, 0},
		{"Secure Boot off", [](firmware& f) { f.variables[u"SecureBoot"] = 0; }, "", 2, 0},
		{"the console's screen first", [](firmware& f) {
			 f.console_has_screen = true;
			 f.any_screen = true;
		 }, "", 1, 0x80000000},
		{"another screen when the console has none", [](firmware& f) { f.any_screen = true; }, "", 1,
		 0xC0000000},
	};
	for (const auto& c : cases) {
		firmware fresh;
		c.arrange(fresh);
		switched s{};
		ASSERT_EQ(run_program(fresh, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(uintptr_t{s.zp->hdr.cmd_line_ptr})), c.cmdline)
			<< c.name;
		EXPECT_EQ(s.zp->secure_boot, c.secure_boot) << c.name;
		EXPECT_EQ(s.zp->screen_info.lfb_base, c.lfb_base) << c.name;
	}
	fw = &f;
}


// After a failed ExitBootServices: nothing but the memory map and another
// exit, and when boot services still cannot be left, one line on the ports
// and a stop, with nothing given back and nothing on the console.
TEST_F(StartProgram, AFailedExitCallsOnlyTheMapAndTheExitThenStops)
{
	f.stale_keys = 100;
	f.seal_on_failed_exit = true;
	f.li.image_base = f.image.data();
	f.li.image_size = f.image.size();
	size_t held = 0;
	try {
		efi_start(&f, &f.st);
		ADD_FAILURE() << "the program returned";
	} catch (const switched&) {
		ADD_FAILURE() << "the program switched";
	} catch (const stopped& s) {
		EXPECT_EQ(s.text, "rmsetup: cannot leave the firmware's boot services: "
				  "Invalid Parameter\r\n");
		held = f.live_allocations();
	}
	EXPECT_EQ(f.after_exit, std::vector<std::string>{});
	EXPECT_EQ(f.console, std::vector<std::string>{});
	EXPECT_EQ(f.exits, 8);
	EXPECT_GE(held, 4u) << "the low block, the kernel, the records and the map stay held";
}

// ---------------------------------------------------------------- the hand-over entry

constexpr uint32_t PROGRAM_AT = 0x1000;  // the program in the kernel's bytes: handover_offset
constexpr uint32_t PROGRAM_SIZE = 0x300; // the stand-in program's bytes (below)
constexpr uint8_t LOADER_TYPE = 0x21;    // what GRUB's linuxefi writes in type_of_loader
constexpr uint8_t LEFTOVER = 0xEE;       // what a loader leaves in memory it did not fill

// What a loader of the test's own has done before it calls the hand-over
// entry, as GRUB's linuxefi does it: the image's bytes behind the setup
// sectors at kernel_mem, with init_size allocated there and leftovers
// behind the stored bytes; the program among them with its parameter block
// as mkboot fills it; a zero page with the header copied up to
// handover_offset's end only, code32_start overwritten with kernel_mem, its
// command line and ramdisk, and leftovers behind the copy.
struct loaded {
	uint8_t* kernel = nullptr;
	boot_params* zp = nullptr;
	const char* cmdline = nullptr;
	bytes ramdisk;
	size_t allocations = 0; // the loader's
};

// Load f.image at `at` (KERNEL_AT, or 0 for the firmware's pool: 4 KiB
// aligned, never 2 MiB aligned).
loaded load_like_a_loader(firmware& f, uint64_t at)
{
	loaded l;
	const size_t setup = f.image.size() - KERNEL_BYTES;
	setup_header h;
	std::memcpy(&h, f.image.data() + SETUP_HEADER_OFFSET, sizeof h);
	h.handover_offset = PROGRAM_AT;
	h.xloadflags |= XLF_EFI_HANDOVER_64;
	std::memcpy(f.image.data() + SETUP_HEADER_OFFSET, &h, sizeof h);
	uint8_t* program = f.image.data() + setup + PROGRAM_AT;
	std::memset(program, 0x90, PROGRAM_SIZE);
	start_params p{START_PARAMS_MAGIC, START_PARAMS_VERSION, START_PARAMS_SIZE,
		       START_HEADER_SIZE, 0, {}};
	std::memcpy(p.header, f.image.data() + SETUP_HEADER_OFFSET, START_HEADER_SIZE);
	std::memcpy(program + START_PARAMS_OFFSET, &p, sizeof p);

	const uint64_t pages = h.init_size / 4096;
	if (at == 0) {
		at = f.alloc(h.init_size + 0x1000);
		if (at % 0x200000 == 0)
			at += 0x1000;
	}
	f.pages[at] = pages;
	l.kernel = reinterpret_cast<uint8_t*>(at);
	std::memcpy(l.kernel, f.image.data() + setup, KERNEL_BYTES);
	std::memset(l.kernel + KERNEL_BYTES, LEFTOVER, h.init_size - KERNEL_BYTES);

	const uint64_t zp_at = f.alloc(4096);
	f.pages[zp_at] = 1;
	l.zp = reinterpret_cast<boot_params*>(zp_at);
	std::memset(l.zp, 0, 4096);
	std::memset(reinterpret_cast<uint8_t*>(l.zp) + 0x268, LEFTOVER, 0x400 - 0x268);
	std::memcpy(reinterpret_cast<uint8_t*>(l.zp) + SETUP_HEADER_OFFSET,
		    f.image.data() + SETUP_HEADER_OFFSET, 0x268 - SETUP_HEADER_OFFSET);
	const std::string cmdline = "BOOT_IMAGE=/kernel.efi console=ttyS0 \"two words\"";
	const uint64_t cl_at = f.alloc(4096);
	f.pages[cl_at] = 1;
	std::memcpy(reinterpret_cast<void*>(cl_at), cmdline.c_str(), cmdline.size() + 1);
	l.cmdline = reinterpret_cast<const char*>(cl_at);
	l.ramdisk.resize(5001 + 3 + 3000);
	for (size_t i = 0; i < l.ramdisk.size(); i++)
		l.ramdisk[i] = static_cast<uint8_t>(i * 13);
	const uint64_t rd_at = f.alloc(l.ramdisk.size());
	f.pages[rd_at] = (l.ramdisk.size() + 4095) / 4096;
	std::memcpy(reinterpret_cast<void*>(rd_at), l.ramdisk.data(), l.ramdisk.size());

	setup_header& z = l.zp->hdr;
	z.type_of_loader = LOADER_TYPE;
	z.code32_start = static_cast<uint32_t>(at);
	z.cmd_line_ptr = static_cast<uint32_t>(cl_at);
	z.ramdisk_image = static_cast<uint32_t>(rd_at);
	z.ramdisk_size = static_cast<uint32_t>(l.ramdisk.size());
	l.allocations = f.live_allocations();
	return l;
}

// Call the hand-over entry as the loader does; the switch ends the run.
efi_status hand_over_from(firmware& f, const loaded& l, efi_handle handle, switched* out)
{
	fw = &f;
	f.st.configuration_table = f.tables.data();
	f.st.number_of_table_entries = f.tables.size();
	try {
		return efi_handover(handle, &f.st, l.zp, l.kernel + PROGRAM_AT);
	} catch (const switched& s) {
		*out = s;
		return EFI_SUCCESS;
	}
}

void set_relocatable(firmware& f, uint32_t alignment)
{
	f.image[0x234] = 1; // relocatable_kernel
	std::memcpy(f.image.data() + 0x230, &alignment, 4);
	f.image[0x235] = 12; // min_alignment: 4 KiB
}

// The loader's command line, ramdisk and name kept; the kernel where it must
// run, moved only when the loader's place will not do; the program copied
// to pages of its own before anything else, and those pages and the low
// block made executable through the memory attribute protocol.
TEST_F(StartProgram, HandOverEntryKeepsTheLoadersLineAndRamdiskAndPutsTheKernelWhereItRuns)
{
	struct {
		const char* name;
		void (*arrange)(firmware&);
		bool at_pref; // the loader put the kernel at pref_address (else in its pool)
		bool moved;   // expected: moved to 0x100000
	} const cases[] = {
		{"not relocatable, at pref_address: stays", [](firmware&) {}, true, false},
		{"not relocatable, elsewhere: moved to pref_address", [](firmware&) {}, false,
		 true},
		{"relocatable, aligned: stays", [](firmware& f) { set_relocatable(f, 0x1000); },
		 false, false},
		{"relocatable, misaligned: moved as the firmware's entry places it",
		 [](firmware& f) { set_relocatable(f, 0x200000); }, false, true},
	};
	int handle = 0;
	for (const auto& c : cases) {
		firmware fresh;
		fresh.has_attributes = true;
		fresh.stale_keys = 1;
		c.arrange(fresh);
		// What 0x100000 held before: the loader's kernel, or an old one.
		std::memset(reinterpret_cast<void*>(KERNEL_AT), 0x55, 0x8000);
		const loaded l = load_like_a_loader(fresh, c.at_pref ? KERNEL_AT : 0);
		switched s{};
		ASSERT_EQ(hand_over_from(fresh, l, &handle, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name << ": the program returned instead of switching";
		EXPECT_EQ(fresh.console, std::vector<std::string>{}) << c.name;
		EXPECT_EQ(fresh.exit_handle, &handle) << c.name;
		EXPECT_EQ(fresh.open_files, 0) << c.name;

		// The copy came first: only it was allocated by the program then.
		ASSERT_NE(fresh.copy, nullptr) << c.name;
		const uint8_t* program = l.kernel + PROGRAM_AT;
		const uint64_t copy = reinterpret_cast<uintptr_t>(fresh.copy);
		EXPECT_EQ(fresh.copy_bytes, bytes(program, program + PROGRAM_SIZE)) << c.name;
		EXPECT_EQ(fresh.pages_at_copy.size(), l.allocations + 1) << c.name;
		EXPECT_EQ(fresh.pages_at_copy.count(copy), 1u) << c.name;
		EXPECT_EQ(fresh.cleared[copy], EFI_MEMORY_XP) << c.name;
		const uint64_t block = reinterpret_cast<uintptr_t>(s.zp);
		EXPECT_EQ(fresh.cleared[block], EFI_MEMORY_XP | EFI_MEMORY_RO) << c.name;

		// The kernel: its stored bytes, the rest of init_size zero.
		const uint64_t at =
			c.moved || c.at_pref ? KERNEL_AT : reinterpret_cast<uintptr_t>(l.kernel);
		const uint8_t* k = reinterpret_cast<const uint8_t*>(at);
		const size_t setup = fresh.image.size() - KERNEL_BYTES;
		EXPECT_EQ(std::memcmp(k, fresh.image.data() + setup, KERNEL_BYTES), 0) << c.name;
		EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + 0x8000,
					[](uint8_t b) { return b == 0; }))
			<< c.name;
		EXPECT_EQ(fresh.pages.count(KERNEL_AT), c.moved || c.at_pref ? 1u : 0u) << c.name;
		EXPECT_EQ(s.entry, at) << c.name;

		// The zero page: the image's header, the loader's fields, no leftovers.
		const boot_params& zp = *s.zp;
		EXPECT_NE(s.zp, l.zp) << c.name;
		EXPECT_EQ(zp.hdr.code32_start, at) << c.name;
		EXPECT_EQ(zp.hdr.cmd_line_ptr, l.zp->hdr.cmd_line_ptr) << c.name;
		const char* line = reinterpret_cast<const char*>(uintptr_t{zp.hdr.cmd_line_ptr});
		EXPECT_EQ(std::string(line),
			  "BOOT_IMAGE=/kernel.efi console=ttyS0 \"two words\"")
			<< c.name;
		EXPECT_EQ(zp.hdr.ramdisk_image, l.zp->hdr.ramdisk_image) << c.name;
		EXPECT_EQ(zp.hdr.ramdisk_size, l.ramdisk.size()) << c.name;
		EXPECT_EQ(zp.hdr.type_of_loader, LOADER_TYPE) << c.name;
		EXPECT_EQ(zp.hdr.handover_offset, PROGRAM_AT) << c.name;
		EXPECT_EQ(zp.hdr.kernel_info_offset, 0u) << c.name;
		const uint8_t* page = reinterpret_cast<const uint8_t*>(s.zp);
		const uint8_t leftovers[4] = {LEFTOVER, LEFTOVER, LEFTOVER, LEFTOVER};
		EXPECT_EQ(std::search(page, page + 4096, leftovers, leftovers + 4), page + 4096)
			<< c.name;
		EXPECT_EQ(zp.efi_info.efi_systab | uint64_t{zp.efi_info.efi_systab_hi} << 32,
			  reinterpret_cast<uintptr_t>(&fresh.st))
			<< c.name;
		EXPECT_GT(zp.e820_entries, 0) << c.name;
	}
	fw = &f;
}

// Where a loader of the test's own puts its ramdisk, command line or zero
// page instead (memory the test owns): the zero page's fields with their
// upper halves.
void put_ramdisk_at(loaded& l, uint64_t to)
{
	std::memcpy(reinterpret_cast<void*>(to), l.ramdisk.data(), l.ramdisk.size());
	l.zp->hdr.ramdisk_image = static_cast<uint32_t>(to);
	l.zp->ext_ramdisk_image = static_cast<uint32_t>(to >> 32);
}
void put_cmdline_at(loaded& l, uint64_t to)
{
	std::strcpy(reinterpret_cast<char*>(to), l.cmdline);
	l.cmdline = reinterpret_cast<const char*>(to);
	l.zp->hdr.cmd_line_ptr = static_cast<uint32_t>(to);
	l.zp->ext_cmd_line_ptr = static_cast<uint32_t>(to >> 32);
}
void put_zero_page_at(loaded& l, uint64_t to)
{
	std::memcpy(reinterpret_cast<void*>(to), l.zp, sizeof *l.zp);
	l.zp = reinterpret_cast<boot_params*>(to);
}

// Host memory above 4 GiB, where a loader may put its ramdisk and command
// line when the kernel declares that it can be loaded there; 0 when the
// host will not map it. (High: the sanitizer's shadow takes the memory from
// 2 GiB to about 16 TiB.)
constexpr uint64_t HIGH_AT = 0x200041200000, HIGH_SIZE = 0x200000;
uint64_t high_memory()
{
	static void* at = mmap(reinterpret_cast<void*>(HIGH_AT), HIGH_SIZE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	return at == reinterpret_cast<void*>(HIGH_AT) ? HIGH_AT : 0;
}

// The loader's data wherever it lies: inside the rest of init_size, which
// is cleared where the kernel stays (the kernel moves instead), or above
// 4 GiB (copied below initrd_addr_max and 4 GiB, where the kernel's 32-bit
// fields name it); the kernel gets it intact either way, ext_* fields 0.
TEST_F(StartProgram, HandOverEntryKeepsTheLoadersDataWhereverItLies)
{
	if (!high_memory())
		GTEST_SKIP() << "the host does not map memory at 0x200041200000";
	struct {
		const char* name;
		bool relocatable; // else at pref_address
		void (*arrange)(loaded&);
		bool moved, ramdisk_copied, cmdline_copied;
	} const cases[] = {
		{"the ramdisk in the rest of init_size: the kernel moves", true,
		 [](loaded& l) { put_ramdisk_at(l, reinterpret_cast<uintptr_t>(l.kernel) + 0x4000); }, true, false,
		 false},
		{"the command line there", true,
		 [](loaded& l) { put_cmdline_at(l, reinterpret_cast<uintptr_t>(l.kernel) + 0x6000); }, true, false,
		 false},
		{"the zero page there", true,
		 [](loaded& l) { put_zero_page_at(l, reinterpret_cast<uintptr_t>(l.kernel) + 0x5000); }, true, false,
		 false},
		{"the ramdisk above 4 GiB: copied", false, [](loaded& l) { put_ramdisk_at(l, HIGH_AT + 0x2000); },
		 false, true, false},
		{"the command line above 4 GiB: copied", false,
		 [](loaded& l) { put_cmdline_at(l, HIGH_AT + 0x100000); }, false, false, true},
	};
	int handle = 0;
	for (const auto& c : cases) {
		firmware fresh;
		if (c.relocatable)
			set_relocatable(fresh, 0x1000);
		loaded l = load_like_a_loader(fresh, c.relocatable ? 0 : KERNEL_AT);
		c.arrange(l);
		const uint64_t given_ramdisk = l.zp->hdr.ramdisk_image | uint64_t{l.zp->ext_ramdisk_image} << 32;
		const uint64_t given_cmdline = l.zp->hdr.cmd_line_ptr | uint64_t{l.zp->ext_cmd_line_ptr} << 32;
		switched s{};
		ASSERT_EQ(hand_over_from(fresh, l, &handle, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(fresh.console, std::vector<std::string>{}) << c.name;
		const uint64_t at = c.moved || !c.relocatable ? KERNEL_AT : reinterpret_cast<uintptr_t>(l.kernel);
		EXPECT_EQ(s.entry, at) << c.name;
		const uint8_t* k = reinterpret_cast<const uint8_t*>(at);
		EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + 0x8000, [](uint8_t b) { return b == 0; })) << c.name;

		const boot_params& zp = *s.zp;
		EXPECT_EQ(zp.ext_ramdisk_image | zp.ext_ramdisk_size | zp.ext_cmd_line_ptr, 0u) << c.name;
		// The ramdisk: the loader's bytes, where the loader put them or in
		// pages of the program's below the limit.
		const uint64_t rd = zp.hdr.ramdisk_image;
		if (c.ramdisk_copied) {
			EXPECT_EQ(fresh.pages.count(rd), 1u) << c.name << ": not in pages of the program's";
		} else {
			EXPECT_EQ(rd, given_ramdisk) << c.name;
		}
		ASSERT_EQ(zp.hdr.ramdisk_size, l.ramdisk.size()) << c.name;
		EXPECT_LE(rd + zp.hdr.ramdisk_size - 1, zp.hdr.initrd_addr_max) << c.name;
		if (fresh.pages.count(rd) || rd == given_ramdisk) { // memory that is there
			EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(rd),
					reinterpret_cast<const uint8_t*>(rd) + l.ramdisk.size()),
				  l.ramdisk)
				<< c.name;
		}
		// The command line: the loader's, or its copy in the low block.
		const uint64_t block = reinterpret_cast<uintptr_t>(s.zp);
		if (c.cmdline_copied) {
			EXPECT_EQ(zp.hdr.cmd_line_ptr, block + 0x2000) << c.name;
		} else {
			EXPECT_EQ(zp.hdr.cmd_line_ptr, given_cmdline) << c.name;
		}
		if (c.cmdline_copied || zp.hdr.cmd_line_ptr == given_cmdline) {
			EXPECT_EQ(std::string(reinterpret_cast<const char*>(uintptr_t{zp.hdr.cmd_line_ptr})),
				  "BOOT_IMAGE=/kernel.efi console=ttyS0 \"two words\"")
				<< c.name;
		}
		EXPECT_EQ(zp.hdr.type_of_loader, LOADER_TYPE) << c.name;
	}
	fw = &f;
}

// Each failure of the hand-over entry before the end of boot services: one
// line, an error status for the loader, and the program's own memory given
// back (never the loader's).
TEST_F(StartProgram, HandOverEntryFailuresSayOneLineAndGiveBackOnlyTheirOwn)
{
	struct {
		const char* name;
		void (*arrange)(firmware&, const loaded&);
		const char* line;
		efi_status status;
		bool at_pref = false; // the loader put the kernel at pref_address (else in its pool)
	} const cases[] = {
		{"no pool for the records' facts",
		 [](firmware& f, const loaded&) { f.refuse_pool = true; },
		 "rmsetup: no room for the boot records' facts (", EFI_OUT_OF_RESOURCES},
		{"pref_address taken",
		 [](firmware& f, const loaded&) { f.kernel_room_free = false; },
		 "rmsetup: no room for the kernel: 0x8000 bytes at 0x100000 are not free, 0x0 are "
		 "(the loader put it at 0x",
		 EFI_OUT_OF_RESOURCES},
		{"no parameter block",
		 [](firmware&, const loaded& l) {
			 std::memset(l.kernel + PROGRAM_AT + START_PARAMS_OFFSET, 0, 4);
		 },
		 "rmsetup: the hand-over entry has no parameter block", EFI_LOAD_ERROR},
		{"a ramdisk of 4 GiB and more",
		 [](firmware&, const loaded& l) { l.zp->ext_ramdisk_size = 1; },
		 "rmsetup: the loader's ramdisk at 0x", EFI_OUT_OF_RESOURCES},
		{"a command line above 4 GiB longer than cmdline_size",
		 [](firmware&, const loaded& l) {
			 if (!high_memory())
				 return;
			 std::memset(reinterpret_cast<void*>(HIGH_AT), 'x', 0x10000);
			 reinterpret_cast<char*>(HIGH_AT)[0x10000] = 0;
			 l.zp->hdr.cmd_line_ptr = static_cast<uint32_t>(HIGH_AT);
			 l.zp->ext_cmd_line_ptr = static_cast<uint32_t>(HIGH_AT >> 32);
		 },
		 "rmsetup: the loader's command line at 0x200041200000 is longer than the kernel's "
		 "cmdline_size (", EFI_INVALID_PARAMETER},
		{"the ramdisk in the rest of init_size of a kernel that cannot move",
		 [](firmware&, const loaded& l) {
			 loaded moved = l;
			 put_ramdisk_at(moved, reinterpret_cast<uintptr_t>(l.kernel) + 0x4000);
		 },
		 "rmsetup: the loader's ramdisk at 0x104000 lies in the kernel's memory (0x8000 bytes from "
		 "0x100000), and the kernel is not relocatable", EFI_LOAD_ERROR, true},
	};
	int handle = 0;
	for (const auto& c : cases) {
		firmware fresh;
		const loaded l = load_like_a_loader(fresh, c.at_pref ? KERNEL_AT : 0);
		if (std::string(c.name).find("above 4 GiB") != std::string::npos && !high_memory())
			continue; // the host will not map memory there
		c.arrange(fresh, l);
		switched s{};
		EXPECT_EQ(hand_over_from(fresh, l, &handle, &s), c.status) << c.name;
		EXPECT_EQ(s.zp, nullptr) << c.name << ": switched";
		ASSERT_EQ(fresh.console.size(), 1u) << c.name;
		EXPECT_EQ(fresh.console[0].rfind(c.line, 0), 0u)
			<< c.name << ": " << fresh.console[0];
		EXPECT_EQ(fresh.live_allocations(), l.allocations) << c.name;
		EXPECT_EQ(fresh.exits, 0) << c.name;
	}
	fw = &f;
}

// ---------------------------------------------------------------- the boot records

// The records on the zero page's setup_data list, walked as a kernel walks
// it (at most 64 links): each record's type, where its data lie, its length.
struct record {
	uint64_t at; // the head
	uint32_t type, len;
	const uint8_t* data;
};
std::vector<record> records_of(const boot_params& zp)
{
	std::vector<record> list;
	for (uint64_t at = zp.hdr.setup_data; at && list.size() < 64;) {
		bootinfo_head h;
		std::memcpy(&h, reinterpret_cast<const void*>(at), sizeof h);
		list.push_back({at, h.type, h.len, reinterpret_cast<const uint8_t*>(at) + sizeof h});
		at = h.next;
	}
	return list;
}
template <class T> T data_of(const record& r)
{
	T t{};
	std::memcpy(&t, r.data, sizeof t);
	return t;
}
const record* find(const std::vector<record>& list, uint32_t type)
{
	for (const record& r : list)
		if (r.type == type)
			return &r;
	return nullptr;
}
std::vector<bootinfo_region> regions_of(const record& r)
{
	const auto head = data_of<bootinfo_regions>(r);
	std::vector<bootinfo_region> v(head.count);
	std::memcpy(v.data(), r.data + sizeof head, v.size() * sizeof(bootinfo_region));
	return v;
}
const bootinfo_region* region_at(const std::vector<bootinfo_region>& v, uint64_t addr, uint32_t kind)
{
	for (const bootinfo_region& g : v)
		if (g.addr == addr && g.kind == kind)
			return &g;
	return nullptr;
}
std::string module_name(const record& r)
{
	const auto m = data_of<bootinfo_module>(r);
	EXPECT_EQ(r.data[sizeof m + m.name_length], 0) << "the name's NUL";
	return std::string(reinterpret_cast<const char*>(r.data) + sizeof m, m.name_length);
}

// What every run hands over, whichever entry: the records below 4 GiB, each
// inside a region of the records, the regions disjoint with 8 entries
// spare, every descriptor of the final map, the counter's stamps in order.
// The kernel's region covers its own memory: init_size unless the
// program's parameter block says less (kernel_memory).
void expect_sound_records(const firmware& f, const boot_params& zp, const std::vector<record>& list,
			  uint64_t kernel_memory = 0)
{
	const record* regions = find(list, BOOTINFO_REGIONS);
	ASSERT_NE(regions, nullptr);
	const auto rh = data_of<bootinfo_regions>(*regions);
	EXPECT_EQ(rh.entry_size, sizeof(bootinfo_region));
	EXPECT_GE((regions->len - sizeof rh) / sizeof(bootinfo_region), rh.count + 8u) << "8 entries spare";
	const std::vector<bootinfo_region> v = regions_of(*regions);
	for (size_t i = 0; i < v.size(); i++) {
		EXPECT_GT(v[i].size, 0u);
		for (size_t j = 0; j < i; j++)
			EXPECT_TRUE(v[i].addr + v[i].size <= v[j].addr || v[j].addr + v[j].size <= v[i].addr)
				<< "regions " << i << " and " << j << " overlap";
	}
	for (const record& r : list) {
		if (r.type < BOOTINFO_TYPE_BASE || r.type > BOOTINFO_TYPE_LAST)
			continue; // a loader's own
		EXPECT_EQ(r.at % 8, 0u);
		EXPECT_LT(r.at + 16 + r.len, 1ull << 32);
		bool inside = false;
		for (const bootinfo_region& g : v)
			inside |= g.kind == BOOTINFO_REGION_RECORDS && g.addr <= r.at && r.at + 16 + r.len <= g.addr + g.size;
		EXPECT_TRUE(inside) << std::hex << r.type << " at " << r.at << " lies in no region of the records";
	}
	const bootinfo_region* zpr = region_at(v, reinterpret_cast<uintptr_t>(&zp), BOOTINFO_REGION_ZERO_PAGE);
	ASSERT_NE(zpr, nullptr);
	EXPECT_EQ(zpr->size, 4096u);
	const bootinfo_region* k = region_at(v, zp.hdr.code32_start, BOOTINFO_REGION_KERNEL);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(k->size, kernel_memory ? kernel_memory : zp.hdr.init_size);
	EXPECT_EQ(k->flags, 0u) << "the kernel's own";
	const bootinfo_region* cl = region_at(v, zp.hdr.cmd_line_ptr, BOOTINFO_REGION_CMDLINE);
	ASSERT_NE(cl, nullptr);
	EXPECT_EQ(cl->size, std::strlen(reinterpret_cast<const char*>(uintptr_t{zp.hdr.cmd_line_ptr})) + 1);
	bool start = false;
	for (const bootinfo_region& g : v)
		start |= g.kind == BOOTINFO_REGION_START && g.flags == BOOTINFO_REGION_RECLAIMABLE;
	EXPECT_TRUE(start) << "the low block";

	// The map: every descriptor of the final one, as the firmware gave it.
	const record* map = find(list, BOOTINFO_MEMORY_MAP);
	ASSERT_NE(map, nullptr);
	const auto mh = data_of<bootinfo_memory_map>(*map);
	const bytes fm = f.memory_map();
	const size_t n = fm.size() / sizeof(efi_memory_descriptor);
	ASSERT_EQ(mh.count, n);
	EXPECT_EQ(mh.firmware_count, n);
	EXPECT_EQ(mh.flags, uint32_t{BOOTINFO_MAP_UEFI});
	EXPECT_EQ(map->len, 16 + 32 * n);
	for (size_t i = 0; i < n; i++) {
		efi_memory_descriptor d;
		std::memcpy(&d, fm.data() + i * sizeof d, sizeof d);
		bootinfo_memory_entry e;
		std::memcpy(&e, map->data + 16 + 32 * i, sizeof e);
		EXPECT_EQ(e.addr, d.physical_start) << i;
		EXPECT_EQ(e.size, d.number_of_pages * 4096) << i;
		EXPECT_EQ(e.firmware_type, d.type) << i;
		EXPECT_EQ(e.type, d.type == EFI_RESERVED_MEMORY_TYPE ? 2u : 1u) << i;
	}

	const record* time = find(list, BOOTINFO_TIME);
	ASSERT_NE(time, nullptr);
	const auto t = data_of<bootinfo_time>(*time);
	EXPECT_GT(t.tsc_at_start, 0u);
	EXPECT_GT(t.tsc_at_kernel, t.tsc_at_start);
	const record* console = find(list, BOOTINFO_CONSOLE);
	ASSERT_NE(console, nullptr);
	EXPECT_EQ(data_of<bootinfo_console>(*console).kind, 0u) << "the program programs no UART";
}

// A firmware with everything the records take: both ACPI roots, both
// SMBIOS entry points, a clock, an RNG, Secure Boot on.
void give_everything(firmware& f, size_t* rsdp2, size_t* smbios2, size_t* smbios3)
{
	const size_t fadt = f.table_mem.fadt(0x608, false);
	const size_t rsdp1 = f.table_mem.rsdp(0, fadt);
	*rsdp2 = f.table_mem.rsdp(2, fadt);
	*smbios2 = f.table_mem.smbios2();
	*smbios3 = f.table_mem.smbios3();
	f.tables = {f.table_mem.entry(ACPI_10_TABLE_GUID, rsdp1), f.table_mem.entry(SMBIOS3_TABLE_GUID, *smbios3),
		    f.table_mem.entry(ACPI_20_TABLE_GUID, *rsdp2), f.table_mem.entry(SMBIOS_TABLE_GUID, *smbios2)};
	f.time = efi_time{2024, 2, 29, 13, 45, 30, 0, 0, -60, 1, 0};
	f.rng = file_of(32, 9);
	f.variables[u"SecureBoot"] = 1;
	f.variables[u"SetupMode"] = 0;
}

// The firmware's entry: every record, in order, in front of nothing.
TEST_F(StartProgram, TheRecordsFromTheFirmwaresEntry)
{
	size_t rsdp2, sm2, sm3;
	give_everything(f, &rsdp2, &sm2, &sm3);
	f.options = u"initrd=/boot/a.img quiet initrd=\\b.img";
	const bytes a = file_of(5001, 1), b = file_of(3000, 2);
	f.files[u"\\boot\\a.img"] = a;
	f.files[u"\\b.img"] = b;
	switched s{};
	ASSERT_EQ(run(&s), EFI_SUCCESS);
	ASSERT_NE(s.zp, nullptr) << (f.console.empty() ? "" : f.console[0]);
	const std::vector<record> list = records_of(*s.zp);
	std::vector<uint32_t> types;
	for (const record& r : list)
		types.push_back(r.type);
	EXPECT_EQ(types, (std::vector<uint32_t>{BOOTINFO_FIRMWARE, BOOTINFO_MEMORY_MAP, BOOTINFO_REGIONS,
						 BOOTINFO_MODULE, BOOTINFO_MODULE, BOOTINFO_TIME, BOOTINFO_ENTROPY,
						 BOOTINFO_CONSOLE}));
	expect_sound_records(f, *s.zp, list);

	const auto fw_rec = data_of<bootinfo_firmware>(list[0]);
	EXPECT_EQ(fw_rec.kind, uint32_t{BOOTINFO_FW_UEFI64});
	EXPECT_EQ(fw_rec.flags, uint32_t{BOOTINFO_FW_SECURE_BOOT});
	EXPECT_EQ(fw_rec.acpi_rsdp, f.table_mem.addr(rsdp2)) << "the 2.0 table's root, listed after the 1.0 one";
	EXPECT_EQ(fw_rec.acpi_revision, 2u);
	EXPECT_EQ(fw_rec.smbios, f.table_mem.addr(sm2));
	EXPECT_EQ(fw_rec.smbios3, f.table_mem.addr(sm3));
	EXPECT_EQ(fw_rec.efi_system_table, reinterpret_cast<uintptr_t>(&f.st));

	// One module per file, named by its initrd= word as written, where the
	// zero page's joined ramdisk holds it; each one a region of its own.
	const std::vector<bootinfo_region> v = regions_of(list[2]);
	const bytes* files[] = {&a, &b};
	const char* names[] = {"/boot/a.img", "\\b.img"};
	for (int i = 0; i < 2; i++) {
		const auto m = data_of<bootinfo_module>(list[3 + i]);
		EXPECT_EQ(module_name(list[3 + i]), names[i]);
		EXPECT_EQ(m.flags, 0u);
		ASSERT_EQ(m.size, files[i]->size());
		EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(m.addr), files[i]->data(), m.size), 0) << names[i];
		const bootinfo_region* g = region_at(v, m.addr, BOOTINFO_REGION_MODULE);
		ASSERT_NE(g, nullptr) << names[i];
		EXPECT_EQ(g->size, m.size);
	}
	EXPECT_EQ(data_of<bootinfo_module>(list[3]).addr, s.zp->hdr.ramdisk_image);

	// The clock: GetTime's date and zone; the counter's frequency measured
	// against the PM timer the FADT names, within its own bound.
	const auto t = data_of<bootinfo_time>(list[5]);
	EXPECT_EQ(t.year, 2024);
	EXPECT_EQ(t.month, 2);
	EXPECT_EQ(t.day, 29);
	EXPECT_EQ(t.hour, 13);
	EXPECT_EQ(t.minute, 45);
	EXPECT_EQ(t.second, 30);
	EXPECT_EQ(t.clock_source, BOOTINFO_CLOCK_UEFI);
	EXPECT_EQ(t.utc_offset, -60);
	EXPECT_EQ(t.daylight, 1);
	EXPECT_EQ(t.tsc_source, uint32_t{BOOTINFO_TSC_PM_TIMER});
	ASSERT_GT(t.tsc_error_ppm, 0u);
	EXPECT_LT(t.tsc_error_ppm, 1000u);
	const double off = std::abs(double(t.tsc_hz) - 2e9) / 2e9 * 1e6;
	EXPECT_LE(off, t.tsc_error_ppm) << t.tsc_hz;
	EXPECT_EQ(std::set<uint16_t>(f.ports_read.begin(), f.ports_read.end()), std::set<uint16_t>{0x608});

	const auto e = data_of<bootinfo_entropy>(list[6]);
	EXPECT_EQ(e.source, uint32_t{BOOTINFO_SEED_UEFI_RNG});
	EXPECT_EQ(e.bytes, 32u);
	EXPECT_EQ(bytes(e.seed, e.seed + 32), *f.rng);
}

// The hand-over entry: the same records, the loader's ramdisk one module
// of files it joined, the loader's command line a region where it lies, and
// a record of the loader's own kept behind them.
TEST_F(StartProgram, TheRecordsFromTheHandOverEntryKeepTheLoadersOwn)
{
	size_t rsdp2, sm2, sm3;
	give_everything(f, &rsdp2, &sm2, &sm3);
	loaded l = load_like_a_loader(f, KERNEL_AT);
	const uint64_t own = f.alloc(4096);
	const bootinfo_head loaders{0, 0x9, 0};
	std::memcpy(reinterpret_cast<void*>(own), &loaders, sizeof loaders);
	l.zp->hdr.setup_data = own;
	int handle = 0;
	switched s{};
	ASSERT_EQ(hand_over_from(f, l, &handle, &s), EFI_SUCCESS);
	ASSERT_NE(s.zp, nullptr) << (f.console.empty() ? "" : f.console[0]);
	const std::vector<record> list = records_of(*s.zp);
	ASSERT_EQ(list.size(), 8u);
	EXPECT_EQ(list.back().type, 0x9u);
	EXPECT_EQ(list.back().at, own);
	expect_sound_records(f, *s.zp, list);
	const auto m = data_of<bootinfo_module>(list[3]);
	EXPECT_EQ(list[3].type, uint32_t{BOOTINFO_MODULE});
	EXPECT_EQ(m.addr, s.zp->hdr.ramdisk_image);
	EXPECT_EQ(m.size, l.ramdisk.size());
	EXPECT_EQ(m.flags, uint32_t{BOOTINFO_MODULE_JOINED});
	EXPECT_EQ(module_name(list[3]), "");
	EXPECT_EQ(data_of<bootinfo_firmware>(list[0]).acpi_rsdp, f.table_mem.addr(rsdp2));
	EXPECT_EQ(data_of<bootinfo_entropy>(*find(list, BOOTINFO_ENTROPY)).source, uint32_t{BOOTINFO_SEED_UEFI_RNG});
	EXPECT_EQ(data_of<bootinfo_time>(*find(list, BOOTINFO_TIME)).tsc_source, uint32_t{BOOTINFO_TSC_PM_TIMER});
	EXPECT_EQ(region_at(regions_of(list[2]), reinterpret_cast<uintptr_t>(l.cmdline), BOOTINFO_REGION_CMDLINE)
			  ->size,
		  std::strlen(l.cmdline) + 1);
	fw = &f;
}

// The kernel's own memory (the parameter block's kernel_memory), less than
// init_size, which covers the start program behind the kernel too: the
// program places, clears and records only that, from either entry, while
// the zero page's init_size stays the header's. With the firmware's stack
// right behind that memory (U-Boot's, behind a small kernel) a kernel that
// cannot move boots; by an older block's 0, or a value past init_size, it
// is placed by init_size and refused. Through the hand-over, the loader's
// ramdisk behind the kernel's own memory, in the rest of init_size, leaves
// a kernel that cannot move where the loader put it.
TEST_F(StartProgram, TheKernelIsPlacedByItsOwnMemory)
{
	constexpr uint32_t OWN = 0x4000; // the stored 0x3000 bytes and a bss; init_size is 0x8000
	const size_t at = START_PARAMS_OFFSET + offsetof(start_params, kernel_memory);
	struct {
		const char* name;
		uint32_t kernel_memory; // in the block
		bool boots;
	} const cases[] = {
		{"the kernel's own memory: clear of the stack", OWN, true},
		{"a part of a page: the whole page", OWN - 0x7FF, true},
		{"an older block: init_size, over the stack", 0, false},
		{"past init_size: init_size", 0x9000, false},
		// Weighed by the page it ends in, which it is given and cleared.
		{"into the page the stack begins at", OWN + 1, false},
	};
	for (const auto& c : cases) {
		// The firmware's entry: the program's own block.
		firmware fresh;
		fresh.cpu.sp = 0x106008; // the stack kept clear from 0x104000
		std::memset(reinterpret_cast<void*>(KERNEL_AT), 0x55, 0x8000);
		start_params p{START_PARAMS_MAGIC, START_PARAMS_VERSION, START_PARAMS_SIZE, START_HEADER_SIZE,
			       c.kernel_memory, {}};
		std::memcpy(p.header, fresh.image.data() + SETUP_HEADER_OFFSET, START_HEADER_SIZE);
		std::memcpy(stand_in_program + START_PARAMS_OFFSET, &p, sizeof p);
		switched s{};
		const efi_status got = run_program(fresh, &s);
		std::memset(stand_in_program, 0, PROGRAM_SIZE);
		if (!c.boots) {
			EXPECT_EQ(got, EFI_OUT_OF_RESOURCES) << c.name;
			ASSERT_EQ(fresh.console.size(), 1u) << c.name;
			const std::string end = c.kernel_memory == OWN + 1 ? "0x104fff" : "0x107fff";
			EXPECT_EQ(fresh.console[0].rfind("rmsetup: the kernel's memory 0x100000 to " + end +
								 " covers the stack this program runs on at 0x104000 to ",
							 0),
				  0u)
				<< c.name << ": " << fresh.console[0];
			EXPECT_EQ(fresh.live_allocations(), 0u) << c.name;
			continue;
		}
		ASSERT_NE(s.zp, nullptr) << c.name << ": " << (fresh.console.empty() ? "" : fresh.console[0]);
		EXPECT_EQ(s.entry, KERNEL_AT) << c.name;
		EXPECT_EQ(fresh.pages[KERNEL_AT], OWN / 4096) << c.name;
		const uint8_t* k = reinterpret_cast<const uint8_t*>(KERNEL_AT);
		const size_t setup = fresh.image.size() - KERNEL_BYTES;
		EXPECT_EQ(std::memcmp(k, fresh.image.data() + setup, KERNEL_BYTES), 0) << c.name;
		EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + OWN, [](uint8_t b) { return b == 0; })) << c.name;
		EXPECT_TRUE(std::all_of(k + OWN, k + 0x8000, [](uint8_t b) { return b == 0x55; }))
			<< c.name << ": memory behind the kernel's own touched";
		EXPECT_EQ(s.zp->hdr.init_size, 0x8000u) << c.name;
		expect_sound_records(fresh, *s.zp, records_of(*s.zp), OWN);

		// The hand-over entry: the loader's ramdisk behind the kernel's
		// own memory, in what the loader allocated for init_size.
		firmware ho;
		loaded l = load_like_a_loader(ho, KERNEL_AT);
		std::memcpy(l.kernel + PROGRAM_AT + at, &c.kernel_memory, sizeof c.kernel_memory);
		put_ramdisk_at(l, KERNEL_AT + 0x6000);
		int handle = 0;
		switched hs{};
		ASSERT_EQ(hand_over_from(ho, l, &handle, &hs), EFI_SUCCESS) << c.name;
		ASSERT_NE(hs.zp, nullptr) << c.name << ": " << (ho.console.empty() ? "" : ho.console[0]);
		EXPECT_EQ(hs.entry, KERNEL_AT) << c.name;
		EXPECT_EQ(hs.zp->hdr.ramdisk_image, KERNEL_AT + 0x6000) << c.name;
		EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(KERNEL_AT + 0x6000),
				reinterpret_cast<const uint8_t*>(KERNEL_AT + 0x6000) + l.ramdisk.size()),
			  l.ramdisk)
			<< c.name << ": the ramdisk cleared";
		EXPECT_TRUE(std::all_of(k + KERNEL_BYTES, k + OWN, [](uint8_t b) { return b == 0; })) << c.name;
		expect_sound_records(ho, *hs.zp, records_of(*hs.zp), OWN);
	}
	fw = &f;
}

// A map of thousands of descriptors: the record holds every one, where the
// zero page's table stays at its 128.
TEST_F(StartProgram, TheMapRecordHoldsThousandsOfDescriptors)
{
	for (uint64_t i = 0; i < 3000; i++)
		f.more_runs.push_back({i % 2 ? uint32_t{EFI_RESERVED_MEMORY_TYPE} : uint32_t{EFI_CONVENTIONAL_MEMORY}, 0,
				       0x100000000ull + i * 4096, 0, 1, 0});
	switched s{};
	ASSERT_EQ(run(&s), EFI_SUCCESS);
	ASSERT_NE(s.zp, nullptr);
	EXPECT_EQ(s.zp->e820_entries, E820_MAX_ENTRIES_ZEROPAGE);
	const std::vector<record> list = records_of(*s.zp);
	expect_sound_records(f, *s.zp, list);
	EXPECT_GT(data_of<bootinfo_memory_map>(*find(list, BOOTINFO_MEMORY_MAP)).count, 3000u);
}

// Where each value comes from, and what a source that is absent or fails
// leaves: the seed from the RNG protocol, else RDSEED, else RDRAND (with
// their tries), else none; the date from GetTime or none; the frequency
// from CPUID where it gives one (no timer read), else the PM timer, else
// none; a root whose checksum fails not given.
TEST_F(StartProgram, EachRecordsSourceAndItsFallback)
{
	static constexpr std::array<uint32_t, 4> TOP_7{7, 0, 0, 0}, RDRAND{0, 0, 1u << 30, 0}, RDSEED{0, 1u << 18, 0, 0};
	struct want {
		uint32_t seed;
		uint8_t clock;
		uint32_t tsc;
		bool acpi;
	};
	struct {
		const char* name;
		void (*arrange)(firmware&);
		want w;
	} const cases[] = {
		{"everything", [](firmware&) {}, {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_CLOCK_UEFI, BOOTINFO_TSC_PM_TIMER, true}},
		{"no RNG protocol: RDSEED", [](firmware& f) {
			 f.rng.reset();
			 f.cpuid = {{0, TOP_7}, {1, RDRAND}, {7, RDSEED}};
			 f.rdseed_failures = 63; // the last of its tries
		 }, {BOOTINFO_SEED_RDSEED, BOOTINFO_CLOCK_UEFI, BOOTINFO_TSC_PM_TIMER, true}},
		{"the RNG failing, RDSEED never giving: RDRAND", [](firmware& f) {
			 f.rng_fails = true;
			 f.cpuid = {{0, TOP_7}, {1, RDRAND}, {7, RDSEED}};
			 f.rdseed_failures = -1;
			 f.rdrand_failures = 9;
		 }, {BOOTINFO_SEED_RDRAND, BOOTINFO_CLOCK_UEFI, BOOTINFO_TSC_PM_TIMER, true}},
		{"RDRAND past its tries: no seed", [](firmware& f) {
			 f.rng.reset();
			 f.cpuid = {{0, TOP_7}, {1, RDRAND}};
			 f.rdrand_failures = 10;
		 }, {BOOTINFO_SOURCE_NONE, BOOTINFO_CLOCK_UEFI, BOOTINFO_TSC_PM_TIMER, true}},
		{"GetTime failing", [](firmware& f) { f.time.reset(); },
		 {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_SOURCE_NONE, BOOTINFO_TSC_PM_TIMER, true}},
		{"GetTime's 30th of February", [](firmware& f) { f.time->day = 30; },
		 {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_SOURCE_NONE, BOOTINFO_TSC_PM_TIMER, true}},
		{"CPUID's crystal: no timer read", [](firmware& f) {
			 f.cpuid = {{0, {0x15, 0, 0, 0}}, {0x15, {2, 168, 25'000'000, 0}}};
		 }, {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_CLOCK_UEFI, BOOTINFO_TSC_CPUID_15, true}},
		{"no tables: no root, no timer", [](firmware& f) { f.tables.clear(); },
		 {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_CLOCK_UEFI, BOOTINFO_SOURCE_NONE, false}},
		{"both roots' checksums failing", [](firmware& f) {
			 for (const efi_configuration_table& t : f.tables)
				 if (std::memcmp(&t.vendor_guid, &SMBIOS_TABLE_GUID, 16) &&
				     std::memcmp(&t.vendor_guid, &SMBIOS3_TABLE_GUID, 16))
					 static_cast<uint8_t*>(t.vendor_table)[8] ^= 1;
		 }, {BOOTINFO_SEED_UEFI_RNG, BOOTINFO_CLOCK_UEFI, BOOTINFO_SOURCE_NONE, false}},
	};
	for (const auto& c : cases) {
		firmware fresh;
		size_t rsdp2, sm2, sm3;
		give_everything(fresh, &rsdp2, &sm2, &sm3);
		c.arrange(fresh);
		switched s{};
		ASSERT_EQ(run_program(fresh, &s), EFI_SUCCESS) << c.name;
		ASSERT_NE(s.zp, nullptr) << c.name;
		const std::vector<record> list = records_of(*s.zp);
		const auto e = data_of<bootinfo_entropy>(*find(list, BOOTINFO_ENTROPY));
		EXPECT_EQ(e.source, c.w.seed) << c.name;
		EXPECT_EQ(e.bytes, c.w.seed ? 32u : 0u) << c.name;
		if (c.w.seed == BOOTINFO_SEED_RDSEED || c.w.seed == BOOTINFO_SEED_RDRAND) {
			const uint64_t v = c.w.seed == BOOTINFO_SEED_RDSEED ? 0x5EED5EED5EED5EEDull : 0x0123456789ABCDEFull;
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(std::memcmp(e.seed + 8 * i, &v, 8), 0) << c.name;
		}
		if (!c.w.seed) {
			EXPECT_TRUE(std::all_of(e.seed, e.seed + 32, [](uint8_t b) { return b == 0; })) << c.name;
		}
		const auto t = data_of<bootinfo_time>(*find(list, BOOTINFO_TIME));
		EXPECT_EQ(t.clock_source, c.w.clock) << c.name;
		if (!c.w.clock) {
			EXPECT_EQ(t.year | t.month | t.day, 0) << c.name;
		}
		EXPECT_EQ(t.tsc_source, c.w.tsc) << c.name;
		if (c.w.tsc == BOOTINFO_TSC_CPUID_15) {
			EXPECT_EQ(t.tsc_hz, 2'100'000'000u) << c.name;
			EXPECT_EQ(fresh.ports_read, std::vector<uint16_t>{}) << c.name;
		}
		if (!c.w.tsc) {
			EXPECT_EQ(t.tsc_hz, 0u) << c.name;
		}
		EXPECT_GT(t.tsc_at_kernel, t.tsc_at_start) << c.name;
		const auto fwr = data_of<bootinfo_firmware>(*find(list, BOOTINFO_FIRMWARE));
		EXPECT_EQ(fwr.acpi_rsdp != 0, c.w.acpi) << c.name;
		EXPECT_EQ(fwr.smbios != 0, !fresh.tables.empty()) << c.name;
	}
	fw = &f;
}

} // namespace

// In place of entry.S: the mode switch and the trampoline it copies, the
// program's bytes (their size is what the hand-over entry copies), the
// stop, and the call into the copy, which records the copy and goes on in
// this program.
asm(".section .rodata\n"
    ".globl uefi_trampoline32\n.globl uefi_trampoline32_end\n"
    "uefi_trampoline32: .byte 0xf4, 0xf4, 0xf4, 0xf4\n"
    "uefi_trampoline32_end:\n"
    ".data\n"
    ".globl uefi_entry\n.globl uefi_start_end\n.globl stand_in_program\n"
    "uefi_entry:\nstand_in_program: .fill 0x300, 1, 0\n"
    "uefi_start_end:\n"
    ".text\n");
extern "C" [[noreturn]] void uefi_stop(const char* text, size_t length)
{
	throw stopped{std::string(text, length)};
}
extern "C" efi_status uefi_in_copy(void* copy, efi_status (*fn)(const void*), const void* arg)
{
	static_assert(PROGRAM_SIZE == 0x300, "the stand-in program's size");
	fw->copy = static_cast<const uint8_t*>(copy);
	fw->copy_bytes.assign(fw->copy, fw->copy + PROGRAM_SIZE);
	fw->pages_at_copy = fw->pages;
	return fn(arg);
}
extern "C" void uefi_read_processor(processor_state* out) { *out = fw->cpu; }
extern "C" uint64_t uefi_rdtsc()
{
	fw->now_ns += 1000;
	return static_cast<uint64_t>(static_cast<unsigned __int128>(fw->now_ns) * fw->tsc_hz / 1'000'000'000);
}
extern "C" void uefi_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
	EXPECT_EQ(subleaf, 0u);
	const auto it = fw->cpuid.find(leaf);
	for (int i = 0; i < 4; i++)
		regs[i] = it == fw->cpuid.end() ? 0 : it->second[i];
}
extern "C" uint32_t uefi_random64(uint32_t seed, uint64_t* value)
{
	int& failures = seed ? fw->rdseed_failures : fw->rdrand_failures;
	if (failures) {
		if (failures > 0)
			failures--;
		*value = 0;
		return 0;
	}
	*value = seed ? 0x5EED5EED5EED5EEDull : 0x0123456789ABCDEFull;
	return 1;
}
// The PM timer: 3,579,545 Hz, 24 bits.
extern "C" uint32_t uefi_inl(uint16_t port)
{
	fw->ports_read.push_back(port);
	fw->now_ns += 1000;
	return static_cast<uint32_t>(fw->now_ns * 3579545 / 1'000'000'000) & 0xFFFFFF;
}
extern "C" [[noreturn]] void uefi_switch(const void* gdt_pointer, const void* trampoline, const void* zero_page,
					 uint32_t entry, uint32_t stack_top)
{
	throw switched{static_cast<const uint8_t*>(gdt_pointer), trampoline, static_cast<const boot_params*>(zero_page),
		       entry, stack_top};
}

// The UEFI start program's pure parts: the zero page it builds from the
// image's setup header, the check of the loaded image, and the initrd= words.
// The image is the project's own setup.bin with a kernel's worth of bytes
// behind it, so that the header copied is the one a real image carries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/initrd_path.h"
#include "convert/screen.h"
#include "convert/secure_boot.h"
#include "convert/zeropage.h"
#include "efi.h"

using namespace uefi;

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t LOADFLAGS = 0x211, TYPE_OF_LOADER = 0x210, CODE32_START = 0x214;

template <typename T>
void poke(bytes& b, size_t off, T v)
{
	std::memcpy(b.data() + off, &v, sizeof v);
}

template <typename T>
T peek(const void* p, size_t off)
{
	T v;
	std::memcpy(&v, static_cast<const uint8_t*>(p) + off, sizeof v);
	return v;
}

// setup.bin with `kernel` bytes behind it and syssize to match.
bytes image_with_kernel(uint32_t kernel = 0x2000)
{
	std::ifstream f(SETUP_BIN_PATH, std::ios::binary);
	bytes img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_GT(img.size(), 0x1000u) << SETUP_BIN_PATH;
	img.resize(img.size() + kernel, 0xAB);
	poke<uint32_t>(img, 0x1F4, kernel / 16);
	return img;
}

// ---------------------------------------------------------------- the zero page

// Everything the setup stage's copy holds, and the loader's and firmware's
// fields on top; nothing else in the page, the 0xFF bytes in front of the
// header among it.
TEST(ZeroPage, HeaderCopyAndTheLoaderFields)
{
	bytes img = image_with_kernel();
	img[LOADFLAGS] |= CAN_USE_HEAP; // as an image may carry it: the start program has no heap to give
	ASSERT_EQ(img[0x1EF], 0xFF);
	loader_facts f;
	f.cmd_line_ptr = 0x9F000;
	f.ramdisk_image = 0x0DEE9000, f.ramdisk_size = 100000;
	f.system_table = 0x1234'5678'9ABC'D018ull;
	f.acpi_rsdp = 0xF77D014;
	f.secure_boot = SECURE_BOOT_ENABLED;
	boot_params zp;
	std::memset(&zp, 0x5A, sizeof zp); // a page the firmware did not clear
	build_zero_page(img.data(), f, &zp);

	bytes want(sizeof zp, 0);
	std::copy(img.begin() + 0x1F1, img.begin() + 0x26C, want.begin() + 0x1F1);
	want[TYPE_OF_LOADER] = LOADER_TYPE_UNDEFINED;
	want[LOADFLAGS] = img[LOADFLAGS] & ~CAN_USE_HEAP;
	poke<uint32_t>(want, 0x228, 0x9F000);
	poke<uint32_t>(want, 0x218, 0x0DEE9000);
	poke<uint32_t>(want, 0x21C, 100000);
	poke<uint32_t>(want, 0x1C0, 0x34364C45); // "EL64"
	poke<uint32_t>(want, 0x1C4, 0x9ABCD018);
	poke<uint32_t>(want, 0x1D8, 0x12345678);
	poke<uint64_t>(want, 0x70, 0xF77D014);
	want[0x1EC] = 3; // secure_boot
	const uint8_t* got = reinterpret_cast<const uint8_t*>(&zp);
	for (size_t i = 0; i < sizeof zp; i++)
		ASSERT_EQ(got[i], want[i]) << "zero page byte 0x" << std::hex << i;
	EXPECT_EQ(zp.hdr.code32_start, KERNEL_LOAD_ADDR); // placed where a BIOS loader puts it
}

// code32_start moves with a kernel placed away from 0x100000, by as much as
// the kernel moved; the header's end, as the byte at 0x201 gives it, bounds
// the copy (but never past the setup header record).
TEST(ZeroPage, EntryMovesWithTheKernelAndTheHeaderEndBoundsTheCopy)
{
	struct {
		uint32_t code32_start;
		uint64_t at;
		uint32_t want;
	} const moves[] = {
		{KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR},
		{KERNEL_LOAD_ADDR + 0x61A0, KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR + 0x61A0},
		{KERNEL_LOAD_ADDR, 0x1000000, 0x1000000},
		{KERNEL_LOAD_ADDR + 0x200, 0x2200000, 0x2200200},
	};
	for (const auto& m : moves) {
		bytes img = image_with_kernel();
		poke<uint32_t>(img, CODE32_START, m.code32_start);
		loader_facts f;
		f.kernel_at = m.at;
		boot_params zp;
		build_zero_page(img.data(), f, &zp);
		EXPECT_EQ(zp.hdr.code32_start, m.want) << std::hex << m.code32_start << " at " << m.at;
	}

	struct {
		uint8_t jump;
		uint32_t end; // the first byte not copied
	} const ends[] = {{0x6A, 0x26C}, {0x26, 0x228}, {0x7F, 0x26C}};
	for (const auto& e : ends) {
		bytes img = image_with_kernel();
		img[0x201] = e.jump;
		std::fill(img.begin() + 0x228, img.begin() + 0x280, 0xC3); // where the header may end
		boot_params zp;
		build_zero_page(img.data(), loader_facts{}, &zp);
		const uint8_t* got = reinterpret_cast<const uint8_t*>(&zp);
		for (uint32_t i = 0x22C; i < 0x280; i++) // past the cmd_line_ptr the loader writes
			ASSERT_EQ(got[i], i < e.end ? 0xC3 : 0) << "jump 0x" << std::hex << int{e.jump} << " byte 0x" << i;
	}
}

// The memory map's fields come from the final map; the memory size lands in
// screen_info without disturbing what the screen conversion wrote there.
TEST(ZeroPage, MemoryMapFieldsKeepTheScreen)
{
	struct desc {
		efi_memory_descriptor d;
		uint8_t firmware_extra[8]; // the firmware's descriptors are larger than the record
	} map[] = {
		{{EFI_CONVENTIONAL_MEMORY, 0, 0x0, 0, 0xA0, 0}, {}},
		{{EFI_LOADER_DATA, 0, 0x100000, 0, 0x100, 0}, {}},
		{{EFI_CONVENTIONAL_MEMORY, 0, 0x200000, 0, 0x600, 0}, {}},
		{{EFI_ACPI_MEMORY_NVS, 0, 0x800000, 0, 0x10, 0}, {}},
	};
	boot_params zp{};
	efi_gop_mode_info mode{};
	mode.horizontal_resolution = 1280, mode.vertical_resolution = 800;
	mode.pixel_format = EFI_PIXEL_BGR_RESERVED_8BIT, mode.pixels_per_scan_line = 1280;
	ASSERT_TRUE(convert_screen(mode, 0x80000000, 1280 * 800 * 4, &zp.screen_info));
	const screen_info screen = zp.screen_info;

	fill_memory_map(&zp, map, sizeof map, sizeof(desc), 1);
	ASSERT_EQ(zp.e820_entries, 3); // the loader's data merges with the free memory behind it
	EXPECT_EQ(uint64_t{zp.e820_table[1].addr}, 0x100000u); // copied: the packed entries are not aligned
	EXPECT_EQ(uint64_t{zp.e820_table[1].size}, 0x700000u);
	EXPECT_EQ(zp.alt_mem_k, 7u * 1024);
	EXPECT_EQ(zp.screen_info.ext_mem_k, 7 * 1024);
	screen_info want = screen;
	want.ext_mem_k = zp.screen_info.ext_mem_k;
	EXPECT_EQ(std::memcmp(&zp.screen_info, &want, sizeof want), 0);
	const uint64_t at = reinterpret_cast<uintptr_t>(map);
	EXPECT_EQ(zp.efi_info.efi_memmap, static_cast<uint32_t>(at));
	EXPECT_EQ(zp.efi_info.efi_memmap_hi, static_cast<uint32_t>(at >> 32));
	EXPECT_EQ(zp.efi_info.efi_memmap_size, sizeof map);
	EXPECT_EQ(zp.efi_info.efi_memdesc_size, sizeof(desc));
	EXPECT_EQ(zp.efi_info.efi_memdesc_version, 1u);
}

// ---------------------------------------------------------------- the loaded image

TEST(LoadedImage, OnlyAWholeImageWithAHeaderIsStarted)
{
	const bytes good = image_with_kernel(0x3000);
	const uint64_t setup = (uint64_t{good[0x1F1]} + 1) * 512;
	struct {
		const char* name;
		void (*spoil)(bytes&);
		bool ok;
	} const cases[] = {
		{"as built", [](bytes&) {}, true},
		{"no HdrS", [](bytes& b) { b[0x202] = 'h'; }, false},
		{"no boot flag", [](bytes& b) { b[0x1FE] = 0; }, false},
		{"protocol before cmd_line_ptr", [](bytes& b) { poke<uint16_t>(b, 0x206, 0x0201); }, false},
		{"no kernel bytes", [](bytes& b) { poke<uint32_t>(b, 0x1F4, 0); }, false},
		{"kernel past the image's end", [](bytes& b) { poke<uint32_t>(b, 0x1F4, 0x301); }, false},
		{"the image cut inside the header", [](bytes& b) { b.resize(0x230); }, false},
	};
	for (const auto& c : cases) {
		bytes img = good;
		c.spoil(img);
		uint64_t off = 0, len = 0;
		EXPECT_EQ(image_is_startable(img.data(), img.size(), &off, &len), c.ok) << c.name;
		if (c.ok) {
			EXPECT_EQ(off, setup) << c.name;
			EXPECT_EQ(len, 0x3000u) << c.name;
		}
	}
	// setup_sects 0 means four sectors, as for a BIOS loader.
	bytes old = good;
	old[0x1F1] = 0;
	uint64_t off = 0, len = 0;
	ASSERT_TRUE(image_is_startable(old.data(), old.size(), &off, &len));
	EXPECT_EQ(off, 5u * 512);
}

// ---------------------------------------------------------------- initrd=

// Every initrd= word of a line in order, as the ramdisk's loader walks
// them: "<empty>" and "<too long>" (for 16 units) as the kinds say.
std::vector<std::string> initrd_words(const char* line)
{
	std::vector<std::string> words;
	size_t from = 0;
	for (;;) {
		uint16_t out[16];
		std::fill(std::begin(out), std::end(out), 0xFFFF);
		const initrd_word w = next_initrd_word(line, from, out, 16);
		if (w.kind == initrd_word_kind::none)
			break;
		EXPECT_GT(w.next, from) << line;
		if (w.kind == initrd_word_kind::path) {
			EXPECT_EQ(out[w.units], 0) << line;
			words.emplace_back(out, out + w.units);
		} else {
			EXPECT_EQ(out[0], 0) << line;
			words.push_back(w.kind == initrd_word_kind::empty ? "<empty>" : "<too long>");
		}
		from = w.next;
	}
	return words;
}

TEST(InitrdWord, EveryInitrdWordInOrder)
{
	using words = std::vector<std::string>;
	struct {
		const char* line;
		words want;
	} const cases[] = {
		{"", {}},
		{"quiet console=ttyS0", {}},
		{"initrd=\\boot\\init.img", {"\\boot\\init.img"}},
		{"quiet initrd=/boot/a.img x=1", {"\\boot\\a.img"}},
		{"initrd=\\a initrd=\\b", {"\\a", "\\b"}},
		{"xinitrd=\\a initrd.img=1 initrd=\\c", {"\\c"}},
		{"  initrd=\\d  quiet initrd=/e", {"\\d", "\\e"}},
		{"initrd= quiet initrd=\\f", {"<empty>", "\\f"}},
		{"initrd=", {"<empty>"}},
		{"initrd=\\a-path-of-16-units initrd=\\g", {"<too long>", "\\g"}},
		{"initrd=\\fifteen-units!", {"\\fifteen-units!"}},
	};
	for (const auto& c : cases)
		EXPECT_EQ(initrd_words(c.line), c.want) << c.line;
	// Characters beyond ASCII come back as the firmware wrote them: one
	// unit each, a pair above 0xFFFF.
	uint16_t out[16];
	const initrd_word w = next_initrd_word("initrd=/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xF0\x9F\x98\x80", 0, out, 16);
	ASSERT_EQ(w.kind, initrd_word_kind::path);
	EXPECT_EQ(w.units, 8u);
	EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), u"\\\u00e9t\u00e9\\\u20ac\U0001F600");
}

} // namespace

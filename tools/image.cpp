// The assembly of a boot image; see image.h.
#include "image.h"

#include <algorithm>
#include <cstring>

#include "builtin.h"   // the built-in command line and ramdisk
#include "file_kind.h" // classify_file
#include "inspect.h"   // inspect_image: the setup image keeps every rule
#include "pe_format.h"
#include "start_code.h"   // the UEFI start program
#include "start_params.h" // its parameter block

namespace mkboot {

namespace {

// The built-in section behind the kernel's memory: zeros up to it, the
// section, its entry behind the four of the setup image's table.
void add_builtin(bytes& img, uint32_t base, const header_fields& f, const bytes& section)
{
	const uint64_t at = base + BUILTIN_OFFSET(f.init_size);
	img.resize(at, 0);
	img.insert(img.end(), section.begin(), section.end());

	pe::image_headers ph;
	std::memcpy(&ph, img.data() + pe::PE_HEADER_OFFSET, sizeof ph);
	pe::section_header s{};
	std::memcpy(s.name, BUILTIN_SECTION_NAME, sizeof s.name);
	s.virtual_size = s.size_of_raw_data = static_cast<uint32_t>(section.size());
	s.virtual_address = s.pointer_to_raw_data = static_cast<uint32_t>(at);
	s.characteristics = pe::BUILTIN_CHARACTERISTICS;
	ph.coff.number_of_sections = pe::SECTION_COUNT + 1;
	ph.opt.size_of_initialized_data += s.virtual_size;
	ph.opt.size_of_image = static_cast<uint32_t>(round_up(at + section.size(), pe::SECTION_ALIGNMENT));
	std::memcpy(img.data() + pe::PE_HEADER_OFFSET, &ph, sizeof ph);
	std::memcpy(img.data() + pe::SECTION_TABLE_END, &s, sizeof s);
}

} // namespace

uint32_t crc32_of(byte_view data)
{
	uint32_t c = 0xFFFFFFFFu;
	for (uint8_t b : data) {
		c ^= b;
		for (int i = 0; i < 8; i++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return ~c;
}

bytes builtin_section(const std::optional<std::string>& cmdline, const std::vector<builtin_input>& files)
{
	// The layout first, then one buffer of the whole size: the record, the
	// line and its NUL, the file table on 4 bytes, the ramdisk on a page.
	builtin_record r{};
	r.magic = BUILTIN_MAGIC;
	r.version = BUILTIN_VERSION;
	r.record_size = sizeof r;
	size_t end = sizeof r;
	if (cmdline) {
		r.cmdline_offset = static_cast<uint32_t>(end);
		r.cmdline_length = static_cast<uint32_t>(cmdline->size());
		end += cmdline->size() + 1;
	}
	end = round_up(end, 4);
	r.files_offset = static_cast<uint32_t>(end);
	r.file_count = static_cast<uint32_t>(files.size());
	std::vector<builtin_file> table;
	size_t ramdisk_size = 0;
	for (const builtin_input& in : files) {
		builtin_file e{};
		ramdisk_size = round_up(ramdisk_size, BUILTIN_FILE_ALIGN);
		e.offset = static_cast<uint32_t>(ramdisk_size);
		e.size = static_cast<uint32_t>(in.data.size());
		e.crc32 = crc32_of(in.data);
		const std::string name = in.name.substr(0, BUILTIN_NAME_SIZE - 1);
		std::memcpy(e.name, name.data(), name.size());
		table.push_back(e);
		ramdisk_size += in.data.size();
	}
	end += table.size() * sizeof(builtin_file);
	if (!files.empty()) {
		end = round_up(end, BUILTIN_PAGE);
		r.ramdisk_offset = static_cast<uint32_t>(end);
		r.ramdisk_size = static_cast<uint32_t>(ramdisk_size);
		end += ramdisk_size;
	}
	end = round_up(end, pe::FILE_ALIGNMENT);
	r.section_size = static_cast<uint32_t>(end);

	bytes out(end, 0);
	std::memcpy(out.data(), &r, sizeof r);
	if (cmdline)
		std::copy(cmdline->begin(), cmdline->end(), out.begin() + r.cmdline_offset);
	for (size_t k = 0; k < table.size(); k++)
		std::memcpy(out.data() + r.files_offset + k * sizeof(builtin_file), &table[k], sizeof table[k]);
	for (size_t k = 0; k < files.size(); k++)
		std::copy(files[k].data.begin(), files[k].data.end(), out.begin() + r.ramdisk_offset + table[k].offset);
	return out;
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
	const std::optional<setup_header> h = read_at<setup_header>(setup, SETUP_HEADER_OFFSET);
	if (!h) {
		err = "setup image is too short (" + std::to_string(setup.size()) +
		      " bytes) to hold a setup header";
		return false;
	}
	if (h->setup_sects == 0 || h->setup_sects > SETUP_MAX_SECTS) {
		err = "setup image gives setup_sects " + std::to_string(h->setup_sects) +
		      ", mkboot takes 1 to " + std::to_string(SETUP_MAX_SECTS);
		return false;
	}
	uint64_t want = (uint64_t{h->setup_sects} + 1) * SECTOR_SIZE;
	if (setup.size() != want) {
		err = "setup image is " + std::to_string(setup.size()) + " bytes, its setup_sects " +
		      std::to_string(h->setup_sects) + " gives " + std::to_string(want);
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

bytes build_image(byte_view setup, const kernel_layout& k, const header_fields& f, const bytes* builtin)
{
	bytes img(setup.begin(), setup.end());
	setup_header h;
	std::memcpy(&h, img.data() + SETUP_HEADER_OFFSET, sizeof h);
	write_header_fields(f, h);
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
	// NX compatibility: the start program runs code only in the image's
	// .text and in pages it allocates and, where the firmware has the
	// memory attribute protocol, makes executable (uefi/start/handover.h),
	// so an image that carries it claims it; a kernel's own entry keeps
	// what the setup image says.
	if (f.start_program_at)
		ph.opt.dll_characteristics |= pe::DLL_NX_COMPAT;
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

	// The kernel behind the setup image, zeros where it stores nothing.
	img.resize(setup.size() + uint64_t{f.syssize} * SYSSIZE_UNIT, 0);
	for (const kernel_segment& s : k.segments)
		std::copy(s.data.begin(), s.data.end(),
			  img.begin() + setup.size() + (s.paddr - KERNEL_LOAD_ADDR));
	// The start program, with the header as written in its parameter
	// block (a loader that enters through the EFI hand-over has not loaded
	// the setup image and may have changed its copy of the header) and the
	// kernel's own memory, which it places the kernel by.
	if (f.start_program_at) {
		const auto at = img.begin() + setup.size() + *f.start_program_at;
		std::copy(uefi::start_code, uefi::start_code + uefi::start_code_size, at);
		const bytes params = start_params_for(h, f.kernel_memory);
		std::copy(params.begin(), params.end(), at + START_PARAMS_OFFSET);
	}
	if (builtin)
		add_builtin(img, base, f, *builtin);
	return img;
}

bytes start_program()
{
	return bytes(uefi::start_code, uefi::start_code + uefi::start_code_size);
}

bytes start_params_for(const setup_header& h, uint32_t kernel_memory)
{
	start_params p{};
	p.magic = START_PARAMS_MAGIC;
	p.version = START_PARAMS_VERSION;
	p.size = START_PARAMS_SIZE;
	p.header_size = START_HEADER_SIZE;
	p.kernel_memory = kernel_memory;
	std::memcpy(p.header, &h, sizeof h);
	const auto* b = reinterpret_cast<const uint8_t*>(&p);
	return bytes(b, b + sizeof p);
}

} // namespace mkboot

// The pure parts of the UEFI start; see convert.h for the rules.
//
// Freestanding: no library calls beyond what the compiler itself may emit
// (memcpy and memset, which the start program supplies), no heap, no static
// data with addresses in it. The firmware's map is read where it lies,
// descriptor by descriptor, as often as needed: maps are a few hundred
// descriptors at most, and each conversion runs once per boot.
#include "convert.h"

namespace uefi {

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint64_t LAST_PAGE_END = ~uint64_t{0} & ~uint64_t{EFI_PAGE_SIZE - 1};

// One descriptor of the firmware's map, as a half-open byte range.
struct fw_run {
	uint64_t start;
	uint64_t end;
	uint32_t efi_type;
};

// Descriptor i of the map; false when it has no length.
bool read_run(const void *map, uint64_t desc_size, uint64_t i, fw_run *r)
{
	efi_memory_descriptor d;
	__builtin_memcpy(&d, static_cast<const uint8_t *>(map) + i * desc_size, sizeof d);
	if (d.number_of_pages == 0 || d.physical_start >= LAST_PAGE_END)
		return false;
	const uint64_t room = (LAST_PAGE_END - d.physical_start) >> EFI_PAGE_SHIFT;
	r->start = d.physical_start;
	r->end = d.number_of_pages > room ? LAST_PAGE_END
	                                  : d.physical_start + (d.number_of_pages << EFI_PAGE_SHIFT);
	r->efi_type = d.type;
	return true;
}

uint64_t count_of(const void *map, uint64_t map_size, uint64_t desc_size)
{
	if (!map || desc_size < sizeof(efi_memory_descriptor))
		return 0;
	return map_size / desc_size;
}

// How restrictive a classic type is where runs overlap: the higher wins.
// (Comparisons rather than a switch, here and below: a jump table is data
// the start program would rather not carry.)
unsigned restriction(uint32_t e820_type)
{
	if (e820_type == E820_TYPE_RAM)
		return 0;
	if (e820_type == E820_TYPE_ACPI)
		return 1;
	if (e820_type == E820_TYPE_PMEM)
		return 2;
	if (e820_type == E820_TYPE_NVS)
		return 3;
	if (e820_type == E820_TYPE_UNUSABLE)
		return 4;
	return 5; // reserved
}

struct run {
	uint64_t start;
	uint64_t end;
	uint32_t type;
};

// The converter's working table: the runs read so far, sorted, with the
// counts of what the shortening left out.
class run_table {
public:
	explicit run_table(e820_result *res) : res_(res) {}

	// Append a run above every run held; shortens the table when full.
	void append(const run &r)
	{
		if (n_ > 0 && runs_[n_ - 1].type == r.type && runs_[n_ - 1].end == r.start) {
			runs_[n_ - 1].end = r.end;
			return;
		}
		runs_[n_++] = r;
		if (n_ > CONVERT_WORK_RUNS)
			shorten(CONVERT_WORK_RUNS);
	}

	// The three steps of convert.h, until at most `target` runs remain.
	void shorten(uint32_t target)
	{
		for (;;) {
			while (n_ > target && merge_highest_pair()) {
			}
			if (n_ <= target)
				return;
			if (runs_[n_ - 1].start >= FOUR_GIB) {
				const run &top = runs_[--n_];
				if (usable(top))
					res_->usable_dropped_above_4g += top.end - top.start;
				continue;
			}
			if (!drop_smallest_usable_below_4g())
				return; // nothing usable left: cannot happen once step 1 has run
		}
	}

	uint32_t size() const { return n_; }
	const run &operator[](uint32_t i) const { return runs_[i]; }

private:
	static bool usable(const run &r) { return r.type == E820_TYPE_RAM; }

	void remove(uint32_t i)
	{
		for (uint32_t j = i; j + 1 < n_; j++)
			runs_[j] = runs_[j + 1];
		n_--;
	}

	// Step 1: the highest two neighbouring non-usable runs become one
	// reserved run over both and the hole between them.
	bool merge_highest_pair()
	{
		for (uint32_t i = n_; i-- > 1;) {
			if (!usable(runs_[i]) && !usable(runs_[i - 1])) {
				runs_[i - 1].end = runs_[i].end;
				runs_[i - 1].type = E820_TYPE_RESERVED;
				remove(i);
				return true;
			}
		}
		return false;
	}

	// Step 3: the smallest usable run that starts below 4 GiB (of two equal,
	// the higher) goes; its bytes are counted on their side of 4 GiB.
	bool drop_smallest_usable_below_4g()
	{
		uint32_t pick = n_;
		for (uint32_t i = 0; i < n_ && runs_[i].start < FOUR_GIB; i++) {
			if (usable(runs_[i]) &&
			    (pick == n_ || runs_[i].end - runs_[i].start <= runs_[pick].end - runs_[pick].start))
				pick = i;
		}
		if (pick == n_)
			return false;
		const run &r = runs_[pick];
		const uint64_t split = r.end < FOUR_GIB ? r.end : FOUR_GIB;
		res_->usable_lost_below_4g += split - r.start;
		res_->usable_dropped_above_4g += r.end - split;
		remove(pick);
		return true;
	}

	e820_result *res_;
	uint32_t n_ = 0;
	run runs_[CONVERT_WORK_RUNS + 1];
};

// Whether [lo, hi) is free in the firmware's map: covered by conventional
// descriptors and by no descriptor of another type.
bool range_free(const void *map, uint64_t count, uint64_t desc_size, uint64_t lo, uint64_t hi)
{
	fw_run r;
	for (uint64_t i = 0; i < count; i++) {
		if (read_run(map, desc_size, i, &r) && r.efi_type != EFI_CONVENTIONAL_MEMORY &&
		    r.start < hi && r.end > lo)
			return false;
	}
	uint64_t pos = lo;
	while (pos < hi) {
		uint64_t next = pos;
		for (uint64_t i = 0; i < count; i++) {
			if (read_run(map, desc_size, i, &r) && r.efi_type == EFI_CONVENTIONAL_MEMORY &&
			    r.start <= pos && r.end > next)
				next = r.end;
		}
		if (next == pos)
			return false;
		pos = next;
	}
	return true;
}

// x rounded up to a multiple of align (not 0); false when that passes 2^64.
bool align_up(uint64_t x, uint64_t align, uint64_t *out)
{
	const uint64_t rem = x % align;
	if (rem == 0) {
		*out = x;
		return true;
	}
	if (x > ~uint64_t{0} - (align - rem))
		return false;
	*out = x + (align - rem);
	return true;
}

// The lowest address at or above 1 MiB aligned to `align` where `size`
// bytes are free and end at or below 4 GiB. Such a range starts at the
// aligned start of a free stretch: 1 MiB, a conventional descriptor's start
// or the end of some descriptor.
bool lowest_fit(const void *map, uint64_t count, uint64_t desc_size, uint64_t size,
                uint64_t align, uint64_t *at)
{
	bool found = false;
	uint64_t best = 0;
	for (uint64_t i = 0; i <= 2 * count; i++) {
		uint64_t from = MIB;
		if (i < 2 * count) {
			fw_run r;
			if (!read_run(map, desc_size, i / 2, &r))
				continue;
			if (i % 2 == 0) {
				if (r.efi_type != EFI_CONVENTIONAL_MEMORY)
					continue;
				from = r.start;
			} else {
				from = r.end;
			}
		}
		uint64_t a;
		if (!align_up(from < MIB ? MIB : from, align, &a) || a > FOUR_GIB || size > FOUR_GIB - a)
			continue;
		if ((!found || a < best) && range_free(map, count, desc_size, a, a + size)) {
			best = a;
			found = true;
		}
	}
	if (found)
		*at = best;
	return found;
}

// Encode code point c (below 0x110000) as UTF-8; the number of bytes.
uint32_t utf8(uint32_t c, char *b)
{
	if (c < 0x80) {
		b[0] = static_cast<char>(c);
		return 1;
	}
	if (c < 0x800) {
		b[0] = static_cast<char>(0xC0 | (c >> 6));
		b[1] = static_cast<char>(0x80 | (c & 0x3F));
		return 2;
	}
	if (c < 0x10000) {
		b[0] = static_cast<char>(0xE0 | (c >> 12));
		b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
		b[2] = static_cast<char>(0x80 | (c & 0x3F));
		return 3;
	}
	b[0] = static_cast<char>(0xF0 | (c >> 18));
	b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
	b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
	b[3] = static_cast<char>(0x80 | (c & 0x3F));
	return 4;
}

bool blank(uint16_t u) { return u == ' ' || u == '\t'; }

uint16_t lower(uint16_t u) { return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u; }

// One colour field of a bit-mask pixel; false when the mask's bits are not
// one contiguous stretch.
bool mask_field(uint32_t mask, uint8_t *size, uint8_t *pos)
{
	*size = 0;
	*pos = 0;
	if (mask == 0)
		return true;
	const unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
	const uint32_t bits = mask >> p;
	if (bits & (bits + 1))
		return false;
	*pos = static_cast<uint8_t>(p);
	*size = static_cast<uint8_t>(32 - __builtin_clz(bits));
	return true;
}

} // namespace

uint32_t e820_type_of(uint32_t efi_type)
{
	if (efi_type == EFI_LOADER_CODE || efi_type == EFI_LOADER_DATA ||
	    efi_type == EFI_BOOT_SERVICES_CODE || efi_type == EFI_BOOT_SERVICES_DATA ||
	    efi_type == EFI_CONVENTIONAL_MEMORY)
		return E820_TYPE_RAM;
	if (efi_type == EFI_ACPI_RECLAIM_MEMORY)
		return E820_TYPE_ACPI;
	if (efi_type == EFI_ACPI_MEMORY_NVS)
		return E820_TYPE_NVS;
	if (efi_type == EFI_UNUSABLE_MEMORY)
		return E820_TYPE_UNUSABLE;
	if (efi_type == EFI_PERSISTENT_MEMORY)
		return E820_TYPE_PMEM;
	return E820_TYPE_RESERVED; // runtime services, MMIO, PAL code, unaccepted, unknown
}

e820_result convert_memory_map(const void *map, uint64_t map_size, uint64_t desc_size,
                               boot_e820_entry out[E820_MAX_ENTRIES_ZEROPAGE])
{
	e820_result res = {0, 0, 0};
	run_table table(&res);
	const uint64_t count = count_of(map, map_size, desc_size);

	// A sweep up the address space: at each position, the most restrictive
	// type covering it, up to the next place where a descriptor starts or
	// ends. Pieces of one type that touch are joined before they go in.
	bool pending = false;
	run cur = {0, 0, 0};
	uint64_t pos = 0;
	for (;;) {
		bool covered = false, more = false;
		unsigned rank = 0;
		uint32_t type = 0;
		uint64_t next = 0;
		fw_run r;
		for (uint64_t i = 0; i < count; i++) {
			if (!read_run(map, desc_size, i, &r) || r.end <= pos)
				continue;
			const uint64_t edge = r.start > pos ? r.start : r.end;
			if (!more || edge < next)
				next = edge;
			more = true;
			if (r.start <= pos) {
				const uint32_t t = e820_type_of(r.efi_type);
				if (!covered || restriction(t) > rank) {
					rank = restriction(t);
					type = t;
				}
				covered = true;
			}
		}
		if (!more)
			break;
		if (covered) {
			if (pending && cur.type == type && cur.end == pos) {
				cur.end = next;
			} else {
				if (pending)
					table.append(cur);
				cur = {pos, next, type};
				pending = true;
			}
		}
		pos = next;
	}
	if (pending)
		table.append(cur);

	table.shorten(E820_MAX_ENTRIES_ZEROPAGE);
	for (uint32_t i = 0; i < table.size(); i++) {
		out[i].addr = table[i].start;
		out[i].size = table[i].end - table[i].start;
		out[i].type = table[i].type;
	}
	res.entries = table.size();
	return res;
}

// The PC firmware under the project's emulator answers both calls from the
// usable memory that runs on from 1 MiB (measured on the BIOS path):
// function 0xE801 with AX the KiB up to 16 MiB and BX the whole 64 KiB
// blocks from 16 MiB to the run's end below 4 GiB; function 0x88 with the
// KiB above 1 MiB, but 63 MiB (0xFC00) for anything above 64 MiB.
void derive_mem_k(const boot_e820_entry *table, uint32_t entries, uint32_t *alt_mem_k,
                  uint16_t *ext_mem_k)
{
	// The end of the usable run through 1 MiB, through any usable entries
	// that touch or overlap it, in whatever order they come.
	uint64_t end = MIB;
	for (bool grew = true; grew;) {
		grew = false;
		for (uint32_t i = 0; i < entries; i++) {
			const boot_e820_entry &e = table[i];
			const uint64_t e_end = e.size > ~uint64_t{0} - e.addr ? ~uint64_t{0} : e.addr + e.size;
			if (e.type == E820_TYPE_RAM && e.addr <= end && e_end > end) {
				end = e_end;
				grew = true;
			}
		}
	}
	if (end > FOUR_GIB)
		end = FOUR_GIB;

	const uint64_t above_1m_k = (end - MIB) >> 10;
	if (end >= 16 * MIB)
		*alt_mem_k = static_cast<uint32_t>(0x3C00 + ((end - 16 * MIB) >> 16) * 64);
	else
		*alt_mem_k = static_cast<uint32_t>(above_1m_k);
	*ext_mem_k = static_cast<uint16_t>(above_1m_k > 0xFC00 ? 0xFC00 : above_1m_k);
}

cmdline_result convert_cmdline(const void *load_options, uint32_t options_size, char *out,
                               uint32_t out_size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(load_options);
	uint32_t units = load_options ? options_size / 2 : 0;
	auto unit = [bytes](uint32_t i) -> uint16_t {
		return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
	};
	for (uint32_t i = 0; i < units; i++) {
		if (unit(i) == 0) {
			units = i;
			break;
		}
	}

	// The shell's first word: the program's own path, quoted or not.
	uint32_t i = 0;
	uint32_t w = 0;
	while (w < units && blank(unit(w)))
		w++;
	uint32_t word = w, word_end, after;
	if (w < units && unit(w) == '"') {
		word = w + 1;
		word_end = word;
		while (word_end < units && unit(word_end) != '"')
			word_end++;
		after = word_end < units ? word_end + 1 : word_end;
	} else {
		word_end = w;
		while (word_end < units && !blank(unit(word_end)))
			word_end++;
		after = word_end;
	}
	if (word_end - word >= 4 && unit(word_end - 4) == '.' && lower(unit(word_end - 3)) == 'e' &&
	    lower(unit(word_end - 2)) == 'f' && lower(unit(word_end - 1)) == 'i') {
		i = after;
		while (i < units && blank(unit(i)))
			i++;
	}

	cmdline_result res = {true, 0, 0, nullptr};
	auto fail = [&](uint32_t at, const char *why) {
		res = {false, 0, at, why};
		if (out_size)
			out[0] = 0;
		return res;
	};
	if (out_size == 0)
		return fail(i, "longer than the kernel's cmdline_size");
	uint32_t len = 0;
	for (; i < units; i++) {
		const uint32_t at = i;
		uint32_t c = unit(i);
		if (c == '\t') {
			c = ' ';
		} else if (c < 0x20 || c == 0x7F) {
			return fail(at, "a control character");
		} else if (c >= 0xDC00 && c <= 0xDFFF) {
			return fail(at, "a lone surrogate");
		} else if (c >= 0xD800 && c <= 0xDBFF) {
			if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF)
				return fail(at, "a lone surrogate");
			c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
			i++;
		}
		char b[4];
		const uint32_t n = utf8(c, b);
		if (n > out_size - 1 - len)
			return fail(at, "longer than the kernel's cmdline_size");
		for (uint32_t k = 0; k < n; k++)
			out[len++] = b[k];
	}
	out[len] = 0;
	res.length = len;
	return res;
}

bool convert_screen(const efi_gop_mode_info &mode, uint64_t fb_base, uint64_t fb_size,
                    screen_info *si)
{
	const uint16_t ext_mem_k = si->ext_mem_k;
	uint8_t *raw = reinterpret_cast<uint8_t *>(si);
	for (size_t i = 0; i < sizeof *si; i++)
		raw[i] = 0;
	si->ext_mem_k = ext_mem_k;

	screen_info s;
	for (size_t i = 0; i < sizeof s; i++)
		reinterpret_cast<uint8_t *>(&s)[i] = 0;
	s.ext_mem_k = ext_mem_k;

	unsigned depth = 32;
	if (mode.pixel_format == EFI_PIXEL_RGB_RESERVED_8BIT) {
		s.red_pos = 0;
		s.green_pos = 8;
		s.blue_pos = 16;
		s.rsvd_pos = 24;
		s.red_size = s.green_size = s.blue_size = s.rsvd_size = 8;
	} else if (mode.pixel_format == EFI_PIXEL_BGR_RESERVED_8BIT) {
		s.blue_pos = 0;
		s.green_pos = 8;
		s.red_pos = 16;
		s.rsvd_pos = 24;
		s.red_size = s.green_size = s.blue_size = s.rsvd_size = 8;
	} else if (mode.pixel_format == EFI_PIXEL_BIT_MASK) {
		const efi_pixel_bitmask &m = mode.pixel_information;
		if (!m.red_mask || !m.green_mask || !m.blue_mask)
			return false;
		if ((m.red_mask & m.green_mask) || (m.red_mask & m.blue_mask) ||
		    (m.green_mask & m.blue_mask) ||
		    ((m.red_mask | m.green_mask | m.blue_mask) & m.reserved_mask))
			return false;
		if (!mask_field(m.red_mask, &s.red_size, &s.red_pos) ||
		    !mask_field(m.green_mask, &s.green_size, &s.green_pos) ||
		    !mask_field(m.blue_mask, &s.blue_size, &s.blue_pos) ||
		    !mask_field(m.reserved_mask, &s.rsvd_size, &s.rsvd_pos))
			return false;
		const uint32_t all = m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask;
		depth = (32u - static_cast<unsigned>(__builtin_clz(all)) + 7) & ~7u;
	} else {
		return false; // blt only: no frame buffer to hand over
	}

	const uint64_t line = uint64_t{mode.pixels_per_scan_line} * (depth / 8);
	if (fb_base == 0 || mode.horizontal_resolution == 0 || mode.vertical_resolution == 0 ||
	    mode.horizontal_resolution > 0xFFFF || mode.vertical_resolution > 0xFFFF ||
	    mode.pixels_per_scan_line < mode.horizontal_resolution || line > 0xFFFF)
		return false;

	s.orig_video_isVGA = VIDEO_TYPE_EFI;
	s.lfb_width = static_cast<uint16_t>(mode.horizontal_resolution);
	s.lfb_height = static_cast<uint16_t>(mode.vertical_resolution);
	s.lfb_depth = static_cast<uint16_t>(depth);
	s.lfb_linelength = static_cast<uint16_t>(line);
	s.lfb_base = static_cast<uint32_t>(fb_base);
	s.ext_lfb_base = static_cast<uint32_t>(fb_base >> 32);
	if (s.ext_lfb_base)
		s.capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
	// In bytes: for this type kernels read lfb_size as the frame buffer's
	// size, not as the 64 KiB units of a VESA mode's display memory.
	s.lfb_size = fb_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(fb_size);
	s.pages = 1;
	*si = s;
	return true;
}

bool place_kernel(const placement &p, const void *map, uint64_t map_size, uint64_t desc_size,
                  uint64_t *at)
{
	const uint64_t count = count_of(map, map_size, desc_size);
	const uint64_t size = p.init_size ? p.init_size : 1;

	if (p.pref_address >= MIB && p.pref_address <= FOUR_GIB && size <= FOUR_GIB - p.pref_address &&
	    range_free(map, count, desc_size, p.pref_address, p.pref_address + size)) {
		*at = p.pref_address;
		return true;
	}
	if (!p.relocatable)
		return false;
	if (p.kernel_alignment && lowest_fit(map, count, desc_size, size, p.kernel_alignment, at))
		return true;
	return p.min_alignment < 64 &&
	       lowest_fit(map, count, desc_size, size, uint64_t{1} << p.min_alignment, at);
}

} // namespace uefi

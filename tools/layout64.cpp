// The layout of a 64-bit kernel and the long-mode entry behind it; see layout64.h.
#include "layout64.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "bootinfo.h"   // BOOTINFO_DIRECT_MAP_DEFAULT
#include "entry_code.h" // the long-mode entry's bytes
#include "pagetables.h" // the builder, run here to size the tables; UPPER_HALF
#include "params.h"     // lm_params
#include "rules.h"      // ADDRESS_LIMIT

namespace mkboot {

namespace {

constexpr uint32_t ENTRY_ALIGN = 16;          // where the entry goes behind the stored bytes
constexpr uint32_t FIRST_TABLE_GUESS = 16;    // table pages tried first; doubled until enough

std::string where(const elf64_load& l)
{
	return "segment " + std::to_string(l.index) + " (virtual " + hex(l.ph.p_vaddr) + ", physical " +
	       hex(l.ph.p_paddr) + ")";
}

// The rules of one segment's virtual address.
bool check_virtual(const elf64_load& l, std::string& err)
{
	const Elf64_Phdr& ph = l.ph;
	if (!longmode::canonical_range(ph.p_vaddr, ph.p_memsz)) {
		err = where(l) + ": its virtual addresses are not canonical (bits 63 to 47 must all be equal "
				 "from its first byte to its last)";
		return false;
	}
	if (ph.p_vaddr != ph.p_paddr && ph.p_vaddr < longmode::UPPER_HALF) {
		err = where(l) + ": a virtual address must be the physical one (identity-mapped) or in the "
				 "upper half, from " + hex(longmode::UPPER_HALF);
		return false;
	}
	if ((ph.p_vaddr ^ ph.p_paddr) & (longmode::PAGE_SIZE - 1)) {
		err = where(l) + ": cannot be mapped with 4 KiB pages, its virtual and physical addresses "
				 "differ within a page (align both alike, e.g. ALIGN(4096) and AT())";
		return false;
	}
	return true;
}

// Run the builder on the host into a buffer that grows until it suffices:
// the number of pages it took is what the entry will take at boot.
// Counted for the levels the kernel may get (five where it declares them:
// never fewer pages than four), with no frame buffer: its two edges are
// LM_FB_TABLE_PAGES more.
bool count_table_pages(const std::vector<longmode::map_segment>& segs, const std::vector<elf64_load>& loads,
		       unsigned levels, uint32_t& pages, std::string& err)
{
	for (uint32_t n = FIRST_TABLE_GUESS;; n *= 2) {
		std::vector<uint64_t> buf(uint64_t{n} * longmode::TABLE_ENTRIES);
		longmode::table_memory mem{buf.data(), longmode::PAGE_SIZE, n, 0};
		const longmode::map_options opt{true, levels, 0, 0};
		const longmode::map_result r =
			longmode::build_page_tables(segs.data(), static_cast<uint32_t>(segs.size()), opt, mem);
		if (r.status == longmode::MAP_OK) {
			pages = mem.used + LM_FB_TABLE_PAGES;
			return true;
		}
		if (r.status != longmode::MAP_NO_MEMORY) {
			const std::string seg = where(loads[r.segment]);
			err = r.status == longmode::MAP_CONFLICT
				      ? seg + " shares a 4 KiB virtual page with another segment that puts that page "
					      "at a different physical address: the layout cannot be mapped with 4 KiB pages"
				      : seg + " cannot be mapped with 4 KiB pages";
			return false;
		}
		if (n > (1u << 20)) { // 4 GiB of tables: no layout of at most 4 GiB needs that
			err = "the kernel's virtual layout needs too many page tables";
			return false;
		}
	}
}

// Whether the kernel is movable, and its alignment then: declared with
// MKBOOT_DECL_MOVABLE, which only a kernel whose every segment lies in the
// upper half can be (an identity-mapped segment runs where it is loaded),
// at kernel_alignment (MKBOOT_MOVABLE_ALIGNMENT when not declared), a whole
// number of the pages the entry maps it in. relocatable_kernel alone does
// not say it: a 64-bit kernel may compute physical addresses from virtual
// ones by a constant, and only its declaration says that it does not.
bool movable_alignment(const mkboot_decl& d, const std::vector<const elf64_load*>& used,
		       std::optional<uint32_t>& out, std::string& err)
{
	const bool relocatable = declared(d, MKBOOT_DECL_RELOCATABLE);
	if (!declared(d, MKBOOT_DECL_MOVABLE)) {
		if (relocatable && d.relocatable_kernel) {
			err = "a 64-bit kernel runs where it is linked (the long-mode entry maps it there): "
			      "relocatable_kernel 1 does not say it may lie elsewhere; a kernel linked in the "
			      "upper half that never takes a physical address for its virtual one less a "
			      "constant declares MKBOOT_DECL_MOVABLE (or mkboot --movable)";
			return false;
		}
		return true;
	}
	if (relocatable && !d.relocatable_kernel) {
		err = "declared movable and relocatable_kernel 0: a movable kernel is relocatable";
		return false;
	}
	for (const elf64_load* l : used)
		if (l->ph.p_vaddr < longmode::UPPER_HALF) {
			err = "declared movable, but " + where(*l) + " is identity-mapped: it runs where it is "
			      "loaded, so the kernel cannot move (link every segment in the upper half, or do not "
			      "declare it movable)";
			return false;
		}
	const uint32_t align = declared(d, MKBOOT_DECL_KERNEL_ALIGNMENT) ? d.kernel_alignment
									 : MKBOOT_MOVABLE_ALIGNMENT;
	if (!std::has_single_bit(align) || align < LM_PAGE_SIZE) {
		err = "declared movable with kernel_alignment " + hex(align) + ": a movable kernel's alignment is "
		      "a power of two of at least 0x1000 (the long-mode entry maps it in 4 KiB pages)";
		return false;
	}
	out = align;
	return true;
}

} // namespace

bool add_long_mode_entry(const std::vector<elf64_load>& loads, uint64_t entry, kernel_layout& k,
			 std::string& err)
{
	std::vector<const elf64_load*> used; // the segments with a size, in file order
	for (const elf64_load& l : loads) {
		if (!check_virtual(l, err))
			return false;
		if (l.ph.p_memsz)
			used.push_back(&l);
	}
	if (used.size() > LM_SEGMENTS_MAX) {
		err = "the kernel has " + std::to_string(used.size()) + " loadable segments; the long-mode entry "
		      "maps at most " + std::to_string(LM_SEGMENTS_MAX);
		return false;
	}
	std::vector<const elf64_load*> by_vaddr = used;
	std::sort(by_vaddr.begin(), by_vaddr.end(),
		  [](const elf64_load* a, const elf64_load* b) { return a->ph.p_vaddr < b->ph.p_vaddr; });
	for (size_t i = 1; i < by_vaddr.size(); i++) {
		const Elf64_Phdr& a = by_vaddr[i - 1]->ph;
		if (by_vaddr[i]->ph.p_vaddr - a.p_vaddr < a.p_memsz) {
			err = where(*by_vaddr[i - 1]) + " and " + where(*by_vaddr[i]) + " overlap in virtual memory";
			return false;
		}
	}
	const elf64_load* at = nullptr;
	for (const elf64_load* l : used)
		if (entry - l->ph.p_vaddr < l->ph.p_filesz)
			at = l;
	if (!at || !(at->ph.p_flags & PF_X)) {
		err = "entry point " + hex(entry) +
		      (at ? " lies in " + where(*at) + ", which is not executable"
			  : std::string(" is not in the stored bytes of a segment"));
		return false;
	}
	const mkboot_decl d = declaration_of(k);
	std::optional<uint32_t> movable;
	if (!movable_alignment(d, used, movable, err))
		return false;
	// The direct map's window: no segment may lie in it.
	const uint64_t dm_offset = declared(d, MKBOOT_DECL_DIRECT_MAP_OFFSET) ? d.direct_map_offset
									      : BOOTINFO_DIRECT_MAP_DEFAULT;
	const uint64_t dm_last = dm_offset + (MKBOOT_DIRECT_MAP_WINDOW - 1);
	for (const elf64_load* l : by_vaddr)
		if (l->ph.p_vaddr <= dm_last && l->ph.p_vaddr + (l->ph.p_memsz - 1) >= dm_offset) {
			err = where(*l) + " lies in the direct map's window, " + hex(dm_offset) + " to " +
			      hex(dm_last) + " (64 TiB, where the long-mode entry maps physical memory): link "
			      "the kernel elsewhere (such as at 0xffffffff80000000), or declare another "
			      "direct_map_offset (mkboot --direct-map-offset=ADDR, 1 GiB aligned in the upper half)";
			return false;
		}
	const bool five_level = declared(d, MKBOOT_DECL_BOOT_FLAGS) && (d.boot_flags & MKBOOT_BOOT_FIVE_LEVEL);
	const uint32_t stack_size = declared(d, MKBOOT_DECL_STACK_SIZE) ? d.stack_size : BOOT64_STACK_SIZE;
	const bool processors = declared(d, MKBOOT_DECL_BOOT_FLAGS) && (d.boot_flags & MKBOOT_BOOT_START_PROCESSORS);
	const uint32_t ap_stack_size =
		declared(d, MKBOOT_DECL_AP_STACK_SIZE) ? d.ap_stack_size : MKBOOT_AP_STACK_SIZE_DEFAULT;

	// The page tables for the segments, sized by the builder itself.
	std::vector<longmode::map_segment> segs;
	for (const elf64_load* l : used)
		segs.push_back({l->ph.p_vaddr, l->ph.p_paddr, l->ph.p_memsz, l->ph.p_flags & (PF_R | PF_W | PF_X)});
	uint32_t table_pages = 0;
	if (!count_table_pages(segs, loads, five_level ? 5 : 4, table_pages, err))
		return false;

	// The entry behind the stored bytes; the reserved memory behind the
	// kernel, the entry as stored and whatever init_size the kernel declares.
	// It ends where the header's init_size will end (a multiple of the
	// kernel's alignment from the load address), so that the stack's top is
	// 0x100000 + init_size.
	const uint64_t code_at = round_up(KERNEL_LOAD_ADDR + k.stored_size, ENTRY_ALIGN);
	const uint64_t code_end = code_at + longmode::entry_code_size;
	uint64_t below = std::max(uint64_t{KERNEL_LOAD_ADDR} + k.mem_size, code_end);
	if (declared(d, MKBOOT_DECL_INIT_SIZE))
		below = std::max(below, uint64_t{KERNEL_LOAD_ADDR} + d.init_size);
	uint64_t unit = LM_PAGE_SIZE;
	if (declared(d, MKBOOT_DECL_KERNEL_ALIGNMENT) && std::has_single_bit(d.kernel_alignment))
		unit = std::max<uint64_t>(unit, d.kernel_alignment);
	if (movable)
		unit = std::max<uint64_t>(unit, *movable);
	const uint64_t reserve_size = uint64_t{LM_RESERVE_SIZE(table_pages, uint64_t{stack_size})};
	const uint64_t reserve =
		KERNEL_LOAD_ADDR + round_up(round_up(below - KERNEL_LOAD_ADDR, LM_PAGE_SIZE) + reserve_size, unit) -
		reserve_size;
	if (reserve + reserve_size > ADDRESS_LIMIT) {
		err = "kernel too large: the long-mode entry's memory (" + hex(reserve_size) + " bytes at " +
		      hex(reserve) + ") extends past 4 GiB";
		return false;
	}

	lm_params p{};
	p.magic = LM_PARAMS_MAGIC;
	p.version = LM_PARAMS_VERSION;
	p.segment_size = LM_SEGMENT_SIZE;
	p.segment_count = static_cast<uint32_t>(used.size());
	p.reserve_base = static_cast<uint32_t>(reserve);
	p.reserve_size = static_cast<uint32_t>(reserve_size);
	p.table_pages = table_pages;
	p.entry = entry;
	p.base = KERNEL_LOAD_ADDR;
	p.entry_offset = static_cast<uint32_t>(code_at - KERNEL_LOAD_ADDR);
	p.flags = (movable ? LM_FLAG_MOVABLE : 0) | (five_level ? LM_FLAG_FIVE_LEVEL : 0) |
		  (processors ? LM_FLAG_START_PROCESSORS : 0);
	p.ap_stack_size = processors ? ap_stack_size : 0;
	p.stack_size = stack_size;
	p.direct_map_offset = dm_offset;
	for (size_t i = 0; i < used.size(); i++) {
		const Elf64_Phdr& ph = used[i]->ph;
		p.segments[i] = {ph.p_vaddr, static_cast<uint32_t>(ph.p_paddr), static_cast<uint32_t>(ph.p_filesz),
				 static_cast<uint32_t>(ph.p_memsz), ph.p_flags & (PF_R | PF_W | PF_X)};
	}
	bytes code(longmode::entry_code, longmode::entry_code + longmode::entry_code_size);
	std::memcpy(code.data() + LM_PARAMS_OFFSET, &p, sizeof p);

	k.segments.push_back({static_cast<uint32_t>(code_at), static_cast<uint32_t>(code.size()), PF_R | PF_X,
			      std::move(code)});
	k.segments.push_back({static_cast<uint32_t>(reserve), static_cast<uint32_t>(reserve_size), PF_R | PF_W, {}});
	std::stable_sort(k.segments.begin(), k.segments.end(),
			 [](const kernel_segment& a, const kernel_segment& b) { return a.paddr < b.paddr; });
	k.stored_size = code_end - KERNEL_LOAD_ADDR;
	k.own_mem_size = k.mem_size;
	k.long_mode = true;
	k.mem_size = reserve + reserve_size - KERNEL_LOAD_ADDR;
	k.entry = static_cast<uint32_t>(code_at);
	k.movable_alignment = movable;
	return true;
}

} // namespace mkboot

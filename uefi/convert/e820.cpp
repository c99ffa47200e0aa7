// The memory map's conversion; see e820.h for the rules.
#include "e820.h"

#include "efi.h"    // the firmware's memory types
#include "fw_map.h" // read_run, count_of, FOUR_GIB

namespace uefi {

namespace {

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

	// The three steps of e820.h, until at most `target` runs remain.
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

// Whether the map's runs (those of any length) come in ascending order
// without overlapping: then each run is its own piece of the sweep below,
// and one pass in the firmware's order gives the same result.
bool ascending_and_disjoint(const void *map, uint64_t desc_size, uint64_t count)
{
	uint64_t end = 0;
	fw_run r;
	for (uint64_t i = 0; i < count; i++) {
		if (!read_run(map, desc_size, i, &r))
			continue;
		if (r.start < end)
			return false;
		end = r.end;
	}
	return true;
}

// Joins the pieces of one type that touch into one run before it goes into
// the table.
class piece_joiner {
public:
	explicit piece_joiner(run_table *table) : table_(table) {}

	void add(uint64_t start, uint64_t end, uint32_t type)
	{
		if (pending_ && cur_.type == type && cur_.end == start) {
			cur_.end = end;
			return;
		}
		if (pending_)
			table_->append(cur_);
		cur_ = {start, end, type};
		pending_ = true;
	}

	void finish()
	{
		if (pending_)
			table_->append(cur_);
		pending_ = false;
	}

private:
	run_table *table_;
	run cur_ = {0, 0, 0};
	bool pending_ = false;
};

// Any map: a sweep up the address space. At each position, the most
// restrictive type covering it, up to the next place where a descriptor
// starts or ends. Quadratic in the descriptors, so it is taken only for a
// map that is out of order or overlaps.
void sweep(const void *map, uint64_t desc_size, uint64_t count, piece_joiner *pieces)
{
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
				const uint32_t t = e820_type_of(r.efi_type, r.attribute);
				if (!covered || restriction(t) > rank) {
					rank = restriction(t);
					type = t;
				}
				covered = true;
			}
		}
		if (!more)
			return;
		if (covered)
			pieces->add(pos, next, type);
		pos = next;
	}
}

} // namespace

uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute)
{
	if (efi_type == EFI_LOADER_CODE || efi_type == EFI_LOADER_DATA ||
	    efi_type == EFI_BOOT_SERVICES_CODE || efi_type == EFI_BOOT_SERVICES_DATA ||
	    efi_type == EFI_CONVENTIONAL_MEMORY)
		return attribute & EFI_MEMORY_SP ? E820_TYPE_RESERVED : E820_TYPE_RAM;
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

	piece_joiner pieces(&table);
	if (ascending_and_disjoint(map, desc_size, count)) {
		fw_run r;
		for (uint64_t i = 0; i < count; i++)
			if (read_run(map, desc_size, i, &r))
				pieces.add(r.start, r.end, e820_type_of(r.efi_type, r.attribute));
	} else {
		sweep(map, desc_size, count, &pieces);
	}
	pieces.finish();

	table.shorten(E820_MAX_ENTRIES_ZEROPAGE);
	for (uint32_t i = 0; i < table.size(); i++) {
		out[i].addr = table[i].start;
		out[i].size = table[i].end - table[i].start;
		out[i].type = table[i].type;
	}
	res.entries = table.size();
	return res;
}

} // namespace uefi

// The boot-information records of the BIOS path (records.h,
// ../include/bootinfo.h): what the stage hands a kernel beyond the zero
// page, as records chained in front of the zero page's setup_data list.
//
// Four steps of the main sequence:
//  - records_start, first: the time-stamp counter at the stage's entry,
//    sampled with the PIT's channel 0 and the firmware's tick count, then
//    one pass over the firmware's areas for the ACPI root and the SMBIOS
//    anchors;
//  - records_open, once the heap is known: the buffer, taken from the
//    heap, and every record's room in it; the memory map's record is the
//    last, with the rest of the room, for memory.cpp to fill;
//  - records_seal, after the memory map: the buffer moves to the top of
//    the heap and the heap ends below it, so the video code (which starts
//    the heap afresh from its bottom) cannot reach it;
//  - records_finish, last before the switch: the date, the TSC's
//    frequency (the second sample against the PIT), the seed, the
//    console, the modules and the regions, and the records are linked in
//    front of what the loader put on the list. records_stamp_kernel then
//    takes the TSC at the jump itself.
//
// A loader that gives no heap (or too small a one) gets no records: the
// list stays as the loader left it.

#include "records.h"
#include "cpuflags.h"
#include "../include/builtin.h"
#include "../bootinfo/regions.h"
#include "../bootinfo/reader.h"
#include "../bootinfo/clock.h"

struct records_state records;

namespace {

constexpr u32 SIG_RSD = bootinfo::sig32("RSD "); // then "PTR "
constexpr u32 SIG_SM = bootinfo::sig32("_SM_");
constexpr u32 SIG_SM3 = bootinfo::sig32("_SM3"); // then '_'
constexpr u32 SIG_PTR = bootinfo::sig32("PTR ");
constexpr u32 SIG_DMI = bootinfo::sig32("_DMI"); // then '_'
constexpr u8 SIG_BYTE1 = 'S'; // the second byte of all three: the scan's one compare

constexpr u16 BDA_EBDA_SEG = 0x40e; // the EBDA's segment, in the firmware's data area
constexpr u32 EBDA_SCAN = 0x400;    // its first KiB is scanned
constexpr u16 E_SEG = 0xe000, F_SEG = 0xf000;
constexpr u32 SCAN_TURN = 128;      // bytes a turn of the scan's loop looks at: eight places

constexpr u16 BDA_TICKS = 0x46c;    // the firmware's IRQ0 count since midnight (0040:006C)
constexpr u16 PIT_CH0 = 0x40, PIT_COMMAND = 0x43;
constexpr u8 PIT_READ_BACK_0 = 0xc2; // latch channel 0's status and count
// The status the measurement needs: the count loaded (bit 6 clear), lo/hi
// access (bits 5:4), mode 2 or 3 (bits 3:1 x1x), binary (bit 0 clear).
constexpr u8 PIT_STATUS_MASK = 0x75, PIT_STATUS_OK = 0x34;
constexpr u8 PIT_MODE_SQUARE = 0x02; // status bit 1: mode 3 rather than 2
constexpr u8 PIT_OUT = 0x80;
constexpr u16 PIC_MASTER_IMR = 0x21;
constexpr u32 PIT_MAX_PERIODS = 0x8000; // 30 minutes: the window's clocks fit 31 bits

constexpr int X86_FEATURE_TSC = 0 * 32 + 4;
constexpr int X86_FEATURE_RDRAND = 4 * 32 + 30;
constexpr u32 LEAF7_EBX_RDSEED = 1u << 18;

constexpr u32 REGIONS_CAPACITY = 16; // up to 8 of the stage's own, 8 spare for the long-mode entry
constexpr u32 MODULES_MAX = 8;       // built-in files given a record each
constexpr u32 VIDEO_HEAP_RESERVE = 6144; // what the video menu keeps under GRUB's heap end

constexpr int RDRAND_RETRIES = 10;   // the processor maker's advice for a dword
constexpr int RDSEED_RETRIES = 64;   // the seed unit refills slowly: more tries, with a pause

constexpr bootinfo::writer &w = records.w;
constexpr bootinfo_firmware &found = records.found;

/* ---- The firmware's tables -------------------------------------------- */

// The window being scanned, FS holding its segment.
struct scan_window {
	u32 base;    // its linear start
	u32 end;     // the offset it ends at: an anchor must lie wholly inside
	bool smbios; // the SMBIOS anchors are looked for here (the F segment)
} win;

LATE_TEXT u8 fs_sum(addr_t ofs, u32 len)
{
	u8 s = 0;
	for (u32 i = 0; i < len; i++)
		s = (u8)(s + rdfs8(ofs + i));
	return s;
}

// The place at FS:ofs, whose second byte is the one the three signatures
// share. True once this window holds nothing more to find: a 2.0 root,
// and here both SMBIOS anchors.
LATE_TEXT bool check_anchor(addr_t ofs)
{
	const u32 phys = win.base + ofs, sig = rdfs32(ofs);
	if (sig == SIG_RSD) {
		// The first valid root, but a 2.0 root replaces a 1.0 one.
		if (found.acpi_revision >= 2 || rdfs32(ofs + 4) != SIG_PTR || fs_sum(ofs, 20))
			return false;
		u8 rev = rdfs8(ofs + 15);
		if (rev >= 2) {
			u32 len = rdfs32(ofs + 20);
			if (len < 36 || len > win.end - ofs || fs_sum(ofs, len))
				return false;
		}
		if (found.acpi_rsdp && rev < 2)
			return false;
		found.acpi_rsdp = phys;
		found.acpi_revision = rev;
	} else if (!win.smbios) {
	} else if (sig == SIG_SM && !found.smbios) {
		u8 len = rdfs8(ofs + 5);
		if (len >= 0x1f && !fs_sum(ofs, len) && rdfs32(ofs + 0x10) == SIG_DMI &&
		    rdfs8(ofs + 0x14) == '_' && !fs_sum(ofs + 0x10, 15))
			found.smbios = phys;
	} else if (sig == SIG_SM3 && !found.smbios3) {
		u8 len = rdfs8(ofs + 6);
		if (rdfs8(ofs + 4) == '_' && len >= 0x18 && !fs_sum(ofs, len))
			found.smbios3 = phys;
	}
	return found.acpi_revision >= 2 && (!win.smbios || (found.smbios && found.smbios3));
}

// Place k of a turn: one compare, the check only where it matches.
template <int K> static inline __attribute__((always_inline)) bool place(u32 ofs)
{
	return fs_byte_is(ofs, 16 * K + 1, SIG_BYTE1) && check_anchor(ofs + 16 * K);
}

// One pass over FS:[0, end) in 16-byte steps (end a multiple of
// SCAN_TURN, at most 0x10000), eight places a turn, until the window
// holds nothing more to find.
LATE_TEXT void scan(u16 seg, u32 end, bool smbios)
{
	set_fs(seg);
	win = {(u32)seg << 4, end, smbios};
	for (u32 ofs = 0; ofs < end; ofs += SCAN_TURN)
		if (place<0>(ofs) || place<1>(ofs) || place<2>(ofs) || place<3>(ofs) ||
		    place<4>(ofs) || place<5>(ofs) || place<6>(ofs) || place<7>(ofs))
			return;
}

// The first valid root in the EBDA's first KiB, then in 0xE0000 to
// 0xFFFFF, a 2.0 root preferred; the SMBIOS anchors in 0xF0000 to
// 0xFFFFF, where the firmware keeps them. The E segment is passed over
// once a 2.0 root is found.
LATE_TEXT void scan_firmware(void)
{
	set_fs(0);
	u16 ebda = rdfs16(BDA_EBDA_SEG);
	// An EBDA below the data area or in the display's memory is none.
	if (ebda >= 0x50 && ebda <= 0xa000 - (EBDA_SCAN >> 4))
		scan(ebda, EBDA_SCAN, false);
	if (found.acpi_revision < 2)
		scan(E_SEG, 0x10000, false);
	scan(F_SEG, 0x10000, true);
	if (found.acpi_rsdp)
		found.flags = BOOTINFO_FW_RSDP_SCANNED;
	found.kind = BOOTINFO_FW_BIOS;
}

/* ---- Time --------------------------------------------------------------- */

// The date (AH 0x04: CH century, CL year, DH month, DL day) and the
// time (AH 0x02: CH hour, CL minute, DH second, DL bit 0 daylight), all
// BCD; nothing unless both calls answer and every field is a possible
// one. The fields are decoded in one loop (the stage's bytes count):
// century and year, then month to second in the record's own order.
LATE_TEXT void read_clock(bootinfo_time *t)
{
	struct biosregs ireg, date, tod;

	initregs(&ireg);
	ireg.ah = 0x04;
	intcall(0x1a, &ireg, &date);
	ireg.ah = 0x02;
	intcall(0x1a, &ireg, &tod);
	if ((date.eflags | tod.eflags) & X86_EFLAGS_CF)
		return;

	static const u8 max[7] = {99, 99, 12, 31, 23, 59, 59};
	const u8 raw[7] = {date.ch, date.cl, date.dh, date.dl, tod.ch, tod.cl, tod.dh};
	u8 v[7];
	for (u32 i = 0; i < 7; i++) {
		// A high digit above 9 makes it more than any maximum.
		const u8 b = raw[i], n = (u8)((b >> 4) * 10 + (b & 0x0f));
		if ((b & 0x0f) > 9 || n > max[i] || (!n && i - 2 < 2)) // month and day from 1
			return;
		v[i] = n;
	}
	t->year = (u16)(v[0] * 100 + v[1]);
	memcpy(&t->month, v + 2, 5);
	t->daylight = tod.dl & 1;
	t->clock_source = BOOTINFO_CLOCK_RTC;
}
static_assert(offsetof(bootinfo_time, second) == offsetof(bootinfo_time, month) + 4);

// Channel 0's status and count (low byte, then high), latched together,
// into b. Not in .latetext: the page before .pecompat has room for it,
// the last page has little.
__attribute__((noinline)) void pit_latch(u8 *b)
{
	outb(PIT_READ_BACK_0, PIT_COMMAND);
	for (int i = 0; i < 3; i++)
		b[i] = inb(PIT_CH0);
}

// The TSC, the firmware's tick count and channel 0 latched, read so that
// a tick arriving between them is not missed: the count read before and
// after the latch, again until it holds still. The place in the period
// (from IRQ0's edge): the count steps down from 65536 (read as 0) once a
// clock in mode 2; in mode 3 by 2, twice a period, OUT high in the first
// half.
LATE_TEXT void sample_pit(records_state::pit_sample &s)
{
	set_fs(0);
	u32 t;
	u8 b[3];
	do {
		t = rdfs32(BDA_TICKS);
		s.tsc = rdtsc();
		pit_latch(b);
	} while (rdfs32(BDA_TICKS) != t);
	const u8 status = b[0];
	u32 gone = (u16)-(b[1] | b[2] << 8);
	if (status & PIT_MODE_SQUARE)
		gone = (gone >> 1) + (status & PIT_OUT ? 0 : 0x8000);
	s.status = status;
	s.ticks = t;
	s.clock = (t << 16) + gone;
}

// The TSC's frequency against the PIT over the stage's run, from the
// entry's sample to one taken here: whole periods from the tick counts,
// the rest from the counts. None where channel 0 is not in mode 2 or 3
// (or changed mode), IRQ0 is masked (the tick count would not move), the
// count went backwards (midnight), the window is under
// bootinfo::clock::MIN_WINDOW_TICKS clocks or the TSC did not move
// forwards. The bound is bootinfo/clock.h's: two clocks' quantisation
// and the crystal's.
LATE_TEXT void measure_tsc(bootinfo_time *t)
{
	using namespace bootinfo::clock;
	const records_state::pit_sample &a = records.pit[0], &b = records.pit[1];
	sample_pit(records.pit[1]);
	const u32 clocks = b.clock - a.clock;
	const u64 tsc = b.tsc - a.tsc;
	// A TSC that went backwards fails the first division's bound.
	if ((a.status & PIT_STATUS_MASK) != PIT_STATUS_OK || ((a.status ^ b.status) & 0x7f) ||
	    (inb(PIC_MASTER_IMR) & 1) || b.ticks - a.ticks >= PIT_MAX_PERIODS ||
	    clocks < MIN_WINDOW_TICKS || (u32)(tsc >> 32) >= clocks)
		return;
	// tsc * PIT_HZ / clocks as (tsc / clocks) * PIT_HZ plus the
	// remainder's share: two 64-by-32-bit divisions, each quotient below
	// 2^32 (the first is the TSC's steps per PIT clock).
	u32 rem;
	const u32 whole = div64_32(tsc, clocks, &rem);
	if (!whole)
		return; // slower than the PIT: no time-stamp counter
	t->tsc_hz = (u64)whole * PIT_HZ + div64_32((u64)rem * PIT_HZ, clocks, &rem);
	t->tsc_error_ppm = (2000000 + clocks - 1) / clocks + CRYSTAL_PPM;
	t->tsc_source = BOOTINFO_TSC_PIT;
}

/* ---- Entropy ------------------------------------------------------------ */

// Eight dwords from one instruction, each retried; false when one fails
// every try.
LATE_TEXT bool fill_seed(u32 *seed, bool use_rdseed)
{
	for (int i = 0; i < BOOTINFO_SEED_BYTES / 4; i++) {
		int tries = use_rdseed ? RDSEED_RETRIES : RDRAND_RETRIES;
		while (!(use_rdseed ? rdseed32(&seed[i]) : rdrand32(&seed[i]))) {
			if (!--tries)
				return false;
			cpu_relax();
		}
	}
	return true;
}

LATE_TEXT void read_seed(bootinfo_entropy *e)
{
	u32 *seed = reinterpret_cast<u32 *>(e->seed);
	u32 a, b, c, d;

	if (records.max_leaf >= 7) {
		cpuid_count(7, 0, &a, &b, &c, &d);
		if ((b & LEAF7_EBX_RDSEED) && fill_seed(seed, true)) {
			e->source = BOOTINFO_SEED_RDSEED;
			e->bytes = BOOTINFO_SEED_BYTES;
			return;
		}
	}
	if (test_bit(X86_FEATURE_RDRAND, cpu.flags) && fill_seed(seed, false)) {
		e->source = BOOTINFO_SEED_RDRAND;
		e->bytes = BOOTINFO_SEED_BYTES;
		return;
	}
	memset(e->seed, 0, sizeof(e->seed)); // no half seeds
}

/* ---- Regions and modules ------------------------------------------------ */

LATE_TEXT u32 linear(const void *p)
{
	return ((u32)ds() << 4) + ds_ofs(p);
}

LATE_TEXT void region(u64 addr, u64 size, u32 kind, u32 flags)
{
	bootinfo::add_region(records.regions, REGIONS_CAPACITY, addr, size, kind, flags);
}

// The command line's bytes with its NUL, read where it lies (below 1 MiB
// through FS; above, the header's limit is all that is known).
LATE_TEXT u32 cmdline_bytes(u32 p)
{
	u32 limit = boot_params.hdr.cmdline_size + 1;
	if (p >= CMDLINE_LIMIT)
		return limit;
	u32 n = 0;
	while (n < limit && p + n < CMDLINE_LIMIT) {
		set_fs((u16)((p + n) >> 4));
		if (!rdfs8((p + n) & 0xf))
			return n + 1;
		n++;
	}
	return n;
}

LATE_TEXT void fill_regions(void)
{
	const struct setup_header *h = &boot_params.hdr;
	u32 base = (u32)ds() << 4;

	region(base, records.setup_top, BOOTINFO_REGION_SETUP, BOOTINFO_REGION_RECLAIMABLE);
	region(linear(&boot_params), sizeof(boot_params), BOOTINFO_REGION_ZERO_PAGE,
	       BOOTINFO_REGION_RECLAIMABLE);
	if (h->cmd_line_ptr)
		region(h->cmd_line_ptr, cmdline_bytes(h->cmd_line_ptr), BOOTINFO_REGION_CMDLINE,
		       BOOTINFO_REGION_RECLAIMABLE);
	region(w.phys, w.used, BOOTINFO_REGION_RECORDS, BOOTINFO_REGION_RECLAIMABLE);
	if (h->ramdisk_image)
		region(h->ramdisk_image, h->ramdisk_size, BOOTINFO_REGION_MODULE, 0);
	// Where check_kernel_memory finds the kernel.
	u32 kernel = h->code32_start;
	if (kernel - KERNEL_LOAD_ADDR < h->init_size)
		kernel = KERNEL_LOAD_ADDR;
	region(kernel, h->init_size, BOOTINFO_REGION_KERNEL, 0);
}

bootinfo_module *add_module(u32 name_length)
{
	return static_cast<bootinfo_module *>(
		bootinfo::add(w, BOOTINFO_MODULE, BOOTINFO_MODULE_HEAD_SIZE + name_length + 1));
}

// The ramdisk: the built-in one file by file, with the names mkboot
// stored; a loader's as the one joined whole it hands over.
LATE_TEXT void add_modules(void)
{
	const struct setup_header *h = &boot_params.hdr;
	if (!h->ramdisk_image || !h->ramdisk_size)
		return;
	if (builtin_ramdisk && h->ramdisk_image == builtin_ramdisk && builtin_file_count &&
	    builtin_file_count <= MODULES_MAX) {
		for (u32 i = 0; i < builtin_file_count; i++) {
			struct builtin_file f;
			if (fetch_high(builtin_files + i * sizeof f, &f, sizeof f))
				break;
			u32 n = (u32)strnlen(f.name, sizeof f.name);
			bootinfo_module *m = add_module(n);
			if (!m)
				break;
			m->addr = builtin_ramdisk + f.offset;
			m->size = f.size;
			m->flags = BOOTINFO_MODULE_BUILTIN;
			m->name_length = n;
			memcpy(m + 1, f.name, n);
		}
	} else if (bootinfo_module *m = add_module(0)) {
		m->addr = h->ramdisk_image;
		m->size = h->ramdisk_size;
		m->flags = h->ramdisk_image == builtin_ramdisk ?
				   BOOTINFO_MODULE_BUILTIN | BOOTINFO_MODULE_JOINED :
				   BOOTINFO_MODULE_JOINED;
	}
}

} // namespace

LATE_TEXT void records_start(void)
{
	// The processor check comes later: CPUID is asked here on its own,
	// where it exists, for the counter.
	if (has_eflag(X86_EFLAGS_ID)) {
		u32 b, c, d, features;
		cpuid_count(0, 0, &records.max_leaf, &b, &c, &d);
		if (records.max_leaf >= 1) {
			cpuid_count(1, 0, &b, &b, &c, &features);
			records.have_tsc = features & feature_mask(X86_FEATURE_TSC);
		}
	}
	// Sampled twice: the second time the code runs already fetched (an
	// emulator translates it on the first, between the TSC's read and
	// the latch: microseconds), so both ends of the window see the same
	// delay between the two.
	if (records.have_tsc) {
		sample_pit(records.pit[0]);
		sample_pit(records.pit[0]);
	}
	u32 top = (u16)(stack_pointer() + 15) & ~15u;
	records.setup_top = top ? top : 0x10000;
	scan_firmware();
}

template <class T> static T *add_record(u32 type, u32 len = sizeof(T))
{
	return static_cast<T *>(bootinfo::add(w, type, len));
}

LATE_TEXT void records_open(void)
{
	u8 *buf = (u8 *)(((uintptr_t)HEAP + BOOTINFO_ALIGN - 1) & ~(uintptr_t)(BOOTINFO_ALIGN - 1));
	s32 room = (s32)(heap_end - (char *)buf) - (s32)VIDEO_HEAP_RESERVE;
	if (ds_ofs(heap_end) > records.setup_top)
		records.setup_top = ds_ofs(heap_end);
	if (room <= 0)
		return;
	bootinfo::begin(w, buf, linear(buf), (u32)room);

	records.firmware = add_record<bootinfo_firmware>(BOOTINFO_FIRMWARE);
	records.time = add_record<bootinfo_time>(BOOTINFO_TIME);
	records.entropy = add_record<bootinfo_entropy>(BOOTINFO_ENTROPY);
	records.console = add_record<bootinfo_console>(BOOTINFO_CONSOLE);
	add_modules();
	records.regions =
		add_record<bootinfo_regions>(BOOTINFO_REGIONS, bootinfo::regions_len(REGIONS_CAPACITY));
	// The map's record last, with its head alone: the writer would clear
	// all the room it is given, byte by byte. memory.cpp writes every
	// field of the entries behind it, and records_seal gives the record
	// their length.
	u32 left = bootinfo::room(w);
	records.map = add_record<bootinfo_memory_map>(BOOTINFO_MEMORY_MAP, BOOTINFO_MAP_HEAD_SIZE);
	if (w.full) {
		w.count = 0; // too little room for them all: none
		records.map = nullptr;
		return;
	}
	records.map->entry_size = BOOTINFO_MAP_ENTRY_SIZE;
	records.map_capacity = (left - BOOTINFO_MAP_HEAD_SIZE) / BOOTINFO_MAP_ENTRY_SIZE;
}

template <class T> static LATE_TEXT void move(T *&p, u32 delta)
{
	p = reinterpret_cast<T *>(reinterpret_cast<u8 *>(p) + delta);
}

LATE_TEXT void records_seal(void)
{
	if (!w.count)
		return;
	// The last record grows over the entries written behind it (its room
	// was counted at records_open).
	u32 len = BOOTINFO_MAP_HEAD_SIZE + records.map->count * BOOTINFO_MAP_ENTRY_SIZE;
	reinterpret_cast<bootinfo_head *>(w.buf + w.last)->len = len;
	w.used = w.last + BOOTINFO_HEAD_SIZE + len;
	u32 used = (w.used + 3) & ~3u;
	u8 *top = (u8 *)(((uintptr_t)heap_end - used) & ~(uintptr_t)(BOOTINFO_ALIGN - 1));
	u32 delta = (u32)(top - w.buf);
	if (delta >= used) {
		memcpy(top, w.buf, used);
	} else if (delta) {
		// Overlapping: from the end down, a dword at a time.
		u32 *to = reinterpret_cast<u32 *>(top), *from = reinterpret_cast<u32 *>(w.buf);
		for (u32 i = used / 4; i--;)
			to[i] = from[i];
	}
	w.buf = top;
	w.phys += delta;
	move(records.firmware, delta);
	move(records.time, delta);
	move(records.entropy, delta);
	move(records.console, delta);
	move(records.regions, delta);
	move(records.map, delta);
	heap_end = (char *)top;
}

LATE_TEXT void records_finish(void)
{
	if (!w.count)
		return;
	*records.firmware = found;

	bootinfo_time *t = records.time;
	read_clock(t);
	t->utc_offset = BOOTINFO_TZ_UNKNOWN;
	t->tsc_at_start = records.pit[0].tsc;
	if (records.have_tsc)
		measure_tsc(t);

	read_seed(records.entropy);

	if (early_serial_base) {
		bootinfo_console *c = records.console;
		c->kind = BOOTINFO_CONSOLE_UART_IO;
		c->port = (u16)early_serial_base;
		c->data_bits = 8; // the line set-up early_serial_console.cpp writes: 8N1
		c->parity = 'n';
		c->stop_bits = 1;
		c->baud = early_serial_baud;
	}

	fill_regions();
	u64 head = boot_params.hdr.setup_data; // a loader's own records stay behind ours
	bootinfo::link(w, head);
	boot_params.hdr.setup_data = head;
}

LATE_TEXT void records_stamp_kernel(void)
{
	if (w.count && records.have_tsc)
		records.time->tsc_at_kernel = rdtsc();
}

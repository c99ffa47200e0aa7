/*
 * The 64-bit demo's other processors: where the long-mode entry parked
 * them (BOOTINFO_PROCESSORS, for a link that asks: DEMO64_PROCESSORS in
 * decl64.cpp), each is sent to ap_arrive with an argument word, counts
 * itself under a lock and writes its APIC ID and the stack it came on;
 * the boot processor then checks that each parked processor arrived once,
 * on its own park record and its own stack, that the regions records mark
 * those as in use until the processors have left (and the page tables
 * they run on too), and says so in lines
 * "Processors: ..." (tests/emu/test_smp.py reads them). Without the
 * record (a link that does not ask) it says nothing.
 */
#include <cpuid.h>
#include <stddef.h>
#include <stdint.h>

#include "bootinfo.h"
#include "bootparam.h"
#include "rt.h"

namespace {

constexpr uint32_t LIST_LINKS_MAX = 64;
constexpr uint32_t ARRIVALS_MAX = 64;
constexpr uint64_t ARGUMENT = 0x5EEDC0DE00000000ull; // the word each one gets, its index added
constexpr uint64_t WAIT_POLLS = 200000000;           // pauses the boot processor waits at most

struct arrival {
	uint32_t apic_id;   // as the processor reads its own
	uint32_t park_id;   // as its park record says
	uint64_t argument;  // its record's argument word
	uint64_t rsp;       // RSP as it arrived
	uint64_t park;      // RDI as it arrived
};

// Written by the processors under `lock`.
volatile uint32_t lock;
volatile uint32_t arrived;
arrival arrivals[ARRIVALS_MAX];

uint32_t own_apic_id()
{
	unsigned a, b, c, d;
	__cpuid(0, a, b, c, d);
	if (a >= 0xB) {
		__cpuid_count(0xB, 0, a, b, c, d);
		if (b)
			return d;
	}
	__cpuid(1, a, b, c, d);
	return b >> 24;
}

const bootinfo_head *find(const boot_params &zp, uint32_t type)
{
	uint64_t at = zp.hdr.setup_data;
	for (uint32_t n = 0; at && n < LIST_LINKS_MAX; n++) {
		const auto *h = reinterpret_cast<const bootinfo_head *>(at);
		if (h->type == type)
			return h;
		at = h->next;
	}
	return nullptr;
}

// Calls f on every entry of every regions record on the list until it
// returns true; true when one did.
template <class F> bool any_region(const boot_params &zp, F f)
{
	uint64_t at = zp.hdr.setup_data;
	for (uint32_t n = 0; at && n < LIST_LINKS_MAX; n++) {
		const auto *h = reinterpret_cast<const bootinfo_head *>(at);
		at = h->next;
		if (h->type != BOOTINFO_REGIONS)
			continue;
		const auto *r = reinterpret_cast<const bootinfo_regions *>(h + 1);
		const auto *e = reinterpret_cast<const bootinfo_region *>(reinterpret_cast<const uint8_t *>(r) +
									   BOOTINFO_REGIONS_HEAD_SIZE);
		for (uint32_t i = 0; i < r->count; i++)
			if (f(e[i]))
				return true;
	}
	return false;
}

// The kind and flags of the region holding [addr, addr + size) whole, in
// any regions record on the list; kind 0 where none does.
bootinfo_region region_of(const boot_params &zp, uint64_t addr, uint64_t size)
{
	bootinfo_region found{0, 0, 0, 0};
	any_region(zp, [&](const bootinfo_region &e) {
		if (addr < e.addr || addr + size > e.addr + e.size)
			return false;
		found = e;
		return true;
	});
	return found;
}

// Every region of `kind` on the list has `flags`; false where one does not.
bool regions_flagged(const boot_params &zp, uint32_t kind, uint32_t flags)
{
	return !any_region(zp, [&](const bootinfo_region &e) { return e.kind == kind && e.flags != flags; });
}

bool held_for_processors(const bootinfo_region &r)
{
	return r.kind == BOOTINFO_REGION_PROCESSORS && r.flags == BOOTINFO_REGION_AFTER_PROCESSORS;
}

} // namespace

// Each processor, from ap_stub: RDI its park record, RSI its RSP as it
// came. It counts itself and halts for good.
extern "C" [[noreturn]] void ap_arrive(const bootinfo_park *park, uint64_t rsp)
{
	while (__atomic_exchange_n(&lock, 1u, __ATOMIC_ACQUIRE))
		asm volatile("pause");
	const uint32_t n = arrived;
	if (n < ARRIVALS_MAX)
		arrivals[n] = {own_apic_id(), park->apic_id, park->argument, rsp, reinterpret_cast<uint64_t>(park)};
	arrived = n + 1;
	__atomic_store_n(&lock, 0u, __ATOMIC_RELEASE);
	for (;;)
		asm volatile("cli; hlt");
}

// Where goto_address sends them: RSP is the stack's top as the entry gave
// it, taken before the call that makes it a C function's.
asm(".pushsection .text\n"
    ".globl ap_stub\n"
    "ap_stub:\n"
    "	movq %rsp, %rsi\n"
    "	call ap_arrive\n"
    "1:	cli\n"
    "	hlt\n"
    "	jmp 1b\n"
    ".popsection");
extern "C" void ap_stub();

void show_processors(const boot_params &zp)
{
	const bootinfo_head *h = find(zp, BOOTINFO_PROCESSORS);
	if (!h)
		return;
	const auto *rec = reinterpret_cast<const bootinfo_processors *>(h + 1);
	const auto *cpus = reinterpret_cast<const bootinfo_cpu *>(reinterpret_cast<const uint8_t *>(rec) +
							       BOOTINFO_PROCESSORS_SIZE);
	print("Processors: %u listed, %u parked, boot APIC ID %u, %s%s%s%s\n", rec->count, rec->started,
	      rec->boot_apic_id, rec->flags & BOOTINFO_CPUS_X2APIC ? "x2APIC" : "xAPIC",
	      rec->flags & BOOTINFO_CPUS_NO_MADT ? ", no MADT" : "",
	      rec->flags & BOOTINFO_CPUS_MADT_FAULT ? ", a broken MADT" : "",
	      rec->flags & BOOTINFO_CPUS_OFF ? ", turned off" : "");
	const bootinfo_head *t = find(zp, BOOTINFO_TIME);
	const uint64_t hz = t ? reinterpret_cast<const bootinfo_time *>(t + 1)->tsc_hz : 0;
	if (rec->started)
		print("Processors: %lu TSC ticks (%lu us) from the first STARTUP to the last parked\n",
		      rec->start_ticks, hz ? rec->start_ticks * 1000000 / hz : 0);

	// Send them on: the argument first, then the address.
	uint32_t sent = 0, boot = 0;
	for (uint32_t i = 0; i < rec->count; i++) {
		boot += cpus[i].state == BOOTINFO_CPU_BOOT;
		if (cpus[i].state != BOOTINFO_CPU_PARKED)
			continue;
		auto *park = reinterpret_cast<bootinfo_park *>(cpus[i].park);
		park->argument = ARGUMENT + i;
		__atomic_store_n(&park->goto_address, reinterpret_cast<uint64_t>(ap_stub), __ATOMIC_RELEASE);
		sent++;
	}
	for (uint64_t n = 0; n < WAIT_POLLS && __atomic_load_n(&arrived, __ATOMIC_ACQUIRE) < sent; n++)
		asm volatile("pause");

	// Each parked one arrived once, on its own record and stack.
	uint32_t bad = 0;
	const uint32_t got = arrived;
	if (got != sent) {
		print("Processors: FAILED: %u of %u sent on arrived\n", got, sent);
		bad++;
	}
	if (boot != 1) {
		print("Processors: FAILED: %u entries are the boot processor's\n", boot);
		bad++;
	}
	for (uint32_t i = 0; i < rec->count; i++) {
		if (cpus[i].state != BOOTINFO_CPU_PARKED)
			continue;
		const auto *park = reinterpret_cast<const bootinfo_park *>(cpus[i].park);
		uint32_t times = 0;
		const arrival *a = nullptr;
		for (uint32_t k = 0; k < got && k < ARRIVALS_MAX; k++)
			if (arrivals[k].apic_id == cpus[i].apic_id) {
				times++;
				a = &arrivals[k];
			}
		if (times != 1 || a->park != cpus[i].park || a->park_id != cpus[i].apic_id ||
		    a->argument != ARGUMENT + i || a->rsp != park->stack_top || a->rsp % 16 ||
		    park->acpi_uid != cpus[i].acpi_uid) {
			print("Processors: FAILED: APIC ID %u arrived %u times%s%s\n", cpus[i].apic_id, times,
			      a && a->park != cpus[i].park ? ", on another's record" : "",
			      a && (a->rsp != park->stack_top || a->rsp % 16) ? ", not on its own stack's top" : "");
			bad++;
		}
	}
	// The memory they park in, and the tables they run on, held for them.
	for (uint32_t i = 0; i < rec->count; i++) {
		if (cpus[i].state != BOOTINFO_CPU_PARKED)
			continue;
		const auto *park = reinterpret_cast<const bootinfo_park *>(cpus[i].park);
		if (!held_for_processors(region_of(zp, cpus[i].park, BOOTINFO_PARK_SIZE)) ||
		    !held_for_processors(region_of(zp, park->stack_top - rec->stack_size, rec->stack_size))) {
			print("Processors: FAILED: APIC ID %u's record or stack is not marked as the parked "
			      "processors' memory\n", cpus[i].apic_id);
			bad++;
		}
	}
	if (rec->started && (!regions_flagged(zp, BOOTINFO_REGION_PAGE_TABLES, BOOTINFO_REGION_AFTER_PROCESSORS) ||
			     !regions_flagged(zp, BOOTINFO_REGION_ENTRY, BOOTINFO_REGION_AFTER_PROCESSORS))) {
		print("Processors: FAILED: the page tables or the entry's copy are not held for the parked ones\n");
		bad++;
	}
	if (!rec->started && !regions_flagged(zp, BOOTINFO_REGION_PAGE_TABLES, BOOTINFO_REGION_RECLAIMABLE)) {
		print("Processors: FAILED: the page tables are held though none is parked\n");
		bad++;
	}
	if (!bad)
		print("Processors: each of the %u sent on arrived once, on its own record and stack\n", sent);
}

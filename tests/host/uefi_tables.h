// The firmware's tables as the UEFI start program's host tests lay them
// out in host memory, where the program reads them by address as it does
// under boot services: an ACPI root (1.0 or 2.0) with its RSDT or XSDT and
// a FADT naming the PM timer's port, and the SMBIOS 2.1 and 3.0 entry
// points, each with its checksums right unless a test spoils one.
#ifndef TESTS_HOST_UEFI_TABLES_H
#define TESTS_HOST_UEFI_TABLES_H

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "efi.h"

struct fw_tables {
	// One buffer below 4 GiB (an RSDT holds 32-bit addresses): every
	// table lies in it.
	static constexpr size_t SIZE = 0x2000;
	uint8_t* mem = static_cast<uint8_t*>(
		mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
	size_t used = 0;

	fw_tables() = default;
	fw_tables(const fw_tables&) = delete;
	fw_tables& operator=(const fw_tables&) = delete;
	~fw_tables() { munmap(mem, SIZE); }

	uint64_t addr(size_t at) const { return reinterpret_cast<uintptr_t>(mem) + at; }
	size_t take(size_t n)
	{
		const size_t at = (used + 15) & ~size_t{15};
		used = at + n;
		return at;
	}
	void put(size_t at, const void* p, size_t n) { std::memcpy(mem + at, p, n); }
	void put32(size_t at, uint32_t v) { put(at, &v, 4); }
	void put64(size_t at, uint64_t v) { put(at, &v, 8); }
	// The byte at `fix` makes the n bytes at `at` sum to 0.
	void checksum(size_t at, size_t n, size_t fix)
	{
		mem[fix] = 0;
		uint8_t s = 0;
		for (size_t i = 0; i < n; i++)
			s = uint8_t(s + mem[at + i]);
		mem[fix] = uint8_t(-s);
	}
	// An ACPI table's header of `sig` and `len` bytes (checksummed by seal).
	size_t table(const char* sig, uint32_t len)
	{
		const size_t at = take(len);
		put(at, sig, 4);
		put32(at + 4, len);
		mem[at + 8] = 1;
		return at;
	}
	void seal(size_t at) { checksum(at, mem[at + 4] | mem[at + 5] << 8, at + 9); }

	// A FADT with the PM timer at `port` (32 bits wide or 24), and the
	// root of the given revision over an RSDT (0) or XSDT (2) naming it.
	size_t fadt(uint16_t port, bool wide)
	{
		const size_t f = table("FACP", 244);
		put32(f + 76, port);
		put32(f + 112, wide ? 0x100 : 0);
		seal(f);
		return f;
	}
	size_t rsdp(uint8_t revision, size_t fadt_at)
	{
		const size_t rsdt = table("RSDT", 40);
		put32(rsdt + 36, static_cast<uint32_t>(addr(fadt_at)));
		seal(rsdt);
		const size_t r = take(36);
		put(r, "RSD PTR ", 8);
		mem[r + 15] = revision;
		put32(r + 16, static_cast<uint32_t>(addr(rsdt)));
		if (revision >= 2) {
			const size_t xsdt = table("XSDT", 44);
			put64(xsdt + 36, addr(fadt_at));
			seal(xsdt);
			put32(r + 20, 36);
			put64(r + 24, addr(xsdt));
		}
		checksum(r, 20, r + 8);
		if (revision >= 2)
			checksum(r, 36, r + 32);
		return r;
	}
	size_t smbios2()
	{
		const size_t s = take(31);
		put(s, "_SM_", 4);
		mem[s + 5] = 31;
		mem[s + 6] = 2;
		mem[s + 7] = 8;
		put(s + 16, "_DMI_", 5);
		checksum(s + 16, 15, s + 21);
		checksum(s, 31, s + 4);
		return s;
	}
	size_t smbios3()
	{
		const size_t s = take(24);
		put(s, "_SM3_", 5);
		mem[s + 6] = 24;
		mem[s + 7] = 3;
		mem[s + 10] = 1;
		checksum(s, 24, s + 5);
		return s;
	}
	uefi::efi_configuration_table entry(const uefi::efi_guid& g, size_t at) const
	{
		return {g, reinterpret_cast<void*>(addr(at))};
	}
};

#endif

// Physical memory for the table readers' tests: one bounded buffer, the
// reader the ACPI and SMBIOS builders take (reader.h), and helpers that lay
// out tables with their checksums.
#ifndef TESTS_HOST_BOOTINFO_FIXTURE_H
#define TESTS_HOST_BOOTINFO_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

struct Mem {
	Mem(uint64_t base, size_t size, uint8_t fill = 0) : base(base), bytes(size, fill) {}

	// The reader. A read outside the buffer is a fault of the code
	// under test: counted, and 0xFF returned.
	uint8_t read8(uint64_t p)
	{
		if (p < base || p - base >= bytes.size()) {
			faults++;
			return 0xFF;
		}
		reads++;
		return bytes[p - base];
	}
	uint32_t read32(uint64_t p)
	{
		return uint32_t(read8(p)) | uint32_t(read8(p + 1)) << 8 | uint32_t(read8(p + 2)) << 16 |
		       uint32_t(read8(p + 3)) << 24;
	}
	bool readable(uint64_t p, uint32_t n)
	{
		return p >= base && p - base <= bytes.size() && n <= bytes.size() - (p - base);
	}

	uint8_t *at(uint64_t p) { return bytes.data() + (p - base); }
	void put(uint64_t p, const void *src, size_t n) { std::memcpy(at(p), src, n); }
	void put8(uint64_t p, uint8_t v) { *at(p) = v; }
	void put32(uint64_t p, uint32_t v) { put(p, &v, 4); }
	void put64(uint64_t p, uint64_t v) { put(p, &v, 8); }
	void text(uint64_t p, const char *s) { put(p, s, std::strlen(s)); }
	// Sets the byte at `fix` so that the n bytes at p sum to 0.
	void checksum(uint64_t p, uint32_t n, uint64_t fix)
	{
		put8(fix, 0);
		uint8_t s = 0;
		for (uint32_t i = 0; i < n; i++)
			s = uint8_t(s + *at(p + i));
		put8(fix, uint8_t(-s));
	}

	uint64_t base;
	std::vector<uint8_t> bytes;
	long faults = 0;
	long reads = 0;
};

#endif

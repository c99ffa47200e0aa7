/*
 * What a link of the 64-bit demo declared of its paging (decl64.cpp), for
 * the kernel's check of the BOOTINFO_PAGING record and of CR4: one copy of
 * the kernel's code serves every link.
 */
#ifndef DEMO64_DECL_H
#define DEMO64_DECL_H

#include <stdint.h>

#include "bootinfo.h"

constexpr uint32_t DEMO64_DEFAULT_STACK_SIZE = 0x4000; /* what the entry gives undeclared */
constexpr uint32_t DEMO64_LA57_STACK_SIZE = 0x10000;
constexpr uint64_t DEMO64_LA57_DIRECT_MAP = 0xFFFF900000000000ull;

struct demo64_paging_decl {
	bool five_level;
	uint32_t stack_size;
	uint64_t direct_map_offset;
};

extern "C" const demo64_paging_decl demo64_declared;

#endif

// 64-bit kernels for mkboot: the rules of an x86-64 kernel's virtual layout,
// and the long-mode entry (longmode/) that mkboot places behind such a
// kernel and names as code32_start, so that the setup stage's 32-bit
// hand-over reaches the kernel's 64-bit entry in long mode.
//
// The physical placement of the segments is the one of 32-bit kernels
// (bootimage.cpp); this adds what only a 64-bit kernel has.
#ifndef MKBOOT_ELF64_H
#define MKBOOT_ELF64_H

#include <cstdint>
#include <string>
#include <vector>

#include <elf.h> // Elf64_Phdr

#include "bootimage.h" // kernel_layout

namespace mkboot {

// A loadable segment of the file and its index among the program headers.
struct elf64_load {
	unsigned index;
	Elf64_Phdr ph;
};

// For an x86-64 ELF kernel whose segments load_elf has placed in `k` (and
// whose declaration it has read): check the virtual layout (each segment's
// virtual address its physical one, or in the canonical upper half; no two
// overlapping; each mappable with 4 KiB pages), check that `entry` lies in
// the stored bytes of an executable segment, and add the long-mode entry
// with its parameter block behind the stored bytes, and the memory it
// reserves (the entry's copy, the page tables, the stack) behind the
// kernel. `k.entry` becomes the long-mode entry.
bool add_long_mode_entry(const std::vector<elf64_load>& loads, uint64_t entry, kernel_layout& k,
			 std::string& err);

// For mkboot --info: what kind of kernel an image enters at code32_start,
// given the stored kernel bytes (from KERNEL_LOAD_ADDR). A 64-bit kernel
// is shown with its entry point, its mapping and the reserved memory.
std::vector<std::string> describe_kernel_kind(byte_view kernel, uint32_t code32_start);

} // namespace mkboot

#endif

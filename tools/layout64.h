// The layout of a 64-bit kernel: the rules of an x86-64 kernel's virtual
// layout, and the placement of the long-mode entry (longmode/) that mkboot
// puts behind such a kernel and names as code32_start, so that the setup
// stage's 32-bit hand-over reaches the kernel's 64-bit entry in long mode.
//
// The physical placement of the segments is the one of 32-bit kernels
// (kernel_reader.cpp); this adds what only a 64-bit kernel has.
#ifndef MKBOOT_LAYOUT64_H
#define MKBOOT_LAYOUT64_H

#include <cstdint>
#include <string>
#include <vector>

#include <elf.h> // Elf64_Phdr

#include "kernel_reader.h" // kernel_layout, elf_load

namespace mkboot {

using elf64_load = elf_load<Elf64_Phdr>;

// For an x86-64 ELF kernel whose segments the ELF reader has placed in `k`
// (and whose declaration it has read): check the virtual layout (each
// segment's virtual address its physical one, or in the canonical upper
// half; no two overlapping; each mappable with 4 KiB pages), check that
// `entry` lies in the stored bytes of an executable segment, and add the
// long-mode entry with its parameter block behind the stored bytes, and the
// memory it reserves (the entry's copy, the page tables for four or, where
// the kernel declares them, five levels, the stack of the declared size)
// behind the kernel. No segment may lie in the direct map's window (the
// declared direct_map_offset, else BOOTINFO_DIRECT_MAP_DEFAULT, for
// MKBOOT_DIRECT_MAP_WINDOW bytes). `k.entry` becomes the long-mode entry. A kernel declared
// movable (MKBOOT_DECL_MOVABLE) must lie wholly in the upper half; it gets
// `k.movable_alignment`, and its reserved memory ends on that alignment.
// `loads`: every PT_LOAD of the file, in file order.
bool add_long_mode_entry(const std::vector<elf64_load>& loads, uint64_t entry, kernel_layout& k,
			 std::string& err);

} // namespace mkboot

#endif

/*
 * The 64-bit demo kernel's declaration record for mkboot, linked into each
 * of its builds: it runs where it is linked. The build
 * build/demo64/demo64-init-size.img also declares an init_size beyond its
 * own memory (DEMO64_INIT_SIZE), behind which the long-mode entry's
 * reserved memory must lie; build/demo64/demo64-movable.img declares
 * itself movable (the demo takes its physical base from the zero page) and
 * has a bss of DEMO64_MOVABLE_BSS bytes more, defined here;
 * build/demo64/demo64-la57.img declares five-level paging, a 64 KiB stack
 * and a direct map of its own choosing (DEMO64_FIVE_LEVEL). What a link
 * declared of its paging is also there for the kernel to check
 * (demo64_declared). build/demo64/demo64-smp.img asks for the other
 * processors (DEMO64_PROCESSORS), each on an 8 KiB stack.
 */
#include <stdint.h>

#include "demo64_decl.h"
#include "mkboot_decl.h"

#ifdef DEMO64_MOVABLE_BSS
[[gnu::used, gnu::aligned(4096)]] uint8_t demo64_movable_bss[DEMO64_MOVABLE_BSS];
#endif

[[gnu::section(".mkboot"), gnu::used]] constexpr mkboot_decl demo64_decl = [] {
#ifdef DEMO64_MOVABLE_BSS
	return mkboot_decl_head(MKBOOT_DECL_MOVABLE); // at 2 MiB, MKBOOT_MOVABLE_ALIGNMENT
#endif
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_RELOCATABLE);
	d.relocatable_kernel = 0;
#ifdef DEMO64_INIT_SIZE
	d.declared |= MKBOOT_DECL_INIT_SIZE;
	d.init_size = DEMO64_INIT_SIZE;
#endif
#ifdef DEMO64_FIVE_LEVEL
	d.declared |= MKBOOT_DECL_BOOT_FLAGS | MKBOOT_DECL_STACK_SIZE | MKBOOT_DECL_DIRECT_MAP_OFFSET;
	d.boot_flags = MKBOOT_BOOT_FIVE_LEVEL;
	d.stack_size = DEMO64_LA57_STACK_SIZE;
	d.direct_map_offset = DEMO64_LA57_DIRECT_MAP;
#endif
#ifdef DEMO64_PROCESSORS
	d.declared |= MKBOOT_DECL_BOOT_FLAGS | MKBOOT_DECL_AP_STACK_SIZE;
	d.boot_flags |= MKBOOT_BOOT_START_PROCESSORS;
	d.ap_stack_size = 0x2000;
#endif
	return d;
}();

extern "C" const demo64_paging_decl demo64_declared = {
#ifdef DEMO64_FIVE_LEVEL
	true, DEMO64_LA57_STACK_SIZE, DEMO64_LA57_DIRECT_MAP,
#else
	false, DEMO64_DEFAULT_STACK_SIZE, BOOTINFO_DIRECT_MAP_DEFAULT,
#endif
};

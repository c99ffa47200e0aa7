/*
 * The 64-bit demo kernel's declaration record for mkboot, linked into each
 * of its builds: it runs where it is linked. The build
 * build/demo64/demo64-init-size.img also declares an init_size beyond its
 * own memory (DEMO64_INIT_SIZE), behind which the long-mode entry's
 * reserved memory must lie.
 */
#include "mkboot_decl.h"

[[gnu::section(".mkboot"), gnu::used]] constexpr mkboot_decl demo64_decl = [] {
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_RELOCATABLE);
	d.relocatable_kernel = 0;
#ifdef DEMO64_INIT_SIZE
	d.declared |= MKBOOT_DECL_INIT_SIZE;
	d.init_size = DEMO64_INIT_SIZE;
#endif
	return d;
}();

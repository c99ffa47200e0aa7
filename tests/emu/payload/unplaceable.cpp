/*
 * A declaration record for a kernel that does not fit where it must go
 * under OVMF: it is not relocatable, so it runs at 0x100000, and it needs
 * 16 MiB from there. OVMF keeps memory of its own at 8 MiB (the tests check
 * this in the firmware's map), so the UEFI start program cannot allocate the
 * range and must refuse with one line. The image itself is small on disk,
 * and the firmware finds room for all of it elsewhere; a BIOS loader puts
 * the kernel at 0x100000 as usual.
 */
#include "mkboot_decl.h"

[[gnu::section(".mkboot"), gnu::used, gnu::retain]] constexpr mkboot_decl unplaceable_decl = [] {
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_INIT_SIZE | MKBOOT_DECL_RELOCATABLE);
	d.init_size = 0x1000000;
	d.relocatable_kernel = 0;
	return d;
}();

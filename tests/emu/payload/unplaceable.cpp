/*
 * A declaration record for a kernel that cannot be placed on a machine of
 * 256 MiB: it is not relocatable and asks for 512 MiB from 0x100000. A BIOS
 * loader would load it anyway; the UEFI start program must refuse it with
 * one line, since it takes the memory from the firmware first.
 */
#include "mkboot_decl.h"

[[gnu::section(".mkboot"), gnu::used, gnu::retain]] constexpr mkboot_decl unplaceable_decl = [] {
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_INIT_SIZE | MKBOOT_DECL_RELOCATABLE);
	d.init_size = 0x20000000;
	d.relocatable_kernel = 0;
	return d;
}();

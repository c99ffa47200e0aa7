/*
 * The demo kernel's declaration record for mkboot: it runs only where it is
 * linked, at 0x100000, so it declares itself not relocatable with that as its
 * preferred address. A loader (and the UEFI start program) must put it there.
 * build/demo/demo-efi64.img carries efi64.S's record instead.
 */
#include "mkboot_decl.h"

[[gnu::section(".mkboot"), gnu::used, gnu::retain]] constexpr mkboot_decl demo_decl = [] {
	mkboot_decl d = mkboot_decl_head(MKBOOT_DECL_RELOCATABLE | MKBOOT_DECL_PREF_ADDRESS);
	d.relocatable_kernel = 0;
	d.pref_address = 0x100000;
#ifdef DEMO_INITRD_ADDR_MAX
	/* build/demo/demo-low-initrd.img: a ramdisk limit far below the memory
	   top, which a loader must keep to. */
	d.declared |= MKBOOT_DECL_INITRD_ADDR_MAX;
	d.initrd_addr_max = DEMO_INITRD_ADDR_MAX;
#endif
	return d;
}();

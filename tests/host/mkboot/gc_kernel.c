/*
 * A C kernel linked with --gc-sections, as a kernel's own build often is:
 * the linker drops every section that nothing refers to, the declaration
 * record's ".mkboot" among them, unless the record carries the retain
 * attribute (WITH_RETAIN) or the linker script KEEPs the section
 * (gc_keep.ld). mkboot_test.cpp expects the record to survive both ways,
 * and the kernel to be described by the values that claim nothing when it
 * is gone.
 */
#include "mkboot_decl.h"

#ifdef WITH_RETAIN
#define MKBOOT_RECORD __attribute__((section(".mkboot"), used, retain, aligned(4)))
#else
#define MKBOOT_RECORD __attribute__((section(".mkboot"), used, aligned(4)))
#endif

MKBOOT_RECORD static const struct mkboot_decl decl = {
	MKBOOT_DECL_HEAD(MKBOOT_DECL_INIT_SIZE),
	.init_size = 0x400000,
};

void _start(void)
{
	for (;;)
		__asm__ volatile("hlt");
}

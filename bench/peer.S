/*
 * The benchmark's peer: the least a kernel needs to be started by QEMU's
 * own loader for kernels with a multiboot header, which goes from the
 * reset vector through the same firmware to a 32-bit entry with no
 * real-mode stage in between. Its first instruction is where the
 * end-to-end count stops; it then ends QEMU through the isa-debug-exit
 * device with the status the test payload ends it with (16 written, 33
 * returned), so that the benchmark treats both alike.
 */

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0 /* an ELF kernel: the loader reads its program headers */

	.section .multiboot, "a"
	.balign 4
	.long MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl _start
_start:
	movb $16, %al
	outb %al, $0xf4
1:	hlt
	jmp 1b

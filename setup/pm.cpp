// The last step of the stage: quiesce the machine, enable A20, load the
// descriptor tables and jump to the kernel's 32-bit entry.

#include "records.h"

#define CMOS_INDEX 0x70 // bit 7 of the index masks the non-maskable interrupt
#define CMOS_NMI_OFF 0x80
#define FPU_CLEAR_BUSY 0xf0 // coprocessor ports: writing 0 resets it
#define FPU_RESET 0xf1
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_IMR 0xa1

// The operand of lgdt/lidt.
struct gdt_ptr {
	u16 len;
	u32 ptr;
} __attribute__((packed));
static_assert(sizeof(struct gdt_ptr) == 6);
static_assert(offsetof(struct gdt_ptr, ptr) == 2);

// The flat table of the hand-over (x86.h), copied to writable data:
// loading TR marks the task descriptor busy in place.
static x86::handover_table boot_gdt __attribute__((aligned(16))) = x86::handover_gdt;

static struct gdt_ptr gdt;

// A loader's hook takes over the interrupt flag and the NMI mask.
static void realmode_switch_hook(void)
{
	if (boot_params.hdr.realmode_swtch) {
		call_realmode_hook(boot_params.hdr.realmode_swtch);
	} else {
		cli();
		outb(CMOS_NMI_OFF, CMOS_INDEX);
		io_delay();
	}
}

static void reset_coprocessor(void)
{
	outb(0, FPU_CLEAR_BUSY);
	io_delay();
	outb(0, FPU_RESET);
	io_delay();
}

static void mask_all_interrupts(void)
{
	outb(HANDOVER_PIC2_MASK, PIC_SLAVE_IMR);
	io_delay();
	outb(HANDOVER_PIC1_MASK, PIC_MASTER_IMR);
	io_delay();
}

// Base 0, limit 0: no interrupt or exception can be delivered from here
// until the kernel loads its own table.
static void setup_idt(void)
{
	static const struct gdt_ptr null_idt = {0, 0};
	load_idt(&null_idt);
}

static void setup_gdt(void)
{
	gdt.len = sizeof(boot_gdt) - 1;
	gdt.ptr = ((u32)ds() << 4) + ds_ofs(&boot_gdt);
	load_gdt(&gdt);
}

void go_to_protected_mode(void)
{
	realmode_switch_hook();

	if (enable_a20()) {
		puts("A20 gate not responding, unable to boot...\n");
		die();
	}

	reset_coprocessor();
	mask_all_interrupts();

	setup_idt();
	setup_gdt();
	records_stamp_kernel();
	protected_mode_jump(boot_params.hdr.code32_start,
			    ((u32)ds() << 4) + ds_ofs(&boot_params));
}

// The setup stage's main sequence: one pass, from the header copy to the
// switch to protected mode.

#include "records.h"

struct boot_params boot_params __attribute__((aligned(16)));

char *HEAP = _end;
char *heap_end = _end; // the heap is empty until init_heap

static void copy_boot_params(void)
{
	// From here on every header value is read from the zero page's copy.
	memcpy(&boot_params.hdr, &hdr, sizeof(hdr));

	// Without cmd_line_ptr a loader of the oldest kind may have left the
	// line in our own segment, or in the old fixed place at 0x90000.
	if (!boot_params.hdr.cmd_line_ptr && old_cmdline.cl_magic == OLD_CL_MAGIC) {
		u16 cmdline_seg;

		if (old_cmdline.cl_offset < boot_params.hdr.setup_move_size)
			cmdline_seg = ds();
		else
			cmdline_seg = OLD_CL_BASE_ADDR >> 4;

		boot_params.hdr.cmd_line_ptr = ((u32)cmdline_seg << 4) + old_cmdline.cl_offset;
	}
}

// The heap runs from _end up to the loader's heap end, but never into the
// stack, nor over a command line the loader left in our segment behind
// our data (the oldest protocol's place for it). A loader that gives no
// heap end leaves the heap empty.
static LATE_TEXT void init_heap(void)
{
	if (boot_params.hdr.loadflags & CAN_USE_HEAP) {
		// In 16 bits: a loader's stack top below STACK_SIZE has the stack
		// wrap to the top of the segment, and the heap must end below it
		// there (not at the loader's heap end, past the segment's end).
		u32 stack_end = (u16)(stack_pointer() - STACK_SIZE);
		u32 end = (u32)boot_params.hdr.heap_end_ptr + 0x200;

		if (stack_end < end)
			end = stack_end;
		u32 cmdline = boot_params.hdr.cmd_line_ptr - ((u32)ds() << 4);
		if (cmdline >= ds_ofs(_end) && cmdline < end)
			end = cmdline;
		heap_end = (char *)ds_ptr(end);
	} else {
		puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
	}
}

// Tell the firmware the operating system will run in long mode; it may tune itself.
static void set_bios_mode(void)
{
	struct biosregs ireg;

	initregs(&ireg);
	ireg.ax = 0xec00;
	ireg.bx = 2;
	intcall(0x15, &ireg, NULL);
}

static void keyboard_init(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);

	ireg.ah = 0x02; // shift-key state
	intcall(0x16, &ireg, &oreg);
	boot_params.kbd_status = oreg.al;

	// Typematic: the shortest delay and the fastest rate (BX is still 0).
	ireg.ax = 0x0305;
	intcall(0x16, &ireg, NULL);
}

// The speed-step firmware's answer goes to the kernel as it comes back,
// success or not: the kernel checks the signature.
static void query_ist(void)
{
	struct biosregs ireg, oreg;

	// Only processors above class 5 can have it; older firmware may
	// misbehave when asked.
	if (cpu.level < 6)
		return;

	initregs(&ireg);
	ireg.ax = 0xe980;
	ireg.edx = 0x47534943; // "GSIC" in memory order: C, I, S, G
	intcall(0x15, &ireg, &oreg);

	boot_params.ist_info.signature = oreg.eax;
	boot_params.ist_info.command = oreg.ebx;
	boot_params.ist_info.event = oreg.ecx;
	boot_params.ist_info.perf_level = oreg.edx;
}

extern "C" void main(void)
{
	init_default_io_ops();
	records_start();

	copy_boot_params();
	use_builtin();

	console_init();
	if (cmdline_find_option_bool("debug") > 0)
		puts("early console in setup code\n");

	init_heap();

	if (validate_cpu()) {
		puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
		die();
	}

	set_bios_mode();

	records_open();
	detect_memory();
	records_seal();
	check_kernel_memory();

	keyboard_init();

	query_ist();

	set_video();

	records_finish();
	go_to_protected_mode();
}

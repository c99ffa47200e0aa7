// Enabling the A20 address line: test, then the firmware, the keyboard
// controller and the system control port, in that order, testing after each.

#include "boot.h"

#define KBC_STATUS 0x64  // read: status; write: controller command
#define KBC_DATA 0x60    // read: output buffer; write: command data
#define KBC_STAT_OBF 0x01 // output buffer full: a byte waits at 0x60
#define KBC_STAT_IBF 0x02 // input buffer full: the last byte not yet taken
#define KBC_CMD_WRITE_OUTPUT 0xd1 // next data byte becomes the output port
#define KBC_OUTPUT_A20_ON 0xdf    // output port value with A20 enabled
#define KBC_CMD_NULL 0xff         // no effect; some controllers want it after 0xd1
#define PORT_SYSCTL_A 0x92        // system control port A
#define SYSCTL_A20 0x02           // bit 1: A20 on
#define SYSCTL_RESET 0x01         // bit 0: reset the processor when written as 1

#define A20_TEST_ADDR 0x200            // FS 0x0000: linear 0x200; GS 0xffff, +0x10: 0x100200
#define A20_TEST_SHORT 32
#define A20_TEST_LONG 2097152          // a slow switch needs time to settle
#define A20_ENABLE_LOOPS 255

// Drain the controller: 0 when it has taken every byte and holds none.
// A status of 0xff, read 32 times, means no controller at all.
static int empty_8042(void)
{
	u8 status;
	int loops = 100000;
	int ffs = 32;

	while (loops--) {
		io_delay();

		status = inb(KBC_STATUS);
		if (status == 0xff) {
			if (!--ffs)
				return -1;
		}
		if (status & KBC_STAT_OBF) {
			io_delay();
			(void)inb(KBC_DATA); // a stale byte: throw it away
		} else if (!(status & KBC_STAT_IBF)) {
			return 0;
		}
	}

	return -1;
}

// Non-zero when linear 0x200 and 0x100200 are different memory. The value
// written changes every time, so a coincidence cannot last.
static int a20_test(int loops)
{
	int ok = 0;
	u32 saved, ctr;

	set_fs(0x0000);
	set_gs(0xffff); // 0xffff:0x210 is linear 0x100200

	saved = ctr = rdfs32(A20_TEST_ADDR);

	while (loops--) {
		wrfs32(++ctr, A20_TEST_ADDR);
		io_delay();
		ok = (int)(rdgs32(A20_TEST_ADDR + 0x10) ^ ctr);
		if (ok)
			break;
	}

	wrfs32(saved, A20_TEST_ADDR);
	return ok;
}

static int a20_test_short(void)
{
	return a20_test(A20_TEST_SHORT);
}

static int a20_test_long(void)
{
	return a20_test(A20_TEST_LONG);
}

// Only the test that follows decides whether this worked.
static void enable_a20_bios(void)
{
	struct biosregs ireg;

	initregs(&ireg);
	ireg.ax = 0x2401;
	intcall(0x15, &ireg, NULL);
}

static void enable_a20_kbc(void)
{
	empty_8042();
	outb(KBC_CMD_WRITE_OUTPUT, KBC_STATUS);
	empty_8042();
	outb(KBC_OUTPUT_A20_ON, KBC_DATA);
	empty_8042();
	outb(KBC_CMD_NULL, KBC_STATUS); // UHCI keyboard emulation wants this
	empty_8042();
}

static void enable_a20_fast(void)
{
	u8 port_a;

	port_a = inb(PORT_SYSCTL_A);
	port_a |= SYSCTL_A20;
	port_a &= ~SYSCTL_RESET; // never write the reset bit
	outb(port_a, PORT_SYSCTL_A);
}

int enable_a20(void)
{
	int loops = A20_ENABLE_LOOPS;
	int kbc_err;

	while (loops--) {
		if (a20_test_short())
			return 0;

		enable_a20_bios();
		if (a20_test_short())
			return 0;

		// Drained in every attempt, used only when it answered.
		kbc_err = empty_8042();
		if (a20_test_short())
			return 0; // the firmware's switch was merely slow

		if (!kbc_err) {
			enable_a20_kbc();
			if (a20_test_long())
				return 0;
		}

		enable_a20_fast();
		if (a20_test_long())
			return 0;
	}

	return -1;
}

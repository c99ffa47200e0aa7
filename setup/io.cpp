// The port table: every port access of the stage goes through it.

#include "boot.h"

struct port_io_ops pio_ops;

// The table's default routines. The console reaches them through the table
// on the bad-signature path too, and whole-program optimisation may turn
// those calls into direct ones: they lie in the first sectors with it.
static INIT_TEXT u8 default_inb(u16 port)
{
	return __inb(port);
}
static INIT_TEXT void default_outb(u8 v, u16 port)
{
	__outb(v, port);
}
static INIT_TEXT void default_outw(u16 v, u16 port)
{
	__outw(v, port);
}

void init_default_io_ops(void)
{
	pio_ops.f_inb = default_inb;
	pio_ops.f_outb = default_outb;
	pio_ops.f_outw = default_outw;
}

// The port table: every port access of the stage goes through it.

#include "boot.h"

struct port_io_ops pio_ops;

void init_default_io_ops(void)
{
	pio_ops.f_inb = __inb;
	pio_ops.f_outb = __outb;
	pio_ops.f_outw = __outw;
}

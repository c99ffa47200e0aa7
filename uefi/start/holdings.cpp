// What the UEFI start program holds, given back on failure; see holdings.h.
#include "holdings.h"

namespace uefi {

void holdings::release()
{
	if (file)
		file->close(file);
	if (root)
		root->close(root);
	if (records_pages)
		bs->free_pages(records, records_pages);
	if (map_pages)
		bs->free_pages(map, map_pages);
	if (initrd_pages)
		bs->free_pages(initrd, initrd_pages);
	if (kernel_pages)
		bs->free_pages(kernel, kernel_pages);
	if (low_pages)
		bs->free_pages(low, low_pages);
}

efi_status fail(efi_system_table* st, holdings& h, line& l, efi_status s)
{
	l.send(st);
	h.release();
	return s;
}

} // namespace uefi

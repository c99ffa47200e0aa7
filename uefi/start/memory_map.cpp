// The firmware's memory map, fetched; see memory_map.h.
#include "memory_map.h"

namespace uefi {

namespace {

// The firmware's current map, or the firmware's error.
efi_status current_map(efi_boot_services* bs, uint64_t slack, memory_map* m)
{
	m->buf = nullptr;
	uint64_t need = 0;
	efi_status s = bs->get_memory_map(&need, nullptr, &m->key, &m->desc_size, &m->desc_version);
	for (int tries = 0; tries < 4; tries++) {
		if (s != EFI_BUFFER_TOO_SMALL)
			return efi_failed(s) ? s : EFI_LOAD_ERROR;
		// The allocation itself may add a run. Pages rather than a pool
		// buffer: OVMF allocates and frees them for about half of a pool
		// buffer's cost.
		const uint64_t pages = pages_for(need + (slack + 2) * m->desc_size);
		uint64_t at = 0;
		s = bs->allocate_pages(ALLOCATE_ANY_PAGES, EFI_LOADER_DATA, pages, &at);
		if (efi_failed(s))
			return s;
		m->buf = reinterpret_cast<void*>(at);
		m->cap = pages * EFI_PAGE_SIZE;
		m->size = m->cap;
		s = bs->get_memory_map(&m->size, m->buf, &m->key, &m->desc_size, &m->desc_version);
		if (!efi_failed(s))
			return s;
		need = m->size;
		free_memory_map(bs, m);
	}
	return s;
}

} // namespace

efi_status fetch_memory_map(efi_system_table* st, holdings& h, uint64_t slack, memory_map* m)
{
	const efi_status s = current_map(st->boot_services, slack, m);
	if (efi_failed(s)) {
		line l = say().text("cannot read the firmware's memory map: ");
		l.status(s);
		return fail(st, h, l, s);
	}
	return s;
}

void free_memory_map(efi_boot_services* bs, memory_map* m)
{
	if (m->buf)
		bs->free_pages(reinterpret_cast<uint64_t>(m->buf), m->cap / EFI_PAGE_SIZE);
	m->buf = nullptr;
}

efi_status refetch_memory_map(efi_boot_services* bs, memory_map* m)
{
	m->size = m->cap;
	return bs->get_memory_map(&m->size, m->buf, &m->key, &m->desc_size, &m->desc_version);
}

} // namespace uefi

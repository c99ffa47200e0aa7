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
		// The pool allocation itself may add a run.
		m->cap = need + (slack + 2) * m->desc_size;
		s = bs->allocate_pool(EFI_LOADER_DATA, m->cap, &m->buf);
		if (efi_failed(s)) {
			m->buf = nullptr;
			return s;
		}
		m->size = m->cap;
		s = bs->get_memory_map(&m->size, m->buf, &m->key, &m->desc_size, &m->desc_version);
		if (!efi_failed(s))
			return s;
		bs->free_pool(m->buf);
		m->buf = nullptr;
		need = m->size;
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

efi_status refetch_memory_map(efi_boot_services* bs, memory_map* m)
{
	m->size = m->cap;
	return bs->get_memory_map(&m->size, m->buf, &m->key, &m->desc_size, &m->desc_version);
}

} // namespace uefi

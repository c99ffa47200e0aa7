// The record writer (writer.h).
#include "writer.h"

namespace bootinfo {

namespace {

constexpr uint32_t align_up(uint32_t n)
{
	return (n + BOOTINFO_ALIGN - 1) & ~uint32_t(BOOTINFO_ALIGN - 1);
}

bootinfo_head *head_at(writer &w, uint32_t offset)
{
	return reinterpret_cast<bootinfo_head *>(w.buf + offset);
}

} // namespace

void begin(writer &w, void *buf, uint64_t phys, uint32_t capacity)
{
	w.buf = static_cast<uint8_t *>(buf);
	w.phys = phys;
	w.capacity = capacity;
	w.used = 0;
	w.last = 0;
	w.count = 0;
	w.full = false;
}

uint32_t room(const writer &w)
{
	const uint32_t at = align_up(w.used) + BOOTINFO_HEAD_SIZE;
	return at < w.capacity ? w.capacity - at : 0;
}

void *add(writer &w, uint32_t type, uint32_t len)
{
	const uint32_t at = align_up(w.used);
	if (at > w.capacity || w.capacity - at < BOOTINFO_HEAD_SIZE ||
	    w.capacity - at - BOOTINFO_HEAD_SIZE < len) {
		w.full = true;
		return nullptr;
	}
	// The gap left by the alignment is cleared too: the buffer holds
	// nothing but records and zeros.
	for (uint32_t i = w.used; i < at + BOOTINFO_HEAD_SIZE + len; i++)
		w.buf[i] = 0;
	bootinfo_head *h = head_at(w, at);
	h->type = type;
	h->len = len;
	w.last = at;
	w.used = at + BOOTINFO_HEAD_SIZE + len;
	w.count++;
	return w.buf + at + BOOTINFO_HEAD_SIZE;
}

void shrink_last(writer &w, uint32_t len)
{
	if (!w.count)
		return;
	bootinfo_head *h = head_at(w, w.last);
	if (len < h->len) {
		h->len = len;
		w.used = w.last + BOOTINFO_HEAD_SIZE + len;
	}
}

void link(writer &w, uint64_t &head)
{
	if (!w.count)
		return;
	// Each record's link is the next one's head; the offsets are found
	// again by walking the lengths, as a kernel would.
	uint32_t at = 0;
	for (uint32_t i = 0; i < w.count; i++) {
		bootinfo_head *h = head_at(w, at);
		const uint32_t next = align_up(at + BOOTINFO_HEAD_SIZE + h->len);
		h->next = i + 1 < w.count ? w.phys + next : head;
		at = next;
	}
	head = w.phys;
}

uint64_t phys_of(const writer &w, const void *data)
{
	return w.phys + uint32_t(static_cast<const uint8_t *>(data) - w.buf);
}

} // namespace bootinfo

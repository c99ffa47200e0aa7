/*
 * The items of an entry-state check: what a program received against what
 * its hand-over promises. Shared by the 32-bit check (handover.h) and the
 * 64-bit demo kernel's (demo64/).
 */
#ifndef DEMO_CHECKS_H
#define DEMO_CHECKS_H

#include <stddef.h>
#include <stdint.h>

enum check_kind : uint8_t {
	CHECK_EQUAL,       /* got == want */
	CHECK_BELOW,       /* got < want */
	CHECK_BITS_CLEAR,  /* (got & want) == 0 */
	CHECK_BITS_SET,    /* (got & want) == want */
};

struct handover_check {
	const char *name;
	uint64_t got;
	uint64_t want;
	check_kind kind;
	bool ok;
};

constexpr size_t HANDOVER_CHECKS_MAX = 64;

/* Fills a caller's array of at most HANDOVER_CHECKS_MAX items. */
struct check_list {
	handover_check *items;
	size_t count;

	void add(const char *name, uint64_t got, uint64_t want, check_kind kind)
	{
		if (count == HANDOVER_CHECKS_MAX)
			return;
		bool ok = false;
		switch (kind) {
		case CHECK_EQUAL:
			ok = got == want;
			break;
		case CHECK_BELOW:
			ok = got < want;
			break;
		case CHECK_BITS_CLEAR:
			ok = (got & want) == 0;
			break;
		case CHECK_BITS_SET:
			ok = (got & want) == want;
			break;
		}
		items[count++] = handover_check{name, got, want, kind, ok};
	}
};

#endif

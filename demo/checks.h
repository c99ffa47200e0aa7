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
	CHECK_AT_LEAST,    /* got >= want */
};

struct handover_check {
	const char *name;
	uint64_t got;
	uint64_t want;
	check_kind kind;
	bool ok;
};

constexpr size_t HANDOVER_CHECKS_MAX = 96;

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
		case CHECK_AT_LEAST:
			ok = got >= want;
			break;
		}
		items[count++] = handover_check{name, got, want, kind, ok};
	}

	/* The segment registers: CS the code selector, the others the data
	   selector (the same numbers at the 32-bit and the 64-bit entry). */
	void add_selectors(uint16_t code, uint16_t data, uint16_t cs, uint16_t ds, uint16_t es, uint16_t fs,
			   uint16_t gs, uint16_t ss)
	{
		add("cs", cs, code, CHECK_EQUAL);
		const struct {
			const char *name;
			uint16_t got;
		} rest[] = {{"ds", ds}, {"es", es}, {"fs", fs}, {"gs", gs}, {"ss", ss}};
		for (const auto &r : rest)
			add(r.name, r.got, data, CHECK_EQUAL);
	}
};

#endif

/*
 * ueficount: a QEMU TCG plugin that counts the instructions the guest
 * executes from the UEFI start program's entry to the kernel's first
 * instruction, split into the program's own and the firmware's, the
 * firmware's charged to the program's instruction that called it.
 *
 * The firmware prints no load address, so the program is found by its
 * bytes (program=FILE, the flat ustart.bin): the window opens at the first
 * translated block whose bytes are the program's at entry=OFF (the
 * firmware's entry 0, the hand-over entry 0x200), which places the
 * program (the entry block is often one jump: five bytes suffice). The hand-over path runs on in a copy of itself in pages of its
 * own: a block outside every known place whose bytes (16 or more) occur
 * in the program at an offset that puts the program's first byte on a
 * page boundary places another copy. The window closes at the first
 * execution of the instruction at end=ADDR (not counted).
 *
 * Every instruction outside the program is charged to the last program
 * instruction executed before it: for a call into the firmware (through
 * the boot-services table or a protocol), the call instruction. Offsets
 * are from the program's first byte, the same in every copy.
 *
 * Output, one record a line:
 *   window closed|open
 *   place ADDR               where a copy of the program was found
 *   own COUNT                the program's own instructions
 *   own-at OFF COUNT         of them, executed at offset OFF
 *   caller OFF COUNT         firmware instructions charged to OFF
 *   caller none COUNT        before any program instruction (none)
 *   total COUNT
 *
 * The plugin interface (version 1) is declared in qemu_plugin.h.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qemu_plugin.h"

EXPORT int qemu_plugin_version = 1;

#define MAX_PLACES 8
#define MIN_MATCH 16
#define PAGE 4096u

static unsigned char *program; /* the program's bytes */
static size_t program_size, entry_offset;
static uint64_t end_addr;
static const char *out_path;
static int exit_at_end;

static uint64_t places[MAX_PLACES];
static int nplaces;

/* One per instruction address. */
struct site {
	uint64_t addr;
	int64_t offset; /* from the program's first byte, -1 outside it */
	int places_seen; /* nplaces when offset was worked out */
	struct site *next;
};

#define HASH_BITS 16
static struct site *table[1u << HASH_BITS];

static enum { BEFORE, OPEN, CLOSED } state = BEFORE;
static uint64_t own, total, unattributed;
static uint64_t *charged; /* per program offset */
static uint64_t *own_at; /* per program offset */
static int64_t current_caller = -1;

static int64_t offset_of(uint64_t addr)
{
	for (int i = 0; i < nplaces; i++)
		if (addr >= places[i] && addr < places[i] + program_size)
			return (int64_t)(addr - places[i]);
	return -1;
}

static struct site *site_of(uint64_t addr)
{
	unsigned h = (unsigned)((addr * 0x9E3779B97F4A7C15ull) >> (64 - HASH_BITS));
	struct site *s;

	for (s = table[h]; s; s = s->next)
		if (s->addr == addr)
			break;
	if (!s) {
		s = calloc(1, sizeof(*s));
		if (!s)
			abort();
		s->addr = addr;
		s->places_seen = -1;
		s->next = table[h];
		table[h] = s;
	}
	if (s->places_seen != nplaces) {
		s->offset = offset_of(addr);
		s->places_seen = nplaces;
	}
	return s;
}

static void write_counts(void)
{
	FILE *f = fopen(out_path, "w");

	if (!f) {
		perror(out_path);
		exit(1);
	}
	fprintf(f, "window %s\n", state == CLOSED ? "closed" : "open");
	for (int i = 0; i < nplaces; i++)
		fprintf(f, "place 0x%llx\n", (unsigned long long)places[i]);
	fprintf(f, "own %llu\n", (unsigned long long)own);
	for (size_t i = 0; i < program_size; i++)
		if (own_at[i])
			fprintf(f, "own-at 0x%zx %llu\n", i, (unsigned long long)own_at[i]);
	for (size_t i = 0; i < program_size; i++)
		if (charged[i])
			fprintf(f, "caller 0x%zx %llu\n", i, (unsigned long long)charged[i]);
	if (unattributed)
		fprintf(f, "caller none %llu\n", (unsigned long long)unattributed);
	fprintf(f, "total %llu\n", (unsigned long long)total);
	fclose(f);
}

static void on_exec(unsigned int vcpu_index, void *userdata)
{
	struct site *s = userdata;

	(void)vcpu_index;
	if (state != OPEN)
		return;
	if (s->addr == end_addr) {
		state = CLOSED;
		write_counts();
		if (exit_at_end)
			_exit(0);
		return;
	}
	total++;
	if (s->offset >= 0) {
		own++;
		own_at[s->offset]++;
		current_caller = s->offset;
	} else if (current_caller >= 0) {
		charged[current_caller]++;
	} else {
		unattributed++;
	}
}

static void on_open(unsigned int vcpu_index, void *userdata)
{
	(void)vcpu_index;
	(void)userdata;
	if (state == BEFORE)
		state = OPEN;
}

static void add_place(uint64_t base)
{
	for (int i = 0; i < nplaces; i++)
		if (places[i] == base)
			return;
	if (nplaces < MAX_PLACES)
		places[nplaces++] = base;
}

/* The block's bytes, from its first instruction, into buf; their count. */
static size_t block_bytes(struct qemu_plugin_tb *tb, unsigned char *buf, size_t cap)
{
	size_t n = qemu_plugin_tb_n_insns(tb), len = 0;

	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
		size_t k = qemu_plugin_insn_size(insn);

		if (len + k > cap)
			break;
		memcpy(buf + len, qemu_plugin_insn_data(insn), k);
		len += k;
	}
	return len;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	size_t n = qemu_plugin_tb_n_insns(tb);
	unsigned char buf[256];
	uint64_t first;
	size_t len;
	int opens = 0;

	(void)id;
	if (state == CLOSED || !n)
		return;
	first = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, 0));
	if (offset_of(first) < 0) {
		len = block_bytes(tb, buf, sizeof(buf));
		if (state == BEFORE && !nplaces) {
			size_t k = len < program_size - entry_offset ? len : program_size - entry_offset;

			if (k >= 5 && !memcmp(buf, program + entry_offset, k)) {
				add_place(first - entry_offset);
				opens = 1;
			}
		} else if (nplaces && len >= MIN_MATCH) {
			for (size_t o = (size_t)(first % PAGE); o + len <= program_size; o += PAGE)
				if (!memcmp(buf, program + o, len)) {
					add_place(first - o);
					break;
				}
		}
	}
	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
		struct site *s = site_of(qemu_plugin_insn_vaddr(insn));

		if (opens && i == 0)
			qemu_plugin_register_vcpu_insn_exec_cb(insn, on_open, QEMU_PLUGIN_CB_NO_REGS, NULL);
		qemu_plugin_register_vcpu_insn_exec_cb(insn, on_exec, QEMU_PLUGIN_CB_NO_REGS, s);
	}
}

static void at_qemu_exit(qemu_plugin_id_t id, void *userdata)
{
	(void)id;
	(void)userdata;
	if (state != CLOSED)
		write_counts();
}

static int load_program(const char *path)
{
	FILE *f = fopen(path, "rb");
	long n;

	if (!f || fseek(f, 0, SEEK_END) || (n = ftell(f)) <= 0 || fseek(f, 0, SEEK_SET))
		return -1;
	program = malloc((size_t)n);
	charged = calloc((size_t)n, sizeof(*charged));
	own_at = calloc((size_t)n, sizeof(*own_at));
	if (!program || !charged || !own_at || fread(program, 1, (size_t)n, f) != (size_t)n)
		return -1;
	fclose(f);
	program_size = (size_t)n;
	return 0;
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
	int have_end = 0;

	(void)info;
	for (int i = 0; i < argc; i++) {
		const char *a = argv[i];
		char *end = NULL;

		if (!strncmp(a, "out=", 4)) {
			out_path = a + 4;
		} else if (!strncmp(a, "program=", 8)) {
			if (load_program(a + 8)) {
				fprintf(stderr, "ueficount: cannot read %s\n", a + 8);
				return -1;
			}
		} else if (!strncmp(a, "entry=", 6)) {
			entry_offset = strtoull(a + 6, &end, 0);
			if (*end)
				goto bad;
		} else if (!strncmp(a, "end=", 4)) {
			end_addr = strtoull(a + 4, &end, 0);
			have_end = !*end;
		} else if (!strcmp(a, "exit=on")) {
			exit_at_end = 1;
		} else {
			goto bad;
		}
		continue;
bad:
		fprintf(stderr, "ueficount: bad argument \"%s\"\n", a);
		return -1;
	}
	if (!out_path || !program || !have_end || entry_offset >= program_size) {
		fprintf(stderr, "ueficount: needs out=FILE, program=FILE, end=ADDR and entry=OFF inside it\n");
		return -1;
	}
	qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
	qemu_plugin_register_atexit_cb(id, at_qemu_exit, NULL);
	return 0;
}

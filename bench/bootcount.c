/*
 * bootcount: a QEMU TCG plugin that counts the instructions the guest
 * executes between two addresses, per instruction address.
 *
 * The window opens at the first execution of the instruction at START
 * (counted) and closes at the first execution of the instruction at END
 * (not counted). Addresses are those QEMU gives the plugin for an
 * instruction: the code segment's base plus the instruction pointer,
 * which in real mode and in flat protected mode is the linear address.
 *
 * An instruction counts when QEMU starts executing it: a REP string
 * instruction once per iteration (and once more for the iteration that
 * finds the count at zero); an instruction QEMU executes a second time
 * after re-translating it for a device access counts once, as QEMU does
 * not instrument the repeat.
 *
 * Every instruction outside [STAGE_LO, STAGE_HI) is also charged to a
 * caller: the address of the last instruction executed inside that range
 * that does not lie in [SKIP_LO, SKIP_HI). With the stage's firmware-call
 * routine as the skipped range, the caller is the call instruction of the
 * stage function that asked the firmware for the work.
 *
 * Arguments (-plugin libbootcount.so,arg=value,...):
 *   out=FILE     where the counts go (written when the window closes, or
 *                at exit if it never did)
 *   start=ADDR end=ADDR stage=LO-HI skip=LO-HI   numbers in C notation
 *   pause=DIR    before the first instruction "int 0x1a" inside the stage
 *                in the window, write a line to the FIFO DIR/paused and
 *                wait for a line on the FIFO DIR/resume. The guest stands
 *                still meanwhile, but the machine keeps running (its clock
 *                does not move, as no instruction executes), so a harness
 *                can hand devices input that arrives at this very point.
 *
 * Output, one record a line:
 *   window closed|open        whether END was reached
 *   insn ADDR COUNT           executions of the instruction at ADDR
 *   caller ADDR COUNT         instructions outside the stage charged to ADDR
 *   total COUNT
 *
 * The plugin interface (version 1) is declared in qemu_plugin.h.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qemu_plugin.h"

EXPORT int qemu_plugin_version = 1;

/* ---- Counters ---------------------------------------------------------- */

/* One per instruction address, shared by every translation of it. */
struct site {
	uint64_t addr;
	uint64_t count;       /* executions inside the window */
	uint64_t charged;     /* outside-stage instructions charged to it */
	int in_stage;         /* inside [stage_lo, stage_hi) */
	int caller;           /* in the stage and outside the skipped range */
	struct site *next;    /* hash chain */
};

#define HASH_BITS 16
static struct site *table[1u << HASH_BITS];
static size_t nsites;

static uint64_t start_addr, end_addr;
static uint64_t stage_lo, stage_hi, skip_lo, skip_hi;
static const char *out_path;
static const char *pause_dir;   /* NULL: never pause */
static int paused_once;

static enum { BEFORE, OPEN, CLOSED } state = BEFORE;
static struct site *current_caller; /* charged with outside-stage work */
static uint64_t unattributed;       /* outside-stage work before any caller */
static uint64_t total;

static struct site *site_of(uint64_t addr)
{
	unsigned h = (unsigned)((addr * 0x9E3779B97F4A7C15ull) >> (64 - HASH_BITS));
	struct site *s;

	for (s = table[h]; s; s = s->next)
		if (s->addr == addr)
			return s;

	s = calloc(1, sizeof(*s));
	if (!s)
		abort();
	s->addr = addr;
	s->in_stage = addr >= stage_lo && addr < stage_hi;
	s->caller = s->in_stage && !(addr >= skip_lo && addr < skip_hi);
	s->next = table[h];
	table[h] = s;
	nsites++;
	return s;
}

static int by_addr(const void *a, const void *b)
{
	uint64_t x = (*(struct site *const *)a)->addr, y = (*(struct site *const *)b)->addr;

	return x < y ? -1 : x > y;
}

static void write_counts(void)
{
	struct site **all = malloc((nsites + 1) * sizeof(*all));
	size_t n = 0;
	FILE *f;

	if (!all)
		abort();
	for (size_t h = 0; h < (1u << HASH_BITS); h++)
		for (struct site *s = table[h]; s; s = s->next)
			if (s->count || s->charged)
				all[n++] = s;
	qsort(all, n, sizeof(*all), by_addr);

	f = fopen(out_path, "w");
	if (!f) {
		perror(out_path);
		exit(1);
	}
	fprintf(f, "window %s\n", state == CLOSED ? "closed" : "open");
	for (size_t i = 0; i < n; i++)
		if (all[i]->count)
			fprintf(f, "insn 0x%llx %llu\n", (unsigned long long)all[i]->addr,
				(unsigned long long)all[i]->count);
	for (size_t i = 0; i < n; i++)
		if (all[i]->charged)
			fprintf(f, "caller 0x%llx %llu\n", (unsigned long long)all[i]->addr,
				(unsigned long long)all[i]->charged);
	if (unattributed)
		fprintf(f, "caller none %llu\n", (unsigned long long)unattributed);
	fprintf(f, "total %llu\n", (unsigned long long)total);
	fclose(f);
	free(all);
}

/* Runs before each translated instruction executes. */
static void on_exec(unsigned int vcpu_index, void *userdata)
{
	struct site *s = userdata;

	(void)vcpu_index;
	if (state != OPEN) {
		if (state == CLOSED || s->addr != start_addr)
			return;
		state = OPEN;
	}
	if (s->addr == end_addr) {
		state = CLOSED;
		write_counts();
		return;
	}

	s->count++;
	total++;
	if (s->caller)
		current_caller = s;
	else if (!s->in_stage) {
		if (current_caller)
			current_caller->charged++;
		else
			unattributed++;
	}
}

/* Runs before an "int 0x1a" of the stage: the pause for the harness. */
static void on_pause_point(unsigned int vcpu_index, void *userdata)
{
	char path[4096], line[64];
	FILE *f;

	(void)vcpu_index;
	(void)userdata;
	if (state != OPEN || paused_once)
		return;
	paused_once = 1;

	snprintf(path, sizeof(path), "%s/paused", pause_dir);
	f = fopen(path, "w");
	if (!f) {
		perror(path);
		exit(1);
	}
	fputs("paused\n", f);
	fclose(f);

	snprintf(path, sizeof(path), "%s/resume", pause_dir);
	f = fopen(path, "r");
	if (!f) {
		perror(path);
		exit(1);
	}
	if (!fgets(line, sizeof(line), f))
		line[0] = 0;
	fclose(f);
}

/* An "int 0x1a" instruction: CD 1A. */
static int is_int_1a(const struct qemu_plugin_insn *insn)
{
	const unsigned char *b = qemu_plugin_insn_data(insn);

	return qemu_plugin_insn_size(insn) == 2 && b[0] == 0xcd && b[1] == 0x1a;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	size_t n = qemu_plugin_tb_n_insns(tb);

	(void)id;
	if (state == CLOSED)
		return;
	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);

		struct site *s = site_of(qemu_plugin_insn_vaddr(insn));

		qemu_plugin_register_vcpu_insn_exec_cb(insn, on_exec, QEMU_PLUGIN_CB_NO_REGS, s);
		if (pause_dir && !paused_once && s->in_stage && is_int_1a(insn))
			qemu_plugin_register_vcpu_insn_exec_cb(insn, on_pause_point,
							       QEMU_PLUGIN_CB_NO_REGS, NULL);
	}
}

static void at_qemu_exit(qemu_plugin_id_t id, void *userdata)
{
	(void)id;
	(void)userdata;
	if (state != CLOSED)
		write_counts();
}

/* "LO-HI" into two numbers; 0 on success. */
static int parse_range(const char *text, uint64_t *lo, uint64_t *hi)
{
	char *end;

	*lo = strtoull(text, &end, 0);
	if (*end != '-')
		return -1;
	*hi = strtoull(end + 1, &end, 0);
	return *end ? -1 : 0;
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
	int have_start = 0, have_end = 0;

	(void)info;
	for (int i = 0; i < argc; i++) {
		const char *a = argv[i];
		char *end = NULL;

		if (!strncmp(a, "out=", 4)) {
			out_path = a + 4;
		} else if (!strncmp(a, "start=", 6)) {
			start_addr = strtoull(a + 6, &end, 0);
			have_start = !*end;
		} else if (!strncmp(a, "end=", 4)) {
			end_addr = strtoull(a + 4, &end, 0);
			have_end = !*end;
		} else if (!strncmp(a, "pause=", 6)) {
			pause_dir = a + 6;
		} else if (!strncmp(a, "stage=", 6)) {
			if (parse_range(a + 6, &stage_lo, &stage_hi))
				goto bad;
		} else if (!strncmp(a, "skip=", 5)) {
			if (parse_range(a + 5, &skip_lo, &skip_hi))
				goto bad;
		} else {
			goto bad;
		}
		continue;
bad:
		fprintf(stderr, "bootcount: bad argument \"%s\"\n", a);
		return -1;
	}
	if (!out_path || !have_start || !have_end) {
		fprintf(stderr, "bootcount: needs out=FILE, start=ADDR and end=ADDR\n");
		return -1;
	}

	qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
	qemu_plugin_register_atexit_cb(id, at_qemu_exit, NULL);
	return 0;
}

// Processor validation: the requirement check, and on a processor that
// falls short, the report of what it lacks: its class or the missing
// features, the missing features by name (or as word:bit where the table
// has no name), and what the stage requires of any processor.

#include "cpuflags.h"

/*
 * Names of the features the check can find missing, packed: for each, the
 * word, the bit and the NUL-terminated name, sorted by (word, bit). The
 * last entry, at the highest position (21, 31) with an empty name, stops
 * every walk. Listed are the required features and nopl (word 3, bit 20),
 * which a list of requirements can hold too; any other missing bit is
 * shown as word:bit.
 */
static const char x86_cap_strs[] =
	"\x00\x00" "fpu\0"
	"\x00\x03" "pse\0"
	"\x00\x05" "msr\0"
	"\x00\x06" "pae\0"
	"\x00\x08" "cx8\0"
	"\x00\x0f" "cmov\0"
	"\x00\x18" "fxsr\0"
	"\x00\x19" "sse\0"
	"\x00\x1a" "sse2\0"
	"\x01\x1d" "lm\0"
	"\x03\x14" "nopl\0"
	"\x15\x1f" ""; // the end; the literal's own NUL ends its name
static_assert(sizeof(x86_cap_strs) == 72);

// The class name: "x86-64", or i386 to i686 (family 15 shows as i686).
// Out of line: validate_cpu names two classes, and one copy is smaller.
__attribute__((noinline)) static const char *cpu_name(int level)
{
	static char buf[6];

	if (level == REQUIRED_LEVEL)
		return "x86-64";
	if (level == 15)
		level = 6;
	sprintf(buf, "i%d86", level);
	return buf;
}

// The walk moves through the names table alongside the positions (word, bit).
void show_cap_strs(const u32 *err_flags)
{
	const u8 *msg_strs = (const u8 *)x86_cap_strs;

	for (int i = 0; i < NCAPINTS; i++) {
		u32 e = err_flags[i];

		for (int j = 0; j < 32; j++) {
			// Sorted and unique: one step keeps the entry at or after (i, j).
			if (msg_strs[0] < i || (msg_strs[0] == i && msg_strs[1] < j)) {
				msg_strs += 2;
				while (*msg_strs++)
					;
			}
			if (e & 1) {
				if (msg_strs[0] == i && msg_strs[1] == j && msg_strs[2])
					printf("%s ", (const char *)msg_strs + 2);
				else
					printf("%d:%d ", i, j);
			}
			e >>= 1;
		}
	}
}

int validate_cpu(void)
{
	u32 *err_flags;
	int cpu_level, req_level;

	check_cpu(&cpu_level, &req_level, &err_flags);

	// Either message, then the missing features by name (below the class
	// message too: without long mode one is missing at least, so err_flags
	// is set), then what the stage requires. The messages say "this
	// kernel", yet the requirement is the stage's own, the same for every
	// kernel: the last lines tell the user of a 32-bit kernel so.
	if (cpu_level < req_level) {
		printf("This kernel requires an %s CPU, ", cpu_name(req_level));
		printf("but only detected an %s CPU.\n", cpu_name(cpu_level));
		puts("Missing: ");
	} else if (err_flags) {
		puts("This kernel requires the following features not present on the CPU:\n");
	} else {
		return 0;
	}
	show_cap_strs(err_flags);
	putchar('\n');
	puts("The setup stage serves 32-bit and 64-bit kernels alike and requires for either\n"
	     "a processor with the 64-bit (x86-64) extensions: long mode, PAE and SSE2.\n");
	return -1;
}

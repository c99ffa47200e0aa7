// The fault campaign's interface, free of the stage's names (the simulated
// PC's headers rename main, puts, printf and more): one seeded run of the
// stage against a hostile simulated PC, its ending, the invariants it broke
// and the answer classes it reached.
#ifndef FAULTS_CAMPAIGN_H
#define FAULTS_CAMPAIGN_H

#include <cstdint>
#include <string>
#include <vector>

namespace faults {

// The areas the generator varies, each with its answer classes. A run
// records a class when the stage actually met it (the firmware answered
// such a call, the stage read such a line), not merely when it was drawn.
struct area {
	const char *name;
	std::vector<const char *> classes;
};
const std::vector<area> &areas();

// How a run ended. Only the first four are sound: the hand-over, one of
// the stage's fatal messages and the halt, or one of the two waits the
// stage defines (for a key at the menu's entry, for a clock that stands
// still at the menu's prompt).
enum class ending {
	handed_over,
	halted_cpu,  // "Unable to boot - please use a kernel appropriate for your CPU."
	halted_a20,  // "A20 gate not responding, unable to boot..."
	waiting_key,
	waiting_clock,
	halted_other, // a halt without one of the fatal messages
	returned,     // main returned: it never does
	fault,        // the simulated PC refused an access (segment limit, unmapped window, ...)
	endless,      // no end in sight (too many firmware calls)
	count
};
const char *ending_name(ending e);

struct run_result {
	uint64_t seed = 0;
	ending end = ending::returned;
	std::string detail;                 // the fault's text, for the fault and endless endings
	std::vector<std::string> failures;  // broken invariants, one line each
	std::vector<uint32_t> seen;         // per area: bit n set when class n was met
	// A few facts of the run's end, for the regression table's seeds to
	// show they still reach what they found.
	struct {
		unsigned cols = 0, lines = 0; // the text screen recorded in the zero page
		uint32_t heap_end = 0;        // the stage's heap limit, as an offset
		uint32_t stack_pointer = 0;   // the stack top the stage ran with
	} facts;
	uint64_t path() const;              // the classes met and the ending, as one value
};

struct run_options {
	std::string setup_bin;  // the image whose header the loader starts from
	bool trace = false;     // keep the simulated PC's records for a replay
};

// One run of the stage for seed. Never throws for anything the stage does.
run_result run_seed(uint64_t seed, const run_options &opt);

// A replay's report: the scenario drawn, the ending, the failures and the
// last records of the simulated PC.
std::string describe(uint64_t seed, const run_options &opt);

} // namespace faults

#endif

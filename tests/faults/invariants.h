// The invariants every run of the stage must keep, whatever the PC gave
// it: what it may write (its heap, the text screen, the A20 test word put
// back, the zero page's own fields), how its memory map relates to the
// firmware's answers, and how a run may end.
//
// Include after every system header (through generator.h, sim.h).
#ifndef FAULTS_INVARIANTS_H
#define FAULTS_INVARIANTS_H

#include <string>
#include <vector>

#include "generator.h"

namespace faults {

// The machine as it was when the stage started, taken after the scenario
// was set up; the far-write watch reports to it while the stage runs.
class watch {
public:
	explicit watch(const scenario &sc);
	~watch();
	watch(const watch &) = delete;
	watch &operator=(const watch &) = delete;

	// Every check of a finished run, for its ending; failures are appended.
	void check(const scenario &sc, ending end, std::vector<std::string> &failures);

private:
	void far_write(u16 seg, u32 ofs, size_t len);
	void check_memory(std::vector<std::string> &failures) const;
	void check_zero_page(const scenario &sc, ending end, std::vector<std::string> &failures) const;
	void check_ending(const scenario &sc, ending end, std::vector<std::string> &failures) const;

	unsigned far_faults_ = 0;
	std::string first_far_fault_;
	setup_header hdr_before_;
	u32 stack_pointer_;
};

// How a halted run ended: after which of the stage's fatal messages.
ending halt_kind();

} // namespace faults

#endif

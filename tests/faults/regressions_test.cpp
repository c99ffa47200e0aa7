// Seeds that once broke an invariant, each with what it found: the
// campaign's regression table. Every seed must now run clean, and must
// still draw the scenario that found the fault (a change of the generator
// that moves the seed elsewhere shows here, not as a silent pass).

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "campaign.h"

namespace {

struct regression {
	uint64_t seed;
	const char *found;
	bool (*still)(const faults::run_result &); // the seed still reaches the case
};

// A text screen recorded larger than the 32 KiB text buffer.
bool huge_screen(const faults::run_result &r)
{
	return r.facts.cols * r.facts.lines > 0x4000;
}

// A loader's stack top below the stack's size (it wraps to the top of the
// segment) with a heap end near the segment's end.
bool low_stack_high_heap(const faults::run_result &r)
{
	return r.facts.stack_pointer < 0x400 && r.facts.heap_end > 0xf000;
}

const regression table[] = {
	// restore_screen wrote cols x rows cells of a firmware's 255 by 255
	// (or so) text mode: past the text buffer and the segment's end.
	{41, "restore past the text buffer: a VBE text mode chosen by menu index", huge_screen},
	{939, "restore past the text buffer: random VBE mode blocks, after a scan", huge_screen},
	{1409, "restore past the text buffer: a VBE text mode asked for by number", huge_screen},
	// init_heap took the loader's heap end when SP - 0x400 wrapped below
	// zero: a heap past offset 0xFFFF, over the stack at the segment's top.
	{172, "heap over a wrapped stack: the video code's lists written there", low_stack_high_heap},
	{619, "heap over a wrapped stack, setup segment 0x2000", low_stack_high_heap},
	{1698, "heap over a wrapped stack, on a processor the stage refuses", low_stack_high_heap},
};

void PrintTo(const regression &r, std::ostream *os)
{
	*os << "seed " << r.seed << " (" << r.found << ")";
}

class Regression : public ::testing::TestWithParam<regression> {};

TEST_P(Regression, RunsClean)
{
	faults::run_options opt;
	opt.setup_bin = SETUP_BIN_PATH;
	faults::run_result r = faults::run_seed(GetParam().seed, opt);
	std::string all;
	for (const std::string &f : r.failures)
		all += "\n  " + f;
	EXPECT_TRUE(r.failures.empty()) << "seed " << GetParam().seed << " (" << GetParam().found
					<< "): " << faults::ending_name(r.end) << all;
	EXPECT_TRUE(GetParam().still(r)) << "seed " << GetParam().seed << " no longer reaches its case ("
					 << GetParam().found << "): the generator changed; find a new seed";
}

INSTANTIATE_TEST_SUITE_P(Seeds, Regression, ::testing::ValuesIn(table),
			 [](const ::testing::TestParamInfo<regression> &i) {
				 return "seed" + std::to_string(i.param.seed);
			 });

} // namespace

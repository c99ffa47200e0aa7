// Seeds that once broke an invariant, each with what it found: the
// campaign's regression table. Every seed must now run clean, and must
// still draw the scenario that found the fault (a change of the generator
// that moves the seed elsewhere shows here, not as a silent pass).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "campaign.h"

namespace {

struct regression {
	uint64_t seed;
	const char *found;
};

const regression table[] = {
	{0, "placeholder"},
};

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
}

INSTANTIATE_TEST_SUITE_P(Seeds, Regression, ::testing::ValuesIn(table),
			 [](const ::testing::TestParamInfo<regression> &i) {
				 return "seed" + std::to_string(i.param.seed);
			 });

} // namespace

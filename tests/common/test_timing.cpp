// The phases that spread the periodic work of many sessions over its interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/timing.h"

namespace {

TEST(SessionPhases, SpreadEvenlyOverTheIntervalForAnyFleetSize) {
    for (const int interval : {5000, 10000, 30000})
        for (const int count : {2, 20, 100, 200}) {
            std::vector<int> phases;
            for (int id = 0; id < count; ++id) {
                const int p = phase_ms(id, interval);
                ASSERT_GE(p, 0);
                ASSERT_LT(p, interval);
                phases.push_back(p);
            }
            EXPECT_EQ(phases.front(), 0) << "the first session runs as documented";
            std::sort(phases.begin(), phases.end());
            EXPECT_EQ(std::adjacent_find(phases.begin(), phases.end()), phases.end())
                << "two sessions share a phase: " << count << " sessions, " << interval << " ms";
            int widest = interval - phases.back() + phases.front();
            for (size_t i = 1; i < phases.size(); ++i)
                widest = std::max(widest, phases[i] - phases[i - 1]);
            // An even spread leaves gaps of interval / count; golden-ratio steps
            // stay within a small factor of that for every count.
            EXPECT_LE(widest, 3 * interval / count + 1) << count << " sessions, " << interval << " ms";
        }
}

TEST(SessionPhases, NothingToSpreadGivesNoPhase) {
    EXPECT_EQ(phase_ms(7, 0), 0);
    EXPECT_EQ(phase_ms(-1, 5000), 0);
    EXPECT_EQ(phase_ms(3, 5000), phase_ms(3, 5000)) << "a session keeps its phase";
}

}  // namespace

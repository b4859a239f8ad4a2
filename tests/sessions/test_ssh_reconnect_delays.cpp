// Delays between reconnection attempts and the texts of the error log.
#include <gtest/gtest.h>

#include "common/timing.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "support/timing_guard.h"

namespace {

struct DelayCase {
    // Count of failures in a row. The table starts at 1, the first wait after a lost link.
    int failed_attempts;
    int delay_ms;
};

class ReconnectDelays : public ::testing::TestWithParam<DelayCase> {};

// Each wait is the one before times 1.5: 15000, then 22500, up to 75937.5, which is expected as
// 75937, so the fraction is dropped. The seventh would be about 170859 and is held at 120000. The
// counts 1000 and 1 << 30 check that the cap still holds where the plain power would lie far
// beyond the range of int.
TEST_P(ReconnectDelays, GrowByHalfUpToTwoMinutes) {
    EXPECT_EQ(ssh_reconnect::delay_ms(GetParam().failed_attempts), GetParam().delay_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, ReconnectDelays,
                         ::testing::Values(DelayCase{1, 15000}, DelayCase{2, 22500},
                                           DelayCase{3, 33750}, DelayCase{4, 50625},
                                           DelayCase{5, 75937}, DelayCase{6, 113906},
                                           DelayCase{7, 120000}, DelayCase{8, 120000},
                                           DelayCase{1000, 120000}, DelayCase{1 << 30, 120000}));

TEST(ReconnectDelaysTiming, ShortenedTimingKeepsTheShape) {
    testsupport::TimingGuard timing_guard;
    // The settings are in seconds, the results in milliseconds: 0.2 gives 200, 300 and 450, and
    // the fourth step, 675, is cut to 500.
    timing().reconnect_base_s = 0.2;
    timing().reconnect_cap_s = 0.5;
    EXPECT_EQ(ssh_reconnect::delay_ms(1), 200);
    EXPECT_EQ(ssh_reconnect::delay_ms(2), 300);
    EXPECT_EQ(ssh_reconnect::delay_ms(3), 450);
    EXPECT_EQ(ssh_reconnect::delay_ms(4), 500);
}

TEST(ReconnectTexts, FinalStatus) {
    EXPECT_EQ(ssh_reconnect::reconnected_status(0), "Reconnected after 0 attempt(s).");
    EXPECT_EQ(ssh_reconnect::reconnected_status(3), "Reconnected after 3 attempt(s).");
}

}  // namespace

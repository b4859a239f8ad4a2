// The transfer texts: the byte format, the progress line with its percent
// rules, and the 0.25 s throttle of progress reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer_text.h"

using namespace transfer_text;

namespace {

// Checks how transfer figures become text and when they are reported. Tables of inputs run through
// the byte formatter, then a progress line joins two byte counts, a percent and a speed, and last
// a throttle is fed made-up clock values, so no test has to wait. The throttle remembers its last
// report, so the order of its rows matters.
TEST(TransferText, ByteFormat) {
    struct C {
        double in;
        const char* out;
    };
    const double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    // The unit is picked before rounding, so 1023.999 stays in bytes and prints as 1024.0 B. Two
    // decimals are kept but a last zero is dropped: 1362 / 1024 = 1.3301 gives 1.33 KB, 1536 /
    // 1024 gives 1.5 KB.
    for (const C& c : std::vector<C>{
             {0, "0 B"},
             {-1, "0 B"},
             {-2048, "0 B"},
             {0.5, "0.5 B"},
             {0.004, "0.0 B"},
             {1, "1.0 B"},
             {500, "500.0 B"},
             {1023, "1023.0 B"},
             {1023.999, "1024.0 B"},
             {1024, "1.0 KB"},
             {1362, "1.33 KB"},
             {1536, "1.5 KB"},
             {1048575, "1024.0 KB"},
             {1048576, "1.0 MB"},
             {1.25 * MB, "1.25 MB"},
             {GB, "1.0 GB"},
             {3.5 * GB, "3.5 GB"},
             {TB, "1.0 TB"},
             {1024 * TB, "1024.0 TB"},
             {5000 * TB, "5000.0 TB"},
             {0.125 * KB + KB, "1.12 KB"},  // an exact tie rounds to even
             {2.675 * KB, "2.67 KB"},       // 2.675 is stored a little below
         })
        EXPECT_EQ(_format_bytes(c.in), c.out) << c.in;
}

TEST(TransferText, ProgressLineAndPercents) {
    EXPECT_EQ(progress_line(1536, 1048576, upload_percent(1536, 1048576), 0.5),
              "1.5 KB / 1.0 MB (0.1%) | 0.5 B/s");
    EXPECT_EQ(progress_line(0, 0, upload_percent(0, 0), 0), "0 B / 0 B (100.0%) | 0 B/s");
    // With a total of 0 there is nothing to divide by: an upload then counts as 100%, a download
    // as 0%.
    EXPECT_EQ(progress_line(700, 0, download_percent(700, 0), 2800),
              "700.0 B / 0 B (0.0%) | 2.73 KB/s");
    EXPECT_EQ(progress_line(300, 300, upload_percent(300, 300), 1024), "300.0 B / 300.0 B (100.0%) | 1.0 KB/s");
    EXPECT_EQ(progress_line(1, 3, download_percent(1, 3), 0), "1.0 B / 3.0 B (33.3%) | 0 B/s");
    EXPECT_EQ(progress_line(2, 3, download_percent(2, 3), 0), "2.0 B / 3.0 B (66.7%) | 0 B/s");
}

TEST(TransferText, ThrottleReportsFourTimesASecondAndAlwaysTheLastCall) {
    struct Call {
        std::uint64_t sent;
        double at;
        std::optional<double> speed;  // nullopt: skipped
    };
    ProgressThrottle t;
    t.start(10.0);
    EXPECT_EQ(t.last_bytes_transferred, 0u);
    EXPECT_EQ(t.last_progress_update_time, 10.0);
    const std::uint64_t size = 4000;
    // A skipped row leaves the baseline alone, so the row at 10.75 measures from 10.25: (3000 -
    // 1000) / 0.5 = 4000. The last row gets through after 0.01 s because its bytes equal the size.
    for (const Call& c : std::vector<Call>{
             {100, 10.1, std::nullopt},   // too soon
             {1000, 10.25, 4000.0},       // 1000 bytes in 0.25 s
             {1500, 10.3, std::nullopt},
             {2000, 10.49, std::nullopt},
             {3000, 10.75, 4000.0},       // 2000 bytes in 0.5 s
             {4000, 10.76, 100000.0},     // the last call is never skipped
         }) {
        SCOPED_TRACE(c.sent);
        const auto got = t.report(c.sent, size, c.at);
        ASSERT_EQ(got.has_value(), c.speed.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.speed, 1e-6);
        }
    }
    EXPECT_TRUE(t.reported_at(size));
    // No time passed: speed 0. A file of 0 bytes reports at once.
    t.start(20.0);
    // A restart forgets the earlier report; a byte count of 0 alone must not pass for one already
    // made.
    EXPECT_FALSE(t.reported_at(0));
    EXPECT_EQ(t.report(0, 0, 20.0), std::optional<double>(0.0));
    EXPECT_TRUE(t.reported_at(0));
}

}  // namespace

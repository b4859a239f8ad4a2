#pragma once
// Text and pacing rules of file transfers that need no widgets: the byte
// format, the overlay's progress line and the throttle of progress reports.
#include <cstdint>
#include <optional>
#include <string>

namespace transfer_text {

// "0 B" for 0 or less; otherwise the largest unit of B, KB, MB, GB, TB (steps
// of 1024) not above the value (below 1: B; TB at most), two decimals at
// most, one at least: 500 -> "500.0 B", 1536 -> "1.5 KB", 1362 -> "1.33 KB".
std::string _format_bytes(double size);
// "{done} / {total} ({percent}%) | {speed}/s", percent with one decimal.
std::string progress_line(double done, double total, double percent, double speed);
// Percent of an upload: 100 when nothing is to be sent. Of a download: 0
// when the size is unknown (0).
double upload_percent(double done, double total);
double download_percent(double received, double total);

// One report every 0.25 s at most per file; the call that completes a file
// is always reported. Times are seconds on a monotonic clock.
class ProgressThrottle {
  public:
    static constexpr double kInterval = 0.25;
    // A new file starts: nothing reported yet.
    void start(double now);
    // The transfer reached sent of size bytes. nullopt: skip this call;
    // otherwise the speed since the last report (0 when no time passed).
    std::optional<double> report(std::uint64_t sent, std::uint64_t size, double now);
    // Whether the last report was made at sent bytes (a file's final report).
    bool reported_at(std::uint64_t sent) const { return reported_ && last_bytes_transferred == sent; }

    double last_progress_update_time = 0;
    std::uint64_t last_bytes_transferred = 0;

  private:
    bool reported_ = false;
};

}  // namespace transfer_text

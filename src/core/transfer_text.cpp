#include "core/transfer_text.h"

#include <cmath>
#include <cstdio>

namespace transfer_text {

std::string _format_bytes(double size) {
    if (!(size > 0)) return "0 B";  // also NaN
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (u < 4 && size >= 1024.0) {
        size /= 1024.0;
        ++u;
    }
    // %.2f rounds the exact binary value, half to even on exact ties, as the
    // shortest-form rounding to two decimals does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", size);
    std::string s = buf;
    while (s.size() >= 2 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s + " " + units[u];
}

std::string progress_line(double done, double total, double percent, double speed) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", percent);
    return _format_bytes(done) + " / " + _format_bytes(total) + " (" + pct + "%) | " +
           _format_bytes(speed) + "/s";
}

double upload_percent(double done, double total) {
    return total > 0 ? done / total * 100.0 : 100.0;
}

double download_percent(double received, double total) {
    return total > 0 ? received / total * 100.0 : 0.0;
}

void ProgressThrottle::start(double now) {
    last_bytes_transferred = 0;
    last_progress_update_time = now;
    reported_ = false;
}

std::optional<double> ProgressThrottle::report(std::uint64_t sent, std::uint64_t size, double now) {
    const double elapsed = now - last_progress_update_time;
    if (elapsed < kInterval && sent != size) return std::nullopt;
    // The final report of a file is made once, however often it is repeated.
    if (sent == size && reported_at(sent)) return std::nullopt;
    const double speed =
        elapsed > 0 ? (static_cast<double>(sent) - static_cast<double>(last_bytes_transferred)) /
                          elapsed
                    : 0.0;
    last_bytes_transferred = sent;
    last_progress_update_time = now;
    reported_ = true;
    return speed;
}

}  // namespace transfer_text

// Time to write the error-log PDF report for many entries, each with a live
// snapshot, headings kept with their tables.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_clock.h"
#include "windows/error_log_report.h"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const auto path = std::filesystem::temp_directory_path() / "bench_error_log_report.pdf";
    std::printf("%-8s %10s %10s\n", "entries", "seconds", "KiB");
    for (int n : {10, 100, 500}) {
        std::vector<ReportEntry> entries;
        for (int i = 0; i < n; ++i) {
            ReportEntry e;
            e.session_label = "srv-" + std::to_string(i);
            e.timestamp = "2027-01-02T10:16:59";
            // Reasons of varying length move the headings across the page ends.
            e.reason = std::string(static_cast<size_t>(i % 7) * 40, 'x');
            e.reconnect_attempts = "3";
            e.final_status = "Reconnected after 3 attempt(s).";
            e.snapshot = std::vector<CheckRow>{{"CPU Usage", "OK", "12.5%", ""},
                                               {"RAM Usage", "OK", "99% used", ""}};
            entries.push_back(e);
        }
        const auto start = Clock::now();
        write_error_log_report(path.string(), entries, QStringLiteral("2027-01-02 10:17:00"));
        std::printf("%-8d %10.3f %10.0f\n", n, seconds_since(start),
                    std::filesystem::file_size(path) / 1024.0);
    }
    std::filesystem::remove(path);
    return 0;
}

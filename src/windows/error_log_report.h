#pragma once
// The PDF report of chosen error-log entries, written with Qt's own PDF
// writer from a text document. Every text goes in as plain text, so labels
// and reasons from the log print exactly as they are. Runs on any thread.
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "windows/server_checks.h"

struct ReportEntry {
    std::string session_label;
    std::string timestamp;
    std::string reason;
    std::string reconnect_attempts;
    std::string final_status;
    // The live snapshot of the entry's server, when it is connected over SSH.
    std::optional<std::vector<CheckRow>> snapshot;
};

// Writes the report to filepath. generated_on: "2024-06-10 14:05:09".
// Throws std::runtime_error with the reason when the file cannot be written.
void write_error_log_report(const std::string& filepath, const std::vector<ReportEntry>& entries,
                            const QString& generated_on);

// Whether the PDF writer works here: a one-page document into memory.
bool probe_pdf_writer();

#pragma once
#include <filesystem>
#include <string>

namespace history {
// Keeps only the lines of path whose leading "[YYYY-MM-DD HH:MM:SS]" local
// time is later than now minus 24 hours; lines without such a time go.
// The rewrite is atomic: a failure half-way leaves the old content.
void _cleanup_history_file(const std::filesystem::path& path);

// "YYYY-MM-DD HH:MM:SS" of a moment (seconds since the epoch), local time.
std::string format_local_time(double seconds);
// The same moment back from that form; false when text is not in it.
bool parse_local_time(const std::string& text, double* seconds);

// Appends one whole line (line end added) under the process-wide history lock,
// creating the file owner-only when missing. Returns the error text or "".
std::string append_line(const std::filesystem::path& path, const std::string& line);
}  // namespace history

// Every command sent from a terminal's command line or by a broadcast, one
// line each, in ~/.tovarin_history.txt. Appends may come from any thread.
class CommandHistoryManager {
  public:
    CommandHistoryManager();

    void add_command(const std::string& session_label, const std::string& command);
    // The whole file, "No command history found." when there is none, or the
    // read error as text.
    std::string get_history() const;
    // Empties the file (creating it when missing); false when that failed.
    bool clear_history();
    void cleanup_old_commands();

    std::filesystem::path history_path;
};

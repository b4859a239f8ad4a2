#pragma once
// One line of an FTP LIST answer, read without Qt, and the splitting of a
// listing into lines within limits a hostile server cannot stretch.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ftp_list {

struct Entry {
    std::string name;  // UTF-8 as the server sent it
    std::string size;  // the 5th field, unchanged
    bool folder = false;
};

// Fields split at runs of white space; fewer than 9 fields give nothing; the
// name is the 9th field on, joined by single spaces; the size the 5th; a
// folder when the 1st begins with "d".
std::optional<Entry> parse_list_line(const std::string& line);

// What one listing may hold. A LIST line is its fields and one name (at most
// 255 bytes on the usual file systems, a link's target up to 4,096 more);
// 100,000 entries is a very large folder, and 32 MiB holds that many lines
// of 300 bytes.
struct Limits {
    size_t max_line_bytes = 16 * 1024;
    size_t max_lines = 100'000;
    size_t max_bytes = 32 * 1024 * 1024;
};

// Why a listing was cut short.
enum class Cut { none, long_line, too_many_lines, too_many_bytes };

// The note the user sees for a cut listing (empty for none).
std::string cut_text(Cut cut, const Limits& limits = {});

// Splits a listing's bytes into lines (LF or CR LF, the line end taken off)
// as they arrive. Each chunk is searched once, only its own bytes: the cost
// is linear in the listing. Once a limit is reached nothing more is handed
// over and feed() gives false.
class LineSplitter {
  public:
    explicit LineSplitter(std::function<void(const std::string&)> on_line, Limits limits = {});
    // False once a limit has cut the listing.
    bool feed(std::string_view bytes);
    // The listing has ended: a last line without a line end is handed over.
    void finish();
    Cut cut() const { return cut_; }

  private:
    void hand_over(std::string_view line);
    std::function<void(const std::string&)> on_line_;
    Limits limits_;
    std::string partial_;  // the start of a line whose end has not come yet
    size_t bytes_ = 0;
    size_t lines_ = 0;
    Cut cut_ = Cut::none;
};

}  // namespace ftp_list

/*
 * Cuts a directory listing that arrives in chunks into lines, and picks name, size and folder flag
 * out of one such line. LineSplitter carries an unfinished line from one feed to the next and
 * passes complete ones to its callback; finish must follow the last chunk to deliver a line
 * without a line end. The first limit exceeded is kept in cut_, which stops further delivery, and
 * cut_text words it for display.
 */
#include "core/ftp_list_line.h"

#include <cctype>
#include <vector>

namespace ftp_list {

std::optional<Entry> parse_list_line(const std::string& line) {
    // The cast matters: isspace is undefined for negative char values other than EOF.
    const auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Eight fields come before the name: in "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 my dir" field
    // 4 is the size, and fields 8 and 9 join to "my dir".
    if (fields.size() < 9) return std::nullopt;
    Entry entry;
    entry.name = fields[8];
    for (size_t k = 9; k < fields.size(); ++k) entry.name += " " + fields[k];
    entry.size = fields[4];
    entry.folder = fields[0].front() == 'd';
    return entry;
}

}  // namespace ftp_list

namespace ftp_list {

namespace {

std::string grouped(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one before
        // the 2 and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Uses a larger unit only when it divides evenly, so the text is exact: 65536 is "64 KiB", 1536 is
// "1,536 bytes".
std::string in_units(size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return grouped(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return grouped(bytes / 1024) + " KiB";
    return grouped(bytes) + " bytes";
}

}  // namespace

std::string cut_text(Cut cut, const Limits& limits) {
    switch (cut) {
        case Cut::none:
            return {};
        case Cut::long_line:
            return "Listing stopped: the server sent a line longer than " +
                   in_units(limits.max_line_bytes) + ".";
        case Cut::too_many_lines:
            return "Listing cut short: only the first " + grouped(limits.max_lines) +
                   " entries are shown.";
        case Cut::too_many_bytes:
            return "Listing cut short: the server sent more than " + in_units(limits.max_bytes) +
                   ".";
    }
    return {};
}

LineSplitter::LineSplitter(std::function<void(const std::string&)> on_line, Limits limits)
    : on_line_(std::move(on_line)), limits_(limits) {}

void LineSplitter::hand_over(std::string_view line) {
    // The CR goes before the length test, so it does not count towards the limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limits_.max_line_bytes) {
        cut_ = Cut::long_line;
        return;
    }
    // Exactly max_lines lines pass without a cut; only one more sets it.
    if (lines_ == limits_.max_lines) {
        cut_ = Cut::too_many_lines;
        return;
    }
    ++lines_;
    if (on_line_) on_line_(std::string(line));
}

bool LineSplitter::feed(std::string_view bytes) {
    if (cut_ != Cut::none) return false;
    bool over_bytes = false;
    // bytes_ never passes max_bytes, as a chunk is trimmed before it is counted, so the
    // subtraction cannot wrap. Complete lines within the allowance are still delivered before the
    // cut is reported.
    if (bytes.size() > limits_.max_bytes - bytes_) {
        bytes = bytes.substr(0, limits_.max_bytes - bytes_);
        over_bytes = true;
    }
    bytes_ += bytes.size();
    while (cut_ == Cut::none) {
        const size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) break;
        if (partial_.empty()) {
            hand_over(bytes.substr(0, nl));
        } else {
            partial_.append(bytes.substr(0, nl));
            hand_over(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
    if (cut_ != Cut::none) return false;
    // The line end may be a CR LF split across chunks: one byte of slack.
    if (partial_.size() + bytes.size() > limits_.max_line_bytes + 1) {
        cut_ = Cut::long_line;
        partial_.clear();
        return false;
    }
    partial_.append(bytes);
    if (over_bytes) {
        // The rest is a line broken off by the limit, so it is dropped rather than passed on as an
        // entry.
        cut_ = Cut::too_many_bytes;
        partial_.clear();
        return false;
    }
    return true;
}

void LineSplitter::finish() {
    if (cut_ != Cut::none || partial_.empty()) return;
    std::string last;
    // Emptying partial_ first makes a second finish do nothing.
    last.swap(partial_);
    hand_over(last);
}

}  // namespace ftp_list

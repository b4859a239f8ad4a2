#pragma once
// The lines a full terminal scrolled off its screen, kept in a TerminalBuffer
// (compressed blocks, bounded in lines and memory): each row as its text with
// its colours and attributes packed in. The emulator's thread adds rows while
// the UI thread reads the ones it shows, so every call takes a lock, briefly.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_buffer.h"
#include "core/terminal_cell.h"

class TerminalScrollback {
  public:
    static constexpr size_t DEFAULT_LINES = 10000;

    explicit TerminalScrollback(size_t max_lines = DEFAULT_LINES);

    void push(const TerminalRow& row);
    // Rows of plain ASCII in the default look, lines[from, to), under one lock.
    void push_plain(const std::vector<std::string_view>& lines, size_t from, size_t to);
    void clear();

    // Rows are numbered from the first ever pushed; [first_number(), end_number()) are kept.
    uint64_t first_number() const;
    uint64_t end_number() const;
    size_t size() const;
    size_t max_lines() const { return max_lines_; }

    // Kept rows in [from, to), oldest first; numbers outside are skipped.
    std::vector<TerminalRow> rows(uint64_t from, uint64_t to) const;
    // Their text, one line each, joined by line feeds.
    std::string text(uint64_t from, uint64_t to) const;
    size_t memory_bytes() const;

    // The packed form of a row, and back (exposed for tests and the fuzzer).
    static std::string pack(const TerminalRow& row);
    static TerminalRow unpack(std::string_view packed);

  private:
    size_t max_lines_;
    mutable std::mutex mutex_;
    // Its open last line stays empty: every pushed row is a closed line.
    TerminalBuffer buffer_;
};

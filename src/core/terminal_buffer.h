#pragma once
// The kept output of a terminal: a bounded ring of lines, stored as UTF-8 in
// blocks of a few tens of KiB (and at most LINES_PER_BLOCK lines) with one
// 4-byte end offset per line, trimmed from the top in constant time. Full
// blocks are kept compressed and opened again on reading, two at a time. The
// last line is open: output goes on at its end until a line feed closes it.
// Memory stays under memory_limit(max_lines) whatever the bytes are. One
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TerminalBuffer {
  public:
    // The newest lines up to this many stay, the open line included.
    static constexpr size_t DEFAULT_MAX_LINES = 20000;
    // A line that grows beyond this many bytes goes on in a continuation
    // line, so one endless line cannot hold unbounded memory. Text and
    // copies join continuations without a break.
    static constexpr size_t MAX_LINE_BYTES = 8192;

    // A block ends after this many lines even when its bytes are few, so
    // that empty lines leave with the block that holds them.
    static constexpr size_t LINES_PER_BLOCK = 2048;
    static constexpr size_t BLOCK_BYTES = 32 * 1024;

    explicit TerminalBuffer(size_t max_lines = DEFAULT_MAX_LINES);

    // What memory_bytes() never exceeds for a buffer of max_lines, whatever
    // was appended: the worst case of lines of MAX_LINE_BYTES that do not
    // compress (a sealed block holds at most twice its text), the open block,
    // the two opened ones, the evicted lines of the front block and the index.
    static constexpr size_t memory_limit(size_t max_lines) {
        return sizeof(TerminalBuffer) + 8 * BLOCK_BYTES + 4 * (3 * LINES_PER_BLOCK + 3) + 2 * BLOCK_SIZEOF +
               max_lines * (2 * MAX_LINE_BYTES + 4 + BLOCK_SIZEOF);
    }

    // Appends text (UTF-8) after the carriage-return rule; returns the prompt
    // this chunk shows, if any (terminal_text::detect_prompt).
    std::optional<std::string> append(std::string_view text);
    void clear();
    // Ends the open line after bytes taken as they are (no carriage-return
    // rule, no prompt): for rows that are whole already, such as a full
    // terminal's scrolled-off lines.
    void push_line(std::string_view bytes);

    // Kept lines, the open one included: at least 1.
    size_t line_count() const { return count_; }
    // Line i of the kept ones (0 is the oldest), without its line feed.
    // Valid until the next call that reads or changes the buffer.
    std::string_view line(size_t i) const;
    // Whether line i goes on in line i + 1 without a break.
    bool continues(size_t i) const;
    // The number of line(0) counted from the first line ever appended; it
    // grows as old lines go, so a position held as a number stays valid.
    uint64_t first_number() const { return first_number_; }
    uint64_t end_number() const { return first_number_ + count_; }
    size_t max_lines() const { return max_lines_; }

    // Everything kept, lines joined by line feeds.
    std::string text() const;
    // Lines [from, to) joined the same way, from byte from_byte of the first
    // to byte to_byte of the last (to_byte past the end: the whole line).
    std::string text_between(size_t from, size_t from_byte, size_t to, size_t to_byte) const;

    // Bytes appended since construction (after the carriage-return rule).
    uint64_t appended_bytes() const { return appended_; }
    // Heap memory held for the kept text and its index.
    size_t memory_bytes() const;

  private:
    static constexpr size_t BLOCK_SIZEOF = 128;  // sizeof(Block) and more, checked below
    static constexpr uint32_t CONTINUES = 0x80000000u;
    struct Block {
        std::unique_ptr<char[]> data;    // null once packed
        std::unique_ptr<char[]> packed;  // the compressed text of a full block
        uint32_t packed_size = 0;
        uint32_t cap = 0;
        uint32_t used = 0;
        uint64_t first = 0;         // number of its first line
        std::vector<uint32_t> ends;  // end of each line; CONTINUES flags a continuation
    };
    static_assert(sizeof(Block) <= BLOCK_SIZEOF);
    struct Opened {
        uint64_t first = UINT64_MAX;  // block opened here, by its first line
        std::unique_ptr<char[]> data;
        uint32_t cap = 0;
    };

    static void seal(Block& b);
    void retire_back();
    void forget_opened(uint64_t first) const;
    const char* text_of(const Block& b) const;

    void extend_open_line(std::string_view bytes);
    void close_line(bool continues);
    void evict_front();
    const Block& block_of(uint64_t number, size_t* index_in_block) const;
    static uint32_t end_of(const Block& b, size_t k) { return b.ends[k] & ~CONTINUES; }
    static uint32_t start_of(const Block& b, size_t k) { return k ? end_of(b, k - 1) : 0; }

    size_t max_lines_;
    std::deque<Block> blocks_;
    uint64_t first_number_ = 0;
    size_t count_ = 1;
    uint64_t appended_ = 0;
    mutable Opened opened_[2];
    mutable unsigned next_opened_ = 0;
};

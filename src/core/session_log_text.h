#pragma once
// What a session log writes: the text a terminal shows, turned into the lines
// a reader of the screen sees. Escape sequences (CSI, OSC, DCS and the other
// strings, two- and three-byte escapes) are removed; a carriage return goes
// back to the line's start so what follows overwrites it, a backspace goes
// one cell back, and "erase in line" and the horizontal cursor moves (CSI K,
// C, D, G) act on the open line. One thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SessionLogText {
  public:
    // A line that reaches this many characters without a line feed is cut
    // there and goes on in the next line, so no peer holds unbounded memory.
    static constexpr size_t MAX_LINE_CELLS = 8192;
    // An OSC or DCS string longer than this ends there: a peer that never
    // ends one cannot hide the rest of the session from the log.
    static constexpr size_t MAX_STRING_CHARS = 65536;

    struct Line {
        std::string text;  // UTF-8, without its line feed
        int64_t stamp;     // the stamp given with the text the line began in
    };

    // Takes text as the terminal shows it (UTF-8; invalid bytes are dropped)
    // and appends every line it completes to out. stamp is kept with the
    // line that begins in this text (the caller's clock: the log's time stamps).
    void feed(std::string_view text, int64_t stamp, std::vector<Line>& out);
    // Ends the open line (when it holds anything) and any escape sequence
    // that is under way: before a mark in the log, and at its end.
    void finish(std::vector<Line>& out);
    // Ends an escape sequence under way, the open line staying: before the
    // program's own text, which no peer's unfinished sequence may swallow.
    void end_sequence() { state_ = State::Ground; }

    // Characters of the open line.
    size_t open_cells() const { return cells_.size(); }

  private:
    enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
    static constexpr size_t MAX_PARAMS = 16;

    void ground(char32_t c, std::vector<Line>& out);
    bool control(char32_t c, std::vector<Line>& out);
    void put(char32_t c, std::vector<Line>& out);
    void end_line(std::vector<Line>& out);
    void csi_final(char32_t c);
    unsigned param(size_t i, unsigned fallback) const;

    State state_ = State::Ground;
    std::u32string cells_;
    size_t cursor_ = 0;
    bool started_ = false;  // the open line has taken a character, its stamp is set
    int64_t stamp_ = 0;
    // The CSI sequence under way.
    unsigned params_[MAX_PARAMS] = {};
    size_t param_count_ = 0;
    bool csi_plain_ = true;  // no private marker, no intermediate byte
    size_t string_chars_ = 0;
};

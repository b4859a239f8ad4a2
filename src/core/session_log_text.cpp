/*
 * Runs text one character at a time through a state machine that separates escape sequences from
 * what is shown. Shown characters land in a row of cells at a cursor, which control characters and
 * a few CSI sequences move or erase; a finished row is encoded and appended to the caller's
 * vector. All of this state lives in the object, so a line or sequence split between two feed()
 * calls carries on. The last open line comes out only through finish().
 */
#include "core/session_log_text.h"

#include <algorithm>

#include "core/terminal_text.h"

namespace {

// The code point at s[i] of valid UTF-8; i moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
    // The bytes after the lead are read without a bounds check, so the input must be complete,
    // valid UTF-8; feed() decodes before it calls this.
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    const char32_t c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        // The lead byte gives the high bits and each further byte six more: C3 A9 is (3 << 6) |
        // 0x29 = 0xE9.
        const char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return r;
    }
    if (c < 0xF0) {
        const char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return r;
    }
    const char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                       (b(i + 3) & 0x3F);
    i += 4;
    return r;
}

// The reverse of next_code_point: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t ESC = 0x1B, CAN = 0x18, SUB = 0x1A, BEL = 0x07;
constexpr unsigned MAX_PARAM_VALUE = 65535;

}  // namespace

void SessionLogText::feed(std::string_view text, int64_t stamp, std::vector<Line>& out) {
    // The session decoded each read already; this keeps a caller's stray
    // bytes out of the file all the same.
    const std::string valid = terminal_text::decode(text, TextCoding::Utf8);
    size_t i = 0;
    while (i < valid.size()) {
        const char32_t c = next_code_point(valid, i);
        // The first character of a line fixes its stamp, even one that shows nothing. A line
        // finished by a later feed() thus keeps the stamp of the text it began in.
        if (!started_) {
            started_ = true;
            stamp_ = stamp;
        }
        switch (state_) {
            case State::Ground:
                ground(c, out);
                break;
            case State::Escape:
                if (c == '[') {
                    state_ = State::Csi;
                    // Only the first slot is cleared here; the others are zeroed as a separator
                    // opens them. A count of 0 means no parameter was given.
                    param_count_ = 0;
                    params_[0] = 0;
                    csi_plain_ = true;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    // These open the strings whose content is not shown: OSC, DCS, SOS, PM and
                    // APC.
                    state_ = State::String;
                    string_chars_ = 0;
                } else if (c >= 0x20 && c <= 0x2F) {
                    state_ = State::EscapeIntermediate;
                } else if (c >= 0x30 && c <= 0x7E) {
                    state_ = State::Ground;
                    if (c == 'E') end_line(out);  // NEL: next line
                } else if (c == ESC) {
                    // a new escape begins
                } else if (!control(c, out)) {
                    state_ = State::Ground;  // not an escape after all; the character goes too
                }
                break;
            case State::EscapeIntermediate:
                if (c >= 0x20 && c <= 0x2F) break;
                if (c == ESC) {
                    state_ = State::Escape;
                } else if (!control(c, out)) {
                    state_ = State::Ground;
                }
                break;
            case State::Csi:
                if (c >= '0' && c <= '9') {
                    if (param_count_ == 0) param_count_ = 1;
                    unsigned& p = params_[param_count_ - 1];
                    // p never exceeds 65,535 beforehand, so the product and sum reach at most
                    // 655,359 and cannot overflow.
                    p = std::min(MAX_PARAM_VALUE, p * 10 + static_cast<unsigned>(c - '0'));
                } else if (c == ';' || c == ':') {
                    if (param_count_ == 0) param_count_ = 1;
                    // With all slots taken a separator opens no new one and further digits run
                    // into the last, which csi_final() does not read.
                    if (param_count_ < MAX_PARAMS) params_[param_count_++] = 0;
                } else if (c >= 0x3C && c <= 0x3F) {
                    csi_plain_ = false;  // private marker: nothing this log acts on
                } else if (c >= 0x20 && c <= 0x2F) {
                    csi_plain_ = false;
                } else if (c >= 0x40 && c <= 0x7E) {
                    // A sequence with a private marker or intermediate byte has another meaning
                    // than the plain one with the same final letter, so it is consumed without
                    // effect.
                    if (csi_plain_) csi_final(c);
                    state_ = State::Ground;
                } else if (c == ESC) {
                    state_ = State::Escape;
                } else if (!control(c, out)) {
                    state_ = State::Ground;
                }
                break;
            case State::String:
                if (c == BEL || c == 0x9C || c == CAN || c == SUB) {
                    state_ = State::Ground;
                } else if (c == ESC) {
                    state_ = State::StringEscape;
                } else if (++string_chars_ > MAX_STRING_CHARS) {
                    // The character that breaks the limit is already treated as shown text, so it
                    // is not lost.
                    state_ = State::Ground;
                    ground(c, out);
                }
                break;
            case State::StringEscape:
                if (c == '\\') {
                    state_ = State::Ground;
                } else {
                    // ESC that is no string terminator starts an escape of its own.
                    state_ = State::Escape;
                    // The character is encoded again because feed() takes bytes. The nested call
                    // starts in Escape with a single character, which cannot lead back to
                    // StringEscape, so the recursion is one level deep.
                    std::string again;
                    append_utf8(again, c);
                    feed(again, stamp, out);
                }
                break;
        }
    }
}

// C0 controls act inside escape sequences too, as on a terminal. Returns
// whether c was one.
bool SessionLogText::control(char32_t c, std::vector<Line>& out) {
    switch (c) {
        case '\n':
        case 0x0B:
        case 0x0C:
            end_line(out);
            return true;
        case '\r':
            // Only the cursor moves and the cells stay: "abc", a carriage return and "X" leave
            // "Xbc".
            cursor_ = 0;
            return true;
        case '\b':
            if (cursor_ > 0) --cursor_;
            return true;
        default:
            // Tab is left out so that ground() can store it. ESC, CAN and SUB are left out because
            // they change the state: inside a sequence, the false returned for CAN and SUB makes
            // feed() drop back to Ground.
            return c < 0x20 && c != '\t' && c != ESC && c != CAN && c != SUB;
    }
}

void SessionLogText::ground(char32_t c, std::vector<Line>& out) {
    if (c == ESC) {
        state_ = State::Escape;
    } else if (c == 0x9B) {
        // The one-character form of ESC "[", so it needs the same reset as that branch in feed().
        state_ = State::Csi;
        param_count_ = 0;
        params_[0] = 0;
        csi_plain_ = true;
    } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
        state_ = State::String;
        string_chars_ = 0;
    } else if (control(c, out)) {
    } else if (c == '\t' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F))) {
        // A tab takes one cell and is written as a tab, not widened to a tab stop.
        put(c, out);
    }
    // Other C0 and C1 controls and DEL show nothing.
}

void SessionLogText::put(char32_t c, std::vector<Line>& out) {
    if (cursor_ >= MAX_LINE_CELLS) {
        // The cut: what the line holds goes out, the rest starts a new one.
        const int64_t stamp = stamp_;
        end_line(out);
        // end_line() cleared the flag; setting it again keeps the next character from taking a new
        // stamp, so both parts of a cut line carry the same one.
        started_ = true;
        stamp_ = stamp;
    }
    if (cursor_ < cells_.size()) {
        cells_[cursor_] = c;
    } else {
        // The cursor may stand past the end after a move: "ab", three cells right, then "x" gives
        // "ab", three blanks and "x".
        cells_.resize(cursor_, U' ');
        cells_.push_back(c);
    }
    ++cursor_;
}

void SessionLogText::end_line(std::vector<Line>& out) {
    Line line{std::string(), stamp_};
    line.text.reserve(cells_.size());
    for (char32_t c : cells_) append_utf8(line.text, c);
    // Pushed even when no cell is filled, so blank lines stay in the log.
    out.push_back(std::move(line));
    cells_.clear();
    cursor_ = 0;
    started_ = false;
}

unsigned SessionLogText::param(size_t i, unsigned fallback) const {
    // An explicit 0 counts as missing, so a move by 0 goes one cell.
    return i < param_count_ && params_[i] != 0 ? params_[i] : fallback;
}

void SessionLogText::csi_final(char32_t c) {
    const size_t last = MAX_LINE_CELLS - 1;
    switch (c) {
        case 'K': {
            // Read directly rather than through param(), since 0 is a mode of its own here.
            const unsigned mode = param_count_ ? params_[0] : 0;
            if (mode == 0) {
                // The size check matters: with the cursor past the end, resize() would add cells
                // instead of erasing.
                if (cursor_ < cells_.size()) cells_.resize(cursor_);
            } else if (mode == 1) {
                // The cell under the cursor is erased too: "abcd" with the cursor at 2 keeps only
                // the "d", after three blanks.
                std::fill(cells_.begin(), cells_.begin() + std::min(cells_.size(), cursor_ + 1), U' ');
            } else if (mode == 2) {
                // The cursor stays where it is, so the next character is preceded by blanks.
                cells_.clear();
            }
            break;
        }
        case 'C':
            // Stopping at the last cell means a move alone never triggers the cut in put().
            cursor_ = std::min(last, cursor_ + param(0, 1));
            break;
        case 'D':
            // Limited to the cursor itself, as the unsigned value would wrap below 0: from 3, a
            // move of 10 ends at 0.
            cursor_ -= std::min<size_t>(cursor_, param(0, 1));
            break;
        case 'G':
        case '`':
            // Columns count from 1, so 5 means index 4. param() gives at least 1 here, which keeps
            // the subtraction from wrapping.
            cursor_ = std::min<size_t>(last, param(0, 1) - 1);
            break;
        default:
            break;  // colours, modes, other moves: nothing a line shows
    }
}

void SessionLogText::finish(std::vector<Line>& out) {
    if (!cells_.empty()) end_line(out);
    // Repeated for the case where no line was written: the cursor may have moved or a stamp been
    // taken without any cell being filled.
    cells_.clear();
    cursor_ = 0;
    started_ = false;
    state_ = State::Ground;
}

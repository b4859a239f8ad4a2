#include "core/terminal_emulator.h"

#include <vterm.h>

#include <algorithm>

namespace {
uint32_t rgb_of(const VTermColor& c) {
    return (uint32_t{c.rgb.red} << 16) | (uint32_t{c.rgb.green} << 8) | c.rgb.blue;
}

// A cell as the view needs it: colours resolved, defaults flagged.
void convert(const VTermScreen* screen, const VTermScreenCell& in, TerminalCell& out, TerminalRow& row) {
    out = TerminalCell{};
    if (in.chars[0] == 0xFFFFFFFFu) {
        out.width = 0;  // right half of a wide character
    } else {
        out.ch = in.chars[0];
        out.width = in.width == 2 ? 2 : 1;
        if (in.chars[0] && in.chars[1] && row.more.size() + 1 < UINT16_MAX) {
            out.more = static_cast<uint16_t>(row.more.size() + 1);
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && in.chars[k]; ++k) row.more.push_back(in.chars[k]);
            row.more.push_back(0);
        }
    }
    uint8_t a = 0;
    if (in.attrs.bold) a |= TerminalCell::BOLD;
    if (in.attrs.italic) a |= TerminalCell::ITALIC;
    if (in.attrs.underline == VTERM_UNDERLINE_DOUBLE) a |= TerminalCell::DOUBLE_UNDERLINE;
    else if (in.attrs.underline) a |= TerminalCell::UNDERLINE;
    if (in.attrs.reverse) a |= TerminalCell::REVERSE;
    if (in.attrs.strike) a |= TerminalCell::STRIKE;
    if (VTERM_COLOR_IS_DEFAULT_FG(&in.fg)) {
        a |= TerminalCell::DEFAULT_FG;
    } else {
        VTermColor c = in.fg;
        vterm_screen_convert_color_to_rgb(screen, &c);
        out.fg = rgb_of(c);
    }
    if (VTERM_COLOR_IS_DEFAULT_BG(&in.bg)) {
        a |= TerminalCell::DEFAULT_BG;
    } else {
        VTermColor c = in.bg;
        vterm_screen_convert_color_to_rgb(screen, &c);
        out.bg = rgb_of(c);
    }
    out.attrs = a;
}

VTermKey vterm_key(TerminalKey k, int n) {
    switch (k) {
        case TerminalKey::enter: return VTERM_KEY_ENTER;
        case TerminalKey::tab: return VTERM_KEY_TAB;
        case TerminalKey::backspace: return VTERM_KEY_BACKSPACE;
        case TerminalKey::escape: return VTERM_KEY_ESCAPE;
        case TerminalKey::up: return VTERM_KEY_UP;
        case TerminalKey::down: return VTERM_KEY_DOWN;
        case TerminalKey::left: return VTERM_KEY_LEFT;
        case TerminalKey::right: return VTERM_KEY_RIGHT;
        case TerminalKey::insert: return VTERM_KEY_INS;
        case TerminalKey::del: return VTERM_KEY_DEL;
        case TerminalKey::home: return VTERM_KEY_HOME;
        case TerminalKey::end: return VTERM_KEY_END;
        case TerminalKey::page_up: return VTERM_KEY_PAGEUP;
        case TerminalKey::page_down: return VTERM_KEY_PAGEDOWN;
        case TerminalKey::function: return static_cast<VTermKey>(VTERM_KEY_FUNCTION(std::clamp(n, 1, 12)));
    }
    return VTERM_KEY_NONE;
}
}  // namespace

struct TerminalEmulator::Callbacks {
    static TerminalEmulator& self(void* user) { return *static_cast<TerminalEmulator*>(user); }

    static int damage(VTermRect r, void* user) {
        // libvterm 0.1.4 merges an erase above the cursor on the top row
        // (CSI 1 J) into an empty rectangle of no rows: its row is marked.
        self(user).mark_rows(r.start_row, std::max(r.end_row, r.start_row + 1));
        return 1;
    }
    static int moverect(VTermRect dest, VTermRect, void* user) {
        self(user).mark_rows(dest.start_row, dest.end_row);
        return 1;
    }
    static int movecursor(VTermPos pos, VTermPos, int visible, void* user) {
        auto& t = self(user);
        t.cursor_row_ = pos.row;
        t.cursor_col_ = pos.col;
        t.cursor_visible_ = visible != 0;
        t.changed_ = true;
        return 1;
    }
    static int settermprop(VTermProp prop, VTermValue* val, void* user) {
        auto& t = self(user);
        switch (prop) {
            case VTERM_PROP_CURSORVISIBLE: t.cursor_visible_ = val->boolean != 0; break;
            case VTERM_PROP_ALTSCREEN: t.alt_screen_ = val->boolean != 0; break;
            case VTERM_PROP_REVERSE: t.reverse_screen_ = val->boolean != 0; break;
            case VTERM_PROP_MOUSE: t.mouse_mode_ = std::clamp(val->number, 0, 3); break;
            case VTERM_PROP_TITLE:
                if (val->string) t.set_title(val->string);
                break;
            default: break;
        }
        t.changed_ = true;
        return 1;
    }
    static int bell(void*) { return 1; }
    static int resize(int, int, void*) { return 1; }
    static int sb_pushline(int cols, const VTermScreenCell* cells, void* user) {
        auto& t = self(user);
        TerminalRow& row = t.pushed_;
        // Trailing blanks on the default background are not kept: most
        // lines are short, so only their text is converted.
        int used = cols;
        while (used > 0 && cells[used - 1].chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cells[used - 1].bg) &&
               !cells[used - 1].attrs.reverse)
            --used;
        row.cells.resize(static_cast<size_t>(used));
        row.more.clear();
        for (int c = 0; c < used; ++c) convert(t.screen_, cells[c], row.cells[static_cast<size_t>(c)], row);
        t.scrollback_->push(row);
        ++t.pushed_count_;
        t.changed_ = true;
        return 1;
    }
    // Lines do not come back from the scrollback when the screen grows.
    static int sb_popline(int, VTermScreenCell*, void*) { return 0; }

    static void output(const char* s, size_t len, void* user) { self(user).send_out(std::string_view(s, len)); }

    // Sequences libvterm does not know: OSC 52 (clipboard writes) among them,
    // which are refused by doing nothing.
    static int osc_fallback(const char*, size_t, void*) { return 1; }
    static int dcs_fallback(const char*, size_t, void*) { return 1; }
};

namespace {
const VTermScreenCallbacks SCREEN_CALLBACKS = {
    .damage = &TerminalEmulator::Callbacks::damage,
    .moverect = &TerminalEmulator::Callbacks::moverect,
    .movecursor = &TerminalEmulator::Callbacks::movecursor,
    .settermprop = &TerminalEmulator::Callbacks::settermprop,
    .bell = &TerminalEmulator::Callbacks::bell,
    .resize = &TerminalEmulator::Callbacks::resize,
    .sb_pushline = &TerminalEmulator::Callbacks::sb_pushline,
    .sb_popline = &TerminalEmulator::Callbacks::sb_popline,
};
const VTermParserCallbacks FALLBACKS = {
    .text = nullptr,
    .control = nullptr,
    .escape = nullptr,
    .csi = nullptr,
    .osc = &TerminalEmulator::Callbacks::osc_fallback,
    .dcs = &TerminalEmulator::Callbacks::dcs_fallback,
    .resize = nullptr,
};
}  // namespace

TerminalEmulator::TerminalEmulator(int cols, int rows, std::shared_ptr<TerminalScrollback> scrollback)
    : scrollback_(scrollback ? std::move(scrollback) : std::make_shared<TerminalScrollback>()) {
    cols_ = std::clamp(cols, MIN_COLS, MAX_COLS);
    rows_ = std::clamp(rows, MIN_ROWS, MAX_ROWS);
    lines_.assign(static_cast<size_t>(rows_), nullptr);
    dirty_.assign(static_cast<size_t>(rows_), true);
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &Callbacks::output, this);
    state_ = vterm_obtain_state(vt_);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &SCREEN_CALLBACKS, this);
    vterm_screen_set_unrecognised_fallbacks(screen_, &FALLBACKS, this);
    // Row-wise damage: one call per changed row rather than per cell.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    // libvterm 0.1.4 loops for ever on a repeat (CSI b) before any character
    // was drawn: a blank drawn first gives it one.
    vterm_input_write(vt_, " \r", 2);
}

TerminalEmulator::~TerminalEmulator() {
    vterm_free(vt_);
}

void TerminalEmulator::set_default_colors(uint32_t fg, uint32_t bg) {
    VTermColor f, b;
    vterm_color_rgb(&f, (fg >> 16) & 0xFF, (fg >> 8) & 0xFF, fg & 0xFF);
    vterm_color_rgb(&b, (bg >> 16) & 0xFF, (bg >> 8) & 0xFF, bg & 0xFF);
    vterm_state_set_default_colors(state_, &f, &b);
    mark_rows(0, rows_);
}

void TerminalEmulator::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    fed_bytes_ += bytes.size();
    // libvterm takes a character split across two writes for two broken
    // ones: the unfinished end of a read waits for the next.
    std::string joined;
    if (!partial_.empty()) {
        joined = partial_ + std::string(bytes);
        partial_.clear();
        bytes = joined;
    }
    // A character cut by the end of the read waits for the rest.
    for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const std::string_view tail = bytes.substr(bytes.size() - k);
        const auto lead = static_cast<unsigned char>(tail[0]);
        if ((lead & 0xC0) == 0x80) continue;
        if (utf8_length(lead) > k && utf8_valid_prefix(tail) == k) {
            partial_.assign(tail);
            bytes.remove_suffix(k);
        }
        break;
    }
    if (!bytes.empty()) {
        SeqScan at_start = scan_;
        at_start.state = Seq::ground;  // where libvterm reads each write from
        std::string safe;
        guard_csi(bytes, safe);
        bytes = safe;
        if (!bytes.empty()) write_input(bytes, at_start);
    }
    changed_ = true;
}

// libvterm 0.1.4 writes past its array of 16 CSI arguments when a sequence
// has more: from the 16th separator on, the arguments of a sequence are
// dropped here. The states follow libvterm's parser (in UTF-8 mode: no 8-bit
// C1), and carry over from one read to the next.
bool TerminalEmulator::SeqScan::step(unsigned char c) {
    constexpr int MAX_SEPARATORS = 15;
    bool drop = false;
    if (c == 0x00 || c == 0x7F) {
        // ignored everywhere
    } else if (c == 0x18 || c == 0x1A) {
        state = Seq::ground;
    } else if (c == 0x1B) {
        // Also inside a string: ESC ends it, and what follows is read
        // as an escape sequence (ESC \\ ends it plainly).
        state = Seq::escape;
    } else if (c == 0x07 && state == Seq::string) {
        // BEL ends a DCS too in libvterm 0.1.4.
        state = Seq::ground;
    } else if (c < 0x20) {
        // other controls are carried out inside any sequence
        if (c == 0x0E) shifted = 1;  // SO
        if (c == 0x0F) shifted = 0;  // SI
    } else {
        switch (state) {
            case Seq::ground:
                // A single shift ends with the first byte drawn in the other
                // set; libvterm drops bytes it has nothing for and waits on.
                if (c < 0x7F || (c >= 0xA0 && c != 0xFF)) single_shift = false;
                break;
            case Seq::string:
                break;
            case Seq::escape:
            case Seq::escape_intermediate:
                // libvterm 0.1.4 starts a CSI at ESC [ also after
                // intermediates; taking more for a CSI only drops more.
                if (c == '[') {
                    state = Seq::csi;
                    separators = 0;
                } else if (c == ']' || c == 'P') {
                    // 0.1.4 knows no other strings (APC, PM, SOS).
                    state = Seq::string;
                } else if (c >= 0x20 && c <= 0x2F) {
                    if (state == Seq::escape) designating = static_cast<char>(c);
                    state = Seq::escape_intermediate;
                } else if (c < 0x80) {
                    // The end of an escape: character sets and shifts.
                    if (state == Seq::escape_intermediate && designating == '(') g0_ascii = c == 'B';
                    else if (state == Seq::escape_intermediate && (designating == ')' || designating == '-'))
                        g1_ascii = c == 'B';
                    else if (state == Seq::escape && c == 'c') g0_ascii = g1_ascii = true, shifted = 0;
                    else if (state == Seq::escape && (c == 'n' || c == 'o' || c == '|' || c == '}' || c == '~'))
                        shifted = 2;
                    else if (state == Seq::escape && (c == 'N' || c == 'O')) single_shift = true;
                    designating = 0;
                    state = Seq::ground;
                }  // a byte beyond ASCII leaves the escape open
                break;
            case Seq::csi:
                if (c == ';' || c == ':') {
                    drop = ++separators > MAX_SEPARATORS;
                } else if (c >= '0' && c <= '9') {
                    drop = separators > MAX_SEPARATORS;
                } else if (c >= 0x3C && c <= 0x3F) {
                    // leader bytes
                } else if (c >= 0x20 && c <= 0x2F) {
                    state = Seq::csi_intermediate;
                } else {
                    state = Seq::ground;
                }
                break;
            case Seq::csi_intermediate:
                if (c < 0x20 || c > 0x2F) state = Seq::ground;
                break;
        }
    }
    return drop;
}

// held: ESC [ and parameters of a CSI that ends in 'b', with whatever
// controls came inside. A repeat (no leader, no intermediate after '[')
// gives its count (1 to MAX_COLS) and the controls, in order.
bool TerminalEmulator::repeat_count(const std::string& held, std::string& controls, long& n) {
    size_t i = 1;
    auto ignorable = [](unsigned char b) { return (b < 0x20 && b != 0x1B) || b == 0x7F || b >= 0x80; };
    for (; i < held.size() && held[i] != '['; ++i) {
        const auto b = static_cast<unsigned char>(held[i]);
        if (ignorable(b)) {
            if (b < 0x20 && b != 0) controls.push_back(static_cast<char>(b));
        } else if (b < 0x20 || b > 0x2F) {
            return false;
        }
    }
    if (held.empty() || held[0] != '\x1b' || i >= held.size()) return false;
    long value = 0;
    bool first = true;
    for (++i; i < held.size(); ++i) {
        const auto b = static_cast<unsigned char>(held[i]);
        if (ignorable(b)) {
            if (b < 0x20 && b != 0) controls.push_back(static_cast<char>(b));
        } else if (b >= '0' && b <= '9') {
            if (first && value < MAX_COLS) value = value * 10 + (b - '0');
        } else if (b == ';' || b == ':') {
            first = false;
        } else {
            return false;  // a leader: another command
        }
    }
    n = std::clamp<long>(value, 1, MAX_COLS);
    return true;
}

// held: ESC [ and what followed, controls included: whether its leader is
// '?' (a DEC mode).
bool TerminalEmulator::dec_mode(const std::string& held) {
    const size_t open = held.find('[');
    if (open == std::string::npos) return false;
    for (size_t i = open + 1; i < held.size(); ++i) {
        const auto b = static_cast<unsigned char>(held[i]);
        if (b >= 0x20 && b != 0x7F) return b == '?';
    }
    return false;
}

bool TerminalEmulator::guard_csi(std::string_view bytes, std::string& safe) {
    // Also: libvterm 0.1.4 loops for ever on a repeat (CSI Ps b) after a
    // character of no width. Every CSI is held back until it ends; a repeat
    // becomes the last character drawn, written out that many times (at most
    // a row), which is what it means.
    safe.clear();
    safe.reserve(bytes.size() + held_.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const Seq before = scan_.state;
        const bool shifted_before = scan_.single_shift;
        const bool drop = scan_.step(c);
        if (before == Seq::string) {
            // A string (OSC, DCS) is held until it ends and then passed on
            // whole, so that libvterm never stands inside one between writes
            // (a resize writes sequences of its own). Controls inside it are
            // carried out as they come, as libvterm does; its text is kept up
            // to a bound, beyond which libvterm keeps nothing either.
            if (scan_.state == Seq::string) {
                if (c < 0x20) {
                    if (c != 0) safe.push_back(static_cast<char>(c));
                } else if (c != 0x7F && string_.size() < STRING_MAX) {
                    string_.push_back(static_cast<char>(c));
                }
                continue;
            }
            if (c == 0x1B) {
                // ST (ESC \\) may follow: the string waits with the escape.
                held_.assign(1, '\x1b');
                continue;
            }
            if (c == 0x07) {
                safe += string_;
                safe.push_back('\a');
            }
            string_.clear();  // ended, or cancelled (CAN, SUB)
            continue;
        }
        if (!string_.empty() && (scan_.state != Seq::escape || c == 0x1B)) {
            // The escape after a string: ST ends it; anything else leaves it
            // unfinished, and libvterm drops it. Controls inside the escape
            // are carried out before it, to the same effect.
            if (before == Seq::escape && c == '\\') {
                for (size_t k = 1; k < held_.size(); ++k)
                    if (static_cast<unsigned char>(held_[k]) < 0x20 && held_[k] != 0) safe.push_back(held_[k]);
                safe += string_;
                safe += "\x1b\\";
                string_.clear();
                held_.clear();
                continue;
            }
            string_.clear();
        }
        if (!held_.empty()) {
            // Held while the escape or the CSI is open (controls inside it
            // included: libvterm carries them out and goes on).
            if (c == 0x1B) {
                // A new escape cancels the one held, in libvterm too: only
                // the controls inside it go on. (Its ESC passed on would stay
                // open in libvterm when a repeat after the new one draws
                // nothing, and take the next bytes for a sequence.)
                for (size_t k = 1; k < held_.size(); ++k)
                    if (static_cast<unsigned char>(held_[k]) < 0x20 && held_[k] != 0) safe.push_back(held_[k]);
                held_.assign(1, '\x1b');
                continue;
            }
            if (scan_.state == Seq::csi || scan_.state == Seq::csi_intermediate || scan_.state == Seq::escape ||
                scan_.state == Seq::escape_intermediate) {
                if (!drop) held_.push_back(static_cast<char>(c));
                if (held_.size() > 256) {
                    // Too long to be anything: passed on and cancelled (CAN),
                    // so that no repeat can end it.
                    safe += held_;
                    safe.push_back('\x18');
                    held_.clear();
                    scan_.state = Seq::ground;
                }
                continue;
            }
            if (before == Seq::csi && c == 'b') {
                std::string controls;
                long n = -1;
                if (repeat_count(held_, controls, n)) {
                    safe += controls;
                    for (long r = 0; r < n && !last_char_.empty(); ++r) safe += last_char_;
                    held_.clear();
                    continue;
                }
            }
            if (scan_.state == Seq::string) {
                string_ = held_;
                string_.push_back(static_cast<char>(c));
                held_.clear();
                continue;
            }
            // libvterm 0.1.4 restores a cursor saved before the screen
            // shrank as it was, off the screen (an erase there writes out of
            // bounds): after a restore (DECRC, or a DEC mode reset such as
            // 1048/1049) a DEC mode set of no mode has it clamp the cursor,
            // as it does after every CSI it carries out.
            const bool restore = (before == Seq::escape && c == '8') || (before == Seq::csi && c == 'l' && dec_mode(held_));
            safe += held_;
            held_.clear();
            if (restore) {
                safe.push_back(static_cast<char>(c));
                safe += CLAMP_CURSOR;
                continue;
            }
        }
        if (c == 0x1B) {
            held_.assign(1, '\x1b');
            continue;
        }
        if (drop) continue;
        if (before == Seq::ground && scan_.state == Seq::ground && c >= 0x80 && !shifted_before) {
            // Text beyond ASCII reaches libvterm as whole, valid UTF-8
            // characters only, so that its decoder never waits inside one
            // when a control, a sequence or the end of a write comes: it
            // would join the bytes around them (and its per-write choice of
            // decoder) into other characters. A broken one is U+FFFD. A C1
            // control sent as UTF-8 (U+0080..U+009F) is dropped: libvterm
            // gives it the width -1, the cursor goes left of the first
            // column, and the next erase there writes through a null cell.
            const size_t n = utf8_valid_prefix(bytes.substr(i));
            if (n >= 2 && n == utf8_length(c)) {
                for (size_t k = 1; k < n; ++k) scan_.step(static_cast<unsigned char>(bytes[i + k]));
                const bool c1 = c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
                if (!c1) {
                    safe.append(bytes.substr(i, n));
                    last_char_.assign(bytes.substr(i, n));
                }
                i += n - 1;
                continue;
            }
            for (size_t k = 1; k < std::max<size_t>(n, 1); ++k) scan_.step(static_cast<unsigned char>(bytes[i + k]));
            i += std::max<size_t>(n, 1) - 1;
            safe += REPLACEMENT;
            last_char_ = REPLACEMENT;
            continue;
        }
        safe.push_back(static_cast<char>(c));
        // The last character drawn, for a repeat (one of another character
        // set beyond ASCII is not kept: written again it would be UTF-8).
        if (scan_.state == Seq::ground && before == Seq::ground && c >= 0x20 && c != 0x7F) {
            if (c < 0x80) last_char_.assign(1, static_cast<char>(c));
            else last_char_.clear();
        }
    }
    return true;
}

// The length of a UTF-8 character from its first byte (0: no first byte).
size_t TerminalEmulator::utf8_length(unsigned char b) {
    return b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
}

// How many bytes from the start are a valid UTF-8 character or the start of
// one (no overlong forms, surrogates or code points beyond U+10FFFF).
size_t TerminalEmulator::utf8_valid_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    const size_t n = utf8_length(b0);
    if (n == 0) return 0;
    size_t k = 1;
    for (; k < n && k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1 && b0 == 0xE0) lo = 0xA0;
        if (k == 1 && b0 == 0xED) hi = 0x9F;
        if (k == 1 && b0 == 0xF0) lo = 0x90;
        if (k == 1 && b0 == 0xF4) hi = 0x8F;
        if (b < lo || b > hi) break;
    }
    return k;
}

void TerminalEmulator::write_input(std::string_view bytes, SeqScan scan) {
    // Plain lines (printable ASCII, each at most a row wide, ended by CR LF)
    // at the start of the input: what a flood of output is made of.
    // Up to the first line break as usual: the input may start in the
    // middle of a line.
    const size_t first_break = bytes.find("\r\n");
    if (first_break == std::string_view::npos || bytes.size() - first_break < 64) {
        vterm_input_write(vt_, bytes.data(), bytes.size());
        return;
    }
    vterm_input_write(vt_, bytes.data(), first_break + 2);
    // Plain lines are text only where no sequence is open (digits and line
    // breaks inside a CSI are its arguments and controls) and ASCII is
    // drawn as it is (not DEC line drawing).
    for (size_t i = 0; i < first_break + 2; ++i) scan.step(static_cast<unsigned char>(bytes[i]));
    bytes.remove_prefix(first_break + 2);
    if (scan.state != Seq::ground || !scan.ascii_drawn_as_is()) {
        vterm_input_write(vt_, bytes.data(), bytes.size());
        return;
    }
    for (bool retried = false;; retried = true) {
        lines_in_.clear();
        size_t at = 0;
        while (at < bytes.size()) {
            size_t i = at;
            while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] < 0x7F) ++i;
            if (i + 1 >= bytes.size() || bytes[i] != '\r' || bytes[i + 1] != '\n' ||
                i - at > static_cast<size_t>(cols_))
                break;
            lines_in_.push_back(bytes.substr(at, i - at));
            at = i + 2;
        }
        if (lines_in_.size() < 2 * static_cast<size_t>(rows_) + 2 || rows_ < 2) break;
        // libvterm moves the whole screen up for every line feed and reads
        // every line leaving it cell by cell. When many plain lines scroll
        // through a full-screen region, the lines that would only pass
        // through go to the scrollback directly and the screen is drawn once
        // with the last ones: the same screen and scrollback, without the
        // moves. The first line goes through libvterm as usual and shows
        // whether that holds: it scrolled the screen's top line off, the
        // cursor came to the start of the bottom row, the pen is plain and
        // the text came out as sent.
        const size_t probe = lines_in_[0].size() + 2;
        const uint64_t pushed_before = pushed_count_;
        vterm_input_write(vt_, bytes.data(), probe);
        if (!plain_scrolling(lines_in_[0], pushed_before)) {
            if (retried) {
                bytes.remove_prefix(probe);
                break;
            }
            // A screen not yet full: a screenful of lines fills it, then look again.
            const size_t fill = static_cast<size_t>(lines_in_[static_cast<size_t>(rows_)].data() - bytes.data());
            vterm_input_write(vt_, bytes.data() + probe, fill - probe);
            bytes.remove_prefix(fill);
            continue;
        }
        const size_t m = lines_in_.size() - 1;  // lines after the first
        const size_t r = static_cast<size_t>(rows_);
        for (int row = 0; row + 1 < rows_; ++row) scrollback_->push(read_row(row));
        scrollback_->push_plain(lines_in_, 1, m - r + 2);
        pushed_count_ += static_cast<uint64_t>(rows_ - 1) + (m - r + 1);
        lines_passed_ += m - r + 1;
        std::string tail = "\x1b[H\x1b[J";
        for (size_t k = m - r + 2; k <= m; ++k) {
            tail.append(lines_in_[k]);
            tail.append("\r\n");
        }
        vterm_input_write(vt_, tail.data(), tail.size());
        bytes.remove_prefix(at);
        break;
    }
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

bool TerminalEmulator::plain_scrolling(std::string_view first_line, uint64_t pushed_before) {
    if (alt_screen_ || pushed_count_ != pushed_before + 1) return false;
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    if (pos.row != rows_ - 1 || pos.col != 0) return false;
    VTermValue v;
    for (VTermAttr a : {VTERM_ATTR_BOLD, VTERM_ATTR_UNDERLINE, VTERM_ATTR_ITALIC, VTERM_ATTR_BLINK, VTERM_ATTR_REVERSE,
                        VTERM_ATTR_STRIKE, VTERM_ATTR_FONT}) {
        if (!vterm_state_get_penattr(state_, a, &v)) return false;
        if (vterm_get_attr_type(a) == VTERM_VALUETYPE_BOOL ? v.boolean != 0 : v.number != 0) return false;
    }
    if (!vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &v) || !VTERM_COLOR_IS_DEFAULT_FG(&v.color))
        return false;
    if (!vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v) || !VTERM_COLOR_IS_DEFAULT_BG(&v.color))
        return false;
    // Another character set (DEC line drawing) would have changed the text.
    std::string_view want = first_line;
    while (!want.empty() && want.back() == ' ') want.remove_suffix(1);
    return read_row(rows_ - 2).text() == want;
}

void TerminalEmulator::resize(int cols, int rows) {
    cols = std::clamp(cols, MIN_COLS, MAX_COLS);
    rows = std::clamp(rows, MIN_ROWS, MAX_ROWS);
    if (cols == cols_ && rows == rows_) return;
    // Every sequence written here is read from libvterm's ground state: the
    // feed holds back escapes, CSIs and strings until they end.
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    pos.row = std::clamp(pos.row, 0, rows_ - 1);
    pos.col = std::clamp(pos.col, 0, cols_ - 1);
    // libvterm 0.1.4 keeps a scroll region (and left/right margins) that no
    // longer fit and then moves memory of a negative size: both become the
    // whole screen again (programs set theirs anew on a resize), before the
    // resize, so that the cursor moves below are absolute, origin mode or
    // not.
    std::string fix = "\x1b[r\x1b[s";
    if (!alt_screen_ && rows < rows_) {
        // Fewer rows: libvterm pushes rows off the top until its lowest
        // written row fits, the cursor's own line too when it stands higher,
        // and the cursor row goes negative (reads and writes out of bounds).
        // Rows that would not fit with the cursor's line kept on the screen
        // are erased first; it then pushes at most the rows above the cursor.
        int last = rows_ - 1;
        while (last >= rows && last != pos.row && vterm_screen_is_eol(screen_, VTermPos{last, 0})) --last;
        if (last - pos.row >= rows) fix += "\x1b[" + std::to_string(pos.row + rows + 1) + "H\x1b[J";
    }
    fix += "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
    vterm_input_write(vt_, fix.data(), fix.size());
    cols_ = cols;
    rows_ = rows;
    // The rows take the new size first: libvterm reports damage while it
    // resizes.
    lines_.assign(static_cast<size_t>(rows_), nullptr);
    dirty_.assign(static_cast<size_t>(rows_), true);
    vterm_set_size(vt_, rows_, cols_);
    vterm_state_get_cursorpos(state_, &pos);
    if (pos.row < 0 || pos.row >= rows_ || pos.col < 0 || pos.col >= cols_) {
        vterm_input_write(vt_, CLAMP_CURSOR, std::char_traits<char>::length(CLAMP_CURSOR));
        vterm_state_get_cursorpos(state_, &pos);
    }
    cursor_row_ = pos.row;
    cursor_col_ = pos.col;
    changed_ = true;
}

void TerminalEmulator::key(TerminalKey k, int mods, int function_number) {
    vterm_keyboard_key(vt_, vterm_key(k, function_number), static_cast<VTermModifier>(mods & 7));
}

void TerminalEmulator::character(char32_t c, int mods) {
    if (c == 0 || c > 0x10FFFF) return;
    if (mods & MOD_CTRL) {
        // The control codes of the keys a shell user presses with Ctrl,
        // sent as xterm sends them.
        char32_t code = 0x110000;
        if (c >= U'a' && c <= U'z') code = c - U'a' + 1;
        else if (c >= U'A' && c <= U'Z') code = c - U'A' + 1;
        else if (c == U'@' || c == U' ' || c == U'2') code = 0;
        else if (c == U'[' || c == U'3') code = 0x1B;
        else if (c == U'\\' || c == U'4') code = 0x1C;
        else if (c == U']' || c == U'5') code = 0x1D;
        else if (c == U'^' || c == U'6') code = 0x1E;
        else if (c == U'_' || c == U'7' || c == U'/') code = 0x1F;
        else if (c == U'8' || c == U'?') code = 0x7F;
        if (code <= 0x7F) {
            char bytes[2] = {'\x1b', static_cast<char>(code)};
            if (mods & MOD_ALT) send_out(std::string_view(bytes, 2));
            else send_out(std::string_view(bytes + 1, 1));
            return;
        }
    }
    vterm_keyboard_unichar(vt_, static_cast<uint32_t>(c), static_cast<VTermModifier>(mods & MOD_ALT));
}

void TerminalEmulator::paste(std::string_view utf8) {
    vterm_keyboard_start_paste(vt_);
    std::string text;
    text.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char ch = utf8[i];
        if (ch == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        // An end marker inside the text would end the paste early and run the rest.
        if (ch == '\x1b') continue;
        text.push_back(ch == '\n' ? '\r' : ch);
    }
    send_out(text);
    vterm_keyboard_end_paste(vt_);
}

void TerminalEmulator::mouse_move(int row, int col, int mods) {
    vterm_mouse_move(vt_, std::clamp(row, 0, rows_ - 1), std::clamp(col, 0, cols_ - 1),
                     static_cast<VTermModifier>(mods & 7));
}

void TerminalEmulator::mouse_button(int button, bool pressed, int mods) {
    // libvterm 0.1.4 reports a press even when no mode asked for one.
    if (mouse_mode_ == 0) return;
    vterm_mouse_button(vt_, button, pressed, static_cast<VTermModifier>(mods & 7));
}

void TerminalEmulator::focus(bool in) {
    if (in) vterm_state_focus_in(state_);
    else vterm_state_focus_out(state_);
}

void TerminalEmulator::mark_rows(int from, int to) {
    from = std::max(0, from);
    to = std::min(rows_, to);
    for (int r = from; r < to; ++r) dirty_[static_cast<size_t>(r)] = true;
    changed_ = true;
}

TerminalRow TerminalEmulator::read_row(int row) const {
    TerminalRow out;
    out.cells.resize(static_cast<size_t>(cols_));
    VTermScreenCell cell;
    for (int c = 0; c < cols_; ++c) {
        vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell);
        convert(screen_, cell, out.cells[static_cast<size_t>(c)], out);
    }
    return out;
}

TerminalSnapshot TerminalEmulator::snapshot() {
    vterm_screen_flush_damage(screen_);
    for (int r = 0; r < rows_; ++r) {
        if (!dirty_[static_cast<size_t>(r)] && lines_[static_cast<size_t>(r)]) continue;
        lines_[static_cast<size_t>(r)] = std::make_shared<const TerminalRow>(read_row(r));
        dirty_[static_cast<size_t>(r)] = false;
    }
    changed_ = false;
    TerminalSnapshot s;
    s.cols = cols_;
    s.rows = rows_;
    s.lines = lines_;
    s.cursor_row = std::clamp(cursor_row_, 0, rows_ - 1);
    s.cursor_col = std::clamp(cursor_col_, 0, cols_ - 1);
    s.cursor_visible = cursor_visible_;
    s.alt_screen = alt_screen_;
    s.reverse_screen = reverse_screen_;
    s.mouse_mode = mouse_mode_;
    s.scrollback_end = scrollback_->end_number();
    s.title = title_;
    s.frame = ++frame_;
    return s;
}

std::string TerminalEmulator::row_text(int row) const {
    if (row < 0 || row >= rows_) return {};
    return read_row(row).text();
}

void TerminalEmulator::set_title(std::string_view raw) {
    // Printable characters only, bounded: a title is shown in the top bar.
    std::string out;
    size_t chars = 0;
    size_t i = 0;
    while (i < raw.size() && chars < TITLE_MAX_CHARS) {
        const auto b = static_cast<unsigned char>(raw[i]);
        const int n = b < 0x80 ? 0 : b >= 0xC2 && b < 0xE0 ? 1 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xF0 && b < 0xF5 ? 3 : -1;
        if (n < 0) {
            ++i;
            continue;
        }
        char32_t c = n == 0 ? b : b & (0x3F >> n);
        int k = 1;
        for (; k <= n; ++k) {
            const size_t at = i + static_cast<size_t>(k);
            if (at >= raw.size() || (static_cast<unsigned char>(raw[at]) & 0xC0) != 0x80) break;
            c = (c << 6) | (static_cast<unsigned char>(raw[at]) & 0x3F);
        }
        if (k <= n) {
            ++i;
            continue;
        }
        i += static_cast<size_t>(n) + 1;
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;
        terminal_cells::append_utf8(out, c);
        ++chars;
    }
    title_ = std::move(out);
}

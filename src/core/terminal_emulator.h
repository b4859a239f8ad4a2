#pragma once
// An xterm-compatible screen (libvterm): fed the bytes a program writes, it
// keeps the screen, the alternate screen and the cursor, sends answers to
// the program's queries through its output, turns keys, pastes and mouse
// events into the bytes the program expects in its current modes, and hands
// the lines it scrolls off to a TerminalScrollback. One thread at a time;
// no toolkit. Every byte it is fed is untrusted: libvterm bounds its own
// buffers, and what leaves it (title, answers) is checked here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_cell.h"
#include "core/terminal_scrollback.h"

struct VTerm;
struct VTermScreen;
struct VTermState;

enum class TerminalKey {
    enter,
    tab,
    backspace,
    escape,
    up,
    down,
    left,
    right,
    insert,
    del,
    home,
    end,
    page_up,
    page_down,
    function,  // F1..F12: with its number
};

// Modifier bits as libvterm numbers them.
enum TerminalMods : int { MOD_NONE = 0, MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4 };

class TerminalEmulator {
  public:
    static constexpr const char* TERM = "xterm-256color";
    static constexpr size_t TITLE_MAX_CHARS = 256;
    // libvterm 0.1.4 reads and writes out of bounds on wide characters,
    // controls and combining marks in narrow screens (fuzzing found it at
    // one to seven columns), and moves memory of a negative size scrolling
    // a screen one row high.
    static constexpr int MIN_COLS = 10;
    static constexpr int MIN_ROWS = 2;
    static constexpr int MAX_COLS = 1000;
    static constexpr int MAX_ROWS = 500;

    // Receives the bytes the program is to get: answers, keys, pastes.
    using Output = std::function<void(std::string_view)>;

    TerminalEmulator(int cols, int rows, std::shared_ptr<TerminalScrollback> scrollback =
                                             std::make_shared<TerminalScrollback>());
    ~TerminalEmulator();
    TerminalEmulator(const TerminalEmulator&) = delete;
    TerminalEmulator& operator=(const TerminalEmulator&) = delete;

    void set_output(Output out) { output_ = std::move(out); }
    // Default colours as 0xRRGGBB (what DEFAULT_FG / DEFAULT_BG cells show).
    void set_default_colors(uint32_t fg, uint32_t bg);

    void feed(std::string_view bytes);
    // Sizes are clamped to MIN_COLS..MAX_COLS and MIN_ROWS..MAX_ROWS.
    void resize(int cols, int rows);
    int cols() const { return cols_; }
    int rows() const { return rows_; }

    void key(TerminalKey k, int mods = MOD_NONE, int function_number = 0);
    // A typed character; with MOD_CTRL a letter becomes its control code,
    // with MOD_ALT it goes after an Escape.
    void character(char32_t c, int mods = MOD_NONE);
    // Pasted text: in bracketed-paste mode between the markers; line breaks
    // become carriage returns, as a typist's Enter would send.
    void paste(std::string_view utf8);
    // Mouse events in cell coordinates; reported only in the modes the
    // program asked for (1000/1002/1003, 1006 or the old encoding).
    // button: 1 left, 2 middle, 3 right, 4/5 wheel up/down.
    void mouse_move(int row, int col, int mods = MOD_NONE);
    void mouse_button(int button, bool pressed, int mods = MOD_NONE);
    void focus(bool in);

    // The screen now: rows changed since the last call are read again, the
    // others are shared with the previous snapshot.
    TerminalSnapshot snapshot();
    // Cheap checks without a snapshot.
    bool changed() const { return changed_; }
    const std::string& title() const { return title_; }
    int mouse_mode() const { return mouse_mode_; }
    bool alt_screen() const { return alt_screen_; }
    const std::shared_ptr<TerminalScrollback>& scrollback() const { return scrollback_; }
    uint64_t fed_bytes() const { return fed_bytes_; }
    // Plain lines that went to the scrollback without passing the screen.
    uint64_t lines_passed() const { return lines_passed_; }

    // The row as text (tests).
    std::string row_text(int row) const;

    struct Callbacks;  // libvterm's, in the .cpp

  private:
    TerminalRow read_row(int row) const;
    struct SeqScan;
    void write_input(std::string_view bytes, SeqScan scan);
    bool guard_csi(std::string_view bytes, std::string& safe);
    static bool repeat_count(const std::string& held, std::string& controls, long& n);
    bool plain_scrolling(std::string_view first_line, uint64_t pushed_before);
    void mark_rows(int from, int to);
    void set_title(std::string_view raw);
    void send_out(std::string_view bytes) {
        if (output_) output_(bytes);
    }

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermState* state_ = nullptr;
    std::shared_ptr<TerminalScrollback> scrollback_;
    Output output_;
    int cols_ = 80;
    int rows_ = 24;
    std::vector<std::shared_ptr<const TerminalRow>> lines_;
    std::vector<bool> dirty_;
    bool changed_ = true;
    int cursor_row_ = 0;
    int cursor_col_ = 0;
    bool cursor_visible_ = true;
    bool alt_screen_ = false;
    bool reverse_screen_ = false;
    int mouse_mode_ = 0;
    std::string title_;
    uint64_t frame_ = 0;
    uint64_t fed_bytes_ = 0;
    TerminalRow pushed_;  // scratch for scrolled-off rows
    std::string partial_;  // an unfinished UTF-8 character at the end of the last feed
    uint64_t pushed_count_ = 0;  // rows scrolled off so far
    uint64_t lines_passed_ = 0;
    std::vector<std::string_view> lines_in_;  // scratch of write_input
    // Where libvterm's parser stands, as far as the CSI guard needs it.
    enum class Seq { ground, escape, escape_intermediate, csi, csi_intermediate, string };
    struct SeqScan {
        Seq state = Seq::ground;
        int separators = 0;
        // Character sets: whether G0 and G1 draw ASCII as it is, which of
        // them is shifted in (2: another one), a single shift pending.
        bool g0_ascii = true, g1_ascii = true;
        int shifted = 0;
        bool single_shift = false;
        char designating = 0;  // the intermediate of an escape under way
        bool step(unsigned char c);  // true: drop c
        bool ascii_drawn_as_is() const {
            return !single_shift && (shifted == 0 ? g0_ascii : shifted == 1 && g1_ascii);
        }
    };
    SeqScan scan_;
    std::string held_;       // an ESC or an open CSI, held back until it ends
    std::string string_;     // an open OSC or DCS, held back until it ends
    static constexpr size_t STRING_MAX = 4096;
    static constexpr const char* CLAMP_CURSOR = "\x1b[?0h";
    static bool dec_mode(const std::string& held);
    std::string last_char_;  // UTF-8 of the last character drawn
    static constexpr const char* REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD
    static size_t utf8_length(unsigned char b);
    static size_t utf8_valid_prefix(std::string_view s);
};

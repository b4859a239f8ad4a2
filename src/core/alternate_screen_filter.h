#pragma once
// What a full terminal's session log is given: the stream as the server sent
// it, less what is drawn on the alternate screen (vim, less, htop, tmux).
// Such programs redraw their screen in place; flattened into lines their
// redraws are fragments, and a clock or a process list redraws without end.
// The main screen's bytes (the shell, the output of commands) pass as they
// came, escape sequences included: the log's text rules remove those.
// Keeps no buffer: a few numbers of the sequence under way. One thread.
#include <cstddef>
#include <string>
#include <string_view>

class AlternateScreenFilter {
  public:
    // Appends to out the bytes of data that stand on the main screen.
    void feed(std::string_view data, std::string& out);
    bool on_alternate() const { return alternate_; }

    // A string (OSC, DCS, ...) longer than this ends there, as in the log's
    // own text rules.
    static constexpr size_t MAX_STRING_BYTES = 65536;

  private:
    enum class State { Ground, Escape, Csi, String, StringEscape };
    void escape(char c);
    void csi(char c);
    void csi_final(char c);

    State state_ = State::Ground;
    bool alternate_ = false;
    // The CSI sequence under way: private ("?"), and the modes it names
    // that switch screens.
    bool private_ = false;
    bool switches_ = false;
    unsigned param_ = 0;
    size_t string_bytes_ = 0;
};

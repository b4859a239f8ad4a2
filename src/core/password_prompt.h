#pragma once
// Whether the terminal is asking for a secret: the last line shown, with no
// line end after it, ends in a password, passphrase, PIN or verification-code
// prompt. The command field then masks the line and keeps it out of every
// history. No Qt.
#include <cstddef>
#include <string>
#include <string_view>

namespace terminal_text {

// shown: the end of what the terminal shows (only the part after its last
// line feed counts). True when that open line, trailing blanks left out,
// ends in ':' right after "password", "passphrase", "pass phrase",
// "passcode", "PIN" or "verification code" (any letter case), or after one
// of them followed by " for …", " (…" or " […" ("[sudo] password for x:",
// "Enter passphrase for key '…':").
bool is_password_prompt(std::string_view shown);

// Follows the peer's own output (never the program's messages in between)
// and tells whether its last line, still open, asks for a password. Keeps
// only the end of that line, so memory stays bounded whatever arrives.
class PromptTracker {
  public:
    static constexpr size_t MAX_TAIL = 512;
    // Text as shown (decoded); carriage returns are dropped as the output does.
    void feed(std::string_view text);
    void clear() { tail_.clear(); }
    bool asks_for_password() const { return is_password_prompt(tail_); }

  private:
    std::string tail_;
};

}  // namespace terminal_text

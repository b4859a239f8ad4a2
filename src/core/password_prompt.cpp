#include "core/password_prompt.h"

#include <array>

namespace terminal_text {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

constexpr std::array<std::string_view, 6> kKeywords{"password", "passphrase", "pass phrase",
                                                    "passcode", "pin",        "verification code"};

}  // namespace

bool is_password_prompt(std::string_view shown) {
    if (const size_t lf = shown.rfind('\n'); lf != std::string_view::npos)
        shown.remove_prefix(lf + 1);
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t' || shown.back() == '\r'))
        shown.remove_suffix(1);
    if (shown.empty() || shown.back() != ':') return false;
    std::string body;
    body.reserve(shown.size() - 1);
    for (char c : shown.substr(0, shown.size() - 1)) body += lower(c);

    for (std::string_view word : kKeywords) {
        for (size_t at = body.find(word); at != std::string::npos; at = body.find(word, at + 1)) {
            // A whole word: "Spin:" or "passwords:" ask for nothing.
            if (at > 0 && alnum(body[at - 1])) continue;
            const std::string_view rest = std::string_view(body).substr(at + word.size());
            if (rest.empty()) return true;
            // "password for alice", "passphrase (empty for none)", "PIN [slot 1]".
            if (starts_with(rest, " for ") || starts_with(rest, " (") || starts_with(rest, " ["))
                return true;
        }
    }
    return false;
}

void PromptTracker::feed(std::string_view text) {
    if (const size_t lf = text.rfind('\n'); lf != std::string_view::npos) {
        tail_.clear();
        text.remove_prefix(lf + 1);
    }
    // The last MAX_TAIL characters as shown: carriage returns are dropped, so
    // they do not count (one long read then keeps what many short ones do).
    size_t start = text.size();
    for (size_t shown = 0; start > 0 && shown < MAX_TAIL; --start)
        if (text[start - 1] != '\r') ++shown;
    text.remove_prefix(start);
    for (char c : text)
        if (c != '\r') tail_ += c;
    if (tail_.size() > MAX_TAIL) tail_.erase(0, tail_.size() - MAX_TAIL);
}

}  // namespace terminal_text

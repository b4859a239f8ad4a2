/*
 * Reads shell command lines as text, without running them, to find the folder a cd leads to, the
 * file a nano line opens and the word being completed. cd_target and nano_target both hand a
 * leading tilde to tilde_target, whose from_home flag tells that the path hangs off the login
 * folder. Where the real shell would have to expand something, cd_target and completion_word
 * return nothing instead of a guess. quote_completion is the way back from a plain name to shell
 * text. The history functions keep their state in the caller's vector and index.
 */
#include "core/ssh_command_line.h"

#include <cctype>
#include <stdexcept>

#include "core/ssh_browser_text.h"

namespace ssh_terminal {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

}  // namespace

std::optional<CdTarget> cd_target(const std::string& command) {
    // "cd " counts only where a command word can start, so "abcd x" is no cd.
    size_t pos = 0;
    for (;;) {
        pos = command.find("cd ", pos);
        if (pos == std::string::npos) return std::nullopt;
        if (pos == 0) break;
        const char before = command[pos - 1];
        if (blank(before) || before == ';' || before == '&' || before == '|' || before == '(')
            break;
        ++pos;
    }
    // Leading blanks go here, so i == 0 below is the first character of the word; quoted_start
    // relies on that.
    const std::string rest = trim(command.substr(pos + 3));

    // The first word, with quotes and backslashes removed as the shell does.
    std::string word;
    bool quoted_start = false, any_quote = false;
    size_t i = 0;
    const size_t n = rest.size();
    while (i < n) {
        const char c = rest[i];
        if (blank(c) || c == ';' || c == '&' || c == '|' || c == ')' || c == '<' || c == '>' ||
            c == '\n')
            break;
        if (c == '\'') {
            if (i == 0) quoted_start = true;
            any_quote = true;
            const size_t end = rest.find('\'', i + 1);
            if (end == std::string::npos) return std::nullopt;
            word += rest.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            if (i == 0) quoted_start = true;
            any_quote = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const char d = rest[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Double quotes still let $ and ` expand, while globs are literal there, so * and
                // ? pass.
                if (d == '$' || d == '`') return std::nullopt;
                // Before any character but these four the backslash stays in the word, as in
                // "a\b".
                if (d == '\\' && i + 1 < n &&
                    (rest[i + 1] == '"' || rest[i + 1] == '\\' || rest[i + 1] == '$' ||
                     rest[i + 1] == '`')) {
                    word += rest[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            if (!closed) return std::nullopt;
        } else if (c == '\\') {
            if (i == 0) quoted_start = true;
            any_quote = true;
            if (i + 1 >= n) return std::nullopt;
            word += rest[i + 1];
            i += 2;
        } else {
            if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{')
                return std::nullopt;
            word += c;
            ++i;
        }
    }

    // any_quote tells cd '' from a bare cd: `cd && ls` stops at the & with an empty word and leads
    // to the login folder.
    if (word.empty() && !any_quote) {
        CdTarget t;
        t.from_home = true;  // a bare "cd " goes to the login folder
        return t;
    }
    if (word == "-") return std::nullopt;
    if (word.empty()) return std::nullopt;
    if (quoted_start) return CdTarget{false, word};  // a quoted "~" is a name
    return tilde_target(word);
}

std::optional<CdTarget> tilde_target(const std::string& word) {
    CdTarget t;
    if (word.empty() || word[0] != '~') {
        t.path = word;
        return t;
    }
    if (word.size() > 1 && word[1] != '/') return std::nullopt;  // ~user
    t.from_home = true;
    // All slashes after the tilde go, so the path stays relative: "~//x" gives "x", and "~" or
    // "~/" gives an empty path, the login folder itself.
    size_t k = 1;
    while (k < word.size() && word[k] == '/') ++k;
    t.path = word.substr(k);
    return t;
}

std::optional<std::string> nano_target(const std::string& command, const std::string& remote_path,
                                       const std::string& login_folder) {
    const std::string t = trim(command);
    if (t.rfind("nano ", 0) != 0 && t.rfind("sudo nano ", 0) != 0) return std::nullopt;
    // The file is the last blank-separated word, so "nano -l a.txt" gives a.txt. The prefixes
    // tested above end in a blank, so find_last_of cannot return npos.
    const size_t last_blank = t.find_last_of(" \t");
    const std::string word = t.substr(last_blank + 1);
    if (word.empty()) return std::nullopt;
    const auto target = tilde_target(word);
    if (!target)
        throw std::runtime_error(word + ": another user's home folder (" +
                                 word.substr(0, word.find('/')) +
                                 ") cannot be opened here; give the full path");
    if (target->from_home) {
        if (login_folder.empty()) throw std::runtime_error("the login folder is not known yet");
        return target->path.empty() ? login_folder
                                    : ssh_browser::posix_join(login_folder, target->path);
    }
    if (word[0] == '/') return word;
    return ssh_browser::posix_join(remote_path, word);
}

int record_history(std::vector<std::string>& history, const std::string& command) {
    if (history.empty() || history.back() != command) history.push_back(command);
    return static_cast<int>(history.size());
}

// An index equal to the history's size stands for the line after the newest entry and names no
// element. With 3 entries, Up from 3 gives 2, Down from 2 gives 3, and both ends hold: Up from 0
// stays 0.
std::optional<int> step_history(const std::vector<std::string>& history, int index, int step) {
    if (history.empty()) return std::nullopt;
    const int n = static_cast<int>(history.size());
    if (step < 0 && index > 0) --index;
    if (step > 0 && index < n) ++index;
    return index;
}

bool holds_control_characters(std::string_view text) {
    // C2 and E2 only ever start a UTF-8 sequence, so a hit is not the middle of another character;
    // the length tests pass over a sequence cut off at the end.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // C1 controls are U+0080..U+009F: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        // U+2028 and U+2029: E2 80 A8, E2 80 A9.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto e = static_cast<unsigned char>(text[i + 2]);
            if (e == 0xA8 || e == 0xA9) return true;
        }
    }
    return false;
}

namespace {

bool separator(char c) {
    return blank(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
           c == ')';
}

// Characters no POSIX shell gives a meaning to inside a word.
bool plain_word_char(char c) {
    // Bytes from 0x80 up are parts of UTF-8 characters, so accented names need no quotes; ~ is not
    // in the list and gets quoted.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == '/' || c == ':' || c == '@' ||
           c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Runs a small quote-state machine from the start of the text to the cursor, as only the earlier
// quotes tell whether a blank splits words. For `cat "my fi` the blank at 3 sets start to 4, the
// quote there switches to Double, and the value becomes `my fi`. start points at the opening
// quote, so a replacement from there covers it; an unclosed quote is accepted.
std::optional<CompletionWord> completion_word(std::string_view text, size_t cursor) {
    if (cursor > text.size()) cursor = text.size();
    enum { Plain, Single, Double } state = Plain;
    CompletionWord w;
    bool expansion = false;
    for (size_t i = 0; i < cursor; ++i) {
        const char c = text[i];
        switch (state) {
            case Plain:
                if (separator(c)) {
                    w.start = i + 1;
                    w.value.clear();
                    // A new word drops the mark of the one before, so `echo $X; ls fo` still
                    // yields fo.
                    expansion = false;
                } else if (c == '\'') {
                    state = Single;
                } else if (c == '"') {
                    state = Double;
                } else if (c == '\\') {
                    if (i + 1 >= cursor) return std::nullopt;
                    w.value += text[++i];
                } else {
                    // A tilde expands only as the first character of the word; a~ is a plain name.
                    if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{' ||
                        (c == '~' && i == w.start))
                        expansion = true;
                    w.value += c;
                }
                break;
            case Single:
                if (c == '\'')
                    state = Plain;
                else
                    w.value += c;
                break;
            case Double:
                if (c == '"') {
                    state = Plain;
                } else if (c == '\\' && i + 1 < cursor &&
                           (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' ||
                            text[i + 1] == '`')) {
                    w.value += text[++i];
                } else {
                    if (c == '$' || c == '`') expansion = true;
                    w.value += c;
                }
                break;
        }
    }
    if (expansion) return std::nullopt;
    return w;
}

std::string quote_completion(std::string_view name) {
    // An empty name starts as not plain, so it becomes '' and remains a word.
    bool plain = !name.empty();
    for (char c : name) plain = plain && plain_word_char(c);
    return plain ? std::string(name) : ssh_browser::shell_quote(name);
}

}  // namespace ssh_terminal

/*
 * Works out from the typed text alone where a "cd" or "nano" line leads, and steps through the
 * command history. cd_target first finds a "cd " that starts a word, then reads the next word with
 * the shell's quoting rules, and last sorts out the home folder forms. Whenever the result would
 * depend on something only the shell knows, it returns nothing instead of a guess. The history
 * functions share one index that runs from 0 to the number of entries.
 */
#include "core/ssh_command_line.h"

#include <cctype>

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
        // In "abcd x; cd y" the first match follows a "b" and is passed over; the second follows a
        // blank and is taken.
        pos = command.find("cd ", pos);
        if (pos == std::string::npos) return std::nullopt;
        if (pos == 0) break;
        const char before = command[pos - 1];
        if (blank(before) || before == ';' || before == '&' || before == '|' || before == '(')
            break;
        ++pos;
    }
    const std::string rest = trim(command.substr(pos + 3));

    // The first word, with quotes and backslashes removed as the shell does.
    std::string word;
    // quoted_start keeps a quoted "~" literal, and any_quote tells cd "" from a bare "cd ", as
    // both leave word empty.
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
            // With the quote still open the shell would wait for more input, so there is no target
            // yet.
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
                // Double quotes do not stop these two from expanding, unlike single quotes.
                if (d == '$' || d == '`') return std::nullopt;
                // Inside double quotes a backslash escapes only these four characters; before any
                // other it stays in the word.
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
            // Unquoted, these start an expansion whose result is not known here.
            if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{')
                return std::nullopt;
            word += c;
            ++i;
        }
    }

    CdTarget t;
    if (word.empty() && !any_quote) {
        t.from_home = true;  // a bare "cd " goes to the login folder
        return t;
    }
    if (!quoted_start && !word.empty() && word[0] == '~') {
        if (word.size() == 1) {
            t.from_home = true;
            return t;
        }
        if (word[1] != '/') return std::nullopt;  // ~user
        t.from_home = true;
        // All slashes after "~" go, so "~//x" gives "x" and "~/" an empty path, both relative to
        // home.
        size_t k = 1;
        while (k < word.size() && word[k] == '/') ++k;
        t.path = word.substr(k);
        return t;
    }
    if (word == "-") return std::nullopt;
    // Reached by cd "", which is not the same as going home.
    if (word.empty()) return std::nullopt;
    t.path = word;
    return t;
}

std::optional<std::string> nano_target(const std::string& command, const std::string& remote_path) {
    const std::string t = trim(command);
    if (t.rfind("nano ", 0) != 0 && t.rfind("sudo nano ", 0) != 0) return std::nullopt;
    // The last word is taken, which skips options: "nano -l a.txt" in /srv gives /srv/a.txt. The
    // prefix test above guarantees that a blank is found.
    const size_t last_blank = t.find_last_of(" \t");
    std::string path = t.substr(last_blank + 1);
    if (path.empty()) return std::nullopt;
    if (path[0] != '/') path = ssh_browser::posix_join(remote_path, path);
    return path;
}

int record_history(std::vector<std::string>& history, const std::string& command) {
    if (history.empty() || history.back() != command) history.push_back(command);
    return static_cast<int>(history.size());
}

std::optional<int> step_history(const std::vector<std::string>& history, int index, int step) {
    if (history.empty()) return std::nullopt;
    const int n = static_cast<int>(history.size());
    // With three entries, Up from 3 gives 2, the newest, and Down from there gives 3 again, past
    // the newest. At either end the index stays where it is.
    if (step < 0 && index > 0) --index;
    if (step > 0 && index < n) ++index;
    return index;
}

}  // namespace ssh_terminal

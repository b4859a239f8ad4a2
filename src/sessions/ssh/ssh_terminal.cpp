#include "sessions/ssh/ssh_terminal.h"

#include <QKeyEvent>
#include <QLabel>
#include <chrono>
#include <thread>

#include "app/main_app_window.h"
#include "common/ui_helpers.h"
#include "core/terminal_text.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_file_browser.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/terminal_view.h"
#include "storage/command_history_manager.h"

// ---------------------------------------------------------------------------
// Input field
// ---------------------------------------------------------------------------

TerminalInput::TerminalInput(QWidget* parent) : QLineEdit(parent) {}

bool TerminalInput::event(QEvent* e) {
    // Tab would otherwise move the focus before any key handler sees it, and
    // Ctrl+C would copy: both are the terminal's keys here.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->matches(QKeySequence::Copy) ||
            (k->key() == Qt::Key_C && (k->modifiers() & Qt::ControlModifier))) {
            e->accept();
            return true;
        }
    }
    if (e->type() != QEvent::KeyPress) return QLineEdit::event(e);
    auto* k = static_cast<QKeyEvent*>(e);
    if (on_any_key) on_any_key();
    std::optional<Key> key;
    switch (k->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            key = Key::Return;
            break;
        case Qt::Key_Tab:
            key = Key::Tab;
            break;
        case Qt::Key_Up:
            key = Key::Up;
            break;
        case Qt::Key_Down:
            key = Key::Down;
            break;
        case Qt::Key_C:
            if (k->modifiers() & Qt::ControlModifier) key = Key::Interrupt;
            break;
        default:
            break;
    }
    if (!key) return QLineEdit::event(e);
    e->accept();
    if (on_key) on_key(*key, k);
    return true;
}

// ---------------------------------------------------------------------------
// Text rules
// ---------------------------------------------------------------------------

namespace ssh_terminal {

std::string decode_utf8_dropping_invalid(std::string_view in) {
    return terminal_text::decode(in, TextCoding::Utf8);
}

std::optional<QString> detect_prompt(const QString& chunk) {
    const QByteArray bytes = chunk.toUtf8();
    const auto p = terminal_text::detect_prompt(
        std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (!p) return std::nullopt;
    return QString::fromUtf8(p->data(), static_cast<qsizetype>(p->size()));
}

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
                if (d == '$' || d == '`') return std::nullopt;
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
        size_t k = 1;
        while (k < word.size() && word[k] == '/') ++k;
        t.path = word.substr(k);
        return t;
    }
    if (word == "-") return std::nullopt;
    if (word.empty()) return std::nullopt;
    t.path = word;
    return t;
}

std::optional<std::string> nano_target(const std::string& command, const std::string& remote_path) {
    const std::string t = trim(command);
    if (t.rfind("nano ", 0) != 0 && t.rfind("sudo nano ", 0) != 0) return std::nullopt;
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
    if (step < 0 && index > 0) --index;
    if (step > 0 && index < n) ++index;
    return index;
}

int completion_word_start(const QString& text, int cursor) {
    const qsizetype blank_at = text.left(cursor).lastIndexOf(QLatin1Char(' '));
    return blank_at < 0 ? 0 : static_cast<int>(blank_at) + 1;
}

QString longest_common_prefix(const QStringList& names) {
    if (names.isEmpty()) return {};
    QString prefix = names.front();
    for (const QString& n : names) {
        qsizetype k = 0;
        while (k < prefix.size() && k < n.size() && prefix[k] == n[k]) ++k;
        prefix.truncate(k);
    }
    if (!prefix.isEmpty() && prefix.back().isHighSurrogate()) prefix.chop(1);
    return prefix;
}

}  // namespace ssh_terminal

using namespace ssh_terminal;

// ---------------------------------------------------------------------------
// Reader thread and output
// ---------------------------------------------------------------------------

namespace {
// Appends wait this long for company, so a burst of chunks costs one repaint.
constexpr int FLUSH_DELAY_MS = 15;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto IDLE_INTERVAL = std::chrono::milliseconds(500);
}  // namespace

void SSHSession::read_shell_output(std::weak_ptr<SSHSession> session, std::shared_ptr<SshShell> own,
                                   unsigned generation) {
    for (;;) {
        bool idle = false;
        {
            auto s = session.lock();
            if (!s || s->stop_thread || s->reader_generation != generation) return;
            idle = s->is_idle;
        }
        if (idle) {
            // Output waits in the channel until idle mode ends.
            std::this_thread::sleep_for(IDLE_INTERVAL);
            continue;
        }
        std::optional<std::string> data;
        try {
            data = own->read(4096, 0);
        } catch (const std::exception&) {
            return;
        }
        if (!data) return;  // the channel ended: a dead link is the link check's to find
        if (!data->empty()) {
            const std::string text = decode_utf8_dropping_invalid(*data);
            if (!text.empty()) {
                auto s = session.lock();
                if (!s) return;
                s->append_to_terminal(text);
            }
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void SSHSession::_start_reader() {
    if (!shell) return;
    stop_thread = false;
    const unsigned generation = ++reader_generation;
    std::thread(&SSHSession::read_shell_output, weak_self(), shell, generation).detach();
}

void SSHSession::append_to_terminal(const std::string& text) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_output_.push_back(text);
        if (flush_posted_) return;
        flush_posted_ = true;
    }
    std::weak_ptr<SSHSession> weak = weak_self();
    post_to_ui_after(FLUSH_DELAY_MS, [weak] {
        if (auto s = weak.lock()) s->_flush_terminal();
    });
}

void SSHSession::append_to_terminal(const QString& text) {
    append_to_terminal(text.toStdString());
}

void SSHSession::_flush_terminal() {
    std::deque<std::string> chunks;
    {
        std::lock_guard lock(pending_mutex_);
        chunks.swap(pending_output_);
        flush_posted_ = false;
    }
    auto* view = terminal_view();
    if (!view) return;
    // The prompt rule runs per chunk, in order; the view repaints once.
    std::optional<std::string> prompt;
    for (const std::string& c : chunks)
        if (auto p = view->append(c)) prompt = std::move(p);
    _detect_prompt(prompt);
}

void SSHSession::_append_to_terminal(const QString& text) {
    auto* view = terminal_view();
    if (!view) return;
    const std::string bytes = text.toStdString();
    _detect_prompt(view->append(bytes));
}

void SSHSession::_detect_prompt(const std::optional<std::string>& prompt) {
    if (prompt_label && prompt) prompt_label->setText(qs(*prompt));
}

void SSHSession::clear_terminal_output() {
    if (auto* view = terminal_view()) view->clear();
}

// ---------------------------------------------------------------------------
// Input handlers
// ---------------------------------------------------------------------------

void SSHSession::handle_terminal_input(QEvent*) {
    if (!terminal_input) return;
    const std::string command = terminal_input->text().toStdString();
    if (!shell || command.empty()) return;

    if (main_app && main_app->command_history_manager)
        main_app->command_history_manager->add_command(label_or("Unknown SSH"), command);
    history_index = record_history(command_history, command);

    if (nano_installed && open_nano_editor_with_path) {
        if (auto path = nano_target(command, remote_path)) {
            try {
                open_nano_editor_with_path(*path);
            } catch (const std::exception& e) {
                append_to_terminal("\n[ERROR] Could not open nano: " + std::string(e.what()) +
                                   "\n");
            }
            terminal_input->clear();
            return;
        }
    }

    _follow_cd(command);
    try {
        shell->write_line(command);
    } catch (const std::exception&) {
        // A dead shell is found by the link check.
    }
    terminal_input->clear();
}

void SSHSession::_follow_cd(const std::string& command) {
    const auto target = cd_target(command);
    if (!target || !sftp_client) return;
    const std::shared_ptr<SftpChannel> sftp = sftp_client;
    const std::string base = remote_path;
    const unsigned nav = remote_nav_seq_;
    std::weak_ptr<SSHSession> weak = weak_self();
    // Normalising and the folder query wait on the server: off the UI thread.
    std::thread([weak, sftp, base, nav, t = *target] {
        std::string normal;
        try {
            std::string path;
            if (t.from_home) {
                const std::string home = sftp->normalize(".");
                path = t.path.empty() ? home : ssh_browser::posix_join(home, t.path);
            } else if (!t.path.empty() && t.path[0] == '/') {
                path = t.path;
            } else {
                path = ssh_browser::posix_join(base, t.path);
            }
            normal = sftp->normalize(path);
            if (!sftp->is_dir(normal)) return;
        } catch (const std::exception&) {
            return;
        }
        post_to_ui([weak, normal, nav] {
            auto s = weak.lock();
            // A double click in the meantime has moved the pane on: it wins.
            if (!s || nav != s->remote_nav_seq_) return;
            s->remote_path = normal;
            ++s->remote_nav_seq_;
            s->populate_remote_treeview();
        });
    }).detach();
}

void SSHSession::navigate_history(QKeyEvent* event) {
    if (!terminal_input || !event) return;
    const int step = event->key() == Qt::Key_Up ? -1 : 1;
    const auto index = step_history(command_history, history_index, step);
    if (!index) return;
    history_index = *index;
    terminal_input->clear();
    if (history_index < static_cast<int>(command_history.size()))
        terminal_input->setText(QString::fromStdString(command_history[history_index]));
}

void SSHSession::send_interrupt(QEvent*) {
    if (!shell) return;
    try {
        shell->send_interrupt();
        append_to_terminal(std::string("^C\n"));
    } catch (const std::exception& e) {
        append_to_terminal("\n[ERROR] Gagal mengirim interupsi: " + std::string(e.what()) + "\n");
    }
}

void SSHSession::handle_tab_completion(QEvent*) {
    if (!sftp_client || !terminal_input) return;
    const QString text = terminal_input->text();
    const int cursor = terminal_input->cursorPosition();
    const int start = completion_word_start(text, cursor);
    const QString prefix = text.mid(start, cursor - start);
    const std::shared_ptr<SftpChannel> sftp = sftp_client;
    const std::string folder = remote_path;
    std::weak_ptr<SSHSession> weak = weak_self();
    // The listing waits on the server; the field changes on the UI thread,
    // and only if nobody has typed in the meantime.
    std::thread([weak, sftp, folder, text, cursor, start, prefix] {
        std::vector<std::string> raw;
        QStringList matches;
        try {
            for (const SftpAttributes& a : sftp->list_dir(folder)) {
                const QString name = ssh_browser::display_name(a.name);
                if (name.startsWith(prefix)) {
                    matches << name;
                    raw.push_back(a.name);
                }
            }
        } catch (const std::exception&) {
            return;
        }
        if (matches.isEmpty()) return;
        bool add_slash = false;
        if (matches.size() == 1) {
            try {
                add_slash = sftp->is_dir(ssh_browser::posix_join(folder, raw.front()));
            } catch (const std::exception&) {
                add_slash = false;
            }
        }
        post_to_ui([weak, text, cursor, start, prefix, matches, add_slash] {
            auto s = weak.lock();
            if (!s || !s->terminal_input) return;
            TerminalInput* input = s->terminal_input;
            if (input->text() != text || input->cursorPosition() != cursor) return;
            const QString after = text.mid(cursor);
            if (matches.size() == 1) {
                const QString completion =
                    matches.front() + (add_slash ? QStringLiteral("/") : QString());
                input->setText(text.left(start) + completion + after);
                input->setCursorPosition(start + static_cast<int>(completion.size()));
                return;
            }
            const QString common = longest_common_prefix(matches);
            if (common.size() > prefix.size()) {
                input->setText(text.left(start) + common + after);
                input->setCursorPosition(start + static_cast<int>(common.size()));
            }
            const QString prompt = s->prompt_label ? s->prompt_label->text() : QString();
            s->append_to_terminal(QStringLiteral("\n") + text + QStringLiteral("\n") +
                                  matches.join(QStringLiteral("   ")) + QStringLiteral("\n") +
                                  prompt);
        });
    }).detach();
}

#include "sessions/ssh/ssh_terminal.h"

#include <QKeyEvent>
#include <QLabel>
#include <chrono>
#include <thread>

#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/ssh_command_line.h"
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
            const bool ended = !s || s->stop_thread || s->reader_generation != generation;
            if (s) idle = s->is_idle;
            release_on_ui(std::move(s));
            if (ended) return;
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
                release_on_ui(std::move(s));
            }
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void SSHSession::_start_reader() {
    if (!shell) return;
    stop_thread = false;
    const unsigned generation = ++reader_generation;
    start_long_lived_loop([weak = weak_self(), sh = shell, generation] {
        read_shell_output(weak, sh, generation);
    });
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

    if (services.command_history)
        services.command_history->add_command(label_or("Unknown SSH"), command);
    history_index = record_history(command_history, command);

    if (nano_installed && open_nano_editor_with_path) {
        if (auto path = nano_target(command, browser_.remote_path())) {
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
    output_queue.write([sh = shell, command] {
        try {
            sh->write_line(command);
        } catch (const std::exception&) {
            // A dead shell is found by the link check.
        }
    });
    terminal_input->clear();
}

void SSHSession::_follow_cd(const std::string& command) {
    browser_.follow_cd(command);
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
    output_queue.write([sh = shell, weak = weak_self()] {
        std::string shown = "^C\n";
        try {
            sh->send_interrupt();
        } catch (const std::exception& e) {
            shown = "\n[ERROR] Gagal mengirim interupsi: " + std::string(e.what()) + "\n";
        }
        post_to_ui([weak, shown] {
            if (auto s = weak.lock()) s->append_to_terminal(shown);
        });
    });
}

void SSHSession::handle_tab_completion(QEvent*) {
    if (!sftp_client || !terminal_input) return;
    const QString text = terminal_input->text();
    const int cursor = terminal_input->cursorPosition();
    const int start = completion_word_start(text, cursor);
    const QString prefix = text.mid(start, cursor - start);
    const std::shared_ptr<SftpChannel> sftp = sftp_client;
    const std::string folder = browser_.remote_path();
    std::weak_ptr<SSHSession> weak = weak_self();
    // The listing waits on the server; the field changes on the UI thread,
    // and only if nobody has typed in the meantime.
    WorkerPool::shared().submit([weak, sftp, folder, text, cursor, start, prefix] {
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
    });
}

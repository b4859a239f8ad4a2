/*
 * Runs the line terminal of an SSH session: it shows what the shell prints and sends what the user
 * types. Shell output arrives on the shared reading thread, is posted to the UI thread, queued,
 * and flushed in batches to the log, the password detector and the view, or to a held buffer while
 * there is no view. Typed lines go the other way: TerminalInput hands keys to handlers that check,
 * record and then write them through the session's output queue, off the UI thread. Whether the
 * shell is asking for a password decides what may be recorded, recalled or completed, so that
 * state is refreshed after every flush.
 */
#include "sessions/ssh/ssh_terminal.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <optional>
#include <thread>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/remote_name.h"
#include "core/ssh_command_line.h"
#include "core/terminal_text.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/secret_field.h"
#include "sessions/ssh/ssh_browser_panes.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/ssh/ssh_shell_readers.h"
#include "sessions/terminal_find_bar.h"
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
            // Accepting a ShortcutOverride tells Qt to deliver the key as an ordinary KeyPress
            // instead of triggering a shortcut. Ctrl+C then comes back through this method and
            // becomes Key::Interrupt.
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
    // Accepted and reported as handled even when on_key is not set, so Tab never moves the focus.
    // Shift+Tab arrives as Key_Backtab, is not mapped above, and still does.
    e->accept();
    if (on_key) on_key(*key, k);
    return true;
}

// ---------------------------------------------------------------------------
// Text rules
// ---------------------------------------------------------------------------

namespace ssh_terminal {

QString flat_button_style(const char* bg, const char* fg, const QString& padding) {
    return QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:%3;}")
        .arg(bg, fg, padding);
}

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
    // completion_word() counts in UTF-8 bytes, the field in UTF-16 units, so the start is
    // converted back by measuring the text before it. For "é ab" with the cursor at the end, the
    // word "ab" starts at byte 3, which is position 2 in the field.
    const QByteArray before = text.left(cursor).toUtf8();
    const auto word = completion_word(std::string_view(before.constData(), before.size()),
                                      static_cast<size_t>(before.size()));
    if (!word) return -1;
    return static_cast<int>(
        QString::fromUtf8(before.constData(), static_cast<qsizetype>(word->start)).size());
}

QString longest_common_prefix(const QStringList& names) {
    if (names.isEmpty()) return {};
    QString prefix = names.front();
    for (const QString& n : names) {
        // The prefix can only shrink: "report.txt", "repo" and "rest" take it from "report.txt" to
        // "repo" to "re".
        qsizetype k = 0;
        while (k < prefix.size() && k < n.size() && prefix[k] == n[k]) ++k;
        prefix.truncate(k);
    }
    // Two different emoji can share their first UTF-16 half. A prefix ending in that half would
    // not be valid text, so it is dropped.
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
}  // namespace

SshTerminal::SshTerminal(SshSessionCore& core, SshBrowserPanes& panes)
    : session_(core), panes_(panes) {}

TerminalView* SshTerminal::view() const {
    return view_.data();
}

TerminalInput* SshTerminal::input() const {
    return input_.data();
}

QLabel* SshTerminal::prompt_label() const {
    return prompt_label_.data();
}

QPushButton* SshTerminal::clear_button() const {
    return clear_button_.data();
}

// While no function is set, handle_terminal_input() sends nano lines to the shell like any other
// command.
void SshTerminal::set_open_nano_editor_with_path(std::function<void(const std::string&)> open) {
    open_nano_editor_with_path_ = std::move(open);
}

// ---------------------------------------------------------------------------
// View
// ---------------------------------------------------------------------------

QWidget* SshTerminal::create_terminal(QWidget* parent, QObject* activity_filter) {
    SshSessionCore& s = session_;
    auto* terminal = new QWidget(parent);
    auto* term_box = new QVBoxLayout(terminal);
    term_box->setContentsMargins(5, 2, 5, 2);
    term_box->setSpacing(0);
    // The buffer keeps the newest MAX_OUTPUT_LINES lines: a shell streaming
    // all day would otherwise exhaust memory and take every session down.
    auto* output = new TerminalView(terminal, MAX_OUTPUT_LINES);
    output->setObjectName(QStringLiteral("terminal_output"));
    output->setFont(app_font(FONT_SIZE));
    output->setAccessibleName(
        QStringLiteral("Terminal output: %1")
            .arg(qs(s.label_or("Session " + std::to_string(s.session_id())))));
    output->on_interrupt = s.guarded([this] { send_interrupt(); });
    auto* find_bar = new TerminalFindBar(output, s.frame(), terminal);
    term_box->addWidget(find_bar);
    term_box->addWidget(output, 1);
    view_ = output;
    s.set_terminal_output(output);
    s.name_for_session(output, QStringLiteral("Terminal output"));

    auto* input_row_widget = new QWidget(terminal);
    auto* input_row = new QHBoxLayout(input_row_widget);
    input_row->setContentsMargins(5, 5, 5, 5);
    input_row->setSpacing(0);
    prompt_label_ = new QLabel(QStringLiteral("$"), input_row_widget);
    prompt_label_->setTextFormat(Qt::PlainText);
    prompt_label_->setFont(app_font(FONT_SIZE));
    prompt_label_->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;padding-right:4px;}")
                                     .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    input_ = new TerminalInput(input_row_widget);
    input_->setObjectName(QStringLiteral("terminal_input"));
    s.name_for_session(input_, QStringLiteral("Command input"));
    input_->setFont(app_font(FONT_SIZE));
    input_->setFrame(false);
    input_->setStyleSheet(QStringLiteral("QLineEdit{background:black;color:%1;border:none;}"
                                         "QLineEdit:disabled{color:%2;}")
                              .arg(FOREGROUND_COLOR, SECONDARY_COLOR));
    // A view can be built before there is a shell to type to, so the field starts disabled;
    // nothing in this method enables it.
    input_->setEnabled(false);
    clear_button_ = new QPushButton(QStringLiteral("Clear"), input_row_widget);
    clear_button_->setFlat(true);
    clear_button_->setFont(app_font(FONT_SIZE - 2));
    clear_button_->setStyleSheet(
        flat_button_style(BUTTON_COLOR, SECONDARY_COLOR, QStringLiteral("2px 6px")));
    QObject::connect(clear_button_, &QPushButton::clicked, clear_button_,
                     s.guarded([this] { clear_terminal_output(); }));
    input_row->addWidget(prompt_label_);
    input_row->addWidget(input_, 1);
    input_row->addSpacing(5);
    input_row->addWidget(clear_button_);
    term_box->addWidget(input_row_widget);

    // Bindings.
    input_->on_any_key = s.guarded([this] { session_.update_activity(nullptr); });
    input_->on_key = s.guarded([this](TerminalInput::Key key, QKeyEvent* e) {
        SshTerminal& t = *this;
        switch (key) {
            case TerminalInput::Key::Return:
                t.handle_terminal_input(e);
                break;
            case TerminalInput::Key::Tab:
                t.handle_tab_completion(e);
                break;
            case TerminalInput::Key::Up:
            case TerminalInput::Key::Down:
                t.navigate_history(e);
                break;
            case TerminalInput::Key::Interrupt:
                t.send_interrupt(e);
                break;
        }
    });
    setup_context_menu(input_, true);
    setup_context_menu(output, false);
    // In a Qt scroll area mouse events go to the viewport, not to the view itself, so the filter
    // has to sit there.
    output->viewport()->installEventFilter(activity_filter);
    // Output that came while there was no view is replayed once and then dropped. The prompt is
    // taken from held_prompt_, which hold() noted chunk by chunk, not from this one big append.
    if (held_) {
        output->append(held_->text());
        held_.reset();
        detect_prompt(held_prompt_);
        held_prompt_.reset();
    }
    // The shell may have asked for a password while there was no field to mask; prompt_ was fed
    // all the same, so the new field is masked from the start.
    update_secret_state();
    return terminal;
}

void SshTerminal::start_reader() {
    const std::shared_ptr<SshShell> sh = session_.channels().shell;
    if (!sh) return;
    // Each reader gets a flag of its own. With a shared one, the old reader could not be ended
    // without ending the new one too. The old flag is set before the new reader is added, so the
    // two do not go on taking turns at the shell's output.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(reader_mutex_);
        if (reader_stop_) *reader_stop_ = true;
        reader_stop_ = stop;
    }
    // The callback runs on the reading thread, so it only posts. It uses a copy of the post
    // function and merely passes this along; the terminal itself is touched in the posted part, on
    // the UI thread.
    ssh_shell_readers::add(
        {sh, stop, session_.idle_flag(), [post = session_.ui_post(), this](std::string text) {
             post([this, text = std::move(text)](BaseSession&) { append_shell_output(text); });
         }});
}

// Only sets the flag and does not wait for the reader. A chunk being read at that moment can still
// be delivered afterwards.
void SshTerminal::stop_reader() {
    std::lock_guard lock(reader_mutex_);
    if (reader_stop_) *reader_stop_ = true;
}

void SshTerminal::append_to_terminal(const std::string& text) {
    queue_output(text, false);
}

void SshTerminal::append_shell_output(const std::string& text) {
    queue_output(text, true);
}

void SshTerminal::queue_output(const std::string& text, bool from_shell) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_output_.push_back({text, from_shell});
        // The first chunk posts the flush and later ones just join the queue: 40 chunks within the
        // 15 ms cost one flush.
        if (flush_posted_) return;
        flush_posted_ = true;
    }
    post_to_ui_after(FLUSH_DELAY_MS, session_.guarded([this] { flush_terminal(); }));
}

void SshTerminal::append_to_terminal(const QString& text) {
    append_to_terminal(text.toStdString());
}

void SshTerminal::flush_terminal() {
    std::deque<Pending> chunks;
    {
        // The queue is emptied and the flag reset under one lock. A chunk added by another thread
        // is thus either in this batch or posts a flush of its own, and none is left lying.
        std::lock_guard lock(pending_mutex_);
        chunks.swap(pending_output_);
        flush_posted_ = false;
    }
    // Only the shell's own words can ask for a password; the program's
    // messages in between neither ask nor end the question.
    for (const Pending& c : chunks) {
        if (c.from_shell) {
            prompt_.feed(c.text);
            log_.write(c.text);
        } else {
            log_.write_own(c.text);
        }
    }
    TerminalView* view = view_;
    if (!view) {
        // Without a view the chunks have already reached the log and prompt_, so only the text to
        // show is kept. The mask is brought up to date when the view is built.
        for (const Pending& c : chunks) hold(c.text);
        return;
    }
    // The prompt rule runs per chunk, in order; the view repaints once.
    std::optional<std::string> prompt;
    // The last prompt found in the batch wins. If no chunk has one, the label keeps its text.
    for (const Pending& c : chunks)
        if (auto p = view->append(c.text)) prompt = std::move(p);
    detect_prompt(prompt);
    update_secret_state();
}

bool SshTerminal::secret() const {
    return secret_field::is_secret(input_);
}

void SshTerminal::update_secret_state() {
    secret_field::set_secret(input_, prompt_.asks_for_password());
}

// Writes to the view at once, past the queue, so it belongs on the UI thread. Text still waiting
// for a flush appears below this text, even if it was queued earlier.
void SshTerminal::_append_to_terminal(const QString& text) {
    const std::string bytes = text.toStdString();
    log_.write_own(bytes);
    TerminalView* view = view_;
    if (!view) {
        hold(bytes);
        return;
    }
    detect_prompt(view->append(bytes));
}

void SshTerminal::start_session_log() {
    // The feed is this terminal's: its notice never outlives the session.
    log_.start([this](const std::string& notice) { session_.log_line(notice); });
}

// Flushes first, so that output received before the reconnect is logged above the mark. The flush
// that was already posted then finds only what has come since.
void SshTerminal::log_reconnected() {
    flush_terminal();
    log_.mark_reconnected();
}

void SshTerminal::detect_prompt(const std::optional<std::string>& prompt) {
    if (prompt_label_ && prompt) prompt_label_->setText(qs(*prompt));
}

// The buffer is made at the first text and has the same line limit as the view, so a session
// without a view cannot grow without bound either.
void SshTerminal::hold(std::string_view text) {
    if (!held_) held_ = std::make_unique<TerminalBuffer>(MAX_OUTPUT_LINES);
    if (auto p = held_->append(text)) held_prompt_ = std::move(p);
}

// Held text goes too, or it would reappear in the next view built. The log and the chunks still
// waiting for a flush are left alone.
void SshTerminal::clear_terminal_output() {
    if (view_) view_->clear();
    held_.reset();
    held_prompt_.reset();
}

// ---------------------------------------------------------------------------
// Input handlers
// ---------------------------------------------------------------------------

void SshTerminal::handle_terminal_input(QEvent*) {
    if (!input_) return;
    const std::string command = input_->text().toStdString();
    const std::shared_ptr<SshShell> shell = session_.channels().shell;
    if (!shell || command.empty()) return;
    // A pasted line break would make the shell run a second line.
    if (holds_control_characters(command)) {
        append_to_terminal(std::string(
            "\n[ERROR] The line holds a line break or another control character; it was not "
            "sent.\n"));
        // The field is not cleared, so the user can correct the line and send it again.
        return;
    }
    // Has to come before the history, nano and cd steps below, since each of them would treat the
    // password as a command.
    if (secret()) {
        // The answer to a password prompt: sent as it is, never recorded,
        // never read as nano or cd.
        session_.output_queue().write([sh = shell, command] {
            try {
                sh->write_line(command);
            } catch (const std::exception&) {
                // A dead shell is found by the link check.
            }
        });
        secret_field::forget(input_);
        // Ends the question before the mask is worked out again. Otherwise update_secret_state()
        // would find it still open, and the next command would be sent as a password, without
        // history.
        prompt_.clear();
        update_secret_state();
        return;
    }

    if (session_.services().command_history)
        session_.services().command_history->add_command(session_.label_or("Unknown SSH"), command);
    history_index_ = record_history(command_history_, command);

    // A nano line opens the program's own editor instead of running in the shell. It is already in
    // the history by now, so it can be recalled like any other command.
    if (nano_installed_ && open_nano_editor_with_path_) {
        std::optional<std::string> path;
        std::string error;
        try {
            path = nano_target(command, panes_.remote_path(), panes_.login_folder());
            if (path) open_nano_editor_with_path_(*path);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Both a path and an error mean that the line was a nano command and has been dealt with,
        // so it must not reach the shell as well. With neither, it is an ordinary command and goes
        // on.
        if (path || !error.empty()) {
            if (!error.empty())
                append_to_terminal("\n[ERROR] Could not open nano: " + error + "\n");
            input_->clear();
            return;
        }
    }

    // Reached only by lines that go to the shell as commands. The folder kept by the panes is the
    // one that nano paths and Tab completion are resolved against.
    panes_.follow_cd(command);
    session_.output_queue().write([sh = shell, command] {
        try {
            sh->write_line(command);
        } catch (const std::exception&) {
            // A dead shell is found by the link check.
        }
    });
    input_->clear();
}

void SshTerminal::navigate_history(QKeyEvent* event) {
    // A recalled command never goes out as the answer to a password prompt.
    if (!input_ || !event || secret()) return;
    const int step = event->key() == Qt::Key_Up ? -1 : 1;
    const auto index = step_history(command_history_, history_index_, step);
    // With nowhere to step to, the text in the field stays as it is.
    if (!index) return;
    history_index_ = *index;
    // An index equal to the list's size stands just past the newest entry: with three commands, 0
    // to 2 recall one and 3 leaves the field empty.
    input_->clear();
    if (history_index_ < static_cast<int>(command_history_.size()))
        input_->setText(QString::fromStdString(command_history_[history_index_]));
}

void SshTerminal::send_interrupt(QEvent*) {
    send_interrupt_then(nullptr);
}

namespace {
// Answers a sender exactly once. A write the output queue drops (the session
// ended first) is destroyed unrun, and then answers false, so no caller
// waits for ever.
class SendAnswer {
  public:
    explicit SendAnswer(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
    // Runs when the last copy of the shared pointer goes, whether the write ran, was dropped or
    // was never queued. After a real answer it has no effect.
    ~SendAnswer() { answer(false); }
    SendAnswer(const SendAnswer&) = delete;
    SendAnswer& operator=(const SendAnswer&) = delete;
    void answer(bool sent) {
        // The exchange lets only the first answer through, whichever thread it comes from. An
        // empty fn_ means that nobody is waiting. The callback runs on the thread that answers,
        // which need not be the UI thread.
        if (!answered_.exchange(true) && fn_) fn_(sent);
    }

  private:
    std::function<void(bool)> fn_;
    std::atomic<bool> answered_{false};
};
}  // namespace

void SshTerminal::send_interrupt_then(std::function<void(bool sent)> sent) {
    // Shared because the queued write holds a copy. On an early return this is the only one, and
    // its destruction answers false.
    auto answer = std::make_shared<SendAnswer>(std::move(sent));
    const std::shared_ptr<SshShell> shell = session_.channels().shell;
    if (!shell) return;  // nothing went out: answers false
    // A full terminal's pty echoes the ^C itself; the line terminal shows it.
    const bool full = session_.full_terminal();
    session_.output_queue().write([sh = shell, post = session_.ui_post(), this, answer, full] {
        std::string shown = full ? "" : "^C\n";
        bool ok = true;
        try {
            sh->send_interrupt();
        } catch (const std::exception& e) {
            ok = false;
            shown = "\n[ERROR] Gagal mengirim interupsi: " + std::string(e.what()) + "\n";
        }
        // The queue's thread must not touch the session, so the line to show is posted to the UI
        // thread. In a full terminal a successful interrupt has nothing to show, and nothing is
        // posted.
        if (!shown.empty()) post([this, shown](BaseSession&) { session_.log_line(shown); });
        answer->answer(ok);
    });
}

// Sends a broadcast line and reports through sent whether the write went out, not whether the
// command succeeded. Unlike a typed line it is not checked for nano, so it goes to the shell in
// any case.
void SshTerminal::execute_head_command(const std::string& command,
                                       std::function<void(bool sent)> sent) {
    auto answer = std::make_shared<SendAnswer>(std::move(sent));
    const std::shared_ptr<SshShell> shell = session_.channels().shell;
    if (!shell || !session_.is_connected()) return;  // answers false
    // Checked before the full-terminal branch adds its "\r", so that Enter is the only control
    // character that branch can send.
    if (holds_control_characters(command)) {
        session_.log_line(std::string(
            "\n[ERROR] The broadcast line holds a line break or another control character; it "
            "was not sent.\n"));
        return;  // answers false
    }
    if (session_.full_terminal()) {
        // The line goes in as typed keys and Enter; the program shows it.
        // Whether it takes a command, editor text or a password is beyond
        // knowing here, so no history keeps it.
        session_.output_queue().write([sh = shell, line = command + "\r", answer] {
            try {
                sh->write(line);
            } catch (const std::exception&) {
                answer->answer(false);
                return;
            }
            answer->answer(true);
        });
        return;
    }
    // A shell that asks for a password takes the line as the answer: it goes
    // out, but is neither shown nor recorded here.
    const bool masked = secret();
    // masked was read before this point because clearing prompt_ turns secret() false, while the
    // choice of history store further down still depends on the answer.
    if (masked) {
        prompt_.clear();
        update_secret_state();
    } else {
        append_to_terminal("\n$ [HEAD-CMD] " + command + "\n");
        history_index_ = record_history(command_history_, command);
    }
    // The history file is written off the UI thread, before the line goes out.
    session_.output_queue().write([sh = shell, command, answer,
                                   store = masked ? nullptr : session_.services().command_history,
                                   label = session_.label_or("Unknown SSH")] {
        // store is null for a password answer, which keeps it out of the history file, and also
        // when the session has no history.
        if (store) store->add_command(label, command);
        try {
            sh->write_line(command);
        } catch (const std::exception&) {
            answer->answer(false);
            return;
        }
        answer->answer(true);
    });
}

namespace {
// Tab reads at most this many names of a folder, and offers at most this
// many matches: a folder without end costs a bounded wait and memory.
constexpr size_t MAX_COMPLETION_ENTRIES = 50000;
constexpr int MAX_COMPLETION_MATCHES = 2000;
// Names the refusal message shows; the rest are counted.
constexpr size_t MAX_REFUSED_SHOWN = 3;

// A name that can be typed as it is: UTF-8 without control characters.
bool typable(const std::string& name) {
    // A name whose length changes in decoding has lost bytes that are not UTF-8. Typed back, it
    // would name a different file.
    return !holds_control_characters(name) &&
           terminal_text::decode(name, TextCoding::Utf8).size() == name.size();
}
}  // namespace

namespace {
// What the listing of a Tab brought: the matches, or a refusal line.
struct Completion {
    // Matches and refusal can both be filled: the good names are still offered while the skipped
    // ones are reported.
    QStringList matches;
    // Worked out only for a single match, the one case where the name is complete and a folder can
    // be entered next.
    bool add_slash = false;
    std::string refusal;
};
}  // namespace

void SshTerminal::handle_tab_completion(QEvent*) {
    const std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!sftp || !input_ || secret()) return;
    const QString text = input_->text();
    const int cursor = input_->cursorPosition();
    const QByteArray before = text.left(cursor).toUtf8();
    const auto word = completion_word(std::string_view(before.constData(), before.size()),
                                      static_cast<size_t>(before.size()));
    if (!word) return;
    const int start = static_cast<int>(
        QString::fromUtf8(before.constData(), static_cast<qsizetype>(word->start)).size());
    const std::string prefix = word->value;
    const std::string folder = panes_.remote_path();
    // The listing waits on the server; the field changes on the UI thread,
    // and only if nobody has typed in the meantime.
    run_guarded(
        session_.weak_self(),
        [sftp, folder, prefix]() -> std::optional<Completion> {
            std::vector<std::string> raw;
            std::vector<std::string> refused;
            size_t refused_count = 0;
            try {
                for (const SftpAttributes& a :
                     sftp->list_dir(folder, false, MAX_COMPLETION_ENTRIES)) {
                    // Compares bytes, so case counts: "re" takes "report" but not "Readme". An
                    // empty prefix takes every name.
                    if (a.name.compare(0, prefix.size(), prefix) != 0) continue;
                    // A line break or control character in a name would reach the
                    // shell's line editor even inside quotes.
                    if (!typable(a.name)) {
                        // Only the first three names are kept, but all are counted: five refused
                        // names give three in the message and "(and 2 more)".
                        if (refused.size() < MAX_REFUSED_SHOWN) refused.push_back(a.name);
                        ++refused_count;
                        continue;
                    }
                    if (raw.size() < static_cast<size_t>(MAX_COMPLETION_MATCHES))
                        raw.push_back(a.name);
                }
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (raw.empty() && refused.empty()) return std::nullopt;
            Completion c;
            if (!refused.empty()) {
                c.refusal = "\n[ERROR] Tab completion skipped a name with control characters: ";
                for (size_t k = 0; k < refused.size(); ++k)
                    c.refusal += (k ? ", " : "") + remote_name::shown(refused[k]);
                if (refused_count > refused.size())
                    c.refusal +=
                        " (and " + std::to_string(refused_count - refused.size()) + " more)";
                c.refusal += "\n";
            }
            for (const std::string& r : raw) c.matches << QString::fromStdString(r);
            // Asking whether the match is a folder is another wait on the server, so it is done
            // here on the worker. If it fails, only the slash is missing.
            if (raw.size() == 1) {
                try {
                    c.add_slash = sftp->is_dir(ssh_browser::posix_join(folder, raw.front()));
                } catch (const std::exception&) {
                    c.add_slash = false;
                }
            }
            return c;
        },
        [this, text, cursor, start, prefix](BaseSession&, std::optional<Completion> c) {
            if (!c || !input_) return;
            const QStringList& matches = c->matches;
            TerminalInput* input = input_;
            // The positions were worked out for the old text, so any change makes them useless.
            // The shell may also have begun to ask for a password meanwhile, and then no file name
            // belongs in the field.
            if (input->text() != text || input->cursorPosition() != cursor || secret()) return;
            if (!c->refusal.empty()) append_to_terminal(c->refusal);
            if (matches.isEmpty()) return;
            const QString after = text.mid(cursor);
            // The word is written anew, quoted so the shell reads the name
            // literally (the user's own quoting of the prefix included).
            const auto replace = [&](const QString& name, const QString& tail) {
                // Only the word from start to the cursor is replaced. With "ls re x", start 3 and
                // cursor 5, the match "report" gives "ls report x" if it needs no quotes, and the
                // cursor lands at 9, right behind the name.
                const QString written = qs(quote_completion(name.toStdString())) + tail;
                input->setText(text.left(start) + written + after);
                input->setCursorPosition(start + static_cast<int>(written.size()));
            };
            if (matches.size() == 1) {
                replace(matches.front(), c->add_slash ? QStringLiteral("/") : QString());
                return;
            }
            const QString common = longest_common_prefix(matches);
            // Both sides are counted in UTF-8 bytes, as prefix is. For the prefix "é" (2 bytes)
            // and the common part "éa" (3 bytes, but 2 UTF-16 units), comparing with the QString's
            // own size would miss the gain.
            if (common.toStdString().size() > prefix.size()) replace(common, QString());
            const QString prompt = prompt_label_ ? prompt_label_->text() : QString();
            // Shows the line as it was typed, then the names, then the prompt again, as a shell
            // does. It goes through the queue as the program's own text, so no file name can be
            // taken for a password question.
            append_to_terminal(QStringLiteral("\n") + text + QStringLiteral("\n") +
                               matches.join(QStringLiteral("   ")) + QStringLiteral("\n") + prompt);
        });
}

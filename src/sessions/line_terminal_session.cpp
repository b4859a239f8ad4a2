#include "sessions/line_terminal_session.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/ssh_command_line.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/secret_field.h"
#include "sessions/ssh/ssh_full_terminal_part.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_find_bar.h"
#include "sessions/terminal_view.h"
#include "sessions/top_bar_layout.h"
#include "storage/command_history_manager.h"
#include "storage/settings_manager.h"

namespace {

// The session's bindings on its entry and its output area. They reach the
// session through a weak reference, so a session that is gone sees nothing.
class TerminalBindings : public QObject {
  public:
    TerminalBindings(QObject* parent, std::weak_ptr<BaseSession> weak, LineTerminalSession* raw)
        : QObject(parent), weak_(std::move(weak)), raw_(raw), owned_(!weak_.expired()) {}

  protected:
    // One filter serves both widgets: what does not come from the entry comes from the output
    // area's viewport, where a left click counts as activity. Returning true keeps the key from
    // the entry's own handling.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        std::shared_ptr<BaseSession> keep = weak_.lock();
        if (owned_ && !keep) return false;
        LineTerminalSession* s = raw_;
        if (obj == s->terminal_input.data()) {
            if (ev->type() == QEvent::ShortcutOverride) {
                // Ctrl+C belongs to the interrupt, never to an application shortcut.
                auto* k = static_cast<QKeyEvent*>(ev);
                // Accepting the override makes Qt deliver the key as an ordinary KeyPress, and
                // that later event sends the interrupt.
                if (is_interrupt(k)) k->accept();
                return false;
            }
            if (ev->type() != QEvent::KeyPress) return false;
            auto* k = static_cast<QKeyEvent*>(ev);
            s->update_activity(k);
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)
                return s->handle_terminal_input(k);
            if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) return s->navigate_history(k);
            if (is_interrupt(k)) return s->send_interrupt(k);
            return false;
        }
        if (ev->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton)
            s->update_activity(ev);
        return false;
    }

  private:
    // Shift is not looked at, so Ctrl+Shift+C interrupts too; with Alt or Meta held the key goes
    // on to the entry.
    static bool is_interrupt(const QKeyEvent* k) {
        return k->key() == Qt::Key_C && (k->modifiers() & Qt::ControlModifier) &&
               !(k->modifiers() & (Qt::AltModifier | Qt::MetaModifier));
    }

    std::weak_ptr<BaseSession> weak_;
    LineTerminalSession* raw_;
    // Tells a session that has gone from one never held by a shared_ptr: the weak reference is
    // expired in both cases, but in the second raw_ is still used. It is initialised from weak_,
    // so it must stay declared after it.
    bool owned_;
};

// Calls back on the first paint of a widget: it is then shown at the size
// the layout gave it.
class FirstPaint : public QObject {
  public:
    FirstPaint(QWidget* widget, std::function<void()> painted)
        : QObject(widget), painted_(std::move(painted)) {
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() == QEvent::Paint && painted_) {
            obj->removeEventFilter(this);
            std::exchange(painted_, nullptr)();
        }
        return false;
    }

  private:
    std::function<void()> painted_;
};

}  // namespace

std::string decode_received(std::string_view bytes, TextCoding coding) {
    return terminal_text::decode(bytes, coding);
}

LineTerminalSession::LineTerminalSession(const LineTerminalTraits& kind_traits,
                                         SessionContext context)
    : BaseSession(std::move(context)), traits(kind_traits) {
    full_mode_ = detail_terminal_mode(details()) == TerminalMode::Full;
    // Read here, on the registry's worker: the UI thread reads no file for it.
    session_log_.prepare(
        services().settings ? services().settings->load_settings() : SettingsManager().load_settings(),
        details());
}

LineTerminalSession::~LineTerminalSession() = default;

QPushButton* LineTerminalSession::terminal_mode_button() const {
    return mode_button_;
}

FullTerminalView* LineTerminalSession::full_view() const {
    return full_view_;
}

ConnectResult LineTerminalSession::connect_with(
    const std::function<std::shared_ptr<LineTransport>()>& open) {
    return connect_by([&] { link_ = open(); });
}

void LineTerminalSession::build_ui() {
    if (!master()) return;
    clear_master();
    QVBoxLayout* box = master_layout();
    QWidget* top_bar = _create_top_bar(master());
    session_log_.add_mark(top_bar);
    if (auto* row = dynamic_cast<TopBarLayout*>(top_bar->layout())) {
        // The same button and title as an SSH session's.
        mode_button_ = new QPushButton(QStringLiteral("Full Terminal"), top_bar);
        mode_button_->setFlat(true);
        mode_button_->setFont(app_font(8));
        mode_button_->setStyleSheet(ssh_terminal::flat_button_style(
            BUTTON_COLOR, SECONDARY_COLOR, QStringLiteral("2px 5px 2px 0")));
        QObject::connect(mode_button_, &QPushButton::clicked, mode_button_,
                         guarded([](BaseSession& s) {
                             static_cast<LineTerminalSession&>(s).switch_terminal_mode();
                         }));
        row->add_widget(mode_button_, TopBarLayout::tool);
        title_label_ = new QLabel(top_bar);
        title_label_->setObjectName(QStringLiteral("full_terminal_title"));
        title_label_->setTextFormat(Qt::PlainText);
        title_label_->setFont(app_font(8));
        title_label_->setVisible(false);
        name_for_session(title_label_, QStringLiteral("Terminal title"));
        row->add_widget(title_label_, TopBarLayout::tool);
    }

    auto* frame = new QFrame(master());
    frame->setObjectName(QStringLiteral("terminal_frame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#terminal_frame{background:%1;}").arg(BACKGROUND_COLOR));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    output_area = new TerminalView(frame);
    output_area->setObjectName(QStringLiteral("terminal_output"));
    output_area->setFont(app_font(FONT_SIZE));
    output_area->setAccessibleName(
        QStringLiteral("Terminal output: %1")
            .arg(qs(label_or("Session " + std::to_string(session_id())))));
    {
        std::weak_ptr<BaseSession> weak = weak_from_this();
        LineTerminalSession* raw = this;
        const bool owned = !weak.expired();
        output_area->on_interrupt = [weak, raw, owned] {
            std::shared_ptr<BaseSession> keep = weak.lock();
            if (owned && !keep) return;
            raw->send_interrupt();
        };
    }
    col->addWidget(new TerminalFindBar(output_area, master(), frame));
    col->addWidget(output_area, 1);
    set_terminal_output(output_area.data());
    name_for_session(output_area, QStringLiteral("Terminal output"));

    auto* row_frame = new QFrame(frame);
    row_frame->setObjectName(QStringLiteral("input_row"));
    row_frame->setStyleSheet(
        QStringLiteral("QFrame#input_row{background:%1;}").arg(BACKGROUND_COLOR));
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(5);
    terminal_input = new QLineEdit(row_frame);
    terminal_input->setObjectName(QStringLiteral("terminal_input"));
    name_for_session(terminal_input, QStringLiteral("Command input"));
    terminal_input->setFrame(false);
    terminal_input->setFont(app_font(FONT_SIZE));
    terminal_input->setStyleSheet(
        QStringLiteral("QLineEdit{background:black;color:%1;border:none;}").arg(FOREGROUND_COLOR));
    row->addWidget(terminal_input, 1);
    clear_button = new QPushButton(QStringLiteral("Clear"), row_frame);
    clear_button->setFlat(true);
    clear_button->setFont(app_font(FONT_SIZE - 2));
    clear_button->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:3px 8px;}")
            .arg(BUTTON_COLOR, SECONDARY_COLOR));
    QObject::connect(clear_button, &QPushButton::clicked, clear_button, guarded([](BaseSession& s) {
                         static_cast<LineTerminalSession&>(s).clear_terminal_output();
                     }));
    row->addWidget(clear_button);
    col->addWidget(row_frame);
    box->addWidget(frame, 1);

    auto* bindings = new TerminalBindings(terminal_input, weak_from_this(), this);
    terminal_input->installEventFilter(bindings);
    output_area->viewport()->installEventFilter(bindings);
    setup_context_menu(terminal_input, true);
    setup_context_menu(output_area, false);
    line_frame_ = frame;

    terminal_input->setEnabled(true);
    terminal_input->setFocus();
    if (full_mode_) {
        create_full_terminal();
        show_mode_view();
        if (full_view_) full_view_->setFocus();
    }
}

void LineTerminalSession::create_full_terminal() {
    if (full_view_ || !master()) return;
    auto* frame = new QFrame(master());
    frame->setObjectName(QStringLiteral("full_terminal_frame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#full_terminal_frame{background:%1;}").arg(BACKGROUND_COLOR));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    full_view_ = new FullTerminalView(frame);
    full_view_->setObjectName(QStringLiteral("full_terminal_view"));
    full_view_->setAccessibleName(
        QStringLiteral("Terminal output: %1")
            .arg(qs(label_or("Session " + std::to_string(session_id())))));
    auto* find_bar = new TerminalFindBar(full_view_->find_target(), master(), frame,
                                         QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    QObject::connect(full_view_, &FullTerminalView::find_requested, find_bar,
                     [find_bar] { find_bar->open(); });
    col->addWidget(find_bar);
    col->addWidget(full_view_, 1);
    frame->hide();
    master_layout()->addWidget(frame, 1);
    full_frame_ = frame;

    // A view not laid out yet has a few cells only, and libvterm does not
    // reflow what it drew there: the loop reads for it once it is shown.
    new FirstPaint(full_view_, [shown = full_shown_] { *shown = true; });
    adapter_ = std::make_unique<FullTerminalAdapter>(full_view_.data());
    QObject::connect(adapter_.get(), &FullTerminalAdapter::title_changed, full_view_.data(),
                     [label = title_label_](const QString& title) {
                         if (!label) return;
                         const QString shown = SshFullTerminalPart::shown_title(title);
                         label->setText(shown);
                         label->setToolTip(title.left(1024));
                         label->setVisible(!shown.isEmpty());
                     });
    const std::shared_ptr<LineTransport> link = transport();
    // The adapter is a member: it ends, and with it every call of its sinks,
    // before the output queue of the base.
    adapter_->set_sink([this, link](std::string bytes) {
        if (!link || stop_thread_) return;
        output_queue.write([link, bytes = std::move(bytes)] {
            try {
                link->write_keys(bytes);
            } catch (const std::exception&) {
                // A lost link is reported by the reader.
            }
        });
    });
    adapter_->set_size_sink([this, link](int c, int r) {
        if (!link || stop_thread_ || !full_mode_) return;
        output_queue.write([link, c, r] {
            try {
                link->set_window_size(c, r);
            } catch (const std::exception&) {
            }
        });
    });
    std::lock_guard lock(feed_mutex_);
    feed_ = std::make_shared<FullTerminalFeed>(adapter_->feed());
}

std::optional<FullTerminalFeed> LineTerminalSession::full_feed() const {
    std::lock_guard lock(feed_mutex_);
    if (!full_mode_ || !feed_) return std::nullopt;
    return *feed_;
}

bool LineTerminalSession::full_waits_for_view() const {
    return full_mode_ && !*full_shown_;
}

void LineTerminalSession::show_mode_view() {
    const bool full = full_mode_ && full_view_;
    if (line_frame_) line_frame_->setVisible(!full);
    if (full_frame_) full_frame_->setVisible(full);
    set_terminal_output(full ? static_cast<QWidget*>(full_view_.data()) : output_area.data());
    if (mode_button_)
        mode_button_->setText(full ? QStringLiteral("Line Terminal") : QStringLiteral("Full Terminal"));
    if (title_label_ && !full) title_label_->setVisible(false);
    if (title_label_ && full && adapter_) {
        const QString shown = SshFullTerminalPart::shown_title(adapter_->title());
        title_label_->setText(shown);
        title_label_->setVisible(!shown.isEmpty());
    }
}

void LineTerminalSession::switch_terminal_mode() {
    const std::shared_ptr<LineTransport> link = transport();
    if (!link || stop_thread_) return;
    const bool to_full = !full_mode_;
    if (to_full) {
        create_full_terminal();
        if (!full_view_) return;
    }
    // The stream stays: what the read loop takes from now on goes to the
    // other view; the writes already queued go out in order.
    full_mode_ = to_full;
    show_mode_view();
    if (to_full) {
        const int c = full_view_->cols(), r = full_view_->rows();
        output_queue.write([link, c, r] {
            try {
                link->set_window_size(c, r);
            } catch (const std::exception&) {
            }
        });
        full_view_->setFocus(Qt::OtherFocusReason);
    } else if (terminal_input) {
        terminal_input->setEnabled(is_connected());
        terminal_input->setFocus(Qt::OtherFocusReason);
    }
}

void LineTerminalSession::finish_setup() {
    if (!transport()) return;
    // The feed is this session's: its notice never outlives the session.
    session_log_.start([this](const std::string& notice) { _append_to_terminal(qs(notice)); });
    if (full_mode_ && full_view_) {
        // Kept by the transport for the peer's first question about it.
        const int c = full_view_->cols(), r = full_view_->rows();
        output_queue.write([link = transport(), c, r] {
            try {
                link->set_window_size(c, r);
            } catch (const std::exception&) {
            }
        });
    }
    auto self = std::static_pointer_cast<LineTerminalSession>(shared_from_this());
    // The loop holds the session until the stop flag ends it.
    // In full mode the view shows the stream as it came; the log gets it from
    // the loop, as an SSH full terminal's log from its reader (line mode logs
    // the text as it is shown).
    start_long_lived_loop(std::move(self),
                          [log_screen = session_log_.screen_writer()](LineTerminalSession& s) mutable {
                              s.read_loop_threaded(std::move(log_screen));
                          });
}

void LineTerminalSession::read_loop_threaded(std::function<void(std::string_view)> log_screen) {
    const std::shared_ptr<LineTransport> link = transport();
    if (!link) return;
    std::weak_ptr<BaseSession> weak = weak_from_this();
    // Bytes posted to the UI thread and not shown yet: a peer faster than
    // the UI thread (a flood on several sessions) waits in its connection
    // instead of piling up in the UI thread's queue.
    auto unshown = std::make_shared<std::atomic<size_t>>(0);
    const auto show = [&weak, unshown](const std::string& text) {
        *unshown += text.size();
        post_to_ui([weak, unshown, n = text.size(), t = qs(text)] {
            if (auto s = weak.lock()) static_cast<LineTerminalSession&>(*s).append_peer_text(t);
            *unshown -= n;
        });
    };
    // Text whose read was under way when the session went idle: shown when it wakes.
    std::string held;
    // The peer's echo state as the UI thread last got it.
    bool posted_withheld = false;
    while (!stop_thread_) {
        if (is_idle()) {
            // What arrives meanwhile waits in the connection.
            std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_POLL_MS));
            continue;
        }
        if (!held.empty()) {
            show(held);
            held.clear();
        }
        if (full_waits_for_view()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(FULL_POLL_MS));
            continue;
        }
        // The mode of this round: bytes read now go to its view.
        const std::optional<FullTerminalFeed> feed = full_feed();
        if (feed && *unshown > 0) {
            // Just switched from line mode: the text posted to the line view
            // is shown and logged (on the UI thread) before this loop feeds
            // and logs the full view's bytes, so the log keeps the stream's
            // order. Full to line needs no wait: this thread has logged.
            std::this_thread::sleep_for(std::chrono::milliseconds(FULL_POLL_MS));
            continue;
        }
        if (feed) {
            // A full backlog waits for the parser: the peer waits in the connection.
            if (!feed->has_room()) {
                feed->wait_for_room(traits.poll_interval_ms);
                continue;
            }
        } else if (*unshown >= MAX_UNSHOWN_BYTES) {
            std::this_thread::sleep_for(std::chrono::milliseconds(traits.poll_interval_ms));
            continue;
        }
        LineTransport::Chunk chunk;
        bool failed = false;
        try {
            chunk = link->read_waiting();
        } catch (const std::exception&) {
            failed = true;
        }
        if (feed) {
            // The emulator takes the bytes as they came (UTF-8, sequences).
            if (!chunk.bytes.empty()) {
                feed->write(chunk.bytes);
                if (log_screen) log_screen(chunk.bytes);
            }
        } else if (std::string text = decode_received(chunk.bytes, traits.received);
                   !text.empty()) {
            if (is_idle())
                held += text;
            else
                show(text);
        }
        // Posted after the text it follows, so the two arrive in order.
        if (!failed && chunk.echo_withheld != posted_withheld && held.empty()) {
            posted_withheld = chunk.echo_withheld;
            post_to_ui([weak, w = posted_withheld] {
                if (auto s = weak.lock())
                    static_cast<LineTerminalSession&>(*s).set_peer_echo_withheld(w);
            });
        }
        if (chunk.end_of_stream || (failed && traits.read_failure_ends_loop)) {
            if (!held.empty()) show(held);  // the last words before the end
            if (chunk.end_of_stream && !chunk.end_reason.empty()) {
                post_to_ui([weak, reason = qs(chunk.end_reason)] {
                    if (auto s = weak.lock())
                        static_cast<LineTerminalSession&>(*s).connection_ended(reason);
                });
                return;
            }
            if (chunk.end_of_stream && traits.end_closes_session && !stop_thread_) {
                post_to_ui([weak] {
                    if (auto s = weak.lock()) {
                        auto& line = static_cast<LineTerminalSession&>(*s);
                        if (!line.stop_thread_) line.on_closing();
                    }
                });
            }
            return;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(feed ? FULL_POLL_MS : traits.poll_interval_ms));
    }
}

void LineTerminalSession::connection_ended(const QString& reason) {
    if (stop_thread_) return;
    stop_thread_ = true;
    set_connected(false);
    _append_to_terminal(QStringLiteral("\n[ERROR] Connection closed: %1.\n").arg(reason));
    if (terminal_input) terminal_input->setEnabled(false);
    report_status(QStringLiteral("Connection Closed"), TEMP_WARN_COLOR);
}

CommandHistoryManager* LineTerminalSession::command_history_manager() const {
    return services().command_history;
}

bool LineTerminalSession::handle_terminal_input(QKeyEvent*) {
    if (!terminal_input) return true;
    const QString text = terminal_input->text();
    const std::shared_ptr<LineTransport> link = transport();
    if (!link || !link->is_open() || text.isEmpty()) return true;
    // A pasted line break would make the peer run a second line.
    if (ssh_terminal::holds_control_characters(text.toStdString())) {
        _append_to_terminal(
            QStringLiteral("\n[ERROR] The line holds a line break or another control character; "
                           "it was not sent.\n"));
        return true;
    }
    const bool secret = secret_field::is_secret(terminal_input);

    std::string bytes;
    if (traits.typed == TextCoding::Ascii) {
        for (QChar c : text) {
            if (c.unicode() > 0x7F) {
                // Never sent in part: the line stays for the user to mend.
                _append_to_terminal(QStringLiteral(
                    "\n[ERROR] Only ASCII text can be sent here; the line was not sent.\n"));
                return true;
            }
        }
        bytes = text.toLatin1().toStdString();
    } else {
        bytes = text.toUtf8().toStdString();
    }

    const std::string line = text.toStdString();
    if (!secret) {
        if (CommandHistoryManager* history = command_history_manager())
            history->add_command(label_or(traits.history_label), line);
        if (command_history_.empty() || command_history_.back() != line)
            command_history_.push_back(line);
        history_index_ = static_cast<int>(command_history_.size());
    }

    output_queue.write([link, out = bytes + traits.line_ending] {
        try {
            link->write(out);
        } catch (const std::exception&) {
            // A lost link is reported by the reader.
        }
    });
    if (secret) {
        secret_field::forget(terminal_input);
        // One line answers the prompt; the next one is an ordinary command
        // again unless the peer asks once more (or still withholds the echo).
        prompt_.clear();
        update_secret_state();
        return true;
    }
    if (traits.local_echo) _append_to_terminal(text + QLatin1Char('\n'));
    terminal_input->clear();
    return true;
}

bool LineTerminalSession::navigate_history(QKeyEvent* event) {
    // A recalled command never goes out as the answer to a password prompt.
    if (!terminal_input || command_history_.empty() || secret_field::is_secret(terminal_input))
        return true;
    const int size = static_cast<int>(command_history_.size());
    const bool up = !event || event->key() == Qt::Key_Up;
    if (up && history_index_ > 0) --history_index_;
    if (!up && history_index_ < size) ++history_index_;
    terminal_input->clear();
    if (history_index_ < size)
        terminal_input->setText(qs(command_history_[static_cast<size_t>(history_index_)]));
    return true;
}

bool LineTerminalSession::send_interrupt(QKeyEvent*) {
    const std::shared_ptr<LineTransport> link = transport();
    if (!link || !link->is_open()) return true;
    std::weak_ptr<BaseSession> weak = weak_from_this();
    // Uses the same queue as typed lines but adds no line ending. "^C" is shown after the write
    // has returned, so a failed write shows the error in its place.
    output_queue.write([link, weak] {
        QString shown = QStringLiteral("^C\n");
        try {
            link->write(std::string_view("\x03", 1));
        } catch (const std::exception& e) {
            shown = QStringLiteral("\n[ERROR] Gagal mengirim interupsi: %1\n").arg(qs(e.what()));
        }
        post_to_ui([weak, shown] {
            if (auto s = weak.lock()) static_cast<LineTerminalSession&>(*s)._append_to_terminal(shown);
        });
    });
    return true;
}

void LineTerminalSession::clear_terminal_output() {
    if (output_area) output_area->clear();
}

void LineTerminalSession::_append_to_terminal(const QString& text) {
    if (full_mode_ && adapter_) {
        adapter_->write(FullTerminalAdapter::own_text(text.toStdString()));
    } else {
        if (!output_area) return;
        output_area->append(text);
    }
    session_log_.write_own(text.toStdString());
}

void LineTerminalSession::append_peer_text(const QString& text) {
    if (!output_area) return;
    output_area->append(text);
    session_log_.write(text.toStdString());
    prompt_.feed(text.toStdString());
    update_secret_state();
}

void LineTerminalSession::set_peer_echo_withheld(bool withheld) {
    peer_echo_withheld_ = withheld;
    update_secret_state();
}

void LineTerminalSession::update_secret_state() {
    if (!terminal_input) return;
    secret_field::set_secret(terminal_input, peer_echo_withheld_ || prompt_.asks_for_password());
}

void LineTerminalSession::set_interactive(bool is_interactive) {
    if (!terminal_input) return;
    terminal_input->setEnabled(is_interactive && is_connected());
}

QWidget* LineTerminalSession::command_field() const {
    // In full mode the terminal itself takes what is typed.
    if (full_mode_ && full_view_) return full_view_.data();
    return terminal_input.data();
}

void LineTerminalSession::on_closing() {
    session_log_.close();
    stop_thread_ = true;
    set_connected(false);
    if (std::shared_ptr<LineTransport> link = transport())
        output_queue.close([link = std::move(link)] { link->close(); });
    report_closed();
}

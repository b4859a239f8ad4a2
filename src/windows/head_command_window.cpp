/*
 * Sends one typed line, or an interrupt, to a list of sessions and shows the results in order. The
 * entry's key events pass through eventFilter, which turns Return into execute_command and Ctrl+C
 * into send_interrupt_to_all. Both fetch a new target list, open a popup for it and hand the list
 * to run_round. A shared SendRound collects the answers, which are posted back to the UI thread,
 * and turns the rows. Because the round owns its state and watches widgets through QPointer, it
 * can finish after the window has closed.
 */
#include "windows/head_command_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/post_to_ui.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "windows/head_command_popup.h"

namespace {

// One send to a list of targets. The answers come back in any order; the
// rows turn strictly in list order, each once all rows above it have turned,
// and `finished` runs after the last. Only the popup made for this send is
// touched: a newer send's rows are never overwritten by this one's answers.
// UI thread only.
struct SendRound {
    QPointer<HeadCommandPopup> status;
    // The popup opened for this round. It becomes null on destruction and stops matching
    // status->popup() as soon as another popup takes over.
    QPointer<QWidget> popup;
    std::vector<int> ids;
    // Empty means no answer yet, false means the send failed, true means it went out. Entries
    // share their index with ids.
    std::vector<std::optional<bool>> answers;
    // Index of the first row that has not turned; the rows before it are done.
    size_t next = 0;
    QString sent_text;
    std::function<void()> finished;

    // Stores one answer, then turns as many rows as are ready. With three targets answering in the
    // order 2, 0, 1: answer 2 is only stored, answer 0 turns row 0, and answer 1 turns rows 1 and
    // 2 and runs finished.
    void answer(size_t i, bool sent) {
        // An index outside the list or a second answer for the same target is ignored, so the
        // first answer stands.
        if (i >= answers.size() || answers[i]) return;
        answers[i] = sent;
        while (next < answers.size() && answers[next]) {
            const bool ok = *answers[next];
            if (status && popup && status->popup() == popup)
                status->update_head_command_popup(
                    ids[next], ok ? sent_text : QStringLiteral("Error \u2717"),
                    QString::fromUtf8(ok ? FOREGROUND_COLOR : TEMP_WARN_COLOR));
            // Advances even when the popup is gone, since finished still has to run to re-enable
            // the entry.
            ++next;
        }
        // The callback is moved out before it is called, so it runs at most once and what it
        // captured is released afterwards.
        if (next == answers.size() && finished) std::exchange(finished, nullptr)();
    }
};

// Starts a round: send(target, answer) for every target in list order.
void run_round(const BroadcastTargets& targets, HeadCommandPopup* status, QWidget* popup,
               const QString& sent_text, std::function<void()> finished,
               const std::function<void(BroadcastTarget&, std::function<void(bool)>)>& send) {
    // Shared by the answer callbacks, so the round lives until the last of them is released,
    // whatever happens to the window. Each target has to answer, with false on failure: a silent
    // one holds back the rows below it and the finished step.
    auto round = std::make_shared<SendRound>();
    round->status = status;
    round->popup = popup;
    round->sent_text = sent_text;
    round->finished = std::move(finished);
    // The answer slots and ids are complete before the first send, because answer() discards any
    // index beyond the slots.
    round->answers.resize(targets.size());
    for (const auto& t : targets) round->ids.push_back(t->session_id());
    for (size_t i = 0; i < targets.size(); ++i) {
        // Answers arrive on workers; the round is only touched on the UI thread.
        send(*targets[i],
             [round, i](bool sent) { post_to_ui([round, i, sent] { round->answer(i, sent); }); });
    }
}

QString flat_style(const char* background, const char* text) {
    return QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 12px;}")
        .arg(QString::fromUtf8(background), QString::fromUtf8(text));
}

}  // namespace

HeadCommandWindow::HeadCommandWindow(QWidget* owner, std::function<BroadcastTargets()> targets,
                                     HeadCommandPopup* status_popup)
    : QDialog(owner), targets_(std::move(targets)), status_popup_(status_popup) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Head Command - Execute on All SSH Sessions"));
    setWindowModality(Qt::ApplicationModal);
    resize(600, 120);
    const auto logo = resource_path("logo.ico");
    // The error_code overload reports a file system problem as "not found" instead of throwing;
    // the window then merely keeps its default icon.
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    setStyleSheet(QStringLiteral("QDialog{background:%1;}").arg(BACKGROUND_COLOR));
    setFont(app_font(FONT_SIZE));

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(15, 15, 15, 15);
    frame->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    session_count_label = new QLabel(this);
    session_count_label->setTextFormat(Qt::PlainText);
    session_count_label->setFont(app_font(FONT_SIZE));
    session_count_label->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:transparent;}").arg(SECONDARY_COLOR));
    close_button = new QPushButton(QStringLiteral("Close"), this);
    close_button->setFlat(true);
    // Push buttons in a QDialog are auto-default, so a Return reaching the dialog could otherwise
    // click Close.
    close_button->setAutoDefault(false);
    // Typing always goes to the entry; Escape closes from the keyboard.
    close_button->setFocusPolicy(Qt::NoFocus);
    close_button->setStyleSheet(flat_style(SECONDARY_COLOR, "white"));
    top->addWidget(session_count_label);
    top->addStretch(1);
    top->addWidget(close_button);
    frame->addLayout(top);

    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(0, 0, 0, 0);
    input_row->setSpacing(0);
    auto* cmd = new QLabel(QStringLiteral("CMD>"), this);
    cmd->setFont(app_font(FONT_SIZE, true));
    cmd->setStyleSheet(QStringLiteral("QLabel{color:%1;background:transparent;margin-right:5px;}")
                           .arg(FOREGROUND_COLOR));
    command_input = new QLineEdit(this);
    command_input->setObjectName(QStringLiteral("command_input"));
    command_input->setFrame(false);
    command_input->setFont(app_font(FONT_SIZE));
    command_input->setStyleSheet(QStringLiteral("QLineEdit{background:%1;color:%2;border:none;}")
                                     .arg(BUTTON_COLOR, FOREGROUND_COLOR));
    set_caption(cmd, command_input);
    setup_context_menu(command_input, true);
    // The filter sees keys before the line edit does, so Return and Ctrl+C can be taken away from
    // its own handling.
    command_input->installEventFilter(this);
    input_row->addWidget(cmd);
    input_row->addWidget(command_input, 1);
    frame->addLayout(input_row);
    frame->addStretch(1);

    connect(close_button, &QPushButton::clicked, this, [this] { close(); });

    session_count_label->setText(QStringLiteral("Targets: %1 active SSH session(s)")
                                     .arg(static_cast<int>(_get_target_sessions().size())));
    // Whatever gives the window the focus gives it to the entry.
    setFocusProxy(command_input);
    show();
    command_input->setFocus(Qt::OtherFocusReason);
}

BroadcastTargets HeadCommandWindow::_get_target_sessions() const {
    // Calling an empty std::function throws, so a missing source counts as having no targets.
    return targets_ ? targets_() : BroadcastTargets{};
}

// Qt offers a key first as ShortcutOverride and then as KeyPress. Accepting the override for
// Ctrl+C keeps a shortcut from claiming the key, so it arrives as a key press and triggers the
// interrupt there. Nothing is sent in the override step, otherwise one press would send twice.
bool HeadCommandWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == command_input) {
        const auto type = event->type();
        if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(event);
            // Only the Control bit is tested, so Ctrl+Shift+C interrupts as well. Key_Return is
            // the main key and Key_Enter the one on the keypad.
            const bool interrupt = k->key() == Qt::Key_C && (k->modifiers() & Qt::ControlModifier);
            const bool ret = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
            // Ctrl+C is the interrupt here, never a copy.
            if (type == QEvent::ShortcutOverride) {
                if (!interrupt) return QDialog::eventFilter(watched, event);
                event->accept();
                return true;
            }
            if (ret) {
                execute_command(event);
                return true;
            }
            if (interrupt) {
                send_interrupt_to_all(event);
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void HeadCommandWindow::execute_command(QEvent*) {
    // "  ls -l " is sent as "ls -l"; a line of blanks alone sends nothing and opens no popup.
    const QString command = command_input->text().trimmed();
    if (command.isEmpty()) return;
    const BroadcastTargets targets = _get_target_sessions();
    // Checked before the entry is cleared, so the typed command is still there after the warning.
    if (targets.empty()) {
        dialogs::warning(
            this, QStringLiteral("No Targets"),
            QStringLiteral("There are no active SSH sessions to send the command to."));
        return;
    }
    command_input->clear();
    // A disabled widget receives no keys, so the entry accepts no further command until the
    // finished callback enables it again.
    command_input->setEnabled(false);
    HeadCommandPopup* status = status_popup_;
    QWidget* popup = status ? status->create_head_command_popup(targets) : nullptr;

    // The window deletes itself on close, possibly with answers outstanding. The callback then
    // skips the entry but still schedules the closing of the popup.
    QPointer<HeadCommandWindow> self(this);
    QPointer<HeadCommandPopup> status_ptr(status);
    auto finished = [self, status_ptr] {
        if (self && self->command_input) {
            QLineEdit* input = self->command_input;
            input->setEnabled(true);
            // Disabling moved the focus on; it comes back unless the user
            // has put it somewhere else meanwhile.
            QWidget* focus = self->focusWidget();
            if (!focus || focus == self->close_button || focus == input) input->setFocus();
        }
        if (status_ptr) status_ptr->close_after(timing().head_command_close_ms);
    };
    // The lambda below may hold this by reference because run_round calls send for the whole list
    // before it returns; only the answers come later.
    const std::string line = command.toStdString();
    run_round(targets, status, popup, QStringLiteral("Sent \u2713"), std::move(finished),
              [&line](BroadcastTarget& t, std::function<void(bool)> answer) {
                  t.execute_head_command(line, std::move(answer));
              });
}

// Unlike execute_command this leaves the entry enabled and its text untouched, so a half-typed
// line survives an interrupt. The new popup replaces that of a send still running, whose remaining
// answers then change no rows.
void HeadCommandWindow::send_interrupt_to_all(QEvent*) {
    const BroadcastTargets targets = _get_target_sessions();
    if (targets.empty()) {
        dialogs::warning(
            this, QStringLiteral("No Targets"),
            QStringLiteral("There are no active SSH sessions to send an interrupt to."));
        return;
    }
    HeadCommandPopup* status = status_popup_;
    QWidget* popup = status ? status->create_head_command_popup(targets) : nullptr;
    QPointer<HeadCommandPopup> status_ptr(status);
    // Each interrupt goes out on the session's own output queue, so a
    // stalled server holds up only its own row, never the window.
    run_round(
        targets, status, popup, QStringLiteral("Interrupt Sent \u2713"),
        [status_ptr] {
            if (status_ptr) status_ptr->close_after(timing().interrupt_close_ms);
        },
        [](BroadcastTarget& t, std::function<void(bool)> answer) {
            t.send_interrupt(std::move(answer));
        });
}

#include "windows/head_command_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <set>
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

// Several lines to one list of targets: line i+1's round starts when every
// target has answered line i. Holds itself through the round in flight.
struct LineSender : std::enable_shared_from_this<LineSender> {
    std::vector<std::string> lines;
    BroadcastTargets targets;
    QPointer<HeadCommandPopup> status;
    std::function<void()> finished;

    void send(size_t i) {
        if (i >= lines.size()) {
            if (finished) std::exchange(finished, nullptr)();
            return;
        }
        QWidget* popup = status ? status->create_head_command_popup(targets) : nullptr;
        auto self = shared_from_this();
        const std::string line = lines[i];
        run_round(
            targets, status, popup, QStringLiteral("Sent \u2713"), [self, i] { self->send(i + 1); },
            [&line](BroadcastTarget& t, std::function<void(bool)> answer) {
                t.execute_head_command(line, std::move(answer));
            });
    }
};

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
    resize(600, 420);
    const auto logo = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    setStyleSheet(
        QStringLiteral(
            "QDialog{background:%1;}"
            "QLabel{color:%2;background:transparent;}"
            "QRadioButton{color:%3;background:transparent;}"
            "QRadioButton:hover{color:%2;}"
            "QRadioButton::indicator{background:%4;border:1px solid %3;width:10px;height:10px;"
            "border-radius:6px;}"
            "QRadioButton::indicator:checked{background:%2;}"
            "QLineEdit,QComboBox{background:%4;color:%2;border:none;padding:2px;}"
            "QComboBox QAbstractItemView{background:%4;color:%2;"
            "selection-background-color:%2;selection-color:%1;}"
            "QListWidget{background:%4;color:%2;border:none;"
            "selection-background-color:%3;selection-color:%1;}"
            "QListWidget::indicator{background:%1;border:1px solid %3;width:12px;height:12px;}"
            "QListWidget::indicator:checked{background:%2;}")
            .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR) +
        app_font_rule(FONT_SIZE));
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
    command_input->installEventFilter(this);
    input_row->addWidget(cmd);
    input_row->addWidget(command_input, 1);
    frame->addLayout(input_row);

    // Which sessions get the line.
    auto* choice_row = new QHBoxLayout;
    choice_row->setContentsMargins(0, 0, 0, 0);
    choice_row->setSpacing(10);
    auto* send_to = new QLabel(QStringLiteral("Send to:"), this);
    all_radio = new QRadioButton(QStringLiteral("All"), this);
    ticked_radio = new QRadioButton(QStringLiteral("Ticked"), this);
    group_radio = new QRadioButton(QStringLiteral("Group:"), this);
    auto* choices = new QButtonGroup(this);
    for (auto* r : {all_radio, ticked_radio, group_radio}) choices->addButton(r);
    all_radio->setChecked(true);
    group_combo = new QComboBox(this);
    group_combo->setMinimumContentsLength(16);
    group_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    set_accessible_name(group_combo, QStringLiteral("Saved group"));
    choice_row->addWidget(send_to);
    choice_row->addWidget(all_radio);
    choice_row->addWidget(ticked_radio);
    choice_row->addWidget(group_radio);
    choice_row->addWidget(group_combo, 1);
    frame->addLayout(choice_row);

    auto* filter_row = new QHBoxLayout;
    filter_row->setContentsMargins(0, 0, 0, 0);
    filter_row->setSpacing(5);
    filter_input = new QLineEdit(this);
    filter_input->setClearButtonEnabled(true);
    select_all_button = new QPushButton(QStringLiteral("Select all"), this);
    select_none_button = new QPushButton(QStringLiteral("Select none"), this);
    filter_row->addWidget(caption_label(QStringLiteral("Filter:"), filter_input, this));
    filter_row->addWidget(filter_input, 1);
    for (auto* b : {select_all_button, select_none_button}) {
        b->setAutoDefault(false);
        b->setStyleSheet(flat_style(SECONDARY_COLOR, "white"));
        filter_row->addWidget(b);
    }
    frame->addLayout(filter_row);

    target_list = new QListWidget(this);
    set_accessible_name(target_list, QStringLiteral("Connected SSH sessions"));
    frame->addWidget(target_list, 1);

    auto* group_row = new QHBoxLayout;
    group_row->setContentsMargins(0, 0, 0, 0);
    group_row->setSpacing(5);
    group_name_input = new QLineEdit(this);
    save_group_button = new QPushButton(QStringLiteral("Save Group"), this);
    save_group_button->setAutoDefault(false);
    save_group_button->setStyleSheet(flat_style(SECONDARY_COLOR, "white"));
    group_row->addWidget(caption_label(QStringLiteral("Group name:"), group_name_input, this));
    group_row->addWidget(group_name_input, 1);
    group_row->addWidget(save_group_button);
    frame->addLayout(group_row);

    connect(close_button, &QPushButton::clicked, this, [this] { close(); });
    // A paste (keys, menu or drop) that brings line breaks is offered as
    // lines once the paste has finished.
    connect(command_input, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.contains(QRegularExpression(QStringLiteral("[\r\n]")))) text_before_paste_ = text;
    });
    connect(command_input, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.contains(QRegularExpression(QStringLiteral("[\r\n]"))))
            QMetaObject::invokeMethod(
                this, [this] { offer_pasted_lines(); }, Qt::QueuedConnection);
    });
    connect(all_radio, &QRadioButton::clicked, this, [this] { choose_targets(TargetChoice::all); });
    connect(ticked_radio, &QRadioButton::clicked, this,
            [this] { choose_targets(TargetChoice::ticked); });
    connect(group_radio, &QRadioButton::clicked, this,
            [this] { choose_targets(TargetChoice::group); });
    connect(group_combo, &QComboBox::activated, this,
            [this] { choose_targets(TargetChoice::group); });
    connect(filter_input, &QLineEdit::textChanged, this, [this] { apply_filter(); });
    connect(select_all_button, &QPushButton::clicked, this, [this] { tick_shown(true); });
    connect(select_none_button, &QPushButton::clicked, this, [this] { tick_shown(false); });
    connect(save_group_button, &QPushButton::clicked, this, [this] { save_group(); });
    connect(group_name_input, &QLineEdit::returnPressed, this, [this] { save_group(); });
    // A tick by hand means "these sessions".
    connect(target_list, &QListWidget::itemChanged, this, [this] {
        if (target_choice() != TargetChoice::ticked) ticked_radio->setChecked(true);
        update_target_count();
    });

    populate_target_list();
    populate_groups();
    update_target_count();
    // Whatever gives the window the focus gives it to the entry.
    setFocusProxy(command_input);
    show();
    command_input->setFocus(Qt::OtherFocusReason);
}

void HeadCommandWindow::populate_target_list() {
    // Sessions come and go while the window is open; ticks stay by session id.
    std::set<int> ticked;
    int current = -1;
    for (int i = 0; i < target_list->count(); ++i) {
        const QListWidgetItem* item = target_list->item(i);
        if (item->checkState() == Qt::Checked) ticked.insert(item->data(Qt::UserRole).toInt());
    }
    if (const QListWidgetItem* item = target_list->currentItem())
        current = item->data(Qt::UserRole).toInt();
    const QSignalBlocker quiet(target_list);
    target_list->clear();
    for (const auto& t : targets_ ? targets_() : BroadcastTargets{}) {
        auto* item = new QListWidgetItem(t->name(), target_list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(ticked.count(t->session_id()) ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, t->session_id());
        if (t->session_id() == current) target_list->setCurrentItem(item);
    }
    apply_filter();
}

void HeadCommandWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && target_list) {
        populate_target_list();
        update_target_count();
    }
}

void HeadCommandWindow::populate_groups(const QString& select) {
    groups_ = groups_manager_.load_groups();
    const QString keep = select.isEmpty() ? group_combo->currentText() : select;
    const QSignalBlocker quiet(group_combo);
    group_combo->clear();
    for (const auto& g : groups_) group_combo->addItem(qs(g.name));
    const int at = group_combo->findText(keep);
    group_combo->setCurrentIndex(at >= 0 ? at : (groups_.empty() ? -1 : 0));
}

void HeadCommandWindow::apply_filter() {
    const QString wanted = filter_input->text().trimmed();
    for (int i = 0; i < target_list->count(); ++i) {
        QListWidgetItem* item = target_list->item(i);
        item->setHidden(!wanted.isEmpty() && !item->text().contains(wanted, Qt::CaseInsensitive));
    }
}

void HeadCommandWindow::tick_shown(bool ticked) {
    {
        const QSignalBlocker quiet(target_list);
        for (int i = 0; i < target_list->count(); ++i) {
            QListWidgetItem* item = target_list->item(i);
            if (!item->isHidden()) item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        }
    }
    ticked_radio->setChecked(true);
    update_target_count();
}

HeadCommandWindow::TargetChoice HeadCommandWindow::target_choice() const {
    if (ticked_radio->isChecked()) return TargetChoice::ticked;
    if (group_radio->isChecked()) return TargetChoice::group;
    return TargetChoice::all;
}

void HeadCommandWindow::choose_targets(TargetChoice choice) {
    (choice == TargetChoice::ticked  ? ticked_radio
     : choice == TargetChoice::group ? group_radio
                                     : all_radio)
        ->setChecked(true);
    update_target_count();
}

void HeadCommandWindow::update_target_count() {
    session_count_label->setText(QStringLiteral("Targets: %1 active SSH session(s)")
                                     .arg(static_cast<int>(_get_target_sessions().size())));
}

BroadcastTargets HeadCommandWindow::ticked_targets() const {
    std::set<int> ticked;
    for (int i = 0; i < target_list->count(); ++i) {
        const QListWidgetItem* item = target_list->item(i);
        if (item->checkState() == Qt::Checked) ticked.insert(item->data(Qt::UserRole).toInt());
    }
    BroadcastTargets out;
    for (const auto& t : targets_ ? targets_() : BroadcastTargets{})
        if (ticked.count(t->session_id())) out.push_back(t);
    return out;
}

BroadcastTargets HeadCommandWindow::_get_target_sessions() const {
    BroadcastTargets all = targets_ ? targets_() : BroadcastTargets{};
    switch (target_choice()) {
        case TargetChoice::all:
            return all;
        case TargetChoice::ticked:
            return ticked_targets();
        case TargetChoice::group: {
            const std::string name = group_combo->currentText().toStdString();
            const BroadcastGroup* group = nullptr;
            for (const auto& g : groups_)
                if (g.name == name) group = &g;
            BroadcastTargets out;
            if (!group || name.empty()) return out;
            for (const auto& t : all) {
                const ConnectionDetails d = t->details();
                for (const auto& m : group->members)
                    if (BroadcastGroupsManager::matches(m, d)) {
                        out.push_back(t);
                        break;
                    }
            }
            return out;
        }
    }
    return all;
}

void HeadCommandWindow::save_group() {
    const std::string name =
        BroadcastGroupsManager::clean_name(group_name_input->text().toStdString());
    if (name.empty()) {
        dialogs::warning(this, QStringLiteral("Invalid Input"),
                         QStringLiteral("Type a name for the group."));
        return;
    }
    BroadcastGroup group;
    group.name = name;
    for (const auto& t : ticked_targets()) {
        const ConnectionDetails d = t->details();
        if (detail_text(d, "host", "").empty()) continue;  // nothing to find it by again
        const BroadcastGroupMember m = BroadcastGroupsManager::member_of(d);
        if (std::find(group.members.begin(), group.members.end(), m) == group.members.end())
            group.members.push_back(m);
    }
    if (group.members.empty()) {
        dialogs::warning(this, QStringLiteral("No Sessions Ticked"),
                         QStringLiteral("Tick the sessions the group should hold."));
        return;
    }
    std::string error;
    if (!groups_manager_.save_group(group, &error)) {
        dialogs::error(this, QStringLiteral("Error"),
                       QStringLiteral("Could not save the group: %1").arg(qs(error)));
        return;
    }
    group_name_input->clear();
    populate_groups(qs(name));
    update_target_count();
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

void HeadCommandWindow::offer_pasted_lines() {
    static const QRegularExpression breaks(QStringLiteral("[\r\n]"));
    QString text = command_input->text();
    if (!text.contains(breaks)) return;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    int non_blank = 0;
    for (const QString& l : lines)
        if (!l.trimmed().isEmpty()) ++non_blank;
    if (non_blank <= 1) {
        // One line with a break after it is just that line.
        command_input->setText(text.remove(breaks));
        return;
    }
    if (execute_lines(lines))
        command_input->clear();
    else
        command_input->setText(text_before_paste_);
}

void HeadCommandWindow::execute_command(QEvent*) {
    if (command_input->text().contains(QRegularExpression(QStringLiteral("[\r\n]")))) {
        offer_pasted_lines();
        return;
    }
    const QString command = command_input->text().trimmed();
    if (command.isEmpty()) return;
    const BroadcastTargets targets = _get_target_sessions();
    if (targets.empty()) {
        dialogs::warning(
            this, QStringLiteral("No Targets"),
            QStringLiteral("There are no active SSH sessions to send the command to."));
        return;
    }
    command_input->clear();
    send_lines({command.toStdString()}, targets);
}

bool HeadCommandWindow::execute_lines(const QStringList& pasted) {
    std::vector<std::string> lines;
    for (const QString& l : pasted)
        if (!l.trimmed().isEmpty()) lines.push_back(l.trimmed().toStdString());
    if (lines.empty()) return false;
    const BroadcastTargets targets = _get_target_sessions();
    if (targets.empty()) {
        dialogs::warning(
            this, QStringLiteral("No Targets"),
            QStringLiteral("There are no active SSH sessions to send the command to."));
        return false;
    }
    if (!dialogs::ask_yes_no(this, QStringLiteral("Multi-line Paste"),
                             QStringLiteral("Send %1 lines to %2 sessions?")
                                 .arg(static_cast<int>(lines.size()))
                                 .arg(static_cast<int>(targets.size()))))
        return false;
    send_lines(std::move(lines), targets);
    return true;
}

void HeadCommandWindow::send_lines(std::vector<std::string> lines,
                                   const BroadcastTargets& targets) {
    command_input->setEnabled(false);
    // Where disabling the entry put the focus; it comes back from there.
    QPointer<QWidget> moved_to = focusWidget();
    QPointer<HeadCommandWindow> self(this);
    QPointer<HeadCommandPopup> status_ptr(status_popup_);
    auto sender = std::make_shared<LineSender>();
    sender->lines = std::move(lines);
    sender->targets = targets;
    sender->status = status_popup_;
    sender->finished = [self, status_ptr, moved_to] {
        if (self && self->command_input) {
            QLineEdit* input = self->command_input;
            input->setEnabled(true);
            // Disabling moved the focus on; it comes back unless the user
            // has put it somewhere else meanwhile.
            QWidget* focus = self->focusWidget();
            if (!focus || focus == self->close_button || focus == input || focus == moved_to)
                input->setFocus();
        }
        if (status_ptr) status_ptr->close_after(timing().head_command_close_ms);
    };
    sender->send(0);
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

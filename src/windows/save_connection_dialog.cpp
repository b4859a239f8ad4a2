/*
 * Builds the form that asks under which name and group a connection is stored, with optional rows
 * for session log, hop, terminal and forwards. The constructor lays out the fixed rows; the caller
 * then adds rows with the offer_ methods and runs the dialog. on_save checks the input and fills
 * result and chosen_via_ before it accepts, so a set result means that the checks passed. The
 * chosen_ getters for rows added by the offer_ methods return nothing when the row was not
 * offered, which lets the caller leave that part of the entry alone.
 */
#include "windows/save_connection_dialog.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "windows/connect_via_choice.h"
#include "windows/session_log_choice.h"
#include "windows/tunnel_forwards_editor.h"

SaveConnectionDialog::SaveConnectionDialog(QWidget* owner, const QStringList& groups_,
                                           const QString& current_label,
                                           std::optional<bool> session_log, bool with_session_log)
    : QDialog(owner), groups(groups_) {
    setWindowTitle(QStringLiteral("Save Connection"));
    setModal(true);
    const auto logo = resource_path("logo.ico");
    if (std::filesystem::exists(logo)) setWindowIcon(QIcon(qs(logo.string())));
    setFont(app_font(FONT_SIZE));
    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QLabel { color: %2; background: %1; }"
                                 "QLineEdit, QComboBox { background: %3; color: %2; border: none;"
                                 " selection-background-color: %2; selection-color: %1; }"
                                 "QComboBox QAbstractItemView { background: %3; color: %2; }")
                      .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, BUTTON_COLOR) +
                  app_font_rule(FONT_SIZE));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    // The window is held at the layout's size hint, so it also grows on its own when an offer_
    // method inserts a row later.
    layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

    // Measured with the dialog's own font, so setFont has to come first. With digits 8 pixels wide
    // the name field gets 320 pixels and the group box 304.
    const int char_width = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0'));
    // The field is made before its caption, which takes it as buddy; the addWidget calls decide
    // which of the two stands on top.
    label_entry = new QLineEdit(current_label, this);
    layout->addWidget(caption_label(QStringLiteral("Connection Name:"), label_entry, this));
    label_entry->setFixedWidth(char_width * 40);
    layout->addWidget(label_entry);
    layout->addSpacing(10);
    group_combo = new QComboBox(this);
    layout->addWidget(caption_label(QStringLiteral("Group:"), group_combo, this));
    group_combo->setEditable(true);
    // A typed name is only read, never added to the list by Return.
    group_combo->setInsertPolicy(QComboBox::NoInsert);
    group_combo->addItems(groups);
    // Without groups the box starts empty and a group name must be typed before on_save accepts.
    if (!groups.isEmpty()) group_combo->setCurrentIndex(0);
    group_combo->setFixedWidth(char_width * 38);
    layout->addWidget(group_combo);
    if (with_session_log) {
        layout->addSpacing(10);
        session_log_combo = session_log_choice::make_combo(this);
        session_log_choice::show_choice(session_log_combo, session_log);
        layout->addWidget(caption_label(QStringLiteral("Session log:"), session_log_combo, this));
        layout->addWidget(session_log_combo, 0, Qt::AlignLeft);
    }
    // This spacing and the button row must stay the last two items of the column: insert_row and
    // offer_forwards find their place by counting back from the end.
    layout->addSpacing(15);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: none; padding: 4px 12px; }")
            .arg(SECONDARY_COLOR));
    save_button = new QPushButton(QStringLiteral("Save"), this);
    save_button->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: %2; border: none; padding: 4px 12px; }")
            .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    // No button may become the default one, or Return would press whichever had the focus, Cancel
    // included, instead of reaching the shortcuts below.
    for (auto* b : {cancel_button, save_button}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);

    QObject::connect(save_button, &QPushButton::clicked, this, &SaveConnectionDialog::on_save);
    // Rejecting leaves result empty, which is how the caller recognises Cancel.
    QObject::connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    // Return anywhere in the window acts as Save.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Qt tells the main Return key from Enter on the keypad, so each needs a shortcut of its
        // own.
        auto* sc = new QShortcut(QKeySequence(key), this);
        sc->setContext(Qt::WindowShortcut);
        QObject::connect(sc, &QShortcut::activated, this, &SaveConnectionDialog::on_save);
    }

    // With the proposed name selected, typing replaces it at once.
    label_entry->selectAll();
    label_entry->setFocus();
}

void SaveConnectionDialog::on_save() {
    const QString name = label_entry->text().trimmed();
    const QString group = group_combo->currentText().trimmed();
    // The group need not be in the list: a new name passes here, and the caller creates the group.
    if (name.isEmpty() || group.isEmpty()) {
        dialogs::warning(this, QStringLiteral("Incomplete"),
                         QStringLiteral("Both Connection Name and Group are required."));
        return;
    }
    if (via_combo) {
        // Nothing comes back for a text that is no valid choice; choosing no hop at all is still a
        // value.
        const auto via = connect_via_choice::chosen(via_combo);
        if (!via) {
            dialogs::warning(this, QStringLiteral("Connect via"), connect_via_choice::INVALID);
            return;
        }
        // Checked with the name typed here rather than the proposed one, since renaming the entry
        // can close a loop or open one. Without a lookup function the check is left out.
        if (find_saved_ && connect_via::leads_back(*via, name.toStdString(), find_saved_)) {
            // Saving "web" via "web" gets the first message; saving "web" via "jump", where the
            // way through "jump" leads back to "web", gets the second. Both names go into one arg
            // call, so a "%2" inside a name is not replaced in turn.
            const QString hop = qs(via->saved_label);
            dialogs::warning(
                this, QStringLiteral("Connect via"),
                hop == name
                    ? QStringLiteral("\"%1\" cannot connect via itself.").arg(name)
                    : QStringLiteral("\"%1\" cannot connect via \"%2\": \"%2\" goes via \"%1\", "
                                     "so the connection would go via itself.")
                          .arg(name, hop));
            return;
        }
        chosen_via_ = *via;
    }
    result = std::make_pair(name, group);
    accept();
}

void SaveConnectionDialog::insert_row(const QString& caption, QWidget* buddy, QWidget* row) {
    // The cast holds because the constructor installed a QVBoxLayout. Without a session log the
    // column has 7 items, so at is 5: spacing, caption and row take 5 to 7, and the old spacing
    // and the buttons move to 8 and 9. A later row therefore lands below an earlier one.
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Above the spacing before the buttons.
    const int at = column->count() - 2;
    column->insertSpacing(at, 10);
    column->insertWidget(at + 1, caption_label(caption, buddy, this));
    column->insertWidget(at + 2, row, 0, Qt::AlignLeft);
}

// Widgets made after the buttons would come after them in the Tab order, so the whole chain is set
// anew for each added row. The sequence is fixed here and not read from the layout: it matches the
// screen when the offers are made in the order via, terminal, forwards.
void SaveConnectionDialog::order_tabs() {
    std::vector<QWidget*> order = {label_entry, group_combo};
    for (QWidget* w : {static_cast<QWidget*>(session_log_combo), static_cast<QWidget*>(via_combo),
                       static_cast<QWidget*>(terminal_combo)})
        if (w) order.push_back(w);
    if (forwards_editor)
        for (QWidget* w : {static_cast<QWidget*>(forwards_editor->list),
                           static_cast<QWidget*>(forwards_editor->kind_combo),
                           static_cast<QWidget*>(forwards_editor->bind_address_entry),
                           static_cast<QWidget*>(forwards_editor->bind_port_entry),
                           static_cast<QWidget*>(forwards_editor->target_host_entry),
                           static_cast<QWidget*>(forwards_editor->target_port_entry),
                           static_cast<QWidget*>(forwards_editor->add_button),
                           static_cast<QWidget*>(forwards_editor->remove_button)})
            order.push_back(w);
    order.push_back(cancel_button);
    order.push_back(save_button);
    // Each call puts the second widget right after the first, so the pairs are linked from front
    // to back.
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

// The row is made on the first call; a further call replaces the lookup, the labels and the shown
// text without adding a second row.
void SaveConnectionDialog::offer_connect_via(const QStringList& labels, const QString& shown,
                                             FindSaved find_saved) {
    find_saved_ = std::move(find_saved);
    if (!via_combo) {
        via_combo = connect_via_choice::make_combo(this);
        // setFixedWidth also set the group box's minimum width, so this makes both boxes equally
        // wide.
        via_combo->setFixedWidth(group_combo->minimumWidth());
        insert_row(QStringLiteral("Connect via:"), via_combo, via_combo);
        order_tabs();
    }
    connect_via_choice::fill(via_combo, labels);
    via_combo->setCurrentText(shown.isEmpty() ? connect_via_choice::NONE : shown);
}

void SaveConnectionDialog::offer_terminal(TerminalMode mode) {
    if (!terminal_combo) {
        terminal_combo = new QComboBox(this);
        // These texts must equal what terminal_mode_text returns: setCurrentText on a box that
        // cannot be edited ignores a text it does not list.
        terminal_combo->addItems({QStringLiteral("Line"), QStringLiteral("Full")});
        terminal_combo->setAccessibleName(QStringLiteral("Terminal"));
        insert_row(QStringLiteral("Terminal:"), terminal_combo, terminal_combo);
        order_tabs();
    }
    terminal_combo->setCurrentText(qs(terminal_mode_text(mode)));
}

std::optional<TerminalMode> SaveConnectionDialog::chosen_terminal() const {
    // Nothing means not offered, which is different from Line.
    if (!terminal_combo) return std::nullopt;
    return terminal_combo->currentText() == QStringLiteral("Full") ? TerminalMode::Full
                                                                    : TerminalMode::Line;
}

std::optional<bool> SaveConnectionDialog::chosen_session_log() const {
    return session_log_choice::chosen(session_log_combo);
}

void SaveConnectionDialog::offer_forwards(const std::vector<StoredTunnel>& forwards) {
    if (!forwards_editor) {
        // Not done through insert_row, because the caption's buddy is the list inside the editor
        // and the editor may take the full width.
        auto* column = static_cast<QVBoxLayout*>(layout());
        forwards_editor = new TunnelForwardsEditor(this);
        // Above the spacing before the buttons.
        const int at = column->count() - 2;
        column->insertSpacing(at, 10);
        column->insertWidget(
            at + 1, caption_label(QStringLiteral("Forwards:"), forwards_editor->list, this));
        column->insertWidget(at + 2, forwards_editor);
        // Made after the buttons; Tab follows the rows.
        order_tabs();
    }
    forwards_editor->set_forwards(forwards);
}

std::optional<std::vector<StoredTunnel>> SaveConnectionDialog::chosen_forwards() const {
    // An offered but empty list comes back as an empty vector, which clears the entry's forwards;
    // nothing leaves them as they are.
    if (!forwards_editor) return std::nullopt;
    return forwards_editor->forwards();
}

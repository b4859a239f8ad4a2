/*
 * Shows the stored command history as read-only text and lets the user erase it after a
 * confirmation. The constructor builds the window, fills it through load_history and shows it.
 * clear_history asks first, has the manager delete the history and then loads again, so the view
 * follows what the manager returns. The manager is a plain pointer that is not owned here and, if
 * set, must outlive the window.
 */
#include "windows/history_window.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <filesystem>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "storage/command_history_manager.h"

namespace {
QString button_style(const char* background) {
    return QStringLiteral("QPushButton{background:%1;color:white;border:none;padding:4px 12px;}")
        .arg(QString::fromUtf8(background));
}
}  // namespace

HistoryWindow::HistoryWindow(QWidget* owner, CommandHistoryManager* manager)
    : QDialog(owner), history_manager(manager) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Command History"));
    setWindowModality(Qt::ApplicationModal);
    resize(800, 600);
    const auto logo = resource_path("logo.ico");
    // With an error_code the existence test does not throw; on failure the window keeps its
    // default icon.
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    // The arguments fill the placeholders by number, not by position in the text: the background
    // goes to %1, the font family to %2 and the size to %3.
    setStyleSheet(
        QStringLiteral("*{font-family:'%2';font-size:%3pt;}QDialog{background:%1;}")
            .arg(BACKGROUND_COLOR, app_font(FONT_SIZE).family(), QString::number(FONT_SIZE)));
    setFont(app_font(FONT_SIZE));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addStretch(1);
    close_button = new QPushButton(QStringLiteral("Close"), this);
    close_button->setStyleSheet(button_style(SECONDARY_COLOR));
    // Without this, pressing Return in the dialog could click a button; for Clear History below
    // that would open the delete question unasked.
    close_button->setAutoDefault(false);
    clear_button = new QPushButton(QStringLiteral("Clear History"), this);
    clear_button->setStyleSheet(button_style(TEMP_WARN_COLOR));
    clear_button->setAutoDefault(false);
    row->addWidget(close_button);
    row->addWidget(clear_button);
    layout->addLayout(row);

    history_text = new QPlainTextEdit(this);
    history_text->setReadOnly(true);
    history_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks at spaces where possible and inside a word otherwise, so a long path or encoded
    // argument wraps instead of running out of view.
    history_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    history_text->setFrameShape(QFrame::NoFrame);
    history_text->setFont(app_font(FONT_SIZE));
    history_text->setStyleSheet(
        QStringLiteral("QPlainTextEdit{background:black;color:%1;border:none;}")
            .arg(SECONDARY_COLOR));
    setup_context_menu(history_text, false);
    set_accessible_name(history_text, QStringLiteral("Command History"));
    layout->addWidget(history_text, 1);

    connect(close_button, &QPushButton::clicked, this, [this] { close(); });
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_history(); });

    load_history();
    show();
}

// Replaces the whole text with the manager's current history; without a manager the view is empty.
// The byte count is passed along, so a zero byte in the history does not cut the text short.
void HistoryWindow::load_history() {
    const std::string text = history_manager ? history_manager->get_history() : std::string();
    // Bytes that are not UTF-8 show as replacement characters, never fail.
    history_text->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    // Puts the cursor and the view at the end of the text, so a long history opens on its last
    // lines.
    history_text->moveCursor(QTextCursor::End);
    history_text->verticalScrollBar()->setValue(history_text->verticalScrollBar()->maximum());
}

// Any reply but yes leaves everything as it was. A missing manager is reported like a failed
// deletion.
void HistoryWindow::clear_history() {
    if (!dialogs::ask_yes_no(
            this, QStringLiteral("Confirm Clear"),
            QStringLiteral("Are you sure you want to permanently delete all command history?")))
        return;
    if (history_manager && history_manager->clear_history()) {
        // Reads the history again instead of just emptying the view, so anything the manager still
        // returns stays visible. On failure the old text is kept.
        load_history();
        return;
    }
    dialogs::error(this, QStringLiteral("Error"), QStringLiteral("Failed to clear history file."));
}

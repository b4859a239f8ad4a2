/*
 * Shows the program's modal dialogs in one common style and lets tests stand in for the user.
 * Boxes and prompts first record what they ask, then look for a queued reply, and open a real
 * dialog only when there is none and test mode is off. The queues, the record and the mode flag
 * are process-wide and share one mutex. File choosers take a separate path through run_chooser(),
 * which uses neither the queues nor the record.
 */
#include "common/message_box.h"

#include <QFileDialog>
#include <QIcon>
#include <QInputDialog>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"

namespace dialogs {
namespace {
// Guards the four variables below. It is never held while a dialog is open: exec() runs a nested
// event loop, and a second box opened from there would lock this non-recursive mutex again on the
// same thread.
std::mutex g_mutex;
// Plain boxes and questions draw from this one queue. With a single Yes queued, an info() shown
// before ask_yes_no() uses it up and leaves the question without an answer.
std::deque<QMessageBox::StandardButton> g_answers;
// A nullopt element is a queued cancel, which differs from an empty queue.
std::deque<std::optional<QString>> g_texts;
std::deque<Asked> g_asked;
bool g_test_mode = false;

void record(Kind k, const QString& title, const QString& text) {
    std::lock_guard lock(g_mutex);
    g_asked.push_back({k, title, text});
}

// Queued answers come first, whether or not test mode is on. A nullopt result tells the caller to
// show the real box.
std::optional<QMessageBox::StandardButton> queued_answer(bool question) {
    std::lock_guard lock(g_mutex);
    if (!g_answers.empty()) {
        auto a = g_answers.front();
        g_answers.pop_front();
        return a;
    }
    if (g_test_mode) {
        if (!question) return QMessageBox::Ok;
        std::fprintf(stderr, "dialogs: question asked in a test with no queued answer\n");
        std::abort();
    }
    return std::nullopt;
}

void set_logo(QDialog* d) {
    // The error_code overload keeps a failed file check from throwing; the dialog then just keeps
    // its default icon.
    std::error_code ec;
    const auto logo = resource_path("logo.ico");
    if (std::filesystem::exists(logo, ec))
        d->setWindowIcon(QIcon(QString::fromStdString(logo.string())));
}

// The program's colours on every part a standard dialog is made of. Each rule
// names colour and background together: a rule of the opening window that
// sets only one of them would otherwise pair it with a default of the other.
QString standard_sheet() {
    const QString bg = QString::fromUtf8(BACKGROUND_COLOR);
    const QString fg = QString::fromUtf8(FOREGROUND_COLOR);
    const QString dim = QString::fromUtf8(SECONDARY_COLOR);
    const QString face = QString::fromUtf8(BUTTON_COLOR);
    // The arguments fill %1 background, %2 foreground, %3 dim and %4 button face. Pressed and
    // selected rules swap the pair, putting %1 text on %2. The font rule is appended after arg(),
    // so its text is not searched for placeholders.
    return QStringLiteral(
               "QDialog{background:%1;color:%2;}"
               "QLabel{color:%2;background:transparent;}"
               "QPushButton{background:%4;color:%2;border:1px solid %3;padding:4px 14px;"
               "min-width:60px;}"
               "QPushButton:default,QPushButton:focus,QPushButton:hover{border-color:%2;}"
               "QPushButton:pressed{background:%2;color:%1;}"
               "QPushButton:disabled{color:%3;border-color:%4;}"
               "QToolButton{background:%3;color:%1;border:1px solid %3;padding:1px;}"
               "QToolButton:hover,QToolButton:checked{border-color:%2;}"
               "QToolButton:disabled{background:%4;border-color:%4;}"
               "QLineEdit,QComboBox,QAbstractSpinBox{background:%4;color:%2;border:1px solid %3;"
               "padding:2px 4px;selection-background-color:%2;selection-color:%1;}"
               "QLineEdit:disabled,QComboBox:disabled{color:%3;}"
               "QComboBox::drop-down{border:none;width:18px;}"
               "QAbstractItemView{background:%4;color:%2;border:1px solid %3;"
               "alternate-background-color:%1;selection-background-color:%2;"
               "selection-color:%1;}"
               "QHeaderView{background:%4;}"
               "QHeaderView::section{background:%4;color:%2;border:none;"
               "border-right:1px solid %1;padding:2px 4px;}"
               "QCheckBox,QRadioButton{color:%3;background:transparent;}"
               "QCheckBox:hover,QRadioButton:hover{color:%2;}"
               "QMenu{background:%4;color:%2;border:1px solid %3;}"
               "QMenu::item:selected{background:%3;color:%1;}"
               "QMenu::item:disabled{color:%3;}"
               "QSplitter{background:%1;}")
               .arg(bg, fg, dim, face) +
           app_font_rule(FONT_SIZE);
}

// Blocks until the box closes. Escape counts as No in a Yes/No box and as Cancel where that button
// exists, so dismissing a question never agrees to it.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    set_logo(&box);
    apply_standard_style(&box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void plain(QWidget* parent, Kind k, QMessageBox::Icon icon, const QString& title,
           const QString& text) {
    // Recorded before the queue is consulted, so take_asked() also reports boxes that a queued
    // answer kept off the screen.
    record(k, title, text);
    // Only the presence of an answer matters here; which button it names is ignored.
    if (queued_answer(false)) return;
    run_box(parent, icon, title, text, QMessageBox::Ok);
}
}  // namespace

void info(QWidget* p, const QString& t, const QString& x) {
    plain(p, Kind::Info, QMessageBox::Information, t, x);
}
void warning(QWidget* p, const QString& t, const QString& x) {
    plain(p, Kind::Warning, QMessageBox::Warning, t, x);
}
void error(QWidget* p, const QString& t, const QString& x) {
    plain(p, Kind::Error, QMessageBox::Critical, t, x);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                QMessageBox::Icon icon) {
    record(Kind::Question, title, text);
    // Any queued answer other than Yes, Ok and Cancel included, reads as false.
    if (auto a = queued_answer(true)) return *a == QMessageBox::Yes;
    return run_box(parent, icon, title, text,
                   QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QMessageBox::StandardButton ask_yes_no_cancel(QWidget* parent, const QString& title,
                                              const QString& text) {
    record(Kind::QuestionCancel, title, text);
    // Returned as queued, without a check that it is one of the three buttons.
    if (auto a = queued_answer(true)) return *a;
    return run_box(parent, QMessageBox::Question, title, text,
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial) {
    record(Kind::TextPrompt, title, label);
    {
        // This scope ends before the prompt opens, which releases the mutex for the time the user
        // is typing.
        std::lock_guard lock(g_mutex);
        if (!g_texts.empty()) {
            // Taken apart by hand: copying the optional made g++ 12 warn of a
            // maybe-uninitialized QString inside an empty one.
            const bool answered = g_texts.front().has_value();
            // The text is moved out before pop_front() destroys the element. A queued "" comes
            // back as an accepted empty text, while a queued nullopt comes back as a cancel.
            QString t = answered ? std::move(*g_texts.front()) : QString();
            g_texts.pop_front();
            if (!answered) return std::nullopt;
            return t;
        }
        if (g_test_mode) {
            std::fprintf(stderr, "dialogs: text prompt in a test with no queued answer\n");
            std::abort();
        }
    }
    QInputDialog prompt(parent);
    prompt.setWindowTitle(title);
    prompt.setLabelText(label);
    prompt.setTextValue(initial);
    set_logo(&prompt);
    apply_standard_style(&prompt);
    // Cancelling discards the initial text as well; accepting an emptied field returns an empty
    // string, not nullopt.
    if (prompt.exec() != QDialog::Accepted) return std::nullopt;
    return prompt.textValue();
}

namespace {
// Shared by all choosers. It opens a real dialog even in test mode, and an empty list means
// cancelled.
QStringList run_chooser(QFileDialog& chooser) {
    set_logo(&chooser);
    apply_standard_style(&chooser);
    if (chooser.exec() != QDialog::Accepted) return {};
    return chooser.selectedFiles();
}
}  // namespace

QString choose_directory(QWidget* parent, const QString& title, const QString& start) {
    QFileDialog chooser(parent, title, start);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    const QStringList chosen = run_chooser(chooser);
    // first() must not be called on an empty list, so a cancel is turned into an empty string
    // here.
    return chosen.isEmpty() ? QString() : chosen.first();
}

QString choose_open_file(QWidget* parent, const QString& title) {
    QFileDialog chooser(parent, title);
    chooser.setFileMode(QFileDialog::ExistingFile);
    const QStringList chosen = run_chooser(chooser);
    return chosen.isEmpty() ? QString() : chosen.first();
}

QStringList choose_open_files(QWidget* parent, const QString& title) {
    QFileDialog chooser(parent, title);
    chooser.setFileMode(QFileDialog::ExistingFiles);
    return run_chooser(chooser);
}

QString choose_save_file(QWidget* parent, const QString& title, const QStringList& filters,
                         const QString& default_suffix) {
    QFileDialog chooser(parent, title);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which the ExistingFile mode would refuse.
    chooser.setFileMode(QFileDialog::AnyFile);
    // With the suffix "pdf", a typed "report" comes back as "report.pdf".
    chooser.setDefaultSuffix(default_suffix);
    chooser.setNameFilters(filters);
    const QStringList chosen = run_chooser(chooser);
    return chosen.isEmpty() ? QString() : chosen.first();
}

// Must run before exec(). The sheet is built anew on each call.
void apply_standard_style(QDialog* dialog) {
    dialog->setFont(app_font(FONT_SIZE));
    dialog->setStyleSheet(standard_sheet());
}

void set_next_answer(QMessageBox::StandardButton answer) {
    std::lock_guard lock(g_mutex);
    // Added at the back and taken from the front, so answers are used in the order they were
    // queued.
    g_answers.push_back(answer);
}
void set_next_text(std::optional<QString> text) {
    std::lock_guard lock(g_mutex);
    g_texts.push_back(std::move(text));
}
void set_test_mode(bool on) {
    std::lock_guard lock(g_mutex);
    // Switching the mode leaves queued answers and the record untouched, so leftovers carry over
    // into the next test.
    g_test_mode = on;
}
std::deque<Asked> take_asked() {
    std::lock_guard lock(g_mutex);
    std::deque<Asked> out;
    // The swap hands over the whole record and empties it under one lock, so no entry is lost or
    // reported twice.
    out.swap(g_asked);
    return out;
}

}  // namespace dialogs

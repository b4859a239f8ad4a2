#pragma once
// Every message box, question and text prompt goes through here, so tests can
// answer the next one instead of a person (and see what was asked). These and
// the file choosers also get one look here, readable over any window.
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace dialogs {

enum class Kind { Info, Warning, Error, Question, QuestionCancel, TextPrompt };

struct Asked {
    Kind kind;
    QString title;
    QString text;
};

// Plain boxes; return when closed.
void info(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void error(QWidget* parent, const QString& title, const QString& text);
// Yes/No: true for Yes. A question that warns (cannot be undone) passes
// QMessageBox::Warning.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                QMessageBox::Icon icon = QMessageBox::Question);
// Yes/No/Cancel: QMessageBox::Yes, No or Cancel.
QMessageBox::StandardButton ask_yes_no_cancel(QWidget* parent, const QString& title,
                                              const QString& text);
// Text prompt: nothing when cancelled.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial = QString());

// File choosers: an empty text (or list) when cancelled.
QString choose_directory(QWidget* parent, const QString& title, const QString& start = QString());
QString choose_open_file(QWidget* parent, const QString& title);
QStringList choose_open_files(QWidget* parent, const QString& title);
// A new file's path; filters as "PDF Documents (*.pdf)"; default_suffix is
// added to a name typed without one.
QString choose_save_file(QWidget* parent, const QString& title, const QStringList& filters,
                         const QString& default_suffix);

// The program's own look for a standard dialog (box, prompt, chooser). Set on
// the dialog itself, it wins over whatever the opening window's style sheet
// says about dialogs, labels or buttons, so the text stays readable.
void apply_standard_style(QDialog* dialog);

// --- test seam ---
// Queues the answer of the next box (QMessageBox::Ok for plain boxes, Yes/No/
// Cancel for questions) or of the next text prompt (nullopt = cancel).
void set_next_answer(QMessageBox::StandardButton answer);
void set_next_text(std::optional<QString> text);
// When true, a box with no queued answer fails the program loudly instead of
// blocking a test; plain boxes are then answered Ok.
void set_test_mode(bool on);
// What was asked since the last call (oldest first).
std::deque<Asked> take_asked();

}  // namespace dialogs

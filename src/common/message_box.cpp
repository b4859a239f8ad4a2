/*
 * Shows modal boxes and prompts, or answers them from queues filled in advance. Each request is
 * first recorded, then looks for a queued answer, and opens a real dialog only when there is none
 * and test mode is off. Boxes and questions share one answer queue, while text prompts have their
 * own. One mutex guards the queues, the record and the mode flag, and it is never held while a
 * dialog is open.
 */
#include "common/message_box.h"

#include <QInputDialog>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/paths.h"

namespace dialogs {
namespace {
std::mutex g_mutex;
std::deque<QMessageBox::StandardButton> g_answers;
// Two levels of absence: an empty deque means nothing was queued, while a queued nullopt stands
// for a cancelled prompt.
std::deque<std::optional<QString>> g_texts;
std::deque<Asked> g_asked;
bool g_test_mode = false;

void record(Kind k, const QString& title, const QString& text) {
    std::lock_guard lock(g_mutex);
    g_asked.push_back({k, title, text});
}

// Takes the oldest answer, even when test mode is off. Plain boxes consume answers too: with Ok
// and Yes queued, a warning takes Ok and the following question gets Yes. With Yes alone, the
// warning takes it and the question aborts in test mode. An empty result tells the caller to open
// the real box.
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

QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    auto logo = resource_path("logo.ico");
    // The icon is optional: when the file is missing, the box keeps its default window icon.
    if (std::filesystem::exists(logo)) box.setWindowIcon(QIcon(QString::fromStdString(logo.string())));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void plain(QWidget* parent, Kind k, QMessageBox::Icon icon, const QString& title,
           const QString& text) {
    // Recorded before the box opens, so the entry is there while exec() is still waiting for the
    // user.
    record(k, title, text);
    // Tests whether an answer exists, not which one it is; a plain box has no result to pass on.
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
    // Any button other than Yes counts as false, the same as for the real box below.
    if (auto a = queued_answer(true)) return *a == QMessageBox::Yes;
    return run_box(parent, icon, title, text,
                   QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QMessageBox::StandardButton ask_yes_no_cancel(QWidget* parent, const QString& title,
                                              const QString& text) {
    record(Kind::QuestionCancel, title, text);
    if (auto a = queued_answer(true)) return *a;
    return run_box(parent, QMessageBox::Question, title, text,
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial) {
    record(Kind::TextPrompt, title, label);
    {
        // This scope releases the mutex before getText(), whose nested event loop may reach
        // another dialog on the same thread; locking the non-recursive mutex again there would
        // deadlock.
        std::lock_guard lock(g_mutex);
        if (!g_texts.empty()) {
            auto t = g_texts.front();
            g_texts.pop_front();
            return t;
        }
        if (g_test_mode) {
            std::fprintf(stderr, "dialogs: text prompt in a test with no queued answer\n");
            std::abort();
        }
    }
    bool ok = false;
    QString v = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // ok tells a cancelled prompt from an accepted empty text, which is returned as an empty
    // string.
    if (!ok) return std::nullopt;
    return v;
}

void set_next_answer(QMessageBox::StandardButton answer) {
    std::lock_guard lock(g_mutex);
    g_answers.push_back(answer);
}
void set_next_text(std::optional<QString> text) {
    std::lock_guard lock(g_mutex);
    g_texts.push_back(std::move(text));
}
void set_test_mode(bool on) {
    std::lock_guard lock(g_mutex);
    g_test_mode = on;
}
std::deque<Asked> take_asked() {
    std::lock_guard lock(g_mutex);
    std::deque<Asked> out;
    // Swapping hands over the whole record and leaves an empty one in a single locked step, so no
    // entry is lost or reported twice.
    out.swap(g_asked);
    return out;
}

}  // namespace dialogs

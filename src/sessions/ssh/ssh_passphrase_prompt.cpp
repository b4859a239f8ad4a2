/*
 * Lets a connecting worker ask the user for a key passphrase and wait for the reply. ui_prompt
 * returns a callable that posts show_prompt to the UI thread and blocks on a future. A shared
 * Pending carries the dialog and the promise between the two threads, and whichever of the user's
 * reply, a failure to open the dialog or the time-out comes first settles it. An empty optional
 * means that no passphrase was given.
 */
#include "sessions/ssh/ssh_passphrase_prompt.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QThread>
#include <future>
#include <mutex>
#include <optional>

#include "common/message_box.h"
#include "common/post_to_ui.h"
#include "common/timing.h"
#include "common/ui_helpers.h"

namespace ssh_passphrase {

QString prompt_text(const KeyPassphraseRequest& request) {
    const QString key = QStringLiteral("Passphrase for the private key %1:").arg(qs(request.key_path));
    if (request.jump_label.empty()) return key;
    return QStringLiteral("Jump host %1: %2").arg(qs(request.jump_label), key);
}

QString unanswered_text(std::chrono::milliseconds timeout) {
    // The division is done in double so that fractions survive: 1500 ms reads as 1.5 s, 60000 ms
    // as 60 s.
    return QStringLiteral("The passphrase question was not answered within %1 s.")
        .arg(QString::number(static_cast<double>(timeout.count()) / 1000.0));
}

std::chrono::milliseconds answer_timeout() {
    // Multiplied before the cast, so 0.25 s becomes 250 ms; a fraction of a millisecond is cut
    // off.
    return std::chrono::milliseconds(
        static_cast<long long>(timing().passphrase_answer_timeout_s * 1000.0));
}

namespace {

// One answer, given once: by the prompt, or by the time-out closing it.
struct Pending {
    std::mutex mutex;
    bool answered = false;
    std::promise<std::optional<std::string>> answer;
    QPointer<QInputDialog> dialog;

    // A second set_value on a promise throws, so answered is tested and set under the mutex; later
    // values are dropped silently.
    void give(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        if (answered) return;
        answered = true;
        answer.set_value(std::move(value));
    }
};

void show_prompt(QPointer<QWidget> owner, const QString& text, std::shared_ptr<Pending> pending) {
    auto* dialog = new QInputDialog(owner.data());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QString::fromUtf8(TITLE));
    dialog->setLabelText(text);
    dialog->setTextEchoMode(QLineEdit::Password);
    dialog->setInputMode(QInputDialog::TextInput);
    dialogs::apply_standard_style(dialog);
    set_accessible_name(dialog, QString::fromUtf8(TITLE));
    if (auto* field = dialog->findChild<QLineEdit*>())
        set_accessible_name(field, QStringLiteral("Passphrase"));
    pending->dialog = dialog;
    // finished also comes when the dialog is cancelled or rejected by the time-out. Accepting an
    // empty field gives an empty string, which is still an answer, unlike nullopt.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, pending](int result) {
        if (result == QDialog::Accepted)
            pending->give(dialog->textValue().toStdString());
        else
            pending->give(std::nullopt);
    });
    dialog->setModal(true);
    // open() returns at once, so the UI thread's event loop goes on while the worker waits.
    dialog->open();
}

}  // namespace

KeyPassphrasePrompt ui_prompt(QPointer<QWidget> owner, std::shared_ptr<Typed> typed,
                              std::chrono::milliseconds timeout,
                              std::shared_ptr<std::atomic<bool>> unanswered) {
    return [owner, typed, timeout, unanswered](const KeyPassphraseRequest& request)
               -> std::optional<std::string> {
        // Never on the UI thread: the answer comes from its event loop.
        if (!qApp || QThread::currentThread() == qApp->thread()) return std::nullopt;
        // Shared by the worker, the posted calls and the dialog's handler, since the dialog may
        // outlive the worker's wait.
        auto pending = std::make_shared<Pending>();
        std::future<std::optional<std::string>> result = pending->answer.get_future();
        post_to_ui([owner, text = prompt_text(request), pending] {
            try {
                show_prompt(owner, text, pending);
            } catch (...) {
                // Without this a prompt that could not be shown would hold the worker for the
                // whole timeout.
                pending->give(std::nullopt);
            }
        });
        if (result.wait_for(timeout) != std::future_status::ready) {
            if (unanswered) *unanswered = true;
            // Settles the promise before get() below, which would otherwise block until the dialog
            // closes. A reply that slipped in just before stays in force, and get() returns it.
            pending->give(std::nullopt);
            // The dialog may be touched on the UI thread only, so closing it is posted as well.
            post_to_ui([pending] {
                if (pending->dialog) pending->dialog->reject();
            });
        }
        std::optional<std::string> answer = result.get();
        if (answer && typed) (*typed)[{request.jump_label, request.key_path}] = *answer;
        return answer;
    };
}

}  // namespace ssh_passphrase

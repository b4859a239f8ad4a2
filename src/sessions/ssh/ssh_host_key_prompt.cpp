#include "sessions/ssh/ssh_host_key_prompt.h"

#include <QApplication>
#include <QThread>
#include <future>
#include <memory>

#include "common/message_box.h"
#include "common/ui_helpers.h"

namespace ssh_host_key {

QString question_text(const HostKeyInfo& key) {
    // A jump host's key is asked about on its own; the line says which hop.
    const QString hop = key.jump_label.empty()
                            ? QString()
                            : QStringLiteral("Jump host %1 (%2:%3):\n")
                                  .arg(qs(key.jump_label), qs(key.host))
                                  .arg(key.port);
    return hop + QStringLiteral(
               "The authenticity of host '%1' can't be established.\nKey type: %2\n"
               "Fingerprint: %3\n\nAre you sure you want to continue connecting?")
        .arg(qs(key.host), qs(key.key_type), qs(key.fingerprint));
}

HostKeyPrompt ui_prompt(QPointer<QWidget> owner) {
    return [owner](const HostKeyInfo& key) -> bool {
        const QString title = QString::fromUtf8(TITLE);
        const QString text = question_text(key);
        if (!qApp) return false;
        // Waiting on the future here would block the very thread that has to show the box.
        if (QThread::currentThread() == qApp->thread())
            return dialogs::ask_yes_no(owner.data(), title, text);
        // std::promise cannot be copied, so the posted lambda and this call share one through a
        // pointer.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> result = answer->get_future();
        post_to_ui([owner, title, text, answer] {
            bool yes = false;
            try {
                yes = dialogs::ask_yes_no(owner.data(), title, text);
            } catch (...) {
                yes = false;  // no answer is a refusal
            }
            answer->set_value(yes);
        });
        return result.get();
    };
}

}  // namespace ssh_host_key

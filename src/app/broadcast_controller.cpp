#include "app/broadcast_controller.h"

#include "app/session_registry.h"
#include "sessions/ssh/ssh_session.h"
#include "windows/head_command_popup.h"
#include "windows/head_command_window.h"

namespace {

// A connected SSH session as a broadcast target. Held weakly: a session
// removed while a send runs simply answers "not sent".
class SshBroadcastTarget : public BroadcastTarget {
  public:
    explicit SshBroadcastTarget(const std::shared_ptr<SSHSession>& s)
        : session_(s), id_(s->session_id()), name_(s->tab_text()), details_(s->details()) {}

    int session_id() const override { return id_; }
    QString name() const override { return name_; }
    // What a saved group's members are matched against.
    ConnectionDetails details() const override { return details_; }
    void execute_head_command(const std::string& command, std::function<void(bool)> sent) override {
        if (auto s = session_.lock())
            s->execute_head_command(command, std::move(sent));
        else if (sent)
            sent(false);
    }
    void send_interrupt(std::function<void(bool)> sent) override {
        if (auto s = session_.lock())
            s->terminal().send_interrupt_then(std::move(sent));
        else if (sent)
            sent(false);
    }

  private:
    std::weak_ptr<SSHSession> session_;
    int id_;
    QString name_;
    ConnectionDetails details_;
};

}  // namespace

BroadcastController::BroadcastController(const SessionRegistry& registry, QWidget* window)
    : QObject(window), registry_(registry), window_(window) {}

BroadcastTargets BroadcastController::broadcast_targets() const {
    BroadcastTargets out;
    for (const auto& [id, s] : registry_.sessions()) {
        auto ssh = std::dynamic_pointer_cast<SSHSession>(s);
        if (ssh && ssh->is_connected()) out.push_back(std::make_shared<SshBroadcastTarget>(ssh));
    }
    return out;
}

HeadCommandWindow* BroadcastController::head_command_window() const {
    return head_command_window_.data();
}

HeadCommandPopup* BroadcastController::head_command_popup() const {
    return head_command_popup_.data();
}

void BroadcastController::open_head_command_window() {
    if (head_command_window_ && head_command_window_->isVisible()) {
        head_command_window_->raise();
        head_command_window_->activateWindow();
        return;
    }
    if (!head_command_popup_) head_command_popup_ = new HeadCommandPopup(window_);
    // The window may outlive this controller for a moment while the main
    // window goes: it then sees no targets.
    QPointer<BroadcastController> self(this);
    head_command_window_ = new HeadCommandWindow(
        window_, [self] { return self ? self->broadcast_targets() : BroadcastTargets{}; },
        head_command_popup_);
}

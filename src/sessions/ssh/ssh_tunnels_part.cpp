#include "sessions/ssh/ssh_tunnels_part.h"

#include <QPushButton>
#include <QTimer>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/ssh/ssh_tunnels_window.h"

SshTunnelsPart::SshTunnelsPart(SshSessionCore& core)
    : core_(core), commands_(std::make_unique<OutputQueue>()) {}

SshTunnelsPart::~SshTunnelsPart() {
    if (window_) delete window_.data();
    close();
}

TunnelPlan SshTunnelsPart::plan_of(const StoredTunnel& stored) {
    TunnelPlan s;
    s.kind = stored.kind == "remote"    ? TunnelKind::remote
             : stored.kind == "dynamic" ? TunnelKind::dynamic
                                        : TunnelKind::local;
    s.bind_address = stored.bind_address;
    s.bind_port = stored.bind_port;
    s.target_host = stored.target_host;
    s.target_port = stored.target_port;
    return s;
}

SshTunnels& SshTunnelsPart::tunnels() {
    // Made on first use: a session without forwards starts no thread.
    if (!tunnels_) tunnels_ = std::make_shared<SshTunnels>();
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(1000);
        QObject::connect(timer_.get(), &QTimer::timeout, core_.guarded([this] { check_errors(); }));
        timer_->start();
    }
    return *tunnels_;
}

void SshTunnelsPart::queue(std::function<void(SshTunnels&)> command) {
    if (closed_) return;
    tunnels();
    commands_->write([t = tunnels_, command = std::move(command)] {
        try {
            command(*t);
        } catch (...) {
            // A forward's failure shows in its state.
        }
    });
}

void SshTunnelsPart::attach(std::shared_ptr<SshConnection> conn) {
    if (closed_ || !conn) return;
    if (!saved_added_) {
        saved_added_ = true;
        const auto saved = detail_tunnels(core_.details());
        // A session without saved forwards waits for the user's first one.
        if (saved.empty() && !tunnels_) return;
        for (const auto& stored : saved)
            queue([plan = plan_of(stored)](SshTunnels& t) { t.add(plan); });
    }
    if (!tunnels_) return;
    queue([conn = std::move(conn)](SshTunnels& t) { t.attach(conn); });
}

void SshTunnelsPart::detach() {
    if (!tunnels_) return;
    queue([](SshTunnels& t) { t.detach(); });
}

void SshTunnelsPart::close() {
    if (closed_) return;
    closed_ = true;
    timer_.reset();
    if (!tunnels_) return;
    // After the commands queued before it. The ended forwards go back to the
    // UI thread, where the session's other state ends too (their destructor
    // then waits for nothing).
    commands_->close([t = std::move(tunnels_)]() mutable {
        t->close();
        release_on_ui(std::move(t));
    });
}

void SshTunnelsPart::add(const TunnelPlan& plan) {
    const bool first = !tunnels_;
    queue([plan](SshTunnels& t) { t.add(plan); });
    // The first forward of a session that had none: it goes through the
    // connection there is.
    if (first && !closed_)
        if (auto conn = core_.channels().connection)
            queue([conn = std::move(conn)](SshTunnels& t) { t.attach(conn); });
}

void SshTunnelsPart::stop(int id) {
    queue([id](SshTunnels& t) { t.stop(id); });
}

void SshTunnelsPart::start(int id) {
    queue([id](SshTunnels& t) { t.start(id); });
}

void SshTunnelsPart::remove(int id) {
    reported_.erase(id);
    queue([id](SshTunnels& t) { t.remove(id); });
}

std::vector<TunnelState> SshTunnelsPart::states() const {
    return tunnels_ ? tunnels_->states() : std::vector<TunnelState>{};
}

void SshTunnelsPart::check_errors() {
    for (const TunnelState& s : states()) {
        auto& last = reported_[s.id];
        if (s.error == last) continue;
        last = s.error;
        if (!s.error.empty()) core_.report_status(qs(tunnel_error_text(s)), CPU_WARN_COLOR);
    }
}

QPushButton* SshTunnelsPart::create_button(QWidget* bar) {
    auto* b = new QPushButton(QStringLiteral("Tunnels"), bar);
    b->setFlat(true);
    b->setFont(app_font(8));
    b->setStyleSheet(ssh_terminal::flat_button_style(BUTTON_COLOR, SECONDARY_COLOR,
                                                     QStringLiteral("2px 5px 2px 0")));
    QObject::connect(b, &QPushButton::clicked, b, core_.guarded([this] { open_window(); }));
    return b;
}

void SshTunnelsPart::open_window() {
    if (!window_) {
        SshTunnelsWindow::Actions a;
        // The window dies with this part (its destructor), so `this` outlives it.
        a.states = [this] { return states(); };
        a.add = [this](const TunnelPlan& plan) { add(plan); };
        a.stop = [this](int id) { stop(id); };
        a.start = [this](int id) { start(id); };
        a.remove = [this](int id) { remove(id); };
        window_ = new SshTunnelsWindow(core_.frame(), qs(core_.label_or("SSH")), std::move(a));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

SshTunnelsWindow* SshTunnelsPart::window() const {
    return window_;
}

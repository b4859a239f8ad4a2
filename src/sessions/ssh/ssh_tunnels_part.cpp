/*
 * Keeps a session's port forwards in two places: a UI-thread list of what the user wants, and an
 * engine that opens the listeners. Calls that change a forward update the list at once, then queue
 * the matching engine command on a strand, so the engine follows in call order. A shared atomic id
 * links the two, filled in when the queued add has run. The engine and its error timer appear on
 * first use, attach() brings in the saved forwards once, and after close() no further command is
 * queued.
 */
#include "sessions/ssh/ssh_tunnels_part.h"

#include <QPushButton>
#include <QTimer>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/connect_via.h"
#include "sessions/ssh/ssh_session_core.h"
#include "storage/credentials_manager.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/ssh/ssh_tunnels_window.h"

SshTunnelsPart::SshTunnelsPart(SshSessionCore& core)
    : core_(core), commands_(std::make_unique<OutputQueue>()) {}

// The window goes first because its actions call back into this object. The pointer is already
// null if the window was destroyed earlier, for example with its parent.
SshTunnelsPart::~SshTunnelsPart() {
    if (window_) delete window_.data();
    close();
}

TunnelPlan SshTunnelsPart::plan_of(const StoredTunnel& stored) {
    TunnelPlan s;
    // A kind other than "remote" or "dynamic", an empty one included, becomes a local forward.
    s.kind = stored.kind == "remote"    ? TunnelKind::remote
             : stored.kind == "dynamic" ? TunnelKind::dynamic
                                        : TunnelKind::local;
    s.bind_address = stored.bind_address;
    s.bind_port = stored.bind_port;
    s.target_host = stored.target_host;
    s.target_port = stored.target_port;
    return s;
}

StoredTunnel SshTunnelsPart::stored_of(const TunnelPlan& plan) {
    StoredTunnel t;
    t.kind = plan.kind == TunnelKind::remote    ? "remote"
             : plan.kind == TunnelKind::dynamic ? "dynamic"
                                                : "local";
    t.bind_address = plan.bind_address;
    t.bind_port = plan.bind_port;
    // A dynamic forward has no fixed target, so the target fields keep their defaults, even if the
    // plan had them filled.
    if (plan.kind != TunnelKind::dynamic) {
        t.target_host = plan.target_host;
        t.target_port = plan.target_port;
    }
    return t;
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

// The command runs later on the strand, when this object may be gone. It holds its own reference
// to the engine, and must capture values rather than `this`.
void SshTunnelsPart::queue(std::function<void(SshTunnels&)> command) {
    // Without this check a call after close() would make a new engine and timer, since close() has
    // moved the old engine out.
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
        // Set even when nothing is saved: a reconnection must not add the forwards twice, and
        // kept_forwards() reads it to tell "none" from "not known yet".
        saved_added_ = true;
        const auto saved = detail_tunnels(core_.details());
        // A session without saved forwards waits for the user's first one.
        if (saved.empty() && !tunnels_) return;
        for (const auto& stored : saved) queue_add(stored);
    }
    if (!tunnels_) return;
    // Queued after the adds above, so the engine already knows the saved forwards when the
    // connection arrives.
    queue([conn = std::move(conn)](SshTunnels& t) { t.attach(conn); });
}

void SshTunnelsPart::detach() {
    // Checked here because queue() would otherwise create an engine just to detach it.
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

void SshTunnelsPart::queue_add(const StoredTunnel& forward) {
    if (closed_) return;
    // Zero means the add has not run yet. The id is shared so that the strand can still store it
    // after remove() or the destructor has dropped the entry.
    auto id = std::make_shared<std::atomic<int>>(0);
    kept_.push_back(Kept{id, forward, false});
    queue([plan = plan_of(forward), id](SshTunnels& t) { id->store(t.add(plan)); });
}

// Id 0 matches nothing, as several waiting adds may hold it at once. The pointer is valid only
// until kept_ next changes.
SshTunnelsPart::Kept* SshTunnelsPart::kept_of(int id) {
    for (auto& k : kept_)
        if (id != 0 && k.id->load() == id) return &k;
    return nullptr;
}

void SshTunnelsPart::add(const StoredTunnel& forward) {
    // Read before queue_add(), which creates the engine. With an engine already there, attach()
    // has passed or will pass the connection on.
    const bool first = !tunnels_;
    queue_add(forward);
    // The first forward of a session that had none: it goes through the
    // connection there is.
    if (first && !closed_)
        if (auto conn = core_.channels().connection)
            queue([conn = std::move(conn)](SshTunnels& t) { t.attach(conn); });
}

void SshTunnelsPart::stop(int id) {
    // The flag changes at once, ahead of the engine, so a session record written right after this
    // already leaves the forward out.
    if (Kept* k = kept_of(id)) k->stopped = true;
    queue([id](SshTunnels& t) { t.stop(id); });
}

void SshTunnelsPart::start(int id) {
    if (Kept* k = kept_of(id)) k->stopped = false;
    queue([id](SshTunnels& t) { t.start(id); });
}

void SshTunnelsPart::remove(int id) {
    reported_.erase(id);
    std::erase_if(kept_, [id](const Kept& k) { return id != 0 && k.id->load() == id; });
    queue([id](SshTunnels& t) { t.remove(id); });
}

std::vector<TunnelState> SshTunnelsPart::states() const {
    return tunnels_ ? tunnels_->states() : std::vector<TunnelState>{};
}

// An empty list and nullopt differ: the first says that no forward is to run, the second that the
// saved ones were not read yet. With two forwards kept and one stopped, the result holds one.
std::optional<std::vector<StoredTunnel>> SshTunnelsPart::kept_forwards() const {
    if (!saved_added_ && kept_.empty()) return std::nullopt;
    std::vector<StoredTunnel> out;
    for (const auto& k : kept_)
        if (!k.stopped) out.push_back(k.forward);
    return out;
}

std::vector<StoredTunnel> SshTunnelsPart::listed_forwards() const {
    std::vector<StoredTunnel> out;
    for (const auto& k : kept_) out.push_back(k.forward);
    return out;
}

namespace {

// The same server and login: what makes a saved entry this session's.
bool same_login(const ConnectionDetails& a, const ConnectionDetails& b) {
    if (registry_protocol(a) != "SSH" || registry_protocol(b) != "SSH") return false;
    for (const char* key : {"host", "user", connect_via::KIND_KEY, connect_via::VIA_KEY})
        if (detail_text(a, key) != detail_text(b, key)) return false;
    return detail_int(a, "port").value_or(22) == detail_int(b, "port").value_or(22) &&
           !detail_text(a, "host").empty();
}

}  // namespace

std::vector<std::string> SshTunnelsPart::matching_saved() const {
    std::vector<std::string> out;
    CredentialsManager* store = core_.services().credentials;
    if (!store) return out;
    for (const auto& [group, entries] : store->load_credentials())
        for (const auto& e : entries)
            if (same_login(e, core_.details())) out.push_back(detail_text(e, "label"));
    return out;
}

void SshTunnelsPart::save_to_connection() {
    const QString title = QStringLiteral("Save to connection");
    QWidget* parent = window_ ? static_cast<QWidget*>(window_.data()) : core_.frame();
    CredentialsManager* store = core_.services().credentials;
    const auto labels = matching_saved();
    if (!store || labels.empty()) {
        dialogs::info(parent, title,
                      QStringLiteral("No saved connection has this session's host, port and user."));
        return;
    }
    QStringList names;
    for (const auto& l : labels) names << QStringLiteral("\"%1\"").arg(qs(l));
    // Taken before the question, so what is written is the list whose size the user confirmed,
    // even if forwards change while the box is open.
    const auto forwards = listed_forwards();
    if (!dialogs::ask_yes_no(parent, title,
                             QStringLiteral("Replace the forwards saved with %1 by the %2 listed here?")
                                 .arg(names.join(QStringLiteral(", ")))
                                 .arg(forwards.size())))
        return;
    // Read again: the box may have stood open for a while.
    SavedConnections saved = store->load_credentials();
    for (auto& [group, entries] : saved)
        for (auto& e : entries)
            if (same_login(e, core_.details())) set_detail_tunnels(e, forwards);
    store->save_credentials(saved);
}

// Reports changes only. An error that lasts ten ticks is shown once; if it clears, the empty text
// is remembered, and the same error coming back is shown again.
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
    // An existing window is reused and brought to the front; a new one is made only when there is
    // none or the last was destroyed.
    if (!window_) {
        SshTunnelsWindow::Actions a;
        // The window dies with this part (its destructor), so `this` outlives it.
        a.states = [this] { return states(); };
        a.add = [this](const StoredTunnel& forward) { add(forward); };
        a.stop = [this](int id) { stop(id); };
        a.start = [this](int id) { start(id); };
        a.remove = [this](int id) { remove(id); };
        a.save_to_connection = [this] { save_to_connection(); };
        window_ = new SshTunnelsWindow(core_.frame(), qs(core_.label_or("SSH")), std::move(a));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

SshTunnelsWindow* SshTunnelsPart::window() const {
    return window_;
}

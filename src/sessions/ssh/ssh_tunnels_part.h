#pragma once
// The session's port forwards: built from the saved connection's forwards,
// attached to every (re)connection, detached on a lost link (the listeners
// stay), closed with the session (every port released). Commands reach the
// forwards in order through a strand of their own off the UI thread, since a
// remote forward's exchange may wait on a frozen server. A forward's error
// goes to the session's status line and the "Tunnels" window, never to the
// terminal.
//
// What the user adds, stops and removes here is kept on the UI thread too:
// the session-state record carries the forwards that run (a stopped one
// stays out, so the next start takes back no port the user gave back), and
// "Save to connection" writes every listed forward into the saved connection
// only when the user asks (a saved profile changes by no trial of a live
// session).
#include <QPointer>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/output_queue.h"
#include "core/connection_details.h"
#include "protocols/ssh/ssh_tunnels.h"

class QPushButton;
class QTimer;
class QWidget;
class SshConnection;
class SshSessionCore;
class SshTunnelsWindow;

class SshTunnelsPart {
  public:
    explicit SshTunnelsPart(SshSessionCore& core);
    // UI thread. Closes the forwards off the UI thread.
    ~SshTunnelsPart();
    SshTunnelsPart(const SshTunnelsPart&) = delete;
    SshTunnelsPart& operator=(const SshTunnelsPart&) = delete;

    // UI thread. The session's connection, the first or a reconnected one;
    // the first call also starts the saved forwards.
    void attach(std::shared_ptr<SshConnection> conn);
    // UI thread. The link is lost: connections close, listeners stay.
    void detach();
    // UI thread. The session ends: every listener and connection closes now,
    // off this thread. Later calls do nothing.
    void close();

    // UI thread. Queued in order; the states show the result.
    void add(const StoredTunnel& forward);
    void stop(int id);
    void start(int id);
    void remove(int id);
    // Any thread; a short lock, no network.
    std::vector<TunnelState> states() const;

    // UI thread. The forwards the session-state record keeps: the session's
    // forwards as they are now, without the stopped ones; nothing before the
    // first connection (the record's own forwards then stand).
    std::optional<std::vector<StoredTunnel>> kept_forwards() const;
    // UI thread. Every forward of the session, stopped ones too.
    std::vector<StoredTunnel> listed_forwards() const;
    // UI thread. The saved SSH connections with this session's host, port,
    // user and "Connect via", by label.
    std::vector<std::string> matching_saved() const;
    // UI thread. Asks, then writes listed_forwards() into matching_saved().
    void save_to_connection();

    // The top bar's "Tunnels" button, which opens the window.
    QPushButton* create_button(QWidget* bar);
    void open_window();
    SshTunnelsWindow* window() const;

    // A saved forward as the engine takes it.
    static TunnelPlan plan_of(const StoredTunnel& stored);
    static StoredTunnel stored_of(const TunnelPlan& plan);

  private:
    SshTunnels& tunnels();
    void queue(std::function<void(SshTunnels&)> command);
    void queue_add(const StoredTunnel& forward);
    // Every second: a forward's new error goes to the status line.
    void check_errors();

    SshSessionCore& core_;
    std::shared_ptr<SshTunnels> tunnels_;
    std::unique_ptr<OutputQueue> commands_;
    bool saved_added_ = false;
    bool closed_ = false;
    // The session's forwards in order, as the user left them; id is the
    // engine's, set once its add has run.
    struct Kept {
        std::shared_ptr<std::atomic<int>> id;
        StoredTunnel forward;
        bool stopped = false;
    };
    std::vector<Kept> kept_;
    Kept* kept_of(int id);
    std::map<int, std::string> reported_;  // the error last reported, by forward
    std::unique_ptr<QTimer> timer_;
    QPointer<SshTunnelsWindow> window_;
};

#pragma once
// The SSH session: one authenticated connection carrying the interactive
// shell, the SFTP channel of the file browser and separate command executions.
// The session itself is the connection, the set-up order and the view frame;
// the terminal, the remote browser, the statistics poller and the link
// supervisor are parts that own their state (sessions/ssh/ssh_terminal.h,
// ssh_remote_browser.h, ssh_statistics_poller.h, ssh_link_supervisor.h), each
// given the session's narrow core (ssh_session_core.h), never the session.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "protocols/ssh/ssh_connection.h"
#include "sessions/base_session.h"
#include "sessions/ssh/ssh_connect_planner.h"
#include "sessions/ssh/ssh_file_operations.h"
#include "sessions/ssh/ssh_file_transfers.h"
#include "sessions/ssh/ssh_full_terminal_part.h"
#include "sessions/ssh/ssh_link_supervisor.h"
#include "sessions/ssh/ssh_remote_browser.h"
#include "sessions/ssh/ssh_remote_viewers.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/ssh/ssh_statistics_poller.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/ssh/ssh_tunnels_part.h"

class QEvent;
class QPushButton;
class QVBoxLayout;
class QWidget;
class SshShell;
class SftpChannel;

class SSHSession : public BaseSession {
  public:
    // ssh_session.cpp. Loads the Settings once for download_dir and
    // recycle_bin_enabled.
    explicit SSHSession(SessionContext context);
    ~SSHSession() override;

    // ---------------------------------------------------------------------
    // Connection and view (ssh_session.cpp)
    // ---------------------------------------------------------------------

    // Registry worker thread: the first connection, asking about an unknown
    // host key on the UI thread while this thread waits.
    ConnectResult connect() override;
    // UI thread. build_ui() is the registry's call and means connected.
    void build_ui() override { build_ui(true); }
    void build_ui(bool connected);
    // UI thread, right after build_ui(true): check_for_nano, then
    // after_successful_connect.
    void finish_setup() override;
    bool builds_view_when_shown() const override { return true; }
    void set_interactive(bool is_interactive) override;
    QWidget* command_field() const override;

    // The parts.
    SshTerminal& terminal() { return terminal_; }
    const SshTerminal& terminal() const { return terminal_; }
    SshRemoteBrowser& browser() { return browser_; }
    const SshRemoteBrowser& browser() const { return browser_; }
    SshStatisticsPoller& statistics() { return statistics_; }
    const SshStatisticsPoller& statistics() const { return statistics_; }
    SshLinkSupervisor& link() { return link_; }
    const SshLinkSupervisor& link() const { return link_; }
    // The transfers, the editor and image viewer, and the file operations.
    SshFileTransfers& transfers() { return transfers_; }
    SshRemoteViewers& viewers() { return viewers_; }
    SshFileOperations& file_operations() { return file_operations_; }
    // The port forwards and their "Tunnels" window.
    SshTunnelsPart& tunnels() { return tunnels_; }

    // The channels of the current connection (null while down). A worker
    // takes its own copy before it starts.
    std::shared_ptr<SshConnection> connection() const { return channels_.connection; }
    std::shared_ptr<SftpChannel> sftp_channel() const { return channels_.sftp; }
    std::shared_ptr<SshShell> shell_channel() const { return channels_.shell; }
    // From the Settings, read at the start and on every change.
    const std::string& download_dir() const { return download_dir_; }
    bool recycle_bin_enabled() const { return recycle_bin_enabled_; }

    // The file lists (the remote browser's).
    bool has_local_treeview() const override;
    bool has_remote_treeview() const override;
    void populate_local_treeview() override;
    void populate_remote_treeview() override;

    // Made by build_ui.
    QPushButton* devices_button() const;
    // "Full Terminal" / "Line Terminal": a new shell on the same connection in
    // the other mode takes the place of the shell shown now.
    QPushButton* terminal_mode_button() const;
    bool full_terminal() const { return full_mode_; }
    void switch_terminal_mode();

    // ---------------------------------------------------------------------
    // Ending and settings (ssh_session.cpp); the link, the reconnection and
    // the statistics are the parts' (link(), statistics()).
    // ---------------------------------------------------------------------
    void on_closing() override;
    // The record with the forwards the session runs now.
    ConnectionDetails restore_record() const override;
    // Closes the channels and the connection off the UI thread; the
    // statistics loops end with them.
    void disconnect_ssh();
    void on_settings_changed() override;
    bool reconnects() const override { return true; }
    void reconnect_now(bool restart_count) override;
    // Leaving idle mode also restarts both statistics loops (one of each stays).
    void exit_idle_mode(QEvent* event = nullptr) override;

    // The "Devices" button: the host opens the devices window of this session.
    void open_devices_window();
    // The Head Command window's line for this session's shell; the
    // terminal's execute_head_command, which says how sent is answered.
    void execute_head_command(const std::string& command, std::function<void(bool sent)> sent) {
        terminal_.execute_head_command(command, std::move(sent));
    }

  protected:
    void build_deferred_view() override { build_ui(is_connected()); }

  private:
    // The parts' view of this session (ssh_session.cpp).
    class Core;
    // UI thread; runs after the first connection and after every reconnection.
    // The server exchanges (SFTP, shell, login folder) run on a worker; what
    // they bring is adopted on the UI thread in the documented order.
    void after_successful_connect();
    // UI thread; the query runs on a worker and sets nano_installed.
    void check_for_nano();
    void activate_terminal_mode();
    // Fills the remote tree after a (re)connection.
    void update_ui_on_connect();
    // Guards callbacks of workers and timers: they run only while the session lives.
    std::weak_ptr<SSHSession> weak_self();
    // Adopts a reconnection's connection; the link check's drop (Core).
    void adopt_connection(std::shared_ptr<SshConnection> conn);
    void drop_connection();
    void set_up_connection();
    // What the browser's menus run: the other parts' operations.
    SshRemoteBrowser::Actions browser_actions();

    // kept: the folder the pane showed before (empty on the first set-up),
    // kept_stands: whether it is still a folder on the new connection.
    // full: the mode sh was opened in, read once when it was asked for.
    void apply_setup(std::shared_ptr<SshConnection> conn, std::shared_ptr<SftpChannel> sftp,
                     std::shared_ptr<SshShell> sh, bool full, std::string login, std::string errors,
                     std::string kept, bool kept_stands);

    // ssh_client, sftp_client and shell: written by this class only.
    SshChannels channels_;
    std::string download_dir_;
    bool recycle_bin_enabled_ = true;
    QPointer<QPushButton> devices_button_;
    QPointer<QPushButton> mode_button_;
    // Where the terminal (line or full) sits, and the widgets of each mode.
    QPointer<QVBoxLayout> column_;
    QPointer<QObject> events_;
    QPointer<QWidget> line_widget_;
    QPointer<QWidget> line_output_;
    bool switching_ = false;
    // The connection whose channels a worker is opening (after a
    // (re)connection): its shell is opened in the mode of that moment.
    std::shared_ptr<SshConnection> setting_up_;
    // The switch was pressed while the link was down or a shell was being
    // set up: carried out once the shell is up, so the mode of the view and
    // of the shell always agree.
    bool switch_waits_ = false;

    bool view_built_ = false;
    // Every attempt's options, jump hosts and typed passphrases included.
    std::shared_ptr<SshConnectPlanner> planner_;

    std::unique_ptr<Core> core_;
    // The browser first: the parts after it are given its panes.
    SshRemoteBrowser browser_;
    SshTerminal terminal_;
    SshStatisticsPoller statistics_;
    SshLinkSupervisor link_;
    SshFileTransfers transfers_;
    SshRemoteViewers viewers_;
    SshFileOperations file_operations_;
    SshTunnelsPart tunnels_;
    // The record's "Full" choice: this part in place of the line terminal.
    bool full_mode_;
    SshFullTerminalPart full_;
};

#pragma once
// The SSH session: one authenticated connection carrying the interactive
// shell, the SFTP channel of the file browser and separate command executions.
// The session itself is the connection, the set-up order and the view frame;
// the remote browser, the statistics poller and the link supervisor are parts
// that own their state (sessions/ssh/ssh_remote_browser.h,
// ssh_statistics_poller.h, ssh_link_supervisor.h).
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_connection.h"
#include "sessions/base_session.h"
#include "sessions/ssh/ssh_link_supervisor.h"
#include "sessions/ssh/ssh_remote_browser.h"
#include "sessions/ssh/ssh_statistics_poller.h"

class QEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QPoint;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class SshShell;
class SftpChannel;
class TerminalInput;
class TerminalView;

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
    void set_interactive(bool is_interactive) override;
    QWidget* command_field() const override;

    // The parts.
    SshRemoteBrowser& browser() { return browser_; }
    const SshRemoteBrowser& browser() const { return browser_; }
    SshStatisticsPoller& statistics() { return statistics_; }
    const SshStatisticsPoller& statistics() const { return statistics_; }
    SshLinkSupervisor& link() { return link_; }
    const SshLinkSupervisor& link() const { return link_; }

    // The channels of the current connection (null while down). A worker
    // takes its own copy before it starts.
    std::shared_ptr<SshConnection> connection() const { return ssh_client; }
    std::shared_ptr<SftpChannel> sftp_channel() const { return sftp_client; }
    std::shared_ptr<SshShell> shell_channel() const { return shell; }
    // From the Settings, read at the start and on every change.
    const std::string& download_dir() const { return download_dir_; }
    bool recycle_bin_enabled() const { return recycle_bin_enabled_; }

    // ---------------------------------------------------------------------
    // Terminal (ssh_terminal.cpp)
    // ---------------------------------------------------------------------

    // Reader thread body: moves shell output to the output area. It holds
    // its own shell and ends when stop_thread is set, when its channel closes
    // or fails, or when a newer reader has started; it never keeps the
    // session alive.
    static void read_shell_output(std::weak_ptr<SSHSession> session, std::shared_ptr<SshShell> own,
                                  unsigned generation);
    // Any thread: queues text for the output area. Appends are written in
    // call order and coalesced, so a burst costs one repaint.
    void append_to_terminal(const std::string& text);
    void append_to_terminal(const QString& text);
    // UI thread: writes text at the end of the output area, scrolls, and runs
    // the prompt detection.
    void _append_to_terminal(const QString& text);
    void clear_terminal_output();
    // Key handlers of the input field; each consumes its key.
    void handle_terminal_input(QEvent* event = nullptr);
    void navigate_history(QKeyEvent* event);
    void send_interrupt(QEvent* event = nullptr);
    void handle_tab_completion(QEvent* event = nullptr);

    // The editor registers itself here; without it a nano line goes to the
    // shell unchanged. Called with the full remote path of the file.
    std::function<void(const std::string& path)> open_nano_editor_with_path;

    // The file lists (the remote browser's).
    bool has_local_treeview() const override;
    bool has_remote_treeview() const override;
    void populate_local_treeview() override;
    void populate_remote_treeview() override;

    // ---------------------------------------------------------------------
    // Fields of the session (UI thread only unless marked; a worker takes
    // its own copy of a shared pointer before it starts)
    // ---------------------------------------------------------------------
    std::atomic<bool> nano_installed{false};

    // Widgets made by build_ui.
    QPushButton* devices_button() const;
    QPointer<QLabel> prompt_label;
    QPointer<TerminalInput> terminal_input;
    QPointer<QPushButton> clear_button;

    // The output area as its own type (terminal_output of the base).
    TerminalView* terminal_view() const;

    // ---------------------------------------------------------------------
    // Ending and settings (ssh_session.cpp); the link, the reconnection and
    // the statistics are the parts' (link(), statistics()).
    // ---------------------------------------------------------------------
    void on_closing() override;
    // Closes the channels and the connection off the UI thread; the
    // statistics loops end with them.
    void disconnect_ssh();
    void on_settings_changed() override;
    bool reconnects() const override { return true; }
    void reconnect_now(bool restart_count) override;
    // Leaving idle mode also restarts both statistics loops (one of each stays).
    void exit_idle_mode(QEvent* event = nullptr) override;

    // Devices window (comes with the diagnostics); the button does nothing
    // until it is set.
    std::function<void()> open_devices_window;

private:
    friend class SshSessionEvents;
    // The parts reach the channels, the output queue and the status line.
    friend class SshLinkSupervisor;
    friend class SshRemoteBrowser;
    friend class SshStatisticsPoller;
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
    // Connection options built from details: the first connection asks about
    // unknown host keys, reconnections never do and have their own timeout.
    SshConnectOptions connect_options(int timeout_s, bool allow_host_key_prompt) const;

    // Reader generation: a reader whose generation is no longer current ends.
    std::atomic<unsigned> reader_generation{0};

    void _apply_setup(std::shared_ptr<SshConnection> conn, std::shared_ptr<SftpChannel> sftp,
                      std::shared_ptr<SshShell> sh, std::string login, std::string errors);
    void _start_reader();
    void _flush_terminal();
    void _detect_prompt(const std::optional<std::string>& prompt);
    void _follow_cd(const std::string& command);

    std::shared_ptr<SshConnection> ssh_client;
    std::shared_ptr<SftpChannel> sftp_client;
    std::shared_ptr<SshShell> shell;
    std::string download_dir_;
    bool recycle_bin_enabled_ = true;
    QPointer<QPushButton> devices_button_;

    // Output queued by append_to_terminal, written by the next flush.
    std::mutex pending_mutex_;
    std::deque<std::string> pending_output_;  // UTF-8
    bool flush_posted_ = false;

    bool view_built_ = false;

    SshRemoteBrowser browser_{*this};
    SshStatisticsPoller statistics_{*this};
    SshLinkSupervisor link_{*this};
};

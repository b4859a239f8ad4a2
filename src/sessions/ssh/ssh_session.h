#pragma once
// The SSH session: one authenticated connection carrying the interactive
// shell, the SFTP channel of the file browser and separate command executions.
// The class is split by concern over several files in sessions/ssh/; each
// declaration says where it is defined.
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
    // UI thread; runs after the first connection and after every reconnection.
    // The server exchanges (SFTP, shell, login folder) run on a worker; what
    // they bring is adopted on the UI thread in the documented order.
    void after_successful_connect();
    // UI thread; the query runs on a worker and sets nano_installed.
    void check_for_nano();
    void activate_terminal_mode();
    void set_interactive(bool is_interactive) override;
    QWidget* command_field() const override;
    // Fills the remote tree after a (re)connection.
    void update_ui_on_connect();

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

    // ---------------------------------------------------------------------
    // File browser (ssh_file_browser.cpp)
    // ---------------------------------------------------------------------

    QFrame* create_file_pane(QWidget* parent, const QString& text);
    QTreeWidget* create_treeview(QWidget* parent, bool extended_selection = false);
    bool has_local_treeview() const override;
    bool has_remote_treeview() const override;
    void populate_local_treeview() override;
    // Lists remote_path on a worker; the rows are put in on the UI thread.
    void populate_remote_treeview() override;
    // True while a remote listing that was asked for has not been shown yet.
    bool remote_listing_pending() const { return remote_listing_seq_ != remote_listing_shown_; }
    void on_local_double_click(QEvent* event = nullptr);
    void on_remote_double_click(QEvent* event = nullptr);
    // Right-click menus at pos (tree viewport coordinates); their entries
    // come with the file operations.
    void show_local_context_menu(const QPoint& pos);
    void show_remote_context_menu(const QPoint& pos);
    // Raw name of a row (bytes as the file system or server gave them).
    static std::string tree_row_name(const QTreeWidgetItem* item);
    // "Parent Directory", "Folder" or "File".
    static std::string tree_row_type(const QTreeWidgetItem* item);
    // Full path of a row's entry: local_path / name, remote_path + "/" + name.
    std::filesystem::path local_item_path(const QTreeWidgetItem* item) const;
    std::string remote_item_path(const QTreeWidgetItem* item) const;

    // ---------------------------------------------------------------------
    // Fields of the session (UI thread only unless marked; a worker takes
    // its own copy of a shared pointer before it starts)
    // ---------------------------------------------------------------------
    std::shared_ptr<SshConnection> ssh_client;
    std::shared_ptr<SftpChannel> sftp_client;
    std::shared_ptr<SshShell> shell;
    std::filesystem::path local_path;  // starts in the user's home folder
    std::string remote_path = "~";     // set-up replaces it with the login folder
    QPointer<QTimer> stats_job;
    // The connection a statistics fetch still waits on (UI thread): a frozen
    // server gets one fetch at a time, not one per interval on the pool.
    const SshConnection* stats_in_flight_ = nullptr;
    QPointer<QTimer> system_info_job;
    QPointer<QTimer> reconnect_job;
    std::atomic<bool> nano_installed{false};
    int reconnect_attempts = 0;
    std::optional<std::string> current_error_log_id;
    std::string download_dir;
    bool recycle_bin_enabled = true;
    double last_progress_update_time = 0;
    long long last_bytes_transferred = 0;

    // Widgets made by build_ui.
    QPointer<QLabel> cpu_label;
    QPointer<QLabel> temp_label;
    QPointer<QLabel> ram_label;
    QPointer<QLabel> storage_label;
    QPointer<QPushButton> check_internet_button;
    QPointer<QPushButton> devices_button;
    QPointer<QTreeWidget> local_tree;
    QPointer<QTreeWidget> remote_tree;
    QPointer<QLabel> local_header;
    QPointer<QLabel> remote_header;
    QPointer<QPushButton> upload_button;
    QPointer<QLabel> prompt_label;
    QPointer<TerminalInput> terminal_input;
    QPointer<QPushButton> clear_button;

    // The output area as its own type (terminal_output of the base).
    TerminalView* terminal_view() const;

    // Address of the login folder as the server normalised ".".
    std::string login_folder;

    // ---------------------------------------------------------------------
    // Link monitor, reconnect and statistics (ssh_link_monitor.cpp,
    // ssh_reconnect.cpp, ssh_statistics.cpp): members added below.
    // The set-up calls update_server_stats, update_system_info and
    // monitor_connection; the view calls check_internet_connectivity;
    // on_closing and disconnect_ssh end the session.
    // ---------------------------------------------------------------------
    // >>> link monitor / reconnect / statistics block
    void on_closing() override;
    void disconnect_ssh();
    void monitor_connection();
    void update_server_stats();
    void update_system_info();
    void check_internet_connectivity();
    void on_settings_changed() override;
    // One reconnection attempt: status texts now, the connection on a worker.
    void attempt_reconnect_loop();
    bool reconnects() const override { return true; }
    void reconnect_now(bool restart_count) override;
    // Posted by the attempt's worker.
    void on_reconnect_success(std::shared_ptr<SshConnection> conn);
    void on_reconnect_fail(const std::string& error);
    // Result of the link check's worker for the connection it checked.
    void _on_link_checked(const std::shared_ptr<SshConnection>& checked, bool alive);
    // Worker bodies: they hold the session only weakly and post their results.
    static void fetch_stats_threaded(std::weak_ptr<SSHSession> self,
                                     std::shared_ptr<SshConnection> conn);
    static void fetch_system_info_threaded(std::weak_ptr<SSHSession> self,
                                           std::shared_ptr<SshConnection> conn);
    static void _check_internet_threaded(std::weak_ptr<SSHSession> self,
                                         std::shared_ptr<SshConnection> conn);
    // cpu < 0: unreadable; temp absent: no temperature file.
    void update_stat_labels(double cpu, std::optional<double> temp);
    void update_info_labels(double ram_used, double ram_total, const std::string& storage_used,
                            const std::string& storage_total);
    // Closes the open error-log entry with "Reconnected after {n} attempt(s).".
    void _close_error_log_entry();
    // Leaving idle mode also restarts both statistics loops (one of each stays).
    void exit_idle_mode(QEvent* event = nullptr) override;
    // Result of reconnection attempt seq, posted by its worker.
    void _on_attempt_result(unsigned seq, std::shared_ptr<SshConnection> conn,
                            const std::string& error);
    // Attempts are numbered; an attempt that outlives its deadline counts as
    // failed, so a connection stuck in its handshake cannot stop the retries.
    unsigned reconnect_attempt_seq = 0;
    unsigned watched_reconnect_attempt = 0;
    std::vector<unsigned> abandoned_reconnect_attempts;
    QPointer<QTimer> reconnect_watchdog_job;
    // <<< link monitor / reconnect / statistics block

    // Devices window (comes with the diagnostics); the button does nothing
    // until it is set.
    std::function<void()> open_devices_window;

    // Connection options built from details: the first connection asks about
    // unknown host keys, reconnections never do and have their own timeout.
    SshConnectOptions connect_options(int timeout_s, bool allow_host_key_prompt) const;

    // Reader generation: a reader whose generation is no longer current ends.
    std::atomic<unsigned> reader_generation{0};

private:
    friend class SshSessionEvents;
    void _bind_tree_actions(bool bind);
    void _apply_setup(std::shared_ptr<SshConnection> conn, std::shared_ptr<SftpChannel> sftp,
                      std::shared_ptr<SshShell> sh, std::string login, std::string errors);
    void _start_reader();
    void _flush_terminal();
    void _detect_prompt(const std::optional<std::string>& prompt);
    void _follow_cd(const std::string& command);
    std::weak_ptr<SSHSession> weak_self();

    // Output queued by append_to_terminal, written by the next flush.
    std::mutex pending_mutex_;
    std::deque<std::string> pending_output_;  // UTF-8
    bool flush_posted_ = false;

    std::vector<QMetaObject::Connection> tree_bindings_;
    bool view_built_ = false;
    // Bumped on every change of remote_path, so late listings are dropped.
    unsigned remote_listing_seq_ = 0;
    unsigned remote_listing_shown_ = 0;
    unsigned remote_nav_seq_ = 0;
};

// Connection, set-up and view of the SSH session.
#include "sessions/ssh/ssh_session.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <thread>
#include <utility>

#include "common/palette.h"
#include "common/paths.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/terminal_emulator.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_host_key_prompt.h"
#include "sessions/ssh/ssh_passphrase_prompt.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "sessions/top_bar_layout.h"
#include "storage/settings_manager.h"

// Left clicks in the trees and the output area count as activity; they are
// watched on the viewports, which receive the clicks.
class SshSessionEvents : public QObject {
  public:
    // The filter is a child of the view's widget and holds the session weakly, so a view that is
    // still there does not keep a closed session alive.
    SshSessionEvents(QObject* parent, std::weak_ptr<SSHSession> session)
        : QObject(parent), session_(std::move(session)) {}

  protected:
    bool eventFilter(QObject*, QEvent* ev) override {
        // Qt delivers the second press of a double click as MouseButtonDblClick, not as another
        // MouseButtonPress, so both types have to be looked for.
        const bool press =
            ev->type() == QEvent::MouseButtonPress || ev->type() == QEvent::MouseButtonDblClick;
        if (press && static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton) {
            if (auto s = session_.lock()) s->update_activity(ev);
        }
        // False lets the click go on to the tree or the output area; the filter just watches.
        return false;
    }

  private:
    std::weak_ptr<SSHSession> session_;
};

namespace {

// What a set-up's worker opened. Channels the session does not adopt (it has
// gone by the time they come) are closed on a worker, never on the UI thread.
struct OpenedChannels {
    std::shared_ptr<SftpChannel> sftp;
    std::shared_ptr<SshShell> shell;
    std::string login, errors;
    // Also false when nobody asked the server: no folder to keep, the same folder as the login
    // one, or no SFTP channel.
    bool kept_stands = false;

    OpenedChannels() = default;
    OpenedChannels(const OpenedChannels&) = delete;
    OpenedChannels& operator=(const OpenedChannels&) = delete;
    // Adopting the channels moves both pointers out, so after a normal set-up there is nothing
    // left to close here.
    ~OpenedChannels() {
        if (!sftp && !shell) return;
        run_unowned([sh = std::move(shell), sftp = std::move(sftp)] {
            // Closing a channel whose connection has failed may throw, and nobody is left to tell.
            try {
                if (sh) sh->close();
                if (sftp) sftp->close();
            } catch (...) {
            }
        });
    }
};

}  // namespace

// What the parts are given of the session: no widget of the session's own,
// no part of another, and the channels only as a copy.
class SSHSession::Core final : public SshSessionCore {
  public:
    explicit Core(SSHSession& s) : s_(s) {}

    // Returned by value: a part that works on with its copy keeps those channels alive even when
    // the session replaces or drops its own meanwhile.
    SshChannels channels() const override { return s_.channels_; }
    void adopt_connection(std::shared_ptr<SshConnection> conn) override {
        s_.adopt_connection(std::move(conn));
    }
    void drop_connection() override { s_.drop_connection(); }
    void set_up_connection() override { s_.set_up_connection(); }
    std::shared_ptr<SshConnectPlanner> connect_planner() const override { return s_.planner_; }

    OutputQueue& output_queue() override { return s_.output_queue; }
    SessionHost& host() const override { return s_.host(); }
    std::shared_ptr<SessionHost> host_handle() const override { return s_.host_handle(); }
    const SessionServices& services() const override { return s_.services(); }
    std::weak_ptr<BaseSession> weak_self() const override { return s_.weak_from_this(); }
    // The mode is looked at on every call, so a message lands in the terminal in use at that
    // moment, also after a switch.
    void log_line(const std::string& text) override {
        if (s_.full_mode_)
            s_.full_.show_own_text(text);
        else
            s_.terminal_.append_to_terminal(text);
    }
    void log_reconnected() override { s_.terminal_.log_reconnected(); }
    bool full_terminal() const override { return s_.full_mode_; }

    int session_id() const override { return s_.session_id(); }
    const ConnectionDetails& details() const override { return s_.details(); }
    std::string label_or(const std::string& fallback) const override {
        return s_.label_or(fallback);
    }
    QWidget* frame() const override { return s_.master(); }
    bool is_connected() const override { return s_.is_connected(); }
    bool closed_by_user() const override { return s_.user_initiated_disconnect(); }
    std::shared_ptr<const std::atomic<bool>> idle_flag() const override { return s_.idle_flag(); }
    const std::string& download_dir() const override { return s_.download_dir_; }
    bool recycle_bin_enabled() const override { return s_.recycle_bin_enabled_; }

    void report_status(const QString& text, const char* colour) override {
        s_.report_status(text, colour);
    }
    void update_activity(QEvent* event) override { s_.update_activity(event); }
    void name_for_session(QWidget* widget, const QString& role) const override {
        s_.name_for_session(widget, role);
    }
    void set_terminal_output(QWidget* output) override { s_.set_terminal_output(output); }

  private:
    SSHSession& s_;
};

// The parts take *core_ by reference, so core_ has to be initialised before them, and browser_
// before the parts that are given it. Core itself merely stores the reference to this session,
// which is still being built at that point.
SSHSession::SSHSession(SessionContext context)
    : BaseSession(context),
      planner_(std::make_shared<SshConnectPlanner>(details(), std::move(context.saved_hops),
                                                   home_dir())),
      core_(std::make_unique<Core>(*this)),
      browser_(*core_, browser_actions()),
      terminal_(*core_, browser_),
      statistics_(*core_),
      link_(*core_),
      transfers_(*core_, browser_),
      viewers_(*core_, browser_, [this] { return terminal_.nano_installed(); }),
      file_operations_(*core_, browser_),
      tunnels_(*core_),
      full_mode_(detail_terminal_mode(details()) == TerminalMode::Full),
      full_(*core_) {
    // Without a shared settings service a settings manager of its own reads the stored settings
    // once.
    const Settings s = services().settings ? services().settings->load_settings()
                                           : SettingsManager().load_settings();
    download_dir_ = settings_download_dir(s);
    recycle_bin_enabled_ = settings_recycle_bin_enabled(s);
    terminal_.session_log().prepare(s, details());
    full_.set_scrollback_lines(static_cast<size_t>(settings_full_terminal_scrollback_lines(s)));
    // Both terminals write to one session log, which belongs to the line terminal, so a switch of
    // mode does not start another.
    full_.set_session_log(&terminal_.session_log());
    // A nano line typed in the terminal opens the editor instead.
    terminal_.set_open_nano_editor_with_path(
        [this](const std::string& path) { viewers_.open_nano_editor_with_path(path); });
}

// Runs while the constructor is still initialising members, before transfers_, viewers_ and others
// exist. That works because the lambdas store just this; nothing here may call a part directly.
SshRemoteBrowser::Actions SSHSession::browser_actions() {
    // The parts named here are members of this session: they live as long as
    // the browser that runs these.
    SshRemoteBrowser::Actions a;
    a.open_upload_dialog = [this] { transfers_.open_upload_dialog(); };
    a.download_selected_file = [this] { transfers_.download_selected_file(); };
    a.view_remote_image = [this] { viewers_.view_remote_image(); };
    a.open_nano_editor_from_menu = [this] { viewers_.open_nano_editor_from_menu(); };
    a.nano_installed = [this] { return terminal_.nano_installed(); };
    a.rename_local_item = [this] { file_operations_.rename_local_item(); };
    a.delete_local_item = [this] { file_operations_.delete_local_item(); };
    a.rename_remote_item = [this] { file_operations_.rename_remote_item(); };
    a.delete_remote_item = [this] { file_operations_.delete_remote_item(); };
    a.create_remote_folder = [this] { file_operations_.create_remote_folder(); };
    a.create_remote_file = [this] { file_operations_.create_remote_file(); };
    return a;
}

SSHSession::~SSHSession() {
    // Readers hold only a weak reference; this makes any of them stop at once.
    terminal_.stop_reader();
    full_.stop();
}

// Empty while no shared_ptr owns the session yet, as in the constructor, and once the last one has
// gone. Work started with an empty handle would have no session to come back to.
std::weak_ptr<SSHSession> SSHSession::weak_self() {
    return std::static_pointer_cast<SSHSession>(weak_from_this().lock());
}

// Opens and logs in the connection alone; the SFTP channel and the shell follow in
// after_successful_connect. Every std::exception becomes a failure result with its text, so the
// caller need not catch those.
ConnectResult SSHSession::connect() {
    // A QPointer turns null if the window is destroyed while the login is still waiting for an
    // answer.
    QPointer<QWidget> owner = host().dialog_parent();
    const auto wait = ssh_passphrase::answer_timeout();
    // Shared with the passphrase prompt. If it is set when the login fails, the reason given to
    // the user also says that the question went unanswered.
    auto unanswered = std::make_shared<std::atomic<bool>>(false);
    try {
        const SshConnectOptions o = planner_->options(timing().ssh_connect_timeout_s, true);
        // Passphrases typed now are kept (in memory) for this session's
        // reconnections, which ask nothing; only once the login worked.
        auto typed = std::make_shared<ssh_passphrase::Typed>();
        channels_.connection =
            SshConnection::connect(o, ssh_host_key::ui_prompt(owner),
                                   ssh_passphrase::ui_prompt(owner, typed, wait, unanswered));
        planner_->remember_passphrases(*typed);
        set_connected(true);
        return ConnectResult::success();
    } catch (const std::exception& e) {
        // No half-made connection stays behind: other methods take a non-null connection as one
        // they can open channels on.
        channels_.connection.reset();
        set_connected(false);
        std::string why = e.what();
        if (*unanswered) why += " " + ssh_passphrase::unanswered_text(wait).toStdString();
        return ConnectResult::failure(why);
    }
}

// The nano check and the opening of the channels are separate worker jobs, so their results may
// arrive in either order; neither waits for the other.
void SSHSession::finish_setup() {
    terminal_.start_session_log();
    check_for_nano();
    after_successful_connect();
}

// Takes over the connection only. Its SFTP channel and shell are opened by set_up_connection,
// which has to follow.
void SSHSession::adopt_connection(std::shared_ptr<SshConnection> conn) {
    channels_.connection = std::move(conn);
    set_connected(true);
}

// The state changes first, so whatever the teardown touches already finds the session not
// connected.
void SSHSession::drop_connection() {
    set_connected(false);
    disconnect_ssh();
}

void SSHSession::set_up_connection() {
    // A view that is merely deferred is not built here: the channels are opened without it, and
    // build_ui lists the remote folder when it comes.
    if (!terminal_output() && !view_deferred()) {
        // The first connection had failed: the failed view gives way to the full one.
        build_ui(true);
        finish_setup();
    } else {
        after_successful_connect();
    }
}

// "command -v nano" prints a path or name when the shell finds nano and nothing otherwise, so any
// output that is not blank means yes. A failed or timed-out command counts as no. The worker holds
// its own share of the connection, and the answer is stored on the UI thread.
void SSHSession::check_for_nano() {
    const std::shared_ptr<SshConnection> conn = channels_.connection;
    if (!conn) return;
    run_guarded(
        weak_self(),
        [conn] {
            try {
                const SshExecResult r = conn->exec("command -v nano", 10.0);
                return !QString::fromUtf8(r.out.data(), static_cast<qsizetype>(r.out.size()))
                            .trimmed()
                            .isEmpty();
            } catch (const std::exception&) {
                return false;
            }
        },
        [](SSHSession& s, bool found) { s.terminal_.set_nano_installed(found); });
}

// Second half of connecting, for a first connection and for a reconnection alike. What belongs to
// the UI thread is read here and copied into the worker's lambda; the worker opens the channels,
// and apply_setup takes them over. Without a connection it does no more than close the error
// entry.
void SSHSession::after_successful_connect() {
    link_.close_error_log_entry();

    const std::shared_ptr<SshConnection> conn = channels_.connection;
    if (!conn) return;
    tunnels_.attach(conn);
    std::weak_ptr<SSHSession> weak = weak_self();
    // Asked before the worker starts, because the browser's folder may be read on the UI thread
    // only.
    const std::string kept = browser_.folder_to_keep();
    // The mode is read once, here: the switch waits until this set-up is done.
    const bool full = full_mode_;
    // The line terminal announces itself as "dumb", which tells programs not to send cursor
    // movement or colours it could not draw.
    const std::string term = full ? std::string(TerminalEmulator::TERM) : std::string("dumb");
    const int cols = full_.cols(), rows = full_.rows();
    // Marks the set-up as running; until apply_setup clears it, a press on the mode button is
    // merely remembered.
    setting_up_ = conn;
    // Opening the channels waits on the server: a worker does it, the UI
    // thread adopts what it brings, step by step as before.
    run_guarded(
        weak,
        [conn, kept, term, cols, rows] {
            auto opened = std::make_shared<OpenedChannels>();
            // A connection that refuses the keepalive setting is still usable, so the set-up goes
            // on.
            try {
                conn->set_keepalive(timing().keepalive_s);
            } catch (const std::exception&) {
            }
            // Each channel has its own try: a server without SFTP still gives a shell, and the
            // other way round. The messages are collected and shown on the UI thread.
            try {
                opened->sftp = conn->open_sftp();
            } catch (const std::exception& e) {
                opened->errors += "\n[ERROR] Could not open SFTP: " + std::string(e.what()) + "\n";
            }
            try {
                opened->shell = conn->open_shell(term, cols, rows);
            } catch (const std::exception& e) {
                opened->errors += "\n[ERROR] Could not open shell: " + std::string(e.what()) + "\n";
            }
            if (opened->sftp) {
                try {
                    // If this fails, login stays empty and apply_setup leaves the remote pane's
                    // folder as it was.
                    opened->login = opened->sftp->normalize(".");
                } catch (const std::exception&) {
                }
                // Saves a question to the server when there is nothing to decide: after a
                // reconnection with the pane in "/home/u" and the login folder also "/home/u", the
                // pane is in the right place either way.
                if (!kept.empty() && kept != opened->login)
                    opened->kept_stands = SshRemoteBrowser::still_a_folder(*opened->sftp, kept);
            }
            return opened;
        },
        [conn, kept, full](SSHSession& s, const std::shared_ptr<OpenedChannels>& opened) {
            // Moving the channels out empties opened, so its destructor does not close what the
            // session now uses.
            s.apply_setup(conn, std::move(opened->sftp), std::move(opened->shell), full,
                          opened->login, opened->errors, kept, opened->kept_stands);
        });
}

// UI thread end of a set-up: adopts the channels or, when they come too late, closes them. Either
// channel may be null if the server refused it; the reason is then in errors.
void SSHSession::apply_setup(std::shared_ptr<SshConnection> conn, std::shared_ptr<SftpChannel> sftp,
                             std::shared_ptr<SshShell> sh, bool full, std::string login,
                             std::string errors, std::string kept, bool kept_stands) {
    // Compared because a slow set-up of an earlier connection may end while a newer one runs. Its
    // result must not clear the newer one's mark, or a switch could start in the middle of that
    // set-up.
    if (conn == setting_up_) setting_up_.reset();
    // A set-up for a connection that is no longer the session's is dropped.
    if (user_initiated_disconnect() || conn != channels_.connection) {
        // Closing can wait on the server, so it is left to the output queue instead of being done
        // here on the UI thread.
        output_queue.close([sh, sftp] {
            if (sh) sh->close();
            if (sftp) sftp->close();
        });
        return;
    }
    // Stored before the browser hears of the login folder: when the pane keeps its former folder,
    // the new shell is sent there too, so it must already be the session's.
    channels_.sftp = std::move(sftp);
    channels_.shell = std::move(sh);
    if (!login.empty()) browser_.adopt_login_folder(login, kept, kept_stands);
    if (!errors.empty()) core_->log_line(errors);
    // The reader of the mode the shell was opened in: no switch ran meanwhile.
    if (full)
        full_.start(channels_.shell);
    else
        terminal_.start_reader();
    update_ui_on_connect();
    statistics_.start(1000, 2000);
    link_.start_link_check();
    // Carries out a press made during the set-up. It comes last, when the mark is cleared and the
    // shell stored; earlier, switch_terminal_mode would just note the wish again. The exchange
    // clears the wish before the switch runs.
    if (std::exchange(switch_waits_, false)) switch_terminal_mode();
}

void SSHSession::update_ui_on_connect() {
    browser_.populate_remote_treeview();
}

void SSHSession::activate_terminal_mode() {
    TerminalInput* input = terminal_.input();
    // There is no input line as long as only the full terminal has been built.
    if (!input) return;
    input->setEnabled(true);
    // A session that is not the active one (reconnected in the background)
    // leaves the focus where the user has it; becoming active focuses it.
    if (host().is_active_session(session_id())) input->setFocus(Qt::OtherFocusReason);
}

void SSHSession::set_interactive(bool is_interactive) {
    TerminalInput* input = terminal_.input();
    if (!view_built_ || !input) return;
    // Being asked to be interactive is not enough: without a connection the input and the tree
    // actions stay off.
    const bool on = is_interactive && is_connected();
    input->setEnabled(on);
    browser_.bind_tree_actions(on);
}

QWidget* SSHSession::command_field() const {
    return terminal_.input();
}

bool SSHSession::has_local_treeview() const {
    return browser_.local_tree() != nullptr;
}

bool SSHSession::has_remote_treeview() const {
    return browser_.remote_tree() != nullptr;
}

void SSHSession::populate_local_treeview() {
    browser_.populate_local_treeview();
}

void SSHSession::populate_remote_treeview() {
    browser_.populate_remote_treeview();
}

void SSHSession::open_devices_window() {
    host().open_devices_window(session_id());
}

// Builds the whole view below master(), for a connected session or a failed one. The button
// handlers hold the session weakly, as the widgets may still be there when it has gone.
void SSHSession::build_ui(bool connected) {
    if (!master()) return;
    // The old trees are about to be replaced, so their bindings go first; set_interactive binds
    // the new ones.
    browser_.bind_tree_actions(false);
    std::weak_ptr<SSHSession> weak = weak_self();
    // Explorer above, terminal below, sharing the height 3 to 2.
    const ViewFrame view = start_view(QStringLiteral("ssh_content"));
    QFrame* content = view.body;

    // Top bar: Disconnect, identity, Check Internet, Devices, free space,
    // Disk, RAM, Temp, CPU, Maximize.
    QWidget* bar = view.top_bar;
    terminal_.session_log().add_mark(bar);
    // A bar with another kind of layout goes without these tools, and the mode and devices buttons
    // are then not made.
    if (auto* row = dynamic_cast<TopBarLayout*>(bar->layout())) {
        QPushButton* check_internet = statistics_.create_check_internet_button(bar);
        devices_button_ = new QPushButton(QStringLiteral("Devices"), bar);
        devices_button_->setFlat(true);
        devices_button_->setFont(app_font(8));
        devices_button_->setStyleSheet(ssh_terminal::flat_button_style(
            BUTTON_COLOR, SECONDARY_COLOR, QStringLiteral("2px 5px 2px 0")));
        QObject::connect(devices_button_, &QPushButton::clicked, devices_button_, [weak] {
            if (auto s = weak.lock()) s->open_devices_window();
        });
        row->add_widget(check_internet, TopBarLayout::tool);
        row->add_widget(devices_button_, TopBarLayout::tool);
        row->add_widget(tunnels_.create_button(bar), TopBarLayout::tool);
        // The button names the mode a press leads to, not the one in use: in full mode it reads
        // "Line Terminal".
        mode_button_ = new QPushButton(
            full_mode_ ? QStringLiteral("Line Terminal") : QStringLiteral("Full Terminal"), bar);
        mode_button_->setFlat(true);
        mode_button_->setFont(app_font(8));
        mode_button_->setStyleSheet(ssh_terminal::flat_button_style(
            BUTTON_COLOR, SECONDARY_COLOR, QStringLiteral("2px 5px 2px 0")));
        QObject::connect(mode_button_, &QPushButton::clicked, mode_button_, [weak] {
            if (auto s = weak.lock()) s->switch_terminal_mode();
        });
        row->add_widget(mode_button_, TopBarLayout::tool);
        full_.add_title_label(*row, bar);
        statistics_.create_labels(*row, bar);
    }

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* events = new SshSessionEvents(content, weak);
    // Kept for switch_terminal_mode, which swaps the terminal in this column and gives a line
    // terminal built later the same event filter.
    column_ = column;
    events_ = events;
    column->addWidget(browser_.create_explorer(content, events), 3);
    // Only the terminal of the current mode is built now; the other waits for the first switch.
    if (full_mode_) {
        column->addWidget(full_.create_view(content), 2);
    } else {
        line_widget_ = terminal_.create_terminal(content, events);
        // Remembered apart from terminal_output(), which points at the full view while that mode
        // is on; switching back restores it from here.
        line_output_ = terminal_output();
        column->addWidget(line_widget_, 2);
    }

    // From now on set_interactive takes effect; before, it returns without doing anything.
    view_built_ = true;
    browser_.populate_local_treeview();
    // After a failed connection the local pane is filled all the same, while the input and the
    // remote listing wait for a connection.
    if (connected) {
        activate_terminal_mode();
        browser_.populate_remote_treeview();
    }
}

QPushButton* SSHSession::terminal_mode_button() const {
    return mode_button_;
}

// Swaps the widgets at once and then has a worker open a new shell, since the terminal type is
// fixed when a shell is opened. The old shell is replaced when the new one arrives. Nothing
// happens before the view exists, during another switch or after the user closed the session.
void SSHSession::switch_terminal_mode() {
    const std::shared_ptr<SshConnection> conn = channels_.connection;
    if (!column_ || switching_ || user_initiated_disconnect()) return;
    if (!conn || setting_up_) {
        // A press again takes the wish back.
        switch_waits_ = !switch_waits_;
        return;
    }
    const bool to_full = !full_mode_;
    QWidget* content = column_->parentWidget();
    // Taken while full_mode_ still names the old mode; after the change below it would give the
    // wrong widget.
    QWidget* shown = full_mode_ ? full_.widget() : line_widget_.data();
    // The other mode's widgets are built the first time they are wanted.
    QWidget* next = nullptr;
    if (to_full) {
        next = full_.create_view(content);
    } else {
        if (!line_widget_) {
            line_widget_ = terminal_.create_terminal(content, events_);
            line_output_ = terminal_output();
        }
        next = line_widget_;
    }
    if (!shown || !next) return;
    // Both readers stop before the swap, so output of the old shell no longer goes to a terminal
    // that is being put away.
    terminal_.stop_reader();
    full_.stop();
    // replaceWidget hands back the layout item of the removed widget, which the caller must
    // delete. The widget itself lives on, hidden, and can be shown again.
    delete column_->replaceWidget(shown, next);
    shown->hide();
    next->show();
    set_terminal_output(to_full ? static_cast<QWidget*>(full_.view()) : line_output_.data());
    full_mode_ = to_full;
    if (mode_button_)
        mode_button_->setText(to_full ? QStringLiteral("Line Terminal")
                                      : QStringLiteral("Full Terminal"));
    // Until the new shell is up the button takes no press.
    switching_ = true;
    if (mode_button_) mode_button_->setEnabled(false);
    const std::string term = to_full ? std::string(TerminalEmulator::TERM) : std::string("dumb");
    // The line terminal has no grid of its own to measure, so its shell gets the usual 80 by 24.
    const int cols = to_full ? full_.cols() : 80, rows = to_full ? full_.rows() : 24;
    using Opened = std::pair<std::shared_ptr<SshShell>, std::string>;
    // Opening the shell waits on the server: a worker does it.
    run_guarded(
        weak_self(),
        [conn, term, cols, rows] {
            // Carries the new shell or, when opening it failed, a null shell and the message to
            // show.
            Opened opened;
            try {
                opened.first = conn->open_shell(term, cols, rows);
            } catch (const std::exception& e) {
                opened.second = "\n[ERROR] Could not open shell: " + std::string(e.what()) + "\n";
            }
            return opened;
        },
        [conn](SSHSession& s, const Opened& opened) {
            // Cleared before any of the returns below, so the button works again even if no shell
            // came.
            s.switching_ = false;
            if (s.mode_button_) s.mode_button_->setEnabled(true);
            const std::shared_ptr<SshShell> sh = opened.first;
            // Closed by the user or reconnected while the shell was being opened: this one belongs
            // to a connection no longer in use. A reconnection opens its own shell, in the mode
            // chosen here.
            if (s.user_initiated_disconnect() || conn != s.channels_.connection) {
                if (sh) s.output_queue.close([sh] { sh->close(); });
                return;
            }
            if (!opened.second.empty()) s.core_->log_line(opened.second);
            if (!sh) return;
            // The old shell closes after the keys still queued for it.
            std::shared_ptr<SshShell> old = std::exchange(s.channels_.shell, sh);
            if (old)
                s.output_queue.close([old] {
                    try {
                        old->close();
                    } catch (...) {
                    }
                });
            // Still the mode this shell was opened for, because switching_ refused every other
            // switch until now.
            if (s.full_mode_) {
                s.full_.start(sh);
                // A session in the background must not take the keyboard from the one the user is
                // typing in.
                if (s.host().is_active_session(s.session_id()) && s.full_.view())
                    s.full_.view()->setFocus(Qt::OtherFocusReason);
            } else {
                s.terminal_.start_reader();
                s.activate_terminal_mode();
            }
        });
}

// The saved details with the forwards the tunnels part reports as kept; when it reports none, the
// tunnels in the details stand unchanged.
ConnectionDetails SSHSession::restore_record() const {
    ConnectionDetails d = details();
    if (auto kept = tunnels_.kept_forwards()) set_detail_tunnels(d, *kept);
    return d;
}

void SSHSession::on_closing() {
    terminal_.session_log().close();
    // Set before the teardown, because apply_setup and the end of a mode switch look at it:
    // channels that arrive after this point are closed instead of adopted.
    set_user_initiated_disconnect();
    link_.end();
    tunnels_.close();
    disconnect_ssh();
    report_closed();
}

// Stops what uses the channels and then lets go of them. It does not change the connected state; a
// caller such as drop_connection does that.
void SSHSession::disconnect_ssh() {
    terminal_.stop_reader();
    full_.stop();
    statistics_.stop();
    tunnels_.detach();
    // Moved into locals, so the session has no channels from this moment although closing them may
    // take long. Anything on the UI thread that asks meanwhile finds null.
    auto sftp = std::move(channels_.sftp);
    auto sh = std::move(channels_.shell);
    auto conn = std::move(channels_.connection);
    channels_ = SshChannels{};
    // A second call, for instance closing after a lost connection, ends here without queueing
    // another close.
    if (!sftp && !sh && !conn) return;
    // Closing may still write to a frozen peer: let a worker wait for it.
    // After the writes still queued for the shell.
    output_queue.close(
        [sftp = std::move(sftp), sh = std::move(sh), conn = std::move(conn)]() mutable {
            try {
                // The channels run over the connection, so they go first and the connection is cut
                // last.
                sftp.reset();
                if (sh) sh->close();
                sh.reset();
                if (conn) conn->disconnect();
            } catch (...) {
                // Errors of the teardown are not reported.
            }
        });
}

// The parts read the download folder and the recycle bin setting through Core, so an open session
// follows the change the next time it needs them.
void SSHSession::on_settings_changed() {
    if (!services().settings) return;
    const Settings settings = services().settings->load_settings();
    download_dir_ = settings_download_dir(settings);
    recycle_bin_enabled_ = settings_recycle_bin_enabled(settings);
    // A full terminal made from now on keeps the new number of lines.
    full_.set_scrollback_lines(
        static_cast<size_t>(settings_full_terminal_scrollback_lines(settings)));
}

void SSHSession::reconnect_now(bool restart_count) {
    link_.reconnect_now(restart_count);
}

void SSHSession::exit_idle_mode(QEvent* event) {
    // Read before the base class runs, since that call ends the idle state and the answer would be
    // lost.
    const bool was_idle = is_idle();
    BaseSession::exit_idle_mode(event);
    // Ordinary activity also comes through here; restarting the statistics each time would keep
    // putting off their next run.
    if (!was_idle) return;
    // Replacing the pending runs keeps a single loop of each kind.
    statistics_.start(1000, 2000);
}

QPushButton* SSHSession::devices_button() const {
    return devices_button_;
}

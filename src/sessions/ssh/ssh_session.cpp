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

#include "common/palette.h"
#include "common/paths.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_host_key_prompt.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "sessions/top_bar_layout.h"
#include "storage/settings_manager.h"

// Left clicks in the trees and the output area count as activity; they are
// watched on the viewports, which receive the clicks.
class SshSessionEvents : public QObject {
  public:
    SshSessionEvents(QObject* parent, std::weak_ptr<SSHSession> session)
        : QObject(parent), session_(std::move(session)) {}

  protected:
    bool eventFilter(QObject*, QEvent* ev) override {
        const bool press =
            ev->type() == QEvent::MouseButtonPress || ev->type() == QEvent::MouseButtonDblClick;
        if (press && static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton) {
            if (auto s = session_.lock()) s->update_activity(ev);
        }
        return false;
    }

  private:
    std::weak_ptr<SSHSession> session_;
};

SSHSession::SSHSession(SessionContext context) : BaseSession(std::move(context)) {
    const Settings s =
        services.settings ? services.settings->load_settings() : SettingsManager().load_settings();
    download_dir_ = settings_download_dir(s);
    recycle_bin_enabled_ = settings_recycle_bin_enabled(s);
    // A nano line typed in the terminal opens the editor instead.
    terminal_.set_open_nano_editor_with_path(
        [this](const std::string& path) { viewers_.open_nano_editor_with_path(path); });
}

SSHSession::~SSHSession() {
    // Readers hold only a weak reference; this makes any of them stop at once.
    terminal_.stop_reader();
}

std::weak_ptr<SSHSession> SSHSession::weak_self() {
    return std::static_pointer_cast<SSHSession>(weak_from_this().lock());
}

SshConnectOptions SSHSession::connect_options(int timeout_s, bool allow_host_key_prompt) const {
    SshConnectOptions o;
    o.host = detail_text(details, "host");
    o.port = static_cast<int>(detail_int(details, "port").value_or(22));
    o.user = detail_text(details, "user");
    o.method = detail_text(details, "method", "password") != "password" ? SshAuthMethod::key
                                                                        : SshAuthMethod::password;
    o.password = detail_text(details, "pass");
    o.key_path = detail_text(details, "key_path");
    o.key_passphrase = detail_text(details, "key_passphrase");  // used only when not empty
    o.timeout_s = timeout_s;
    o.allow_host_key_prompt = allow_host_key_prompt;
    return o;
}

ConnectResult SSHSession::connect() {
    const SshConnectOptions o = connect_options(timing().ssh_connect_timeout_s, true);
    QPointer<QWidget> owner = host().dialog_parent();
    try {
        ssh_client = SshConnection::connect(o, ssh_host_key::ui_prompt(owner));
        is_connected = true;
        return ConnectResult::success();
    } catch (const std::exception& e) {
        ssh_client.reset();
        is_connected = false;
        return ConnectResult::failure(e.what());
    }
}

void SSHSession::finish_setup() {
    check_for_nano();
    after_successful_connect();
}

void SSHSession::check_for_nano() {
    const std::shared_ptr<SshConnection> conn = ssh_client;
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

void SSHSession::after_successful_connect() {
    link_._close_error_log_entry();

    const std::shared_ptr<SshConnection> conn = ssh_client;
    if (!conn) return;
    std::weak_ptr<SSHSession> weak = weak_self();
    const std::string kept = browser_.folder_to_keep();
    // Opening the channels waits on the server: a worker does it, the UI
    // thread adopts what it brings, step by step as before.
    WorkerPool::shared().submit([weak, conn, kept] {
        std::shared_ptr<SftpChannel> sftp;
        std::shared_ptr<SshShell> sh;
        std::string login, errors;
        try {
            conn->set_keepalive(timing().keepalive_s);
        } catch (const std::exception&) {
        }
        try {
            sftp = conn->open_sftp();
        } catch (const std::exception& e) {
            errors += "\n[ERROR] Could not open SFTP: " + std::string(e.what()) + "\n";
        }
        try {
            sh = conn->open_shell("dumb");
        } catch (const std::exception& e) {
            errors += "\n[ERROR] Could not open shell: " + std::string(e.what()) + "\n";
        }
        bool kept_stands = false;
        if (sftp) {
            try {
                login = sftp->normalize(".");
            } catch (const std::exception&) {
            }
            if (!kept.empty() && kept != login)
                kept_stands = SshRemoteBrowser::still_a_folder(*sftp, kept);
        }
        post_to_ui([weak, conn, sftp, sh, login, errors, kept, kept_stands] {
            auto s = weak.lock();
            if (!s) {
                // The session has gone: a worker closes what it no longer needs.
                WorkerPool::shared().submit([sh, sftp] {
                    try {
                        if (sh) sh->close();
                        if (sftp) sftp->close();
                    } catch (...) {
                    }
                });
                return;
            }
            s->_apply_setup(conn, sftp, sh, login, errors, kept, kept_stands);
        });
    });
}

void SSHSession::_apply_setup(std::shared_ptr<SshConnection> conn,
                              std::shared_ptr<SftpChannel> sftp, std::shared_ptr<SshShell> sh,
                              std::string login, std::string errors, std::string kept,
                              bool kept_stands) {
    // A set-up for a connection that is no longer the session's is dropped.
    if (user_initiated_disconnect || conn != ssh_client) {
        output_queue.close([sh, sftp] {
            if (sh) sh->close();
            if (sftp) sftp->close();
        });
        return;
    }
    sftp_client = std::move(sftp);
    shell = std::move(sh);
    if (!login.empty()) browser_.adopt_login_folder(login, kept, kept_stands);
    if (!errors.empty()) terminal_.append_to_terminal(errors);
    terminal_.start_reader();
    update_ui_on_connect();
    statistics_.start(1000, 2000);
    link_.start_link_check();
}

void SSHSession::update_ui_on_connect() {
    browser_.populate_remote_treeview();
}

void SSHSession::activate_terminal_mode() {
    TerminalInput* input = terminal_.input();
    if (!input) return;
    input->setEnabled(true);
    // A session that is not the active one (reconnected in the background)
    // leaves the focus where the user has it; becoming active focuses it.
    if (host().is_active_session(session_id)) input->setFocus(Qt::OtherFocusReason);
}

void SSHSession::set_interactive(bool is_interactive) {
    TerminalInput* input = terminal_.input();
    if (!view_built_ || !input) return;
    const bool on = is_interactive && is_connected;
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
    host().open_devices_window(session_id);
}

void SSHSession::build_ui(bool connected) {
    if (!master) return;
    browser_.bind_tree_actions(false);
    std::weak_ptr<SSHSession> weak = weak_self();
    // Explorer above, terminal below, sharing the height 3 to 2.
    const ViewFrame view = _start_view(QStringLiteral("ssh_content"));
    QFrame* content = view.body;

    // Top bar: Disconnect, identity, Check Internet, Devices, free space,
    // Disk, RAM, Temp, CPU, Maximize.
    QWidget* bar = view.top_bar;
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
        statistics_.create_labels(*row, bar);
    }

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* events = new SshSessionEvents(content, weak);
    column->addWidget(browser_.create_explorer(content, events), 3);
    column->addWidget(terminal_.create_terminal(content, events), 2);

    view_built_ = true;
    browser_.populate_local_treeview();
    if (connected) {
        activate_terminal_mode();
        browser_.populate_remote_treeview();
    }
}

void SSHSession::on_closing() {
    user_initiated_disconnect = true;
    link_.end();
    disconnect_ssh();
    report_closed();
}

void SSHSession::disconnect_ssh() {
    terminal_.stop_reader();
    statistics_.stop();
    auto sftp = std::move(sftp_client);
    auto sh = std::move(shell);
    auto conn = std::move(ssh_client);
    sftp_client = nullptr;
    shell = nullptr;
    ssh_client = nullptr;
    if (!sftp && !sh && !conn) return;
    // Closing may still write to a frozen peer: let a worker wait for it.
    // After the writes still queued for the shell.
    output_queue.close(
        [sftp = std::move(sftp), sh = std::move(sh), conn = std::move(conn)]() mutable {
            try {
                sftp.reset();
                if (sh) sh->close();
                sh.reset();
                if (conn) conn->disconnect();
            } catch (...) {
                // Errors of the teardown are not reported.
            }
        });
}

void SSHSession::on_settings_changed() {
    if (!services.settings) return;
    const Settings settings = services.settings->load_settings();
    download_dir_ = settings_download_dir(settings);
    recycle_bin_enabled_ = settings_recycle_bin_enabled(settings);
}

void SSHSession::reconnect_now(bool restart_count) {
    link_.reconnect_now(restart_count);
}

void SSHSession::exit_idle_mode(QEvent* event) {
    const bool was_idle = is_idle;
    BaseSession::exit_idle_mode(event);
    if (!was_idle) return;
    // Replacing the pending runs keeps a single loop of each kind.
    statistics_.start(1000, 2000);
}

QPushButton* SSHSession::devices_button() const {
    return devices_button_;
}

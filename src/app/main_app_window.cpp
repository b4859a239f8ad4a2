// Start-up, the parts and their wiring, the window's own overlay share, and
// the exit step.
#include "app/main_app_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/global_input_filter.h"
#include "app/idle_supervisor.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "app/window_session_host.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/post_to_ui.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/base_session.h"
#include "storage/atomic_file.h"
#include "storage/command_history_manager.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"
#include "storage/session_log_writer.h"
#include "storage/session_state_manager.h"
#include "storage/settings_manager.h"
#include "storage/sound_manager.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

// Defined here because the header only forward-declares the stores, and a unique_ptr needs the
// complete type to destroy its object.
WindowStores::WindowStores() = default;
WindowStores::~WindowStores() = default;

MainAppWindow::MainAppWindow(QWidget* parent)
    : QMainWindow(parent),
      overlay_(std::make_shared<LoadingOverlay>(this)),
      session_host_(std::make_shared<WindowSessionHost>(this)) {
    control_bar_ = new ControlBar(
        {{"Add New Connection", [this] { open_connection_dialog(); }},
         {"Head-Command", [this] { open_head_command_window(); }},
         // Both windows are modal and delete themselves when closed.
         {"Command History",
          [this] { new HistoryWindow(this, stores_.command_history_manager.get()); }},
         {"View Bin", [this] { open_recycle_bin_window(); }},
         {"Help", [this] { open_command_guide_window(); }},
         {"Error Log", [this] { open_error_log_window(); }},
         {"Server Health", [this] { open_health_check_window(); }},
         {"Settings",
          [this] {
              new SettingsWindow(this, stores_.settings_manager.get(),
                                 [this] { on_settings_changed(); });
          }}},
        this);
    grid_ = new ViewportGrid(
        registry_, this, [this](int id) { set_active_session(id); },
        [this] { schedule_update_layout(); });
    SessionSidebar::Hooks hooks;
    hooks.reconnect_all = [this] { reconnects_->reconnect_all_disconnected(); };
    hooks.context_menu = [this](const QPoint& pos) { show_sidebar_context_menu(pos); };
    hooks.slid = [this](int x) { grid_->place_right_pane(x); };
    sidebar_ = new SessionSidebar(registry_, *grid_, std::move(hooks), this);
    reconnects_ = new ReconnectScheduler(
        registry_, this, [this](const QString& t) { sidebar_->set_countdown_text(t); });
    idle_ = new IdleSupervisor(registry_, this);
    bin_ = new RecycleBinController(registry_, stores_, *control_bar_, *overlay_, this);
    broadcast_ = new BroadcastController(registry_, this);
    diagnostics_ = new DiagnosticsController(registry_, stores_, *overlay_, this);

    const std::filesystem::path icon_path = resource_path("logo.ico");
    std::error_code ec;
    if (!std::filesystem::exists(icon_path, ec)) {
        std::cout << "Peringatan: File ikon 'logo.ico' tidak ditemukan di path yang dicari."
                  << std::endl;
    } else {
        QIcon icon(QString::fromStdString(icon_path.string()));
        if (icon.isNull() || icon.availableSizes().isEmpty())
            std::cout << "Peringatan: Gagal memuat ikon. File mungkin rusak atau format tidak "
                         "didukung."
                      << std::endl;
        else
            setWindowIcon(icon);
    }

    setWindowTitle(QStringLiteral("Multi-Protocol Remote Control Center"));
    resize(1400, 900);
    setStyleSheet(QStringLiteral("QMainWindow{background:%1;}").arg(BACKGROUND_COLOR));

    if (!CRYPTOGRAPHY_AVAILABLE) {
        refused_ = true;
        hide();
        dialogs::error(this, QStringLiteral("Dependency Missing"),
                       QStringLiteral("Pustaka enkripsi (OpenSSL libcrypto) tidak ditemukan.\n"
                                      "Pasang dengan perintah:\n"
                                      "sudo apt-get install -y libssl3"));
        QTimer::singleShot(100, this, [this] { deleteLater(); });
        return;
    }

    // The key file comes first: four of the stores encrypt with it.
    try {
        stores_.crypto_manager = std::make_unique<CryptoManager>();
    } catch (const std::exception& e) {
        // An unusable key file would make every encrypted store fail later.
        refused_ = true;
        hide();
        std::cout << "Error: " << e.what() << std::endl;
        dialogs::error(this, QStringLiteral("Error"), QString::fromStdString(e.what()));
        QTimer::singleShot(100, this, [this] { deleteLater(); });
        return;
    }
    stores_.cred_manager = std::make_unique<CredentialsManager>(*stores_.crypto_manager);
    stores_.cred_manager->set_error_box([this](const std::string& title, const std::string& text) {
        dialogs::error(this, QString::fromStdString(title), QString::fromStdString(text));
    });
    stores_.settings_manager = std::make_unique<SettingsManager>();
    stores_.session_state_manager = std::make_unique<SessionStateManager>(*stores_.crypto_manager);
    stores_.recycle_bin_manager = std::make_unique<RecycleBinManager>(*stores_.crypto_manager);
    {
        // The control bar's size follows every change, whoever made it.
        QPointer<MainAppWindow> self(this);
        stores_.recycle_bin_manager->set_on_change([self] {
            post_to_ui([self] {
                if (self) self->update_recycle_bin_status();
            });
        });
    }
    stores_.sound_manager = std::make_unique<SoundManager>();
    stores_.command_history_manager = std::make_unique<CommandHistoryManager>();
    stores_.login_history_manager = std::make_unique<LoginHistoryManager>();
    stores_.error_log_manager = std::make_unique<ErrorLogManager>(*stores_.crypto_manager);
    // A save cut short by a kill leaves its temporary file behind: gone at
    // the next start (one listing of the home and the bin folder).
    remove_leftover_temporaries({stores_.cred_manager->data_path(),
                                 stores_.settings_manager->settings_path,
                                 stores_.session_state_manager->session_path(),
                                 stores_.command_history_manager->history_path,
                                 stores_.login_history_manager->history_path,
                                 stores_.error_log_manager->log_path,
                                 stores_.recycle_bin_manager->metadata_path()});

    idle_->use_settings(stores_.settings_manager.get());

    _update_job = new QTimer(this);
    _update_job->setSingleShot(true);
    connect(_update_job, &QTimer::timeout, this, [this] { update_layout(); });

    QTimer::singleShot(100, this, [this] { run_app(); });
}

MainAppWindow::~MainAppWindow() {
    if (global_filter_) delete global_filter_.data();
    // Sessions must not call back into a window that is going away.
    session_host_->detach();
    // A connect worker still running builds its session on its frame at any
    // moment: the frame outlives the window, hidden and without a parent (a
    // small leak, only when a window goes while connections start, as in tests).
    for (int id = 0; id < registry_.next_session_id(); ++id) {
        if (!registry_.worker_running(id)) continue;
        QFrame* frame = grid_->session_frame(id);
        if (auto it = orphan_frames_.find(id); it != orphan_frames_.end()) frame = it->second;
        if (!frame) continue;
        frame->hide();
        frame->setParent(nullptr);
    }
}

void MainAppWindow::run_app() {
    if (started_ || refused_) return;
    started_ = true;
    if (isHidden()) show();
    stores_.command_history_manager->cleanup_old_commands();
    stores_.login_history_manager->cleanup_old_logins();
    stores_.recycle_bin_manager->cleanup_old_files();
    _create_main_widgets();
    update_recycle_bin_status();
    schedule_update_layout();
    install_global_bindings();
    prompt_to_restore_sessions();
    // The three 1000 ms loops: each runs now and re-arms itself.
    update_time_label();
    idle_->load_idle_settings();
    idle_->_check_session_activity();
    reconnects_->_update_reconnect_countdown();
}

std::vector<ConnectionDetails> MainAppWindow::sessions_to_keep() const {
    std::vector<ConnectionDetails> keep;
    if (!sidebar_->session_sidebar_tree()) return keep;
    for (int id : sidebar_->sidebar_order()) {
        auto s = registry_.session(id);
        if (s && s->is_connected()) keep.push_back(s->restore_record());
    }
    // Chosen for a restore that has not reached them yet: offered again.
    keep.insert(keep.end(), queued_adds_.begin(), queued_adds_.end());
    return keep;
}

void MainAppWindow::on_app_closing() {
    const std::vector<ConnectionDetails> keep = sessions_to_keep();
    if (stores_.session_state_manager) stores_.session_state_manager->save_sessions(keep);
    hide();
    if (exit_process_on_close_) {
        // What the session logs queued reaches their files first, within
        // a bound: a stuck disk does not hold the exit.
        SessionLogWriter::shared().drain(std::chrono::milliseconds(500));
        // Workers must neither keep the process alive nor run into destroyed
        // objects: end at once, connections end with the process.
        std::fflush(stdout);
        std::cout.flush();
        std::_Exit(0);
    }
    deleteLater();
}

void MainAppWindow::closeEvent(QCloseEvent* event) {
    event->ignore();  // on_app_closing destroys the window itself
    // A refused window has no sessions and no store to save them in, so it skips on_app_closing.
    if (refused_) {
        deleteLater();
        return;
    }
    on_app_closing();
}

void MainAppWindow::show_loading_overlay(const QString& message) {
    if (overlay_->shown()) return;
    own_busy_ = overlay_->begin_busy(message);
}

void MainAppWindow::update_loading_progress(const std::optional<QString>& message_text,
                                            const std::optional<QString>& progress_text) {
    if (message_text) own_busy_.set_message(*message_text);
    if (progress_text) own_busy_.set_progress(*progress_text);
}

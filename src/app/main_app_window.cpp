// Start-up, the clock, the loading overlay and the exit step.
#include "app/main_app_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QHBoxLayout>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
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
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"
#include "storage/atomic_file.h"
#include "storage/command_history_manager.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"
#include "storage/session_state_manager.h"
#include "storage/settings_manager.h"
#include "storage/sound_manager.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "common/post_to_ui.h"

WindowStores::WindowStores() = default;
WindowStores::~WindowStores() = default;

MainAppWindow::MainAppWindow(QWidget* parent)
    : QMainWindow(parent), session_host_(std::make_shared<WindowSessionHost>(this)) {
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
    _install_global_bindings();
    prompt_to_restore_sessions();
    // The three 1000 ms loops: each runs now and re-arms itself.
    update_time_label();
    idle_->load_idle_settings();
    idle_->_check_session_activity();
    reconnects_->_update_reconnect_countdown();
}

void MainAppWindow::update_time_label() {
    if (!time_label_) return;
    const auto ms = static_cast<qint64>(now_seconds() * 1000.0);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    time_label_->setText(
        QLocale::system().toString(t, QStringLiteral("dddd, dd MMMM yyyy | HH:mm:ss")));
    if (!clock_timer_) {
        clock_timer_ = new QTimer(this);
        clock_timer_->setSingleShot(true);
        connect(clock_timer_, &QTimer::timeout, this, [this] { update_time_label(); });
    }
    clock_timer_->start(timing().clock_tick_ms);
}

std::vector<ConnectionDetails> MainAppWindow::sessions_to_keep() const {
    std::vector<ConnectionDetails> keep;
    if (!sidebar_->session_sidebar_tree()) return keep;
    for (int id : sidebar_->sidebar_order()) {
        auto s = registry_.session(id);
        if (s && s->is_connected) keep.push_back(s->details);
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
    if (refused_) {
        deleteLater();
        return;
    }
    on_app_closing();
}

void MainAppWindow::show_loading_overlay(const QString& message) {
    if (loading_overlay_) return;
    auto* overlay = new QWidget(this, Qt::Window | Qt::FramelessWindowHint);
    overlay->setObjectName(QStringLiteral("loading_overlay"));
    overlay->setAttribute(Qt::WA_DeleteOnClose);
    overlay->setWindowOpacity(0.85);
    overlay->setStyleSheet(
        QStringLiteral("QWidget#loading_overlay{background:%1;}").arg(BACKGROUND_COLOR));
    overlay->setAutoFillBackground(true);
    QPalette pal = overlay->palette();
    pal.setColor(QPalette::Window, color(BACKGROUND_COLOR));
    overlay->setPalette(pal);
    overlay->setWindowModality(Qt::ApplicationModal);
    overlay->setGeometry(geometry());

    auto* outer = new QVBoxLayout(overlay);
    outer->addStretch(1);
    auto* middle = new QFrame(overlay);
    auto* lines = new QVBoxLayout(middle);
    lines->setSpacing(0);
    auto* msg = new QLabel(message, middle);
    msg->setFont(app_font(14, true));
    msg->setAlignment(Qt::AlignCenter);
    msg->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;margin-bottom:5px;}")
                           .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    auto* progress = new QLabel(QString(), middle);
    progress->setFont(app_font(10));
    progress->setAlignment(Qt::AlignCenter);
    progress->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;margin-top:5px;}")
                                .arg(SECONDARY_COLOR, BACKGROUND_COLOR));
    // A bar beside the progress line and "Cancel" under both, for the work
    // that offers them (set_loading_fraction, set_loading_cancel).
    auto* bar = new QProgressBar(middle);
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedSize(200, 12);
    bar->setAccessibleName(QStringLiteral("Progress"));
    bar->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:1px solid %2;margin-top:5px;}"
                                      "QProgressBar::chunk{background:%3;}")
                           .arg(BUTTON_COLOR, SECONDARY_COLOR, FOREGROUND_COLOR));
    bar->hide();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), middle);
    cancel->setFlat(true);
    cancel->setFont(app_font(FONT_SIZE - 1));
    cancel->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:3px 12px;}"
                                         "QPushButton:disabled{color:%3;}")
                              .arg(TEMP_WARN_COLOR, BACKGROUND_COLOR, BUTTON_COLOR));
    cancel->hide();
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (loading_cancel_button_) loading_cancel_button_->setEnabled(false);  // once is enough
        if (auto fn = loading_cancel_) fn();
    });
    auto* progress_row = new QHBoxLayout();
    progress_row->setSpacing(8);
    progress_row->addWidget(progress);
    progress_row->addWidget(bar, 0, Qt::AlignVCenter);
    lines->addWidget(msg);
    lines->addLayout(progress_row);
    lines->addSpacing(8);
    lines->addWidget(cancel, 0, Qt::AlignCenter);
    outer->addWidget(middle, 0, Qt::AlignCenter);
    outer->addStretch(1);

    loading_overlay_ = overlay;
    loading_message_label_ = msg;
    loading_progress_label_ = progress;
    loading_progress_bar_ = bar;
    loading_cancel_button_ = cancel;
    loading_cancel_ = nullptr;
    // The overlay takes the activation; the typing goes back where it was.
    focus_before_overlay_ =
        QApplication::activeWindow() == this ? QApplication::focusWidget() : nullptr;
    overlay->show();
    overlay->raise();
}

void MainAppWindow::update_loading_progress(const std::optional<QString>& message_text,
                                            const std::optional<QString>& progress_text) {
    if (!loading_overlay_) return;
    if (message_text && loading_message_label_) loading_message_label_->setText(*message_text);
    if (progress_text && loading_progress_label_) loading_progress_label_->setText(*progress_text);
}

void MainAppWindow::set_loading_fraction(std::optional<double> fraction) {
    if (!loading_overlay_ || !loading_progress_bar_) return;
    if (!fraction) {
        loading_progress_bar_->hide();
        return;
    }
    const double f = std::clamp(*fraction, 0.0, 1.0);
    loading_progress_bar_->setValue(static_cast<int>(f * 1000.0 + 0.5));
    loading_progress_bar_->show();
}

void MainAppWindow::set_loading_cancel(std::function<void()> on_cancel) {
    if (!loading_overlay_ || !loading_cancel_button_) return;
    loading_cancel_ = std::move(on_cancel);
    loading_cancel_button_->setEnabled(true);
    loading_cancel_button_->setVisible(static_cast<bool>(loading_cancel_));
}

QProgressBar* MainAppWindow::loading_progress_bar() const {
    return loading_progress_bar_;
}

QPushButton* MainAppWindow::loading_cancel_button() const {
    return loading_cancel_button_;
}

void MainAppWindow::hide_loading_overlay() {
    if (!loading_overlay_) return;
    QWidget* overlay = loading_overlay_;
    loading_overlay_ = nullptr;
    loading_message_label_ = nullptr;
    loading_progress_label_ = nullptr;
    loading_progress_bar_ = nullptr;
    loading_cancel_button_ = nullptr;
    loading_cancel_ = nullptr;
    overlay->hide();
    delete overlay;
    if (QPointer<QWidget> back = focus_before_overlay_; back) {
        focus_before_overlay_ = nullptr;
        if (isVisible() && !QApplication::activeModalWidget()) {
            activateWindow();
            if (back->isVisible() && back->isEnabled()) back->setFocus(Qt::OtherFocusReason);
        }
    }
}

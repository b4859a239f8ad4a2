// Start-up, the clock, the loading overlay and the exit step.
#include "app/main_app_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/global_input_filter.h"
#include "app/window_session_host.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"
#include "storage/command_history_manager.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"
#include "storage/session_state_manager.h"
#include "storage/settings_manager.h"
#include "storage/sound_manager.h"

MainAppWindow::MainAppWindow(QWidget* parent)
    : QMainWindow(parent), session_host_(std::make_shared<WindowSessionHost>(this)) {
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
        refused = true;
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
        crypto_manager = std::make_unique<CryptoManager>();
    } catch (const std::exception& e) {
        // An unusable key file would make every encrypted store fail later.
        refused = true;
        hide();
        std::cout << "Error: " << e.what() << std::endl;
        dialogs::error(this, QStringLiteral("Error"), QString::fromStdString(e.what()));
        QTimer::singleShot(100, this, [this] { deleteLater(); });
        return;
    }
    cred_manager = std::make_unique<CredentialsManager>(*crypto_manager);
    cred_manager->set_error_box([this](const std::string& title, const std::string& text) {
        dialogs::error(this, QString::fromStdString(title), QString::fromStdString(text));
    });
    settings_manager = std::make_unique<SettingsManager>();
    session_state_manager = std::make_unique<SessionStateManager>(*crypto_manager);
    // recycle_bin_manager stays null: the recycle bin is not built.
    sound_manager = std::make_unique<SoundManager>();
    command_history_manager = std::make_unique<CommandHistoryManager>();
    login_history_manager = std::make_unique<LoginHistoryManager>();
    error_log_manager = std::make_unique<ErrorLogManager>(*crypto_manager);

    _update_job = new QTimer(this);
    _update_job->setSingleShot(true);
    connect(_update_job, &QTimer::timeout, this, [this] { update_layout(); });
    sidebar_animation_job = new QTimer(this);
    sidebar_animation_job->setSingleShot(true);
    connect(sidebar_animation_job, &QTimer::timeout, this,
            [this] { _animate_sidebar(anim_next_start_, anim_end_); });

    QTimer::singleShot(100, this, [this] { run_app(); });
}

MainAppWindow::~MainAppWindow() {
    if (global_filter_) delete global_filter_.data();
    // Sessions must not call back into a window that is going away.
    session_host_->detach();
}

void MainAppWindow::run_app() {
    if (started || refused) return;
    started = true;
    if (isHidden()) show();
    command_history_manager->cleanup_old_commands();
    login_history_manager->cleanup_old_logins();
    // The recycle-bin clean-up and its status line join here once the bin exists.
    _create_main_widgets();
    schedule_update_layout();
    _install_global_bindings();
    prompt_to_restore_sessions();
    // The three 1000 ms loops: each runs now and re-arms itself.
    update_time_label();
    load_idle_settings();
    _check_session_activity();
    _update_reconnect_countdown();
}

void MainAppWindow::update_time_label() {
    if (!time_label) return;
    const auto ms = static_cast<qint64>(now_seconds() * 1000.0);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    time_label->setText(
        QLocale::system().toString(t, QStringLiteral("dddd, dd MMMM yyyy | HH:mm:ss")));
    if (!clock_timer) {
        clock_timer = new QTimer(this);
        clock_timer->setSingleShot(true);
        connect(clock_timer, &QTimer::timeout, this, [this] { update_time_label(); });
    }
    clock_timer->start(timing().clock_tick_ms);
}

std::vector<ConnectionDetails> MainAppWindow::sessions_to_keep() const {
    std::vector<ConnectionDetails> keep;
    if (!session_sidebar_tree) return keep;
    for (int id : sidebar_order()) {
        auto s = session(id);
        if (s && s->is_connected) keep.push_back(s->details);
    }
    return keep;
}

void MainAppWindow::on_app_closing() {
    const std::vector<ConnectionDetails> keep = sessions_to_keep();
    if (session_state_manager) session_state_manager->save_sessions(keep);
    hide();
    if (exit_process_on_close) {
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
    if (refused) {
        deleteLater();
        return;
    }
    on_app_closing();
}

void MainAppWindow::show_loading_overlay(const QString& message) {
    if (loading_overlay) return;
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
    lines->addWidget(msg);
    lines->addWidget(progress);
    outer->addWidget(middle, 0, Qt::AlignCenter);
    outer->addStretch(1);

    loading_overlay = overlay;
    loading_message_label = msg;
    loading_progress_label = progress;
    overlay->show();
    overlay->raise();
}

void MainAppWindow::update_loading_progress(const std::optional<QString>& message_text,
                                            const std::optional<QString>& progress_text) {
    if (!loading_overlay) return;
    if (message_text && loading_message_label) loading_message_label->setText(*message_text);
    if (progress_text && loading_progress_label) loading_progress_label->setText(*progress_text);
}

void MainAppWindow::hide_loading_overlay() {
    if (!loading_overlay) return;
    QWidget* overlay = loading_overlay;
    loading_overlay = nullptr;
    loading_message_label = nullptr;
    loading_progress_label = nullptr;
    overlay->hide();
    delete overlay;
}

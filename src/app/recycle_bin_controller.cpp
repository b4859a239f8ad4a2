#include "app/recycle_bin_controller.h"

#include <QLabel>
#include <QPointer>
#include <iostream>
#include <optional>

#include "app/control_bar.h"
#include "app/loading_overlay.h"
#include "app/session_registry.h"
#include "app/window_stores.h"
#include "common/message_box.h"
#include "common/worker_pool.h"
#include "sessions/base_session.h"
#include "sessions/ssh/ssh_session.h"
#include "windows/recycle_bin_window.h"

RecycleBinController::RecycleBinController(const SessionRegistry& registry,
                                           const WindowStores& stores, ControlBar& bar,
                                           LoadingOverlay& overlay, QWidget* window)
    : QObject(window),
      registry_(registry),
      stores_(stores),
      bar_(bar),
      overlay_(overlay),
      window_(window) {}

QString RecycleBinController::format_bin_size(uint64_t bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QString::fromUtf8(units[u]));
}

BinSessions RecycleBinController::bin_sessions() const {
    BinSessions out;
    for (const auto& s : registry_.snapshot()) {
        auto* ssh = dynamic_cast<SSHSession*>(s.get());
        if (!ssh) continue;
        if (auto ch = ssh->sftp_channel()) out[ssh->session_id()] = ch;
    }
    return out;
}

void RecycleBinController::update_recycle_bin_status() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    if (!bin || !bar_.recycle_bin_label()) return;
    // The walk may take a while for a large bin.
    const std::uint64_t generation = ++status_generation_;
    run_guarded(
        QPointer<RecycleBinController>(this),
        [dir = bin->bin_path(), meta = bin->metadata_path()] {
            return RecycleBinManager::storage_usage_of(dir, meta);
        },
        [generation](RecycleBinController& c, uint64_t size) {
            if (c.status_generation_ != generation) return;
            if (QLabel* label = c.bar_.recycle_bin_label())
                label->setText(QStringLiteral("Recycle Bin: ") + format_bin_size(size));
        });
}

void RecycleBinController::open_recycle_bin_window() {
    new RecycleBinWindow(
        window_, stores_.recycle_bin_manager.get(), [this] { return bin_sessions(); },
        [this] { on_bin_window_close(); });
}

void RecycleBinController::on_bin_window_close() {
    update_recycle_bin_status();
    registry_.refresh_all_sessions();
}

void RecycleBinController::run_bin_step(const QString& overlay_text, const QString& title,
                                        std::function<std::string(const BinSessions&)> step) {
    if (!stores_.recycle_bin_manager) return;
    // Ends when the answer has been shown, or when the window goes first.
    auto busy = std::make_shared<BusyToken>(overlay_.begin_busy(overlay_text));
    run_guarded(
        QPointer<RecycleBinController>(this),
        [title, step = std::move(step), sessions = bin_sessions()]() -> std::optional<std::string> {
            try {
                return step(sessions);
            } catch (const std::exception& e) {
                std::cout << "Recycle bin " << title.toStdString() << " failed: " << e.what()
                          << std::endl;
                return std::nullopt;
            }
        },
        [title, busy](RecycleBinController& c, std::optional<std::string> text) {
            if (text) {
                dialogs::info(c.window_, title, QString::fromStdString(*text));
                c.registry_.refresh_all_sessions();
                c.update_recycle_bin_status();
            }
            busy->end();
        });
}

void RecycleBinController::undo_action() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    run_bin_step(QStringLiteral("Undoing last action..."), QStringLiteral("Undo"),
                 [bin](const BinSessions& s) { return bin->restore_last(s); });
}

void RecycleBinController::redo_action() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    run_bin_step(QStringLiteral("Redoing last action..."), QStringLiteral("Redo"),
                 [bin](const BinSessions& s) { return bin->redo_last(s); });
}

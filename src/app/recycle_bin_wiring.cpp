// The main window's side of the recycle bin: the "View Bin" opener, undo and
// redo (Ctrl+Z, Ctrl+Y), and the control bar's size label.
#include <QLabel>
#include <QPointer>
#include <iostream>

#include "app/main_app_window.h"
#include "common/message_box.h"
#include "common/post_to_ui.h"
#include "common/worker_pool.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/base_session.h"
#include "sessions/ssh/ssh_session.h"
#include "windows/recycle_bin_window.h"

// Below 1024 the count is shown whole, as in "1023 B"; from there on it has one decimal, so 1536
// gives "1.5 KB". The index stops at 3, so larger sizes stay in TB, with numbers that may exceed
// 1024.
QString MainAppWindow::format_bin_size(uint64_t bytes) {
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

std::map<int, std::shared_ptr<SftpChannel>> MainAppWindow::bin_sessions() const {
    std::map<int, std::shared_ptr<SftpChannel>> out;
    // The snapshot holds shared pointers, so the sessions stay alive during the walk. Sessions of
    // another kind and SSH sessions without an SFTP channel get no entry, so the values in the map
    // are never null.
    for (const auto& s : registry_.snapshot()) {
        auto* ssh = dynamic_cast<SSHSession*>(s.get());
        if (!ssh) continue;
        if (auto ch = ssh->sftp_channel()) out[ssh->session_id] = ch;
    }
    return out;
}

void MainAppWindow::update_recycle_bin_status() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    if (!bin || !recycle_bin_label_) return;
    // The walk may take a while for a large bin: it runs on a worker, and only
    // the newest answer is shown.
    auto token = std::make_shared<int>(0);
    // Replacing the token releases the previous one, so the weak pointer of an older walk expires
    // and its answer is dropped.
    bin_status_token_ = token;
    QPointer<MainAppWindow> self(this);
    std::weak_ptr<int> weak = token;
    // The paths are read here and copied into the task, so the worker does not go back to the
    // manager for them.
    WorkerPool::shared().submit([self, weak, dir = bin->bin_path(), meta = bin->metadata_path()] {
        const uint64_t size = RecycleBinManager::storage_usage_of(dir, meta);
        post_to_ui([self, weak, size] {
            // Checked on the UI thread, right before the label is touched: the window may be gone,
            // or a newer request may have taken over the token.
            if (!self || weak.expired() || self->bin_status_token_ != weak.lock()) return;
            if (self->recycle_bin_label_)
                self->recycle_bin_label_->setText(QStringLiteral("Recycle Bin: ") +
                                                  format_bin_size(size));
        });
    });
}

// The sessions are passed as a function, so a channel that opens after the window does is still
// found when it asks again.
void MainAppWindow::open_recycle_bin_window() {
    new RecycleBinWindow(
        this, stores_.recycle_bin_manager.get(), [this] { return bin_sessions(); },
        [this] { on_bin_window_close(); });
}

void MainAppWindow::on_bin_window_close() {
    update_recycle_bin_status();
    registry_.refresh_all_sessions();
}

namespace {

// Runs one undo or redo step on a worker under a loading overlay. The text the step returns is
// shown in an information box, after which the file lists and the bin size are reloaded.
void run_bin_step(MainAppWindow* window, const QString& overlay, const QString& title,
                  std::function<std::string(const BinSessions&)> step) {
    RecycleBinManager* bin = window->stores().recycle_bin_manager.get();
    if (!bin) return;
    window->show_loading_overlay(overlay);
    // Gathered before the task starts, so the worker does not read the registry; the shared
    // pointers keep the channels alive while the step runs.
    BinSessions sessions = window->bin_sessions();
    QPointer<MainAppWindow> self(window);
    WorkerPool::shared().submit([self, title, step = std::move(step), sessions] {
        std::optional<std::string> text;
        try {
            text = step(sessions);
        } catch (const std::exception& e) {
            std::cout << "Recycle bin " << title.toStdString() << " failed: " << e.what()
                      << std::endl;
        }
        // Stays empty when the step threw: then there is no box and no reload, just the log line
        // above.
        if (text) {
            post_to_ui([self, title, t = *text] {
                if (self) dialogs::info(self, title, QString::fromStdString(t));
            });
            post_to_ui([self] {
                if (!self) return;
                self->registry().refresh_all_sessions();
                self->update_recycle_bin_status();
            });
        }
        // Posted after success and failure alike, otherwise a failed step would leave the overlay
        // up. The window is checked again in each posted call because it may close between them.
        post_to_ui([self] {
            if (self) self->hide_loading_overlay();
        });
    });
}

}  // namespace

void MainAppWindow::undo_action() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    run_bin_step(this, QStringLiteral("Undoing last action..."), QStringLiteral("Undo"),
                 [bin](const BinSessions& s) { return bin->restore_last(s); });
}

void MainAppWindow::redo_action() {
    RecycleBinManager* bin = stores_.recycle_bin_manager.get();
    run_bin_step(this, QStringLiteral("Redoing last action..."), QStringLiteral("Redo"),
                 [bin](const BinSessions& s) { return bin->redo_last(s); });
}

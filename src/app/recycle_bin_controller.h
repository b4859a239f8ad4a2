#pragma once
// The main window's side of the recycle bin: the "View Bin" window, undo and
// redo (Ctrl+Z, Ctrl+Y) behind the loading overlay, and the control bar's
// size label. UI thread only.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "recycle_bin/recycle_bin_manager.h"

class ControlBar;
class LoadingOverlay;
class SessionRegistry;
class QWidget;
struct WindowStores;

class RecycleBinController : public QObject {
    Q_OBJECT
  public:
    // window: the owner of the bin window and of the boxes.
    RecycleBinController(const SessionRegistry& registry, const WindowStores& stores,
                         ControlBar& bar, LoadingOverlay& overlay, QWidget* window);

    void open_recycle_bin_window();
    void on_bin_window_close();
    // Shows the bin's size in the control bar; the walk runs on a worker and
    // only the newest answer is shown.
    void update_recycle_bin_status();
    void undo_action();
    void redo_action();
    // The SFTP channels of the registered SSH sessions, taken on the UI thread.
    BinSessions bin_sessions() const;
    // "0 B", "512 B", "1.5 KB", "3.0 MB", ...
    static QString format_bin_size(uint64_t bytes);

  private:
    // Runs step on a worker behind the overlay text; its answer shows in a
    // box titled title, then the sessions and the size refresh.
    void run_bin_step(const QString& overlay_text, const QString& title,
                      std::function<std::string(const BinSessions&)> step);

    const SessionRegistry& registry_;
    const WindowStores& stores_;
    ControlBar& bar_;
    LoadingOverlay& overlay_;
    QWidget* window_;
    // The last size walk asked for; a later one supersedes it.
    std::uint64_t status_generation_ = 0;
};

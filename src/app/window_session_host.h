#pragma once
// The main window's side of what sessions report: sidebar tags, the
// "Connection Lost" notices, reconnect timers, layout. Shared by every session
// of the window; once the window is going away it passes nothing on.
#include <atomic>

#include "sessions/session_host.h"

class MainAppWindow;

class WindowSessionHost : public SessionHost {
  public:
    explicit WindowSessionHost(MainAppWindow* window) : window_(window) {}
    // UI thread: the window is going away.
    void detach() { window_ = nullptr; }

    void status_changed(int session_id, const QString& text, const QString& colour) override;
    void link_changed(int session_id, LinkState state, const QString& reason) override;
    void reconnect_wanted(int session_id, std::optional<int> delay_ms) override;
    void solo_toggle_requested(int session_id) override;
    QWidget* dialog_parent() const override;
    bool is_active_session(int session_id) const override;
    BusyToken begin_busy(const QString& text) override;
    void open_devices_window(int session_id) override;

  private:
    std::atomic<MainAppWindow*> window_;
};

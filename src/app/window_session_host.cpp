/*
 * Turns what sessions report, keyed by session id, into calls on the window's sidebar, registry,
 * reconnect scheduler and grid. Each method loads the shared window pointer afresh, and once
 * detach() has stored null it does nothing or returns a neutral value. A lost link only updates
 * the display here; the retry timer is started separately, through reconnect_wanted().
 */
#include "app/window_session_host.h"

#include "app/main_app_window.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"

void WindowSessionHost::status_changed(int session_id, const QString& text, const QString& colour) {
    if (MainAppWindow* w = window_) w->update_session_status(session_id, text, colour);
}

void WindowSessionHost::link_changed(int session_id, LinkState state, const QString& reason) {
    // Loaded once, so the null test and the uses below see the same pointer even if detach() runs
    // in between.
    MainAppWindow* w = window_;
    if (!w) return;
    switch (state) {
        case LinkState::lost: {
            w->sidebar().update_sidebar_status(session_id, "disconnected");
            const auto s = w->registry().session(session_id);
            // A session no longer in the registry still gets its popup, with an empty name.
            w->reconnects().show_disconnection_popup(session_id,
                                                     s ? qs(s->label_or("")) : QString(), reason);
            break;
        }
        case LinkState::reconnecting:
            w->sidebar().update_sidebar_status(session_id, "connecting");
            break;
        case LinkState::connected:
            w->reconnects().cancel_reconnect(session_id);
            w->reconnects().hide_disconnection_popup(session_id);
            w->schedule_update_layout();
            w->refresh_ip_type(session_id);
            break;
        case LinkState::closed:
            // Outside the registry test, so a session already removed has its pending retry
            // cancelled too.
            w->reconnects().cancel_reconnect(session_id);
            // A session the window is removing already left the registry.
            if (w->registry().is_registered(session_id))
                w->remove_sessions(std::vector<int>{session_id});
            break;
    }
}

void WindowSessionHost::reconnect_wanted(int session_id, std::optional<int> delay_ms) {
    MainAppWindow* w = window_;
    if (!w) return;
    // Tests for presence, not value: a delay of 0 schedules a reconnect, and only nullopt cancels
    // one.
    if (delay_ms)
        w->reconnects().schedule_reconnect(session_id, *delay_ms);
    else
        w->reconnects().cancel_reconnect(session_id);
}

void WindowSessionHost::solo_toggle_requested(int session_id) {
    if (MainAppWindow* w = window_) w->grid().toggle_session_solo(session_id);
}

QWidget* WindowSessionHost::dialog_parent() const {
    return window_.load();
}

bool WindowSessionHost::is_active_session(int session_id) const {
    MainAppWindow* w = window_;
    // Without a window every session counts as active.
    return !w || w->registry().active_session_id() == session_id;
}

BusyToken WindowSessionHost::begin_busy(const QString& text) {
    if (MainAppWindow* w = window_) return w->begin_busy(text);
    return {};
}

void WindowSessionHost::open_devices_window(int session_id) {
    if (MainAppWindow* w = window_) w->open_devices_window(session_id);
}

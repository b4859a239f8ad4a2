#pragma once
// A session host that keeps every report, in order, for tests that drive a
// session without a main window. UI thread only (dialog_parent: any thread).
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sessions/session_host.h"

namespace testsupport {

class RecordingSessionHost : public SessionHost {
  public:
    struct Status {
        int session_id;
        QString text;
        QString colour;
    };
    struct Link {
        int session_id;
        LinkState state;
        QString reason;
    };
    struct Reconnect {
        int session_id;
        std::optional<int> delay_ms;
    };

    void status_changed(int session_id, const QString& text, const QString& colour) override {
        statuses.push_back({session_id, text, colour});
        order.push_back("status " + text.toStdString());
    }
    void link_changed(int session_id, LinkState state, const QString& reason) override {
        links.push_back({session_id, state, reason});
        order.push_back(std::string("link ") + name(state));
        if (state == LinkState::closed && on_closed) on_closed(session_id);
    }
    void reconnect_wanted(int session_id, std::optional<int> delay_ms) override {
        reconnects.push_back({session_id, delay_ms});
        order.push_back(delay_ms ? "reconnect " + std::to_string(*delay_ms) : "reconnect none");
    }
    void solo_toggle_requested(int session_id) override {
        solo_toggles.push_back(session_id);
        order.push_back("solo");
    }
    QWidget* dialog_parent() const override { return parent; }
    bool is_active_session(int) const override { return active; }
    void show_loading_overlay(const QString& message) override {
        overlay_shown = true;
        overlay_message = message;
        order.push_back("overlay " + message.toStdString());
    }
    void update_loading_progress(const std::optional<QString>& message_text,
                                 const std::optional<QString>& progress_text) override {
        if (message_text) overlay_message = *message_text;
        if (progress_text) overlay_progress.push_back(*progress_text);
    }
    void hide_loading_overlay() override {
        overlay_shown = false;
        order.push_back("overlay hidden");
    }

    static const char* name(LinkState s) {
        switch (s) {
            case LinkState::lost: return "lost";
            case LinkState::reconnecting: return "reconnecting";
            case LinkState::connected: return "connected";
            case LinkState::closed: return "closed";
        }
        return "?";
    }
    // How many link reports of state arrived.
    size_t count(LinkState state) const {
        size_t n = 0;
        for (const Link& l : links) n += l.state == state;
        return n;
    }

    std::vector<Status> statuses;
    std::vector<Link> links;
    std::vector<Reconnect> reconnects;
    std::vector<int> solo_toggles;
    // Every report as one line ("status {text}", "link {state}",
    // "reconnect {ms|none}", "solo"), in arrival order.
    std::vector<std::string> order;
    bool active = true;  // a lone session takes the typing
    QWidget* parent = nullptr;
    bool overlay_shown = false;
    QString overlay_message;
    std::vector<QString> overlay_progress;  // every progress line, in order
    // Runs on a closed report, as a window removing the session would.
    std::function<void(int)> on_closed;
};

}  // namespace testsupport

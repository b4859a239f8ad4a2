#pragma once
// A session host that keeps every report, in order, for tests that drive a
// session without a main window. UI thread only (dialog_parent: any thread).
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sessions/session_host.h"
#include "support/busy_recorder.h"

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
    BusyToken begin_busy(const QString& text) override {
        if (!busy->on_event) busy->on_event = [this](const std::string& e) { order.push_back(e); };
        return busy->begin(text);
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
    // The overlay's reports ("overlay {text}" and "overlay hidden" also go
    // into order); busy->live() > 0 while it is shown.
    std::shared_ptr<BusyRecorder> busy = BusyRecorder::make();
    // Runs on a closed report, as a window removing the session would.
    std::function<void(int)> on_closed;
};

}  // namespace testsupport

#pragma once
// What a session tells the program around it, and what it is given to work
// with. A session reports what happened; the host decides what the user sees
// (sidebar, notices, reconnect timers, layout). Sessions know nothing else of
// the window.
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/busy_token.h"
#include "core/connection_details.h"

class CommandHistoryManager;
class CredentialsManager;
class ErrorLogManager;
class LoginHistoryManager;
class QWidget;
class RecycleBinManager;
class SettingsManager;
class SoundManager;

enum class LinkState {
    lost,          // the connection broke without the user asking
    reconnecting,  // an attempt to get it back has started
    connected,     // it is back after a loss
    closed,        // the session has ended; the host lets it go
};

class SessionHost {
  public:
    virtual ~SessionHost() = default;

    // UI thread. The status text of the session changed (colour: a palette
    // colour, empty for the normal one).
    virtual void status_changed(int session_id, const QString& text, const QString& colour) = 0;
    // UI thread. reason is set for lost only.
    virtual void link_changed(int session_id, LinkState state, const QString& reason = {}) = 0;
    // UI thread. The session wants reconnect_now() after delay_ms; nullopt: no
    // pending reconnection any more.
    virtual void reconnect_wanted(int session_id, std::optional<int> delay_ms) = 0;
    // UI thread. The user asked to show this session alone, or to go back.
    virtual void solo_toggle_requested(int session_id) = 0;
    // Any thread. The window that owns the session's questions (a host key to
    // confirm); null when there is none. The widget is used on the UI thread only.
    virtual QWidget* dialog_parent() const = 0;
    // UI thread. Whether the session is the one that takes the typing now; a
    // session in the background leaves the keyboard focus where it is.
    virtual bool is_active_session(int session_id) const = 0;

    // UI thread. A share of the window's loading overlay: it covers the
    // window and holds its input while the token lives, with the token's
    // texts, bar and "Cancel" (common/busy_token.h). Tokens of several
    // sessions never hide each other's.
    virtual BusyToken begin_busy(const QString& text) = 0;
    // UI thread. The user asked for the devices of the session's server. A
    // host without the devices window ignores it.
    virtual void open_devices_window(int /*session_id*/) {}
};

// A host that hears nothing: what a session gets when it is given none.
class QuietSessionHost : public SessionHost {
  public:
    void status_changed(int, const QString&, const QString&) override {}
    void link_changed(int, LinkState, const QString&) override {}
    void reconnect_wanted(int, std::optional<int>) override {}
    void solo_toggle_requested(int) override {}
    QWidget* dialog_parent() const override { return nullptr; }
    bool is_active_session(int) const override { return true; }
    BusyToken begin_busy(const QString&) override { return {}; }
};

// The stores a session uses, owned elsewhere (they outlive the sessions).
// Each may be null: that store is then not used.
struct SessionServices {
    SettingsManager* settings = nullptr;
    RecycleBinManager* recycle_bin = nullptr;
    CommandHistoryManager* command_history = nullptr;
    LoginHistoryManager* login_history = nullptr;
    ErrorLogManager* error_log = nullptr;
    SoundManager* sound = nullptr;
    // The saved connections: a session writes its forwards there only when the user asks.
    CredentialsManager* credentials = nullptr;
};

// Everything a session is built from.
struct SessionContext {
    QWidget* frame = nullptr;  // the session's view lives in it
    ConnectionDetails details;
    int session_id = 0;
    std::shared_ptr<SessionHost> host;  // null: a QuietSessionHost
    SessionServices services;
    // SSH: the saved connections that the record's "Connect via" chain names,
    // by label, looked up on the UI thread when the session is made (the
    // store is the UI thread's) and kept for every reconnection.
    std::map<std::string, ConnectionDetails> saved_hops = {};
};

#pragma once
// A session kind for tests of the registry and the layout: it connects, fails,
// throws or hangs as its record's "test_behaviour" asks ("connect" when
// absent, "fail", "throw", "hang"), with "test_error" as the error text. A
// hung attempt waits until release_hung_connects() and then succeeds.
// "test_view": "browser" builds a view without an output area.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "app/main_app_window.h"
#include "sessions/base_session.h"
#include "support/event_loop.h"
#include "support/timing_guard.h"

class QLineEdit;

class TestSession : public BaseSession {
  public:
    using BaseSession::BaseSession;

    ConnectResult connect() override;
    // Top bar, an output area and an input field, like the terminal kinds.
    void build_ui() override;
    void finish_setup() override { ++finish_setup_calls; }
    void on_closing() override;
    void set_interactive(bool is_interactive) override;
    QWidget* command_field() const override { return input.data(); }
    // Tests lose and regain the link by hand, as a kind's own connection code
    // would, and set the idle flag alone, without idle mode's cover.
    using BaseSession::set_connected;
    using BaseSession::set_idle;

    std::string kind;  // the upper-cased protocol the registry asked for
    std::atomic<int> build_calls{0};
    std::atomic<int> finish_setup_calls{0};
    std::atomic<int> close_calls{0};    // every call
    std::atomic<int> closed_effect{0};  // calls that released something
    QPointer<QLineEdit> input;
    bool interactive = false;

    static void release_hung_connects();
    static void reset_hung_connects();
};

// A factory for MainAppWindow::session_factory: TestSession for the four
// protocols, PlaceholderSession for any other value, as the real table does.
MainAppWindow::SessionFactory test_session_factory();

// A resolver for set_ipv4_resolver: literal addresses are themselves, names
// in the table resolve to their address, others do not resolve. Never DNS.
void install_test_resolver(std::map<std::string, std::string> names = {});

// Runs the event loop until pred holds or the timeout passes; returns pred().
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return testsupport::wait_until(pred, timeout);
}
using testsupport::pump_for;

using testsupport::FastTiming;

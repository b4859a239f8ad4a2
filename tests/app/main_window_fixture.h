/*
 * Runs each test against a real main window whose sessions are test doubles and whose name
 * look-ups come from a fixed table. SetUp installs the table, starts the window and waits for it
 * to settle; TearDown deletes the window and takes the table away. The helpers add sessions and
 * read back what the sidebar and the viewports show. Layout and connection results arrive later
 * through the event loop, so a test has to settle after a change before it looks.
 */
#pragma once
// A real main window, started, with the test session kind and fast intervals,
// in a fresh temporary HOME.
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>
#include <memory>

#include "app/main_app_window.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/ip_type.h"
#include "common/palette.h"
#include "common/timing.h"
#include "support/main_window.h"
#include "support/temp_home.h"
#include "test_session_kind.h"

// GoogleTest finds this overload by the argument's type, so a failed comparison prints the text of
// the string.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

class MainWindowTest : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    FastTiming fast;
    // QPointer turns null if the window is destroyed during a test, and the delete in TearDown
    // then does nothing.
    QPointer<MainAppWindow> w;

    void SetUp() override {
        install_test_resolver({{"public.test", "8.8.8.8"}, {"lan.test", "192.168.1.9"}});
        TestSession::reset_hung_connects();
        w = testsupport::start_main_window(test_session_factory());
        settle();
    }

    void TearDown() override {
        TestSession::release_hung_connects();
        delete w.data();
        pump_for(std::chrono::milliseconds(20));
        set_ipv4_resolver({});
    }

    static ConnectionDetails record(const std::string& label,
                                    const std::string& behaviour = "connect",
                                    const std::string& host = "10.0.0.1") {
        ConnectionDetails d = ConnectionDetails::object();
        d["protocol"] = "SSH";
        // An empty host or label leaves the key out, so a test can make a record that lacks it.
        if (!host.empty()) d["host"] = host;
        d["port"] = 22;
        if (!label.empty()) d["label"] = label;
        d["test_behaviour"] = behaviour;
        return d;
    }

    // Waits until nothing is pending: no layout refresh, no session waiting
    // for its result or its build.
    void settle() {
        pump_until([&] {
            if (w->layout_pending()) return false;
            for (const auto& [id, s] : w->registry().sessions()) {
                auto tags = w->sidebar().sidebar_tags(id);
                if (std::find(tags.begin(), tags.end(), "connecting") != tags.end()) return false;
                auto* t = dynamic_cast<TestSession*>(s.get());
                // Connected but not built yet, so still pending. Sessions of another type give a
                // null t and are not held to this.
                if (t && t->is_connected() && t->build_calls == 0) return false;
            }
            return true;
        });
        pump_for(std::chrono::milliseconds(10));
    }

    // Waits for the pending layout refresh only.
    void settle_layout() {
        pump_until([&] { return !w->layout_pending(); });
        pump_for(std::chrono::milliseconds(5));
    }

    // Adds a session and waits until it is registered and its result shown.
    int add(const ConnectionDetails& d) {
        // Read before add_session, since the new session takes this id; afterwards it would no
        // longer name that session.
        const int id = w->registry().next_session_id();
        w->add_session(d);
        EXPECT_TRUE(pump_until([&] { return w->registry().is_registered(id); }))
            << "session " << id;
        settle();
        return id;
    }

    TestSession* test_session(int id) {
        return dynamic_cast<TestSession*>(w->registry().session(id).get());
    }

    QTreeWidgetItem* entry(int id) { return w->sidebar().sidebar_entry(id); }
    QString entry_text(int id) { return entry(id) ? entry(id)->text(0) : QString(); }
    // Gives "none" when the entry has no colour of its own, else upper-case text such as
    // "#FF0000".
    std::string entry_colour(int id) {
        if (!entry(id)) return "no entry";
        QVariant v = entry(id)->data(0, Qt::ForegroundRole);
        return v.isValid() ? v.value<QBrush>().color().name(QColor::HexRgb).toUpper().toStdString()
                           : "none";
    }
    bool entry_bold(int id) { return entry(id) && entry(id)->font(0).bold(); }
    static QString icon(const char* i) { return QString::fromUtf8(i); }

    // The viewport whose frame holds the session's frame, or -1.
    int shown_in(int id) {
        QFrame* f = w->grid().session_frame(id);
        if (!f || !f->isVisible()) return -1;
        for (int k = 0; k < 4; ++k)
            if (w->grid().viewport(k)->isAncestorOf(f)) return k;
        return -1;
    }
};

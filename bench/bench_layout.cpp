// Cost of one layout refresh with 100 registered sessions (test session kind,
// no network), steady and with every entry changing; and of one repaint of
// the session list, whose entries start with emoji. With --screenshot FILE
// it also saves the window as it looks with a few sessions.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/timing.h"
#include "test_session_kind.h"

namespace {

// Builds a deterministic record from its index, so runs are comparable. Every third host is in
// 8.8.x.1 and the rest are in 10.0.0.x, which mixes public and private addresses in the list.
// Every tenth record, from 7 on, is told to fail: of 100 sessions, 10 fail and 90 connect.
ConnectionDetails record(int i) {
    ConnectionDetails d = ConnectionDetails::object();
    d["protocol"] = "SSH";
    d["host"] =
        i % 3 == 0 ? "8.8." + std::to_string(i % 250) + ".1" : "10.0.0." + std::to_string(i % 250);
    d["port"] = 22;
    d["user"] = "ops";
    d["label"] = "ops@host-" + std::to_string(i) + ":22";
    d["test_behaviour"] = i % 10 == 7 ? "fail" : "connect";
    return d;
}

// All three values are in microseconds.
struct Figures {
    double median_us, p95_us, max_us;
};

Figures measure(MainAppWindow& w, int rounds, bool churn) {
    std::vector<double> us;
    QElapsedTimer t;
    for (int r = 0; r < rounds; ++r) {
        if (churn)
            for (const auto& [id, s] : w.registry().sessions())
                if (auto* ts = dynamic_cast<TestSession*>(s.get())) ts->set_idle((id + r) % 2 == 0);
        t.start();
        w.update_layout();
        us.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100], us.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char tmpl[] = "/tmp/tovarin-bench-home-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    std::string screenshot;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot") screenshot = argv[i + 1];

    QApplication app(argc, argv);
    install_test_resolver();
    timing().connected_notice_ms = 1;
    MainAppWindow::set_exit_process_on_close(false);
    auto* w = new MainAppWindow();
    w->set_session_factory(test_session_factory());
    w->resize(1400, 900);
    w->show();
    w->run_app();

    const int count = screenshot.empty() ? 100 : 6;
    for (int i = 0; i < count; ++i) w->add_session(record(i));
    pump_until(
        [&] {
            if (static_cast<int>(w->registry().sessions().size()) < count) return false;
            for (const auto& [id, s] : w->registry().sessions()) {
                auto* t = dynamic_cast<TestSession*>(s.get());
                if (t && t->is_connected() && t->build_calls == 0) return false;
            }
            return !w->layout_pending();
        },
        std::chrono::seconds(60));
    pump_for(std::chrono::milliseconds(100));  // address classes settle

    if (!screenshot.empty()) {
        w->grid().toggle_session_solo(w->registry().sessions().front().first);
        w->grid().set_view_mode("grid");
        pump_for(std::chrono::milliseconds(200));
        w->grab().save(QString::fromStdString(screenshot));
        std::printf("saved %s\n", screenshot.c_str());
    } else {
        measure(*w, 20, false);  // warm-up
        const Figures steady = measure(*w, 300, false);
        const Figures churn = measure(*w, 300, true);
        std::printf(
            "layout refresh, %zu registered sessions (4 shown, %s): steady median %.0f us, "
            "p95 %.0f us, max %.0f us; every entry changing median %.0f us, p95 %.0f us, "
            "max %.0f us\n",
            w->registry().sessions().size(), std::getenv("QT_QPA_PLATFORM"), steady.median_us,
            steady.p95_us, steady.max_us, churn.median_us, churn.p95_us, churn.max_us);
        QWidget* list = w->sidebar().session_sidebar_tree()->viewport();
        std::vector<double> ms;
        QElapsedTimer t;
        for (int r = 0; r < 100; ++r) {
            t.start();
            list->repaint();
            ms.push_back(t.nsecsElapsed() / 1e6);
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "session list repaint (%d rows visible of %zu): median %.2f ms, max %.2f ms\n",
            list->height() / std::max(1, w->sidebar().session_sidebar_tree()->sizeHintForRow(0)),
            w->registry().sessions().size(), ms[ms.size() / 2], ms.back());
    }
    std::fflush(stdout);
    std::filesystem::remove_all(home);
    std::_Exit(0);
}

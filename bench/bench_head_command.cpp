// Broadcast to many live SSH sessions in the main window: the time from the
// Return key in the Head Command window until every row of the status popup
// reads "Sent ✓", and the same for Ctrl+C and "Interrupt Sent ✓". Runs
// against the test sshd on 127.0.0.1; prints figures and never fails.
//   bench_head_command [sessions=50] [rounds=10]
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "bench_clock.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/terminal_view.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "windows/head_command_popup.h"
#include "windows/head_command_window.h"

namespace {

// Runs the UI from the calling thread. The short sleep keeps the loop from taking a whole core and
// costs little precision beside figures in milliseconds. The predicate is asked once more at the
// end, so a condition met in the last turn still counts.
bool pump_until(const std::function<bool()>& pred, double seconds) {
    const auto start = Clock::now();
    while (!pred() && seconds_since(start) < seconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

// Holds one time per successful round. print sorts a copy, which leaves the rounds in order, and
// prints nothing when no round succeeded. For an even count the median is the upper middle value:
// the sixth smallest of 10.
struct Figures {
    std::vector<double> ms;
    void print(const char* what) const {
        if (ms.empty()) return;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        std::printf("%s: median %.1f ms, best %.1f ms, worst %.1f ms over %zu rounds\n", what,
                    s[s.size() / 2], s.front(), s.back(), s.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    // atoi gives 0 for text that is no number, and max then raises it to 1, so there is at least
    // one session and one round.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    dialogs::set_test_mode(true);
    // Popups close soon, so each round starts with a fresh one, but not
    // before the last row has been seen.
    timing().head_command_close_ms = 300;
    timing().interrupt_close_ms = 300;
    MainAppWindow::set_exit_process_on_close(false);
    MainAppWindow w;
    w.resize(1400, 900);
    w.show();
    w.run_app();

    std::vector<int> ids;
    const auto connect_start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const ConnectionDetails d = testsupport::key_login_record(sshd, "bench-" + std::to_string(i));
        // Read before add_session, because it stands for the session about to be added and is the
        // key for every later lookup. The two lines must keep this order.
        ids.push_back(w.registry().next_session_id());
        w.add_session(d);
    }
    const bool up = pump_until(
        [&] {
            for (int id : ids) {
                // The result is null both for an id not registered and for a session of another
                // type. A session counts as up once it has a shell, a view and a "$ " prompt in
                // it. After 120 s the bench goes on with those that came up.
                auto s = std::dynamic_pointer_cast<SSHSession>(w.registry().session(id));
                if (!s || !s->shell_channel() || !s->terminal().view() ||
                    !s->terminal().view()->toPlainText().contains(QStringLiteral("$ ")))
                    return false;
            }
            return true;
        },
        120);
    std::printf("%d live SSH sessions%s, connected in %.1f s\n",
                static_cast<int>(w.broadcast().broadcast_targets().size()),
                up ? "" : " (not all came up)", seconds_since(connect_start));

    w.open_head_command_window();
    HeadCommandWindow* win = w.head_command_window();
    HeadCommandPopup* popup = w.head_command_popup();
    // False while the popup is closed or a single row is missing or reads otherwise. Labels are
    // looked up on every call because each broadcast has a fresh popup.
    auto all_read = [&](const QString& text) {
        if (!popup->popup()) return false;
        for (int id : ids) {
            QLabel* l = popup->status_label(id);
            if (!l || l->text() != text) return false;
        }
        return true;
    };

    Figures sent, interrupted;
    for (int r = 0; r < rounds; ++r) {
        // A round waits until the last popup is gone and the input accepts keys again, so the rows
        // read later belong to this round's command.
        pump_until([&] { return !popup->popup() && win->command_input->isEnabled(); }, 10);
        // A command without output, set directly so that typing it is not timed.
        win->command_input->setText(QStringLiteral("true"));
        const auto start = Clock::now();
        QTest::keyClick(win->command_input, Qt::Key_Return);
        if (pump_until([&] { return all_read(QStringLiteral("Sent \u2713")); }, 30))
            sent.ms.push_back(seconds_since(start) * 1000);
        else
            std::printf("round %d: not every row read \"Sent \u2713\"\n", r);

        // The command's popup has to close first, so that the interrupt gets rows of its own.
        pump_until([&] { return !popup->popup(); }, 10);
        const auto istart = Clock::now();
        QTest::keyClick(win->command_input, Qt::Key_C, Qt::ControlModifier);
        // A round that times out adds no sample, so the count printed by Figures can be lower than
        // rounds.
        if (pump_until([&] { return all_read(QStringLiteral("Interrupt Sent \u2713")); }, 30))
            interrupted.ms.push_back(seconds_since(istart) * 1000);
    }
    std::printf(
        "broadcast to %d sessions, Return until every row reads \"Sent \u2713\" "
        "(target < 1000 ms)\n",
        count);
    sent.print("  command");
    interrupted.print("  Ctrl+C ");
    win->close();
    std::vector<int> all;
    // The ids are copied out first, since removing sessions changes the map being walked.
    for (const auto& [id, s] : w.registry().sessions()) all.push_back(id);
    w.remove_sessions(all);
    pump_until([] { return false; }, 0.2);
    // _Exit does not flush stdio, so figures still in the buffer would be lost without this.
    std::fflush(stdout);
    std::_Exit(0);
}

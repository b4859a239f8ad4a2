// Figures of the diagnostic windows against the test sshd on 127.0.0.1:
// the health check of 50 servers (one slowed by a check that takes 2 s more)
// beside that slowest single check, and the PDF report of 1,000 error-log
// entries with 20 live sessions. Prints figures and never fails.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "bench_clock.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "storage/error_log_manager.h"
#include "support/event_loop.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "windows/diagnostics_host.h"
#include "windows/error_log_window.h"
#include "windows/health_check_window.h"
#include "windows/server_checks.h"

namespace {

// Stands in for the main window. The connections travel only inside the servers list, because a
// lookup by id yields null and the busy token is a default one. main fills the list before any
// window is built on it.
class BenchHost : public DiagnosticsHost {
  public:
    std::vector<ConnectedServer> servers;
    std::vector<ConnectedServer> connected_ssh_servers() const override { return servers; }
    std::shared_ptr<SshConnection> ssh_connection(int) const override { return nullptr; }
    BusyToken begin_busy(const QString&) override { return {}; }
};

// Takes the fixture's key login and swaps in the bench's own known_hosts. No host-key callback is
// passed, so main records the keys of both servers in that file before the first call.
std::shared_ptr<SshConnection> open(const testsupport::SshdFixture& sshd,
                                    const std::filesystem::path& known_hosts) {
    SshConnectOptions o = testsupport::key_options(sshd);
    o.known_hosts = known_hosts;
    return SshConnection::connect(o);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, whose constructor picks the platform plugin. A value already
    // in the environment wins, so the bench can also be run on a visible screen.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    testsupport::TempHome home;
    const auto known_hosts = home.path() / ".ssh" / "known_hosts";
    testsupport::SshdFixture fast(testsupport::SshdFixture::Options{true});
    testsupport::SshdFixture slow(testsupport::SshdFixture::Options{true});
    fast.trust_host_key(known_hosts);
    slow.trust_host_key(known_hosts);
    // The slowed server's top takes 2 s longer than the real one.
    slow.write_program("top", "sleep 2\nexec /usr/bin/top \"$@\"");

    auto host = std::make_shared<BenchHost>();
    for (int i = 0; i < 50; ++i) {
        // Index 49 alone goes to the slowed server. That makes servers.back() the slow one and
        // servers.front() a normal one, which both baselines and the report's first 20 entries
        // rely on.
        auto conn = open(i == 49 ? slow : fast, known_hosts);
        host->servers.push_back({i, "server-" + std::to_string(i), conn});
    }

    // The slowest single check, alone.
    auto t0 = Clock::now();
    int rows = 0;
    // Called directly, with no window or pool in between, so the time is that of one server's
    // checks by themselves. It becomes the divisor of the ratio below.
    server_checks::run_health_checks(*host->servers.back().connection,
                                     [&](const CheckRow&) { ++rows; });
    const double slowest = seconds_since(t0);
    t0 = Clock::now();
    server_checks::run_health_checks(*host->servers.front().connection,
                                     [&](const CheckRow&) { ++rows; });
    const double one_fast = seconds_since(t0);

    for (int round = 0; round < 3; ++round) {
        t0 = Clock::now();
        // The clock is already running here, so building the window counts towards the total.
        auto* win = new HealthCheckWindow(nullptr, host);
        // Done when every node has its last resource row and no worker runs.
        testsupport::wait_until(
            [&] {
                if (server_checks::check_pool().running() != 0) return false;
                // Four child rows are taken as a node's full set; a single node with fewer keeps
                // the wait going.
                for (int i = 0; i < win->tree()->topLevelItemCount(); ++i)
                    if (win->tree()->topLevelItem(i)->childCount() < 4) return false;
                return true;
            },
            std::chrono::milliseconds(60000));
        const double total = seconds_since(t0);
        // A ratio near 1 means that 50 servers cost about as much as the slowest one. For example,
        // 3 s in total against 2.5 s alone gives 1.2, while checks run one after another would add
        // up to far more.
        std::cout << "health check of 50 servers, round " << round + 1 << ": " << total
                  << " s; slowest single check alone " << slowest << " s (a normal one " << one_fast
                  << " s); ratio " << total / slowest << std::endl;
        // The predicate that follows is never true, so the wait runs its full 50 ms and the close
        // is dealt with before the next round starts its clock.
        win->close();
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(50));
    }

    // The report: 1,000 entries over 20 live sessions, each with its snapshot.
    std::vector<ConnectedServer> live(host->servers.begin(), host->servers.begin() + 20);
    std::vector<ErrorLogEntry> logs;
    for (int i = 0; i < 1000; ++i) {
        ErrorLogEntry e;
        // i % 20 spreads the entries evenly, 50 to each label, over server-0 to server-19, the
        // names of the sessions in live. Entry 37, for instance, gets the id 1750000037-server-17
        // and the label server-17.
        e["id"] = std::to_string(1750000000 + i) + "-server-" + std::to_string(i % 20);
        e["timestamp"] = "2026-12-21T05:00:00.123456";
        e["session_label"] = "server-" + std::to_string(i % 20);
        e["reason"] = "Connection lost unexpectedly.";
        e["reconnect_attempts"] = i % 7;
        e["final_status"] = "Reconnected after 2 attempt(s).";
        logs.push_back(e);
    }
    const auto pdf = home.path() / "report.pdf";
    t0 = Clock::now();
    // Called straight from main rather than on a thread of its own, so the time runs until the
    // call returns with the file written.
    ErrorLogWindow::_generate_pdf_threaded(pdf.string(), logs, live);
    const double with_snapshots = seconds_since(t0);
    // Read now because the next run writes to the same path.
    const auto size_live = std::filesystem::file_size(pdf);
    t0 = Clock::now();
    // Same entries but no live sessions: the difference between the two times is what the
    // snapshots cost.
    ErrorLogWindow::_generate_pdf_threaded(pdf.string(), logs, {});
    const double without = seconds_since(t0);
    std::cout << "PDF report of 1000 entries with 20 live sessions (1000 snapshots): "
              << with_snapshots << " s to the written file (" << size_live / 1e6
              << " MB); the same entries without live sessions: " << without << " s" << std::endl;
    std::cout.flush();
    // Ends the process without running destructors or flushing streams, hence the flush before it.
    std::_Exit(0);
}

// 200 sessions behind one bastion restored through the main window, side by
// side with 200 direct ones: the restore file holds N SSH records that go via
// a saved bastion (the target sshd in a network namespace only the bastion
// reaches), or N records straight to the bastion's sshd; "Restore Selected"
// is pressed in the shown window (offscreen). Prints the time from the press
// until every session is connected and until every one is set up (shell and
// SFTP open), how many logins the bastion's log shows meanwhile and how many
// connections the target dropped past its MaxStartups (10: it drops every new
// one while 10 are starting, stricter than sshd's default 10:30:100). Rounds
// alternate direct and jump. Never fails.
//
//   bench_jump_restore [N=200] [rounds=2]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "common/message_box.h"
#include "protocols/ssh/ssh_hop_pool.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/session_state_manager.h"
#include "bench_event_loop.h"
#include "support/net_namespaces.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "windows/restore_session_dialog.h"

namespace {

testsupport::SshdFixture::Options in(const testsupport::NetNamespace& ns, const std::string& addr,
                                     int max_startups) {
    testsupport::SshdFixture::Options o;
    o.net = &ns;
    o.listen_address = addr;
    o.limits.max_startups = max_startups;
    o.limits.max_sessions = 64;
    o.limits.log_level = "INFO";
    return o;
}

struct Outcome {
    double connected_s = -1;  // -1: not all within the limit
    double set_up_s = -1;
    int failed = 0;
    int bastion_logins = 0;
    int target_drops = 0;
};

int drops_in(const std::string& log) {
    int n = 0;
    for (size_t at = log.find("past MaxStartups"); at != std::string::npos;
         at = log.find("past MaxStartups", at + 1))
        ++n;
    return n;
}

// One window: the records restored, timed, the sessions closed again.
Outcome restore(const testsupport::TempHome& home, const testsupport::SshdFixture& bastion,
                const testsupport::SshdFixture& target, const std::vector<ConnectionDetails>& records) {
    {
        CryptoManager crypto(home.path());
        SessionStateManager(crypto, home.path()).save_sessions(records);
    }
    Outcome out;
    auto app = std::make_unique<MainAppWindow>();
    app->resize(1600, 1000);
    app->show();
    app->run_app();
    RestoreSessionDialog* dialog = nullptr;
    run_until(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<RestoreSessionDialog*>(w); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        },
        10000);
    if (!dialog) {
        std::printf("the restore dialog did not open\n");
        return out;
    }
    run_for(200);
    const int logins_before = bastion.accepted_logins();
    const int drops_before = drops_in(target.log());
    const auto ssh_sessions = [&] {
        std::vector<std::shared_ptr<SSHSession>> all;
        for (auto& s : app->registry().snapshot())
            if (auto ssh = std::dynamic_pointer_cast<SSHSession>(s)) all.push_back(ssh);
        return all;
    };
    QElapsedTimer clock;
    clock.start();
    dialog->restore_button->click();
    const int n = static_cast<int>(records.size());
    run_until(
        [&] {
            const auto all = ssh_sessions();
            if (static_cast<int>(all.size()) < n) return false;
            if (out.connected_s < 0) {
                for (auto& s : all)
                    if (!s->is_connected()) return false;
                out.connected_s = clock.elapsed() / 1000.0;
            }
            for (auto& s : all)
                if (!s->shell_channel() || !s->sftp_channel()) return false;
            out.set_up_s = clock.elapsed() / 1000.0;
            return true;
        },
        180000);
    run_for(500);  // the log's last lines
    for (auto& s : ssh_sessions())
        if (!s->is_connected()) ++out.failed;
    out.bastion_logins = bastion.accepted_logins() - logins_before;
    out.target_drops = drops_in(target.log()) - drops_before;

    std::vector<int> ids;
    for (const auto& [id, s] : app->registry().sessions()) ids.push_back(id);
    app->remove_sessions(ids);
    QApplication::processEvents();
    app.reset();
    // The connections close on workers; the next round starts from none.
    run_until([] { return SshHopPool::shared().live_hops() == 0; }, 20000);
    run_for(1000);
    return out;
}

void print(const char* what, const Outcome& o, int n) {
    std::printf("%-22s all %d connected %7.2f s   all set up %7.2f s   not connected %d   "
                "bastion logins in its log %d   target drops %d\n",
                what, n, o.connected_s, o.set_up_s, o.failed, o.bastion_logins, o.target_drops);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    try {
        testsupport::TempHome home;
        testsupport::JumpTopology net;
        // The direct logins all start at once: the bastion lets them.
        testsupport::SshdFixture bastion(in(net.a(), net.a_address(), count + 64));
        testsupport::SshdFixture::Options strict = in(net.b(), net.b_address(), 10);
        strict.limits.log_level = "VERBOSE";  // where sshd logs its drops
        testsupport::SshdFixture target(strict);
        bastion.trust_host_key(home.path() / ".ssh" / "known_hosts");
        target.trust_host_key(home.path() / ".ssh" / "known_hosts");
        dialogs::set_test_mode(true);
        MainAppWindow::set_exit_process_on_close(false);
        {
            CryptoManager crypto(home.path());
            SavedConnections saved;
            saved.emplace("Jump", std::vector<ConnectionDetails>{
                                      testsupport::key_login_record(bastion, "bastion")});
            CredentialsManager(crypto, home.path()).save_credentials(saved);
        }
        std::vector<ConnectionDetails> direct, behind;
        for (int i = 0; i < count; ++i) {
            direct.push_back(testsupport::key_login_record(bastion, "direct-" + std::to_string(i)));
            ConnectionDetails r = testsupport::key_login_record(target, "behind-" + std::to_string(i));
            r["via_kind"] = "saved";
            r["via"] = "bastion";
            behind.push_back(r);
        }
        std::vector<double> direct_c, jump_c, direct_u, jump_u;
        for (int round = 0; round < rounds; ++round) {
            const Outcome d = restore(home, bastion, target, direct);
            print("direct to the bastion", d, count);
            const Outcome j = restore(home, bastion, target, behind);
            print("behind the bastion", j, count);
            if (d.connected_s > 0 && j.connected_s > 0) {
                direct_c.push_back(d.connected_s);
                jump_c.push_back(j.connected_s);
            }
            if (d.set_up_s > 0 && j.set_up_s > 0) {
                direct_u.push_back(d.set_up_s);
                jump_u.push_back(j.set_up_s);
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        if (!direct_u.empty())
            std::printf("median of %zu rounds: all set up behind one bastion %.2f s, direct %.2f s, "
                        "ratio %.2f; all connected %.2f s, direct %.2f s, ratio %.2f\n",
                        direct_u.size(), median(jump_u), median(direct_u),
                        median(jump_u) / median(direct_u), median(jump_c), median(direct_c),
                        median(jump_c) / median(direct_c));
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    std::fflush(stdout);
    std::_Exit(0);
}

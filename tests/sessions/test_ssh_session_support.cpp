/*
 * Runs a test's sshd and main window, opens SSH sessions against them, and offers helpers that
 * type into a session and wait for what it shows. open() takes the whole path: it stores the host
 * key, connects on a worker thread, builds the view, and waits until the remote tree is filled and
 * the shell shows its prompt. The waiting helpers poll while the event loop runs, so they belong
 * on the UI thread. open() and wait_for_shell_quiet() rely on the prompt being "$ ".
 */
#include "test_ssh_session_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/message_box.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/ssh_login.h"

namespace sshtest {

SessionRig::SessionRig(const std::string& sftp_subsystem) : sshd(sftp_subsystem) {
    dialogs::set_test_mode(true);
    dialogs::take_asked();
    app = std::make_unique<MainAppWindow>();
    frame = std::make_unique<QWidget>();
    frame->resize(1000, 700);
    frame->show();
}

// The widgets go while sshd and home still exist, since members are destroyed only after this
// body; the last pump handles events that the teardown left queued. A session declared after its
// rig is released before it.
SessionRig::~SessionRig() {
    frame.reset();
    app.reset();
    pump(50);
}

ConnectionDetails SessionRig::password_details() const {
    return sshd.login_record("test@sshd");
}

ConnectionDetails SessionRig::key_details(bool with_passphrase) const {
    ConnectionDetails d = testsupport::key_login_record(sshd, "test@sshd");
    if (with_passphrase) {
        d["key_path"] = sshd.key_with_passphrase_path().string();
        d["key_passphrase"] = testsupport::SshdFixture::key_passphrase();
    }
    return d;
}

std::filesystem::path SessionRig::known_hosts() const {
    return home.path() / ".ssh" / "known_hosts";
}

void SessionRig::trust_server() {
    sshd.trust_host_key(known_hosts());
}

std::shared_ptr<SSHSession> SessionRig::make(const ConnectionDetails& d) {
    SessionContext context = app->session_context(1, frame.get(), d);
    if (host_override) context.host = host_override;
    return std::make_shared<SSHSession>(std::move(context));
}

ConnectResult SessionRig::connect_on_worker(const std::shared_ptr<SSHSession>& s) {
    std::atomic<bool> done{false};
    ConnectResult result;
    // The worker writes result before it sets done, and result is read only after join(), so the
    // threads never use it at the same time. A std::exception becomes a failed result, because an
    // exception leaving the thread function would end the process.
    std::thread worker([&] {
        try {
            result = s->connect();
        } catch (const std::exception& e) {
            result = ConnectResult::failure(e.what());
        }
        done = true;
    });
    // Going straight to join() would block the UI thread while the worker may need an answer from
    // it. join() follows even after a time-out, because the worker holds references to these
    // locals.
    wait_until([&] { return done.load(); }, 30000);
    worker.join();
    return result;
}

std::shared_ptr<SSHSession> SessionRig::open(const ConnectionDetails& d) {
    // A known_hosts file that a test wrote beforehand is left as it is.
    if (!std::filesystem::exists(known_hosts())) trust_server();
    auto s = make(d);
    const ConnectResult r = connect_on_worker(s);
    EXPECT_TRUE(r.ok) << r.error;
    // Only a failed connect gives null; an unfinished set-up is recorded as a failure, yet the
    // session is still returned.
    if (!r.ok) return nullptr;
    s->build_ui(true);
    s->finish_setup();
    const bool ready = wait_until([&] {
        return s->shell_channel() && s->sftp_channel() && !s->browser().login_folder().empty() &&
               s->browser().remote_tree() && !s->browser().remote_listing_pending() &&
               s->browser().remote_tree()->topLevelItemCount() > 0;
    });
    EXPECT_TRUE(ready) << "set-up did not finish";
    // The shell starts after the SFTP channel is up: a line typed before its
    // first prompt gets its echo mixed into the login output.
    EXPECT_TRUE(ready && wait_for_shell_quiet(*s)) << "the shell never showed its prompt";
    s->set_interactive(true);
    // A line typed before the shell's first prompt is echoed ahead of it;
    // tests type once the shell is ready.
    if (ready) {
        EXPECT_TRUE(wait_until([&] {
            const std::string t = output_text(*s);
            return t.size() >= 2 && t.compare(t.size() - 2, 2, "$ ") == 0;
        })) << "no first prompt: "
            << output_text(*s);
    }
    return s;
}

std::string output_text(const SSHSession& s) {
    auto* v = s.terminal().view();
    return v ? v->toPlainText().toStdString() : std::string();
}

void type_command(SSHSession& s, const std::string& text) {
    TerminalInput* input = s.terminal().input();
    input->setFocus();
    input->setText(QString::fromStdString(text));
    QTest::keyClick(input, Qt::Key_Return);
}

bool wait_for_output(const SSHSession& s, const std::string& needle, int timeout_ms) {
    return wait_until([&] { return output_text(s).find(needle) != std::string::npos; }, timeout_ms);
}

bool wait_for_shell_quiet(SSHSession& s, int timeout_ms) {
    // Every call in the process gets its own number, so the marker of an earlier call can't match.
    // In call 3 the echo holds shell-quiet-%s, while the output holds shell-quiet-3, a line break
    // and "$ ". Once a test changes PS1, this needle no longer matches.
    static int sent = 0;
    const std::string n = std::to_string(++sent);
    if (!s.shell_channel()) return false;
    // The terminal echoes the line itself, maybe before the first prompt:
    // only printf's output holds the marker as one word.
    s.shell_channel()->write_line("printf 'shell-quiet-%s\\n' " + n);
    return wait_for_output(s, "shell-quiet-" + n + "\n$ ", timeout_ms);
}

std::vector<std::string> row_names(QTreeWidget* tree) {
    std::vector<std::string> names;
    if (!tree) return names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        names.push_back(SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)));
    return names;
}

bool wait_for_remote_path(const SSHSession& s, const std::string& path, int timeout_ms) {
    // The listing arrives after remote_path changes; settle until both agree.
    return wait_until(
        [&] {
            if (s.browser().remote_path() != path || !s.browser().remote_tree()) return false;
            // Even an empty folder must give one row, such as "..", or this times out.
            return !s.browser().remote_listing_pending() &&
                   s.browser().remote_tree()->topLevelItemCount() > 0;
        },
        timeout_ms);
}

}  // namespace sshtest

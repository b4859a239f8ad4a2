#pragma once
// A real sshd, a fresh HOME, a main window and SSH sessions made the way the
// registry makes them, for the SSH session tests.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/main_app_window.h"
#include "core/connection_details.h"
#include "sessions/ssh/ssh_session.h"
#include "support/event_loop.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace sshtest {

// Pumps the event loop until pred holds or timeout_ms passed; returns pred().
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 15000) {
    return testsupport::wait_until(pred, std::chrono::milliseconds(timeout_ms));
}
// Pumps the event loop for ms.
inline void pump(int ms) { testsupport::pump_for(std::chrono::milliseconds(ms)); }

class SessionRig {
  public:
    SessionRig() : SessionRig("internal-sftp") {}
    // The sshd's sftp subsystem command (see SshdFixture).
    explicit SessionRig(const std::string& sftp_subsystem);
    ~SessionRig();

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    std::unique_ptr<MainAppWindow> app;
    std::unique_ptr<QWidget> frame;
    // When set, sessions made by make() report to it instead of the window.
    std::shared_ptr<SessionHost> host_override;

    ConnectionDetails password_details() const;
    ConnectionDetails key_details(bool with_passphrase) const;
    // The server's key in the user's known_hosts, so no question comes.
    void trust_server();
    std::filesystem::path known_hosts() const;

    std::shared_ptr<SSHSession> make(const ConnectionDetails& d);
    // connect() on a worker thread, as the registry runs it, while the UI
    // thread answers the host-key question.
    ConnectResult connect_on_worker(const std::shared_ptr<SSHSession>& s);
    // Connected, view built, set-up done: shell at its prompt, SFTP channel
    // and the remote tree in the login folder.
    std::shared_ptr<SSHSession> open(const ConnectionDetails& d);
    std::shared_ptr<SSHSession> open() { return open(password_details()); }
};

// Text of the output area.
std::string output_text(const SSHSession& s);
// Types text into the input field and presses Return, as a user does.
void type_command(SSHSession& s, const std::string& text);
// Waits until the output area holds needle.
bool wait_for_output(const SSHSession& s, const std::string& needle, int timeout_ms = 15000);
// Sends a marker line straight to the shell (no history, no cd tracking) and
// waits for its output and the prompt after it. By then the shell has written
// all that earlier input made it write (login banner, echoes, prompts) and
// stays quiet until the next line. The test account's shell is /bin/sh with
// its default prompt "$ ".
bool wait_for_shell_quiet(SSHSession& s, int timeout_ms = 15000);
// Waits until the remote tree lists remote_path's entries for path.
bool wait_for_remote_path(const SSHSession& s, const std::string& path, int timeout_ms = 15000);
// Names of the rows of a tree, in order (".." included).
std::vector<std::string> row_names(QTreeWidget* tree);

}  // namespace sshtest

// Makes the README's pictures: the real main window on a private Xvfb, with
// live sessions against local servers (sshd, busybox telnetd, vsftpd with
// TLS, a socat pty), grabbed from the X server as a user would see them.
// Usage: tovarin_screenshots <output folder>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "app/viewport_grid.h"
#include "sessions/ftp_session.h"
#include "sessions/line_terminal_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/event_loop.h"
#include "support/socat_pty_fixture.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/vsftpd_fixture.h"
#include "support/xvfb_display.h"
#include "windows/connection_dialog.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// Ends the process at once with status 1, running no destructors or exit handlers. As it never
// returns, callers can use a pointer right after checking it.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << "screenshots: " << what << std::endl;
    std::_Exit(1);
}

void save(QWidget* window, const fs::path& file) {
    // What the X server shows of the window, as a user sees it.
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    // A failed grab or write ends the run, so the "wrote" line below is printed only for a picture
    // that was saved.
    if (shot.isNull() || !shot.save(QString::fromStdString(file.string()), "PNG"))
        fail("could not write " + file.string());
    std::cout << "wrote " << file.string() << " (" << shot.width() << "x" << shot.height() << ")"
              << std::endl;
}

// Waits until the window's picture stops changing (workers fill lists and
// figures in), within the time given.
void settle(QWidget* window, std::chrono::milliseconds at_most) {
    // Running out of time is no error: the function returns and the caller takes the picture as it
    // stands.
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    QImage last;
    int same = 0;
    while (std::chrono::steady_clock::now() < deadline && same < 3) {
        testsupport::pump_for(300ms);
        QImage now = window->screen()->grabWindow(window->winId()).toImage();
        // Counts grabs equal to the one before. The first has only an empty image to compare with,
        // so three matches take four grabs, about 1.2 seconds at the least. Any change, such as a
        // blinking cursor, starts the count again.
        same = (now == last) ? same + 1 : 0;
        last = std::move(now);
    }
}

// A session with no output, or with output of another widget type, gives an empty string, so a
// wait that searches the text just goes on polling.
std::string output_of(const BaseSession& s) {
    auto* v = qobject_cast<TerminalView*>(s.terminal_output());
    return v ? v->toPlainText().toStdString() : std::string();
}

// Types a line into the session's command field and presses Return.
void type_line(QLineEdit* input, const std::string& line) {
    input->setFocus();
    QTest::keyClicks(input, QString::fromStdString(line));
    QTest::keyClick(input, Qt::Key_Return);
}

std::set<QWidget*> shown_windows() {
    std::set<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) out.insert(w);
    return out;
}

// Clicks a control-bar button and returns the window it opened, if any.
QWidget* click_open(MainAppWindow& w, const char* button, std::chrono::milliseconds wait) {
    // A button that does not exist ends the run, while one that opens nothing gives null and
    // leaves the decision to the caller.
    QPushButton* b = w.control_button(button);
    if (!b) fail(std::string("no control-bar button ") + button);
    // Taken before the click, since a new window is recognised only by not being in this set.
    const auto before = shown_windows();
    QTest::mouseClick(b, Qt::LeftButton);
    QWidget* opened = nullptr;
    wait_until(
        [&] {
            // Top-level widgets 100 pixels wide or less are passed over. The find is kept between
            // polls, and the wait ends once the window is also exposed.
            for (QWidget* top : shown_windows())
                if (!before.count(top) && top->isWindow() && top->width() > 100) opened = top;
            return opened != nullptr && QTest::qWaitForWindowExposed(opened, 10);
        },
        wait);
    // The result of the wait is not looked at: a window that was found but not exposed in time is
    // still returned.
    return opened;
}

void close_window(QWidget* window) {
    // Closing may delete the window. QPointer then turns null, so the condition below never
    // touches a dead widget.
    QPointer<QWidget> guard(window);
    window->close();
    wait_until([&] { return !guard || !guard->isVisible(); });
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage gives status 2, to tell it from the 1 of fail().
    if (argc != 2) {
        std::cerr << "usage: tovarin_screenshots <output folder>\n";
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);

    // Declared before the application so that it is destroyed after it: Qt needs its X server
    // until the end.
    std::unique_ptr<testsupport::XvfbDisplay> display;
    try {
        display = std::make_unique<testsupport::XvfbDisplay>();
    } catch (const std::exception& e) {
        fail(std::string("no X display: ") + e.what());
    }
    // These must be set before QApplication is constructed, as Qt picks its platform plugin and
    // display there. The last argument, 1, replaces values inherited from the caller's
    // environment.
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("TOVARIN_RECYCLE_BIN_IN_HOME", "1", 1);
    QApplication app(argc, argv);

    // Declared ahead of the servers, so at the end of main they are destroyed first and the home
    // folder after them.
    testsupport::TempHome home;
    std::unique_ptr<testsupport::SshdFixture> sshd;
    std::unique_ptr<testsupport::TelnetdFixture> telnetd;
    std::unique_ptr<testsupport::VsftpdFixture> vsftpd;
    std::unique_ptr<testsupport::SocatPtyFixture> pty;
    // All four servers are needed; the first that throws ends the run with its own message.
    try {
        sshd = std::make_unique<testsupport::SshdFixture>();
        telnetd = std::make_unique<testsupport::TelnetdFixture>();
        vsftpd = std::make_unique<testsupport::VsftpdFixture>(true);
        pty = std::make_unique<testsupport::SocatPtyFixture>();
    } catch (const std::exception& e) {
        fail(std::string("a local server did not start: ") + e.what());
    }
    sshd->trust_host_key(home.path() / ".ssh" / "known_hosts");
    // A static member shared by FTP sessions, so it is set before one is opened and cleared at the
    // end.
    FTPSession::ca_file_for_tests = vsftpd->ca_file();

    // Something to show in the file panes.
    for (const char* d : {"backups", "configs", "scripts"}) fs::create_directories(home.path() / d);
    std::ofstream(home.path() / "inventory.csv") << "host,role\nweb-01,web\ndb-01,database\n";
    std::ofstream(home.path() / "deploy.sh") << "#!/bin/sh\necho deploy\n";
    const fs::path remote = sshd->user_dir() / "srv";
    // The path goes between single quotes unescaped, so it must not hold a quote itself. The
    // doubled backslashes reach the shell as \n, which printf turns into line ends.
    if (sshd->run_as_user("mkdir -p '" + remote.string() + "'/www '" + remote.string() +
                          "'/logs && cd '" + remote.string() +
                          "' && printf 'server {\\n}\\n' > nginx.conf && head -c 48213 /dev/zero "
                          "> app.tar && echo ok > health.txt") != 0)
        fail("could not make the remote files");
    for (const char* f : {"readme.txt", "release-notes.txt"})
        std::ofstream(vsftpd->root() / f) << "Tovarin\n";

    MainAppWindow::set_exit_process_on_close(false);
    // A plain pointer, deleted by hand at the end once its sessions are gone.
    auto* w = new MainAppWindow();
    w->resize(1400, 900);
    w->move(0, 0);
    w->show();
    w->run_app();
    // Started is not enough: the pictures come from the X server, so the window must also be
    // exposed there.
    if (!wait_until([&] { return w->started(); }) || !QTest::qWaitForWindowExposed(w))
        fail("the main window did not start");

    auto open = [&](const ConnectionDetails& d) {
        // Read before add_session, because the new session takes this number and is then looked up
        // by it. This holds only while sessions are opened one at a time, as here.
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<BaseSession> s;
        const bool built = wait_until(
            [&] {
                s = w->registry().session(id);
                // An FTP session counts as ready when its remote tree exists, the others when they
                // have a terminal output. While the registry has no session yet, the cast gives
                // null and the next line returns false.
                if (auto* f = dynamic_cast<FTPSession*>(s.get())) return f->remote_tree != nullptr;
                return s && s->terminal_output();
            },
            30s);
        if (!built) fail("session did not open: " + d.dump());
        return s;
    };
    // The four results share ownership of their sessions, so they have to be released before the
    // window is deleted.
    auto ssh_s = open(sshd->login_record("web-01"));
    auto telnet_s = open({{"protocol", "Telnet"},
                          {"label", "core-switch"},
                          {"host", "127.0.0.1"},
                          {"port", telnetd->port()}});
    auto ftp_s = open({{"protocol", "FTP/FTPS"},
                       {"label", "files"},
                       {"host", "127.0.0.1"},
                       {"port", vsftpd->port()},
                       {"user", testsupport::VsftpdFixture::USER},
                       {"pass", testsupport::VsftpdFixture::password()},
                       {"secure", true}});
    auto serial_s = open({{"protocol", "Serial (COM)"},
                          {"label", "ups-console"},
                          {"port_path", pty->device_path()},
                          {"baud", 115200}});
    wait_until([&] { return !w->layout_pending(); });

    // Borrowed from ssh_s and valid only until that is reset.
    auto* ssh = dynamic_cast<SSHSession*>(ssh_s.get());
    if (!ssh) fail("the SSH session is of another kind");
    if (!wait_until([&] { return output_of(*ssh).find("$ ") != std::string::npos; }, 30s))
        fail("no shell prompt");
    // Only the active session takes typing.
    auto activate = [&](int id) {
        w->set_active_session(id);
        wait_until([&] { return !w->layout_pending(); });
    };
    activate(ssh->session_id());
    type_line(ssh->terminal().input(), "cd " + remote.string());
    type_line(ssh->terminal().input(), "id -un; ls");
    // The typed lines do not contain this name, so finding it means that ls has answered.
    if (!wait_until([&] { return output_of(*ssh).find("nginx.conf") != std::string::npos; }, 20s))
        fail("the SSH shell did not answer: " + output_of(*ssh));
    // The file pane is expected to follow the shell's cd. The result is not checked: if it takes
    // too long, the picture is made anyway.
    wait_until([&] { return ssh->browser().remote_path() == remote.string() &&
                            !ssh->browser().remote_listing_pending(); },
               20s);

    auto* telnet = dynamic_cast<LineTerminalSession*>(telnet_s.get());
    if (!telnet) fail("the Telnet session is of another kind");
    // Typing waits for the ready marker, so that the line is not sent before the shell is there to
    // read it.
    wait_until([&] { return output_of(*telnet).find(testsupport::TelnetdFixture::READY) !=
                            std::string::npos; },
               20s);
    activate(telnet->session_id());
    // Only the shell's answer holds the sum, not the echo of the typed line.
    type_line(telnet->terminal_input, "echo link up on port $((20 + 4))");
    wait_until([&] { return output_of(*telnet).find("link up on port 24") != std::string::npos; },
               20s);

    // Written to the far end of the pty, so it reaches the serial session as if a device had sent
    // it.
    pty->write("UPS 1500VA  on line  battery 100%  load 23%\r\n");
    wait_until([&] { return output_of(*serial_s).find("battery 100%") != std::string::npos; }, 20s);

    // The Telnet session was active last; this makes SSH the active one in the picture.
    activate(ssh->session_id());
    settle(w, 8s);
    save(w, out / "main-window.png");

    // The file manager: the SSH session alone.
    w->grid().toggle_session_solo(ssh->session_id());
    wait_until([&] { return !w->layout_pending(); });
    settle(w, 8s);
    save(w, out / "file-manager.png");
    w->grid().toggle_session_solo(ssh->session_id());
    wait_until([&] { return !w->layout_pending(); });

    // This window is required and its absence ends the run. Server Health below is optional:
    // without it a line is printed and the status is still 0.
    if (QWidget* dialog = click_open(*w, "Add New Connection", 10s)) {
        settle(dialog, 5s);
        save(dialog, out / "new-connection.png");
        close_window(dialog);
    } else {
        fail("Add New Connection opened no window");
    }

    if (QWidget* health = click_open(*w, "Server Health", 10s)) {
        // Its checks run over the live SSH session; wait until it shows them.
        settle(health, 30s);
        save(health, out / "server-health.png");
        close_window(health);
    } else {
        std::cout << "Server Health opened no window: server-health.png not made" << std::endl;
    }

    // The ids are copied first, because removing sessions while walking the registry's own
    // container could invalidate the loop.
    std::vector<int> ids;
    for (const auto& [id, s] : w->registry().sessions()) ids.push_back(id);
    w->remove_sessions(ids);
    // Drops the last references held here while the window and the application still exist. From
    // here on the ssh and telnet pointers must not be used.
    ssh_s.reset();
    telnet_s.reset();
    ftp_s.reset();
    serial_s.reset();
    delete w;
    // Lets events still queued after the deletion run while the application object is there to
    // handle them.
    testsupport::pump_for(50ms);
    FTPSession::ca_file_for_tests.clear();
    return 0;
}

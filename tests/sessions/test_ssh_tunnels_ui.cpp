// A session's forwards as the user meets them, in the real main window
// against the real sshd, a local HTTP server and curl: a saved forward
// fetching a file, the "Tunnels" window's states and counts, a forward added,
// stopped, started and removed there, the port free right after Disconnect,
// a taken port in the status line and the window (not in the terminal) while
// a dynamic forward added there works, and a killed connection reconnected
// by itself with the forward working again; what the window changed coming
// back with the restored session after the main window closed, and "Save to
// connection".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <future>
#include <thread>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "app/window_stores.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "core/connection_details.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/eliding_label.h"
#include "sessions/ssh/ssh_tunnels_window.h"
#include "sessions/terminal_view.h"
#include "storage/credentials_manager.h"
#include "support/quick_reconnect.h"
#include "support/main_window.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "support/top_bar_faults.h"
#include "support/tunnel_http.h"
#include "windows/connection_dialog.h"
#include "windows/restore_session_dialog.h"
#include "windows/tunnel_forwards_editor.h"

namespace {

using Row = SshTunnelsWindow::Column;

using HttpServer = testsupport::TunnelHttpServer;
HttpServer* http = nullptr;

// A listener of this test's own on 127.0.0.1:port (0: any), as servers
// make them (finished connections in TIME_WAIT do not keep it out); -1 when
// someone listens there.
int listen_on(int port, int* bound = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

class SshTunnelsUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        http = new HttpServer();
    }
    static void TearDownTestSuite() {
        delete http;
        http = nullptr;
    }
    void SetUp() override {
        Timing& t = timing();
        t.layout_coalesce_ms = 5;
        t.connected_notice_ms = 20;
        t.result_delay_ms = 10;
        t.reconnect_countdown_ms = 20;
        testsupport::quick_reconnect_timing();
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        mw.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    }
    void TearDown() override {
        testsupport::close_main_window(mw);
        // The forwards end off the UI thread and come back to it; the
        // intervals are put back only after that.
        EXPECT_TRUE(wait([] { return testsupport::threads_named("ssh-tunnels") == 0; }, 5000));
        wait([] { return false; }, 50);
        ssh_reconnect::set_attempt_timeout_s(0);
    }

    // A saved connection to the test server with these forwards.
    ConnectionDetails record(const std::vector<StoredTunnel>& forwards) const {
        ConnectionDetails d = sshd.login_record("tunnels@sshd");
        set_detail_tunnels(d, forwards);
        return d;
    }
    static StoredTunnel to_http(int port) {
        return StoredTunnel{"local", "127.0.0.1", port, "127.0.0.1", http->port()};
    }

    std::shared_ptr<SSHSession> ssh(int id) {
        return std::dynamic_pointer_cast<SSHSession>(mw->registry().session(id));
    }
    static bool set_up(const std::shared_ptr<SSHSession>& s) {
        return s && s->is_connected() && s->terminal_output() && s->shell_channel() &&
               s->sftp_channel() && s->connection();
    }
    // Saves d, picks it in the New Connection dialog and clicks Connect, as
    // a user opens a saved connection; waits for the session's set-up.
    int open(const ConnectionDetails& d) {
        mw->stores().cred_manager->save_credentials(SavedConnections{{"Work", {d}}});
        mw->open_connection_dialog();
        auto dialogs_open = mw->findChildren<ConnectionDialog*>();
        EXPECT_EQ(dialogs_open.size(), 1);
        if (dialogs_open.size() != 1) return -1;
        ConnectionDialog* dialog = dialogs_open.front();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        QTreeWidgetItem* saved = nullptr;
        auto* tree = dialog->connection_tree;
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
            for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
                if (tree->topLevelItem(g)->child(i)->text(1) == qs(detail_text(d, "label")))
                    saved = tree->topLevelItem(g)->child(i);
        EXPECT_NE(saved, nullptr) << "the saved entry is not in the tree";
        if (!saved) return -1;
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualItemRect(saved).center());
        EXPECT_EQ(dialog->ssh_forwards_editor->forwards(), detail_tunnels(d));
        const int id = mw->registry().next_session_id();
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
        EXPECT_TRUE(wait([&] { return set_up(ssh(id)); }, 20000)) << "session never set up";
        return id;
    }

    bool wait(const std::function<bool()>& pred, int timeout_ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!pred()) {
            if (t.elapsed() > timeout_ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // curl, run beside the event loop; its output (or its sha256 with hash).
    std::string curl(const std::string& url, bool hash = false) {
        auto done = std::async(std::launch::async, [url, hash] {
            return hash ? testsupport::curl_sha256(url, 20) : testsupport::curl_fetch(url);
        });
        wait([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             30000);
        return done.get();
    }
    static std::string url(int port, const std::string& file) {
        return testsupport::http_url(port, file);
    }

    // The "Tunnels" button of the session's top bar, clicked; its window.
    SshTunnelsWindow* open_tunnels_window(const std::shared_ptr<SSHSession>& s) {
        QPushButton* button = nullptr;
        for (auto* b : s->master()->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Tunnels")) button = b;
        if (!button) {
            ADD_FAILURE() << "no Tunnels button";
            return nullptr;
        }
        EXPECT_TRUE(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        SshTunnelsWindow* w = s->tunnels().window();
        EXPECT_TRUE(w && wait([&] { return w->isVisible(); }));
        if (w) {
            QApplication::setActiveWindow(w);
            EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        }
        return w;
    }
    // A local forward to the web server typed into the window's add row and
    // added with its button; waits until it listens.
    bool add_in_window(SshTunnelsWindow* w, int port) {
        w->bind_port_entry->setFocus();
        QTest::keyClicks(w->bind_port_entry, QString::number(port));
        QTest::keyClicks(w->target_host_entry, "127.0.0.1");
        QTest::keyClicks(w->target_port_entry, QString::number(http->port()));
        QTest::mouseClick(w->add_button, Qt::LeftButton);
        return wait([&] { return cell(w, port, Row::state_column) == "listening"; }, 3000);
    }
    // Selects the row of port with a click, then clicks button.
    void click_for(SshTunnelsWindow* w, int port, QPushButton* button) {
        auto* r = row_of(w, port);
        ASSERT_NE(r, nullptr);
        QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {},
                          w->list->visualItemRect(r).center());
        ASSERT_TRUE(r->isSelected());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static bool port_free(int port) {
        const int fd = listen_on(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    std::vector<StoredTunnel> saved_forwards() {
        auto saved = mw->stores().cred_manager->load_credentials();
        return saved["Work"].empty() ? std::vector<StoredTunnel>{}
                                     : detail_tunnels(saved["Work"].front());
    }

    // The row of the forward bound to port; nullptr when none.
    static QTreeWidgetItem* row_of(SshTunnelsWindow* w, int port) {
        const QString bind = QStringLiteral("127.0.0.1:%1").arg(port);
        for (int i = 0; i < w->list->topLevelItemCount(); ++i)
            if (w->list->topLevelItem(i)->text(Row::bind_column) == bind)
                return w->list->topLevelItem(i);
        return nullptr;
    }
    QString cell(SshTunnelsWindow* w, int port, Row column) {
        auto* r = row_of(w, port);
        return r ? r->text(column) : QString();
    }
    QString status(const std::shared_ptr<SSHSession>& s) {
        return s->server_identity_label() ? s->server_identity_label()->text() : QString();
    }
    std::string terminal(const std::shared_ptr<SSHSession>& s) {
        auto* v = s->terminal().view();
        return v ? v->toPlainText().toStdString() : std::string();
    }

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
};

TEST_F(SshTunnelsUi, SavedForwardCarriesAFileTheWindowCountsAndAddsAndDisconnectFreesThePorts) {
    const int port = testsupport::free_port();
    const int id = open(record({to_http(port)}));
    auto s = ssh(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(curl(url(port, "one.bin"), true), http->one_hash());

    SshTunnelsWindow* w = open_tunnels_window(s);
    ASSERT_TRUE(w);
    // Refreshed by itself within a second or two.
    ASSERT_TRUE(wait([&] { return cell(w, port, Row::state_column) == "listening"; }, 3000))
        << cell(w, port, Row::state_column).toStdString();
    EXPECT_EQ(cell(w, port, Row::kind_column), "Local");
    EXPECT_EQ(cell(w, port, Row::target_column), QStringLiteral("127.0.0.1:%1").arg(http->port()));
    EXPECT_TRUE(wait([&] { return cell(w, port, Row::connections_column) == "0"; }, 3000));
    EXPECT_EQ(cell(w, port, Row::received_column), "1.0 MiB");
    const QString sent = cell(w, port, Row::sent_column);
    EXPECT_TRUE(sent.endsWith(" B") && sent != "0 B") << sent.toStdString();

    // A forward added in the window, typed and clicked.
    const int added = testsupport::free_port();
    for (auto* e : {w->bind_port_entry, w->target_host_entry, w->target_port_entry}) {
        EXPECT_FALSE(e->accessibleName().isEmpty());
    }
    EXPECT_EQ(w->kind_combo->currentText(), "Local");
    EXPECT_EQ(w->bind_address_entry->text(), "127.0.0.1");
    QTest::keyClicks(w->bind_port_entry, QString::number(added));
    QTest::keyClicks(w->target_host_entry, "127.0.0.1");
    QTest::keyClicks(w->target_port_entry, QString::number(http->port()));
    QTest::mouseClick(w->add_button, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return cell(w, added, Row::state_column) == "listening"; }, 3000))
        << cell(w, added, Row::state_column).toStdString();
    EXPECT_EQ(curl(url(added, "small.txt")), "tunnel works\n");

    // Stopped in the window: the port is given back; started again, it works.
    QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {},
                      w->list->visualItemRect(row_of(w, added)).center());
    ASSERT_TRUE(row_of(w, added)->isSelected());
    EXPECT_EQ(w->stop_button->text(), "Stop");
    QTest::mouseClick(w->stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return cell(w, added, Row::state_column) == "stopped"; }, 3000));
    EXPECT_EQ(w->stop_button->text(), "Start");
    QTest::mouseClick(w->stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return cell(w, added, Row::state_column) == "listening"; }, 3000));
    EXPECT_EQ(curl(url(added, "small.txt")), "tunnel works\n");

    // Removed in the window: its row goes and so does its listener.
    ASSERT_TRUE(row_of(w, added)->isSelected());
    QTest::mouseClick(w->remove_button, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return row_of(w, added) == nullptr; }, 3000));
    const int after_remove = listen_on(added);
    EXPECT_GE(after_remove, 0) << "a removed forward kept its port";
    if (after_remove >= 0) ::close(after_remove);
    ASSERT_NE(row_of(w, port), nullptr) << "the saved forward went too";

    // Disconnect: the saved forward's port is free at once.
    QPointer<SshTunnelsWindow> gone = w;
    // Still held here, as a worker may hold it: the ports go with Disconnect,
    // not with the session's end.
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    int taken_again = -1;
    EXPECT_TRUE(wait(
        [&] {
            taken_again = listen_on(port);
            return taken_again >= 0;
        },
        500))
        << "the port stayed taken after Disconnect";
    if (taken_again >= 0) ::close(taken_again);
    s.reset();
    EXPECT_TRUE(wait([&] { return !gone; })) << "the Tunnels window outlived its session";
}

TEST_F(SshTunnelsUi, TakenPortShowsInTheStatusLineAndTheWindowNotInTheTerminal) {
    int port = 0;
    const int other = listen_on(0, &port);
    ASSERT_GE(other, 0);
    const int good = testsupport::free_port();
    const int id = open(record({to_http(port), to_http(good)}));
    auto s = ssh(id);
    ASSERT_TRUE(s);
    const QString text = QStringLiteral("Tunnel 127.0.0.1:%1: address already in use").arg(port);
    EXPECT_TRUE(wait([&] { return status(s).contains(text); }, 3000)) << status(s).toStdString();
    SshTunnelsWindow* w = open_tunnels_window(s);
    ASSERT_TRUE(w);
    EXPECT_TRUE(wait([&] { return cell(w, port, Row::state_column) == "address already in use"; }))
        << cell(w, port, Row::state_column).toStdString();
    // Readable where it stands: the session in its cell of the 2 x 2 grid shows
    // the whole sentence; the window's cell is as wide as its text and has the
    // sentence as tooltip.
    EXPECT_EQ(mw->registry().sessions().size(), 1u);
    auto* identity = dynamic_cast<ElidingLabel*>(s->server_identity_label());
    ASSERT_NE(identity, nullptr);
    EXPECT_TRUE(identity->isVisible());
    EXPECT_LT(s->master()->width(), mw->width() / 2) << "not in a grid cell";
    const auto faults = testsupport::bar_faults(*s, false);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_TRUE(identity->shown_text().contains(text)) << identity->shown_text().toStdString();
    // With the main window as narrow as it goes, the first row of the bar is
    // too short for it on one line: it takes two, and shows every word.
    const QSize full = mw->size();
    const int wide_cell = s->master()->width();
    mw->resize(600, 700);
    ASSERT_TRUE(wait([&] { return s->master()->width() < wide_cell; }));
    wait([] { return false; }, 100);
    const auto narrow_faults = testsupport::bar_faults(*s, false);
    EXPECT_TRUE(narrow_faults.empty()) << narrow_faults.front();
    EXPECT_TRUE(testsupport::wraps_whole(*identity)) << identity->shown_text().toStdString();
    EXPECT_TRUE(identity->shown_text().contains(QLatin1Char('\n')))
        << "one line in " << identity->width() << " px";
    EXPECT_TRUE(identity->shown_text().simplified().contains(text))
        << identity->shown_text().toStdString();
    mw->resize(full);
    EXPECT_TRUE(wait([&] { return identity->shown_text() == identity->text(); }));
    auto* taken_row = row_of(w, port);
    ASSERT_NE(taken_row, nullptr);
    EXPECT_EQ(taken_row->toolTip(Row::state_column), text);
    EXPECT_GE(w->list->header()->sectionSize(Row::state_column),
              w->list->fontMetrics().horizontalAdvance(taken_row->text(Row::state_column)));
    // The session goes on, with its other forward.
    EXPECT_TRUE(s->is_connected());
    EXPECT_EQ(curl(url(good, "small.txt")), "tunnel works\n");
    EXPECT_EQ(terminal(s).find("already in use"), std::string::npos) << terminal(s);
    EXPECT_EQ(terminal(s).find("Tunnel"), std::string::npos) << terminal(s);

    // And takes a new one: a dynamic forward, picked by keys, has no target
    // and proxies by name; 0.0.0.0 is warned about before it is used.
    w->kind_combo->setFocus();
    while (w->kind_combo->currentText() != "Dynamic" && w->kind_combo->currentIndex() < 2)
        QTest::keyClick(w->kind_combo, Qt::Key_Down);
    ASSERT_EQ(w->kind_combo->currentText(), "Dynamic");
    EXPECT_FALSE(w->target_host_entry->isVisible());
    EXPECT_FALSE(w->target_port_entry->isVisible());
    w->bind_address_entry->selectAll();
    QTest::keyClicks(w->bind_address_entry, "0.0.0.0");
    EXPECT_TRUE(w->warning_label->text().contains("0.0.0.0"));
    w->bind_address_entry->selectAll();
    QTest::keyClicks(w->bind_address_entry, "127.0.0.1");
    EXPECT_TRUE(w->warning_label->text().isEmpty());
    const int socks = testsupport::free_port();
    QTest::keyClicks(w->bind_port_entry, QString::number(socks));
    QTest::keyClick(w->bind_port_entry, Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return cell(w, socks, Row::state_column) == "listening"; }, 3000))
        << cell(w, socks, Row::state_column).toStdString();
    EXPECT_EQ(cell(w, socks, Row::target_column), "SOCKS5");
    EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                   " http://localhost:" + std::to_string(http->port()) + "/small.txt"),
              "tunnel works\n");
    ::close(other);
}

TEST_F(SshTunnelsUi, KilledConnectionReconnectsAndTheForwardWorksAgain) {
    const int port = testsupport::free_port();
    const int id = open(record({to_http(port)}));
    auto s = ssh(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(curl(url(port, "small.txt")), "tunnel works\n");
    auto first = s->connection();
    sshd.kill_connections();
    ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 8000)) << "drop not detected";
    // The listener stays through the loss.
    EXPECT_EQ(listen_on(port), -1) << "the port was let go on a lost link";
    ASSERT_TRUE(wait([&] { return set_up(s) && s->connection() != first; }, 20000))
        << "no reconnection";
    EXPECT_EQ(curl(url(port, "one.bin"), true), http->one_hash());
}

// What the user changed in the window outlives the session: closing the main
// window keeps the running forwards for the next start (not the stopped or
// removed ones, and the saved connection stays as it was); after the restore
// the added forward listens again by itself.
TEST_F(SshTunnelsUi, ForwardsChangedInTheWindowComeBackWithTheRestoredSession) {
    const int saved_port = testsupport::free_port();
    const int id = open(record({to_http(saved_port)}));
    auto s = ssh(id);
    ASSERT_TRUE(s);
    SshTunnelsWindow* w = open_tunnels_window(s);
    ASSERT_TRUE(w);
    const int added = testsupport::free_port();
    ASSERT_TRUE(add_in_window(w, added)) << cell(w, added, Row::state_column).toStdString();
    const int stopped = testsupport::free_port();
    ASSERT_TRUE(add_in_window(w, stopped));
    click_for(w, stopped, w->stop_button);
    ASSERT_TRUE(wait([&] { return cell(w, stopped, Row::state_column) == "stopped"; }, 3000));
    click_for(w, saved_port, w->remove_button);
    ASSERT_TRUE(wait([&] { return row_of(w, saved_port) == nullptr; }, 3000));
    EXPECT_EQ(curl(url(added, "small.txt")), "tunnel works\n");

    // The user closes the main window.
    s.reset();
    QPointer<MainAppWindow> closing = mw.release();
    closing->close();
    ASSERT_TRUE(wait([&] { return !closing; })) << "the main window stayed";
    ASSERT_TRUE(wait([] { return testsupport::threads_named("ssh-tunnels") == 0; }, 5000));
    ASSERT_TRUE(port_free(added)) << "the closed session kept its port";

    // The next start offers the session; restored, its forwards are the ones
    // that ran, and nothing changed the saved connection.
    mw.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    RestoreSessionDialog* offer = nullptr;
    ASSERT_TRUE(wait([&] { return (offer = mw->findChild<RestoreSessionDialog*>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(offer));
    QTest::mouseClick(offer->restore_button, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return set_up(ssh(0)); }, 20000)) << "the session was not restored";
    auto back = ssh(0);
    EXPECT_EQ(detail_tunnels(back->details()),
              (std::vector<StoredTunnel>{to_http(added)}));
    EXPECT_EQ(curl(url(added, "small.txt")), "tunnel works\n");
    EXPECT_TRUE(port_free(stopped)) << "a stopped forward came back";
    EXPECT_TRUE(port_free(saved_port)) << "a removed forward came back";
    EXPECT_EQ(saved_forwards(), (std::vector<StoredTunnel>{to_http(saved_port)}));
}

// "Save to connection" writes the listed forwards (a stopped one too) into the
// saved connection after the user's yes, nothing after a no, and tells when
// no saved connection is this session's.
TEST_F(SshTunnelsUi, SaveToConnectionAsksAndWritesTheListedForwards) {
    const int saved_port = testsupport::free_port();
    const int id = open(record({to_http(saved_port)}));
    auto s = ssh(id);
    ASSERT_TRUE(s);
    SshTunnelsWindow* w = open_tunnels_window(s);
    ASSERT_TRUE(w);
    const int added = testsupport::free_port();
    ASSERT_TRUE(add_in_window(w, added));
    click_for(w, saved_port, w->stop_button);
    ASSERT_TRUE(wait([&] { return cell(w, saved_port, Row::state_column) == "stopped"; }, 3000));
    EXPECT_TRUE(w->save_button->isVisible());

    // A saved connection to another port is not this session's: nothing to write to.
    ConnectionDetails other = record({to_http(saved_port)});
    other["port"] = testsupport::free_port();
    mw->stores().cred_manager->save_credentials(SavedConnections{{"Work", {other}}});
    dialogs::take_asked();
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    auto told = dialogs::take_asked();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, "No saved connection has this session's host, port and user.");
    EXPECT_EQ(detail_text(mw->stores().cred_manager->load_credentials()["Work"].front(), "port"),
              detail_text(other, "port"));
    mw->stores().cred_manager->save_credentials(SavedConnections{{"Work", {record({to_http(saved_port)})}}});

    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Save to connection");
    EXPECT_EQ(asked[0].text,
              "Replace the forwards saved with \"tunnels@sshd\" by the 2 listed here?");
    EXPECT_EQ(saved_forwards(), (std::vector<StoredTunnel>{to_http(saved_port)}));

    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    EXPECT_EQ(dialogs::take_asked().size(), 1u);
    EXPECT_EQ(saved_forwards(), (std::vector<StoredTunnel>{to_http(saved_port), to_http(added)}));
}

}  // namespace

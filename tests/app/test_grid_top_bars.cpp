// The 2 × 2 grid and the sessions' top bars on a real X display, in a window
// of 1366 × 768 and of 1920 × 1080, against real servers: the four cells take
// a quarter of the right pane each with 2 px around them, whatever they hold;
// in every top bar nothing overlaps, every button shows its whole caption,
// and the identity label shows all of what tells the sessions apart ("srv-2500"
// from "srv-2501", " [IDLE]", "Reconnect Failed. Retrying..."). A figure that
// must be cut, or an identity label longer than its cell, says its full
// text as tooltip and accessible name. Every terminal session logs, so its
// bar holds the "REC" mark too.
// With TOVARIN_SCREENSHOT_DIR set, each size is saved there as a PNG.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "active_main_window.h"
#include "app/idle_supervisor.h"
#include "app/main_app_window.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/timing.h"
#include "core/connection_details.h"
#include "sessions/eliding_label.h"
#include "sessions/ftp_session.h"
#include "sessions/line_terminal_session.h"
#include "sessions/session_log_feed.h"
#include "sessions/terminal_view.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_statistics_poller.h"
#include "storage/settings_manager.h"
#include "support/socat_pty_fixture.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/top_bar_faults.h"
#include "support/vsftpd_fixture.h"
#include "test_session_kind.h"

namespace {

using namespace std::chrono_literals;
using testsupport::bar_faults;
using testsupport::joined_lines;
using testsupport::str;

struct WindowSize {
    const char* name;
    int width;
    int height;
};
const WindowSize SIZES[] = {{"1366x768", 1366, 768}, {"1920x1080", 1920, 1080}};

// The session's "REC" mark, shown.
bool logs_shown(const BaseSession& s) {
    auto* mark =
        s.master() ? s.master()->findChild<QLabel*>(QStringLiteral("session_log_mark")) : nullptr;
    return mark && mark->isVisible() &&
           mark->text() == QString::fromUtf8(SessionLogFeed::MARK_TEXT);
}

// A click at local in target, delivered to its window as the display server
// delivers it.
void click(QWidget* target, QPoint local, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* top = target->window();
    const QPoint at = target->mapTo(top, local);
    QTest::mouseMove(top->windowHandle(), at);
    QTest::mouseClick(top->windowHandle(), button, Qt::NoModifier, at);
}

// A listener of the test's own on a free port of 127.0.0.1, as another
// program holds it; closed with the object.
struct TakenPort {
    int fd = -1;
    int port = 0;
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~TakenPort() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole rows a line terminal shows.
int terminal_rows(const SSHSession& s) {
    const TerminalView* v = s.terminal().view();
    return v && v->isVisible() ? v->viewport()->height() / v->fontMetrics().lineSpacing() : -1;
}

}  // namespace

class GridTopBars : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;

    void SetUp() override {
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        // A dropped link is found quickly; the next attempt waits long, so
        // the failure stays on show.
        timing().link_check_ms = 300;
        timing().reconnect_base_s = 3600;
        timing().reconnect_cap_s = 3600;
        SettingsManager settings;
        Settings st = settings.load_settings();
        SessionLogSettings logs;
        logs.enabled = true;
        logs.folder = (home.path() / "logs").string();
        set_settings_session_logs(st, logs);
        ASSERT_TRUE(settings.save_settings(st));
        open_active_main_window(w);
    }
    void TearDown() override {
        if (w) remove_all_sessions(*w);
        close_main_window(w);
    }

    QWidget* main_area() const { return w->grid().right_pane()->parentWidget(); }

    // The window at size, its layout settled.
    void resize_to(const WindowSize& size) {
        w->resize(size.width, size.height);
        ASSERT_TRUE(pump_until([&] {
            QFrame* pane = w->grid().right_pane();
            return w->size() == QSize(size.width, size.height) && !w->layout_pending() &&
                   pane->width() == main_area()->width() - pane->x() - 5 &&
                   pane->height() == main_area()->height();
        })) << size.name
            << ": window " << w->width() << "x" << w->height();
        pump_for(100ms);  // the bars' and cells' layouts follow
    }

    // The four cells: equal (± 1 px), 2 px from the pane's edges and 4 px
    // (2 + 2) from each other, the container filling the right pane.
    std::vector<std::string> grid_faults() const {
        std::vector<std::string> out;
        QWidget* area = w->grid().content_area();
        if (!area->isVisible()) return {"the grid is not shown"};
        if (area->geometry() != w->grid().right_pane()->rect())
            out.push_back("grid " + str(area->geometry()) + " in pane " +
                          str(w->grid().right_pane()->rect()));
        QRect v[4];
        for (int k = 0; k < 4; ++k) v[k] = w->grid().viewport(k)->geometry();
        for (int k = 1; k < 4; ++k)
            if (std::abs(v[k].width() - v[0].width()) > 1 ||
                std::abs(v[k].height() - v[0].height()) > 1)
                out.push_back("viewport " + std::to_string(k) + " " + str(v[k]) +
                              " against viewport 0 " + str(v[0]));
        if (v[0].topLeft() != QPoint(2, 2)) out.push_back("viewport 0 at " + str(v[0]));
        if (v[1].left() - v[0].right() - 1 != 4 || v[3].left() - v[2].right() - 1 != 4)
            out.push_back("columns " + str(v[0]) + " | " + str(v[1]));
        if (v[2].top() - v[0].bottom() - 1 != 4 || v[3].top() - v[1].bottom() - 1 != 4)
            out.push_back("rows " + str(v[0]) + " / " + str(v[2]));
        if (area->width() - v[1].right() - 1 != 2 || area->height() - v[3].bottom() - 1 != 2)
            out.push_back("right or bottom margin: " + str(v[3]) + " in " + str(area->rect()));
        // A session's frame fills its cell.
        for (const auto& [vp, sid] : w->grid().view_map()) {
            QFrame* f = w->grid().session_frame(sid);
            if (f && f->isVisible() && f->geometry() != w->grid().viewport(vp)->rect())
                out.push_back("session frame " + str(f->geometry()) + " in viewport " +
                              std::to_string(vp) + " " + str(w->grid().viewport(vp)->rect()));
        }
        return out;
    }

    std::shared_ptr<SSHSession> open_ssh(const testsupport::SshdFixture& server,
                                         const std::string& label) {
        const int id = w->registry().next_session_id();
        w->add_session(server.login_record(label));
        std::shared_ptr<SSHSession> s;
        const bool up = pump_until(
            [&] {
                s = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
                return s && s->shell_channel() && s->terminal().input() && !w->layout_pending();
            },
            20s);
        EXPECT_TRUE(up) << "SSH session " << label << " did not come up";
        return up ? s : nullptr;
    }

    std::shared_ptr<BaseSession> open(const ConnectionDetails& d) {
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<BaseSession> s;
        const bool up = pump_until(
            [&] {
                s = w->registry().session(id);
                if (auto* f = dynamic_cast<FTPSession*>(s.get()))
                    return f->remote_tree && f->remote_tree->topLevelItemCount() > 0 &&
                           !w->layout_pending();
                return s && s->is_connected() && s->terminal_output() && !w->layout_pending();
            },
            20s);
        EXPECT_TRUE(up) << d.dump() << " did not come up";
        return up ? s : nullptr;
    }

    // Right click on the session's sidebar entry, then "Display in Viewport"
    // and item, as the user clicks them.
    void display_in_viewport_from_menu(int id, const QString& item) {
        QTreeWidget* tree = w->sidebar().session_sidebar_tree();
        const QPoint at = tree->visualItemRect(w->sidebar().sidebar_entry(id)).center();
        click(tree->viewport(), at, Qt::RightButton);
        auto click_in_popup = [&](const QString& text) {
            QMenu* menu = nullptr;
            QAction* action = nullptr;
            const bool open = pump_until([&] {
                menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu || !menu->isVisible()) return false;
                for (QAction* a : menu->actions())
                    if (a->text() == text) action = a;
                return action != nullptr;
            });
            ASSERT_TRUE(open) << "no menu with " << text.toStdString();
            click(menu, menu->actionGeometry(action).center());
        };
        click_in_popup(QStringLiteral("Display in Viewport"));
        click_in_popup(item);
        ASSERT_TRUE(pump_until([&] { return !QApplication::activePopupWidget(); }));
        ASSERT_TRUE(pump_until([&] { return !w->layout_pending(); }));
    }

    void save_screenshot(const std::string& name) {
        const char* dir = std::getenv("TOVARIN_SCREENSHOT_DIR");
        if (!dir || !*dir) return;
        const QString file = QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png";
        EXPECT_TRUE(w->grab().save(file, "PNG")) << file.toStdString();
    }
};

TEST_F(GridTopBars, EachCellTakesAQuarterWithOneSessionAndAfterViewport4) {
    auto s = open_ssh(sshd, "srv-2500");
    ASSERT_TRUE(s);
    for (const WindowSize& size : SIZES) {
        resize_to(size);
        EXPECT_EQ(joined_lines(grid_faults()), "") << size.name << ", one session in viewport 1";
    }
    display_in_viewport_from_menu(s->session_id(), QStringLiteral("Viewport 4"));
    ASSERT_EQ(w->grid().view_map().size(), 1u);
    EXPECT_EQ(w->grid().view_map().begin()->first, 3);
    for (const WindowSize& size : SIZES) {
        resize_to(size);
        EXPECT_EQ(joined_lines(grid_faults()), "") << size.name << ", after Viewport 4";
        EXPECT_EQ(joined_lines(bar_faults(*s)), "") << size.name;
    }

    // The single view still fills the pane, 5 px in.
    click(s->maximize_btn(), s->maximize_btn()->rect().center());
    ASSERT_TRUE(
        pump_until([&] { return !w->layout_pending() && w->grid().view_mode() == "solo"; }));
    pump_for(50ms);
    EXPECT_EQ(w->grid().session_frame(s->session_id())->geometry(),
              w->grid().right_pane()->rect().adjusted(5, 5, -5, -5));
    EXPECT_EQ(joined_lines(bar_faults(*s)), "");
    EXPECT_EQ(s->maximize_btn()->text(), QStringLiteral("Restore Grid"));
}

TEST_F(GridTopBars, FourSshSessionsShowTheirWholeIdentityAndStatus) {
    testsupport::SshdFixture dropping;
    dropping.trust_host_key(home.path() / ".ssh" / "known_hosts");
    std::vector<std::shared_ptr<SSHSession>> s;
    s.push_back(open_ssh(sshd, "srv-2500"));
    s.push_back(open_ssh(dropping, "srv-2501"));
    s.push_back(open_ssh(dropping, "srv-2502"));
    s.push_back(open_ssh(sshd, "srv-2503"));
    for (const auto& x : s) ASSERT_TRUE(x);
    for (const auto& x : s)
        ASSERT_TRUE(pump_until([&] { return logs_shown(*x); })) << x->tab_text().toStdString();
    // Real figures in every bar before anything drops.
    ASSERT_TRUE(pump_until(
        [&] {
            for (const auto& x : s)
                if (x->statistics().ram_label()->text() == "RAM: --/--" ||
                    x->statistics().cpu_label()->text() == "CPU: -- %" ||
                    x->statistics().storage_label()->text() == "Disk: --/--")
                    return false;
            return true;
        },
        20s));

    // srv-2500 idle; srv-2501 lost and failing to reconnect; srv-2502 the
    // same while idle, the longest text the identity label takes.
    w->idle().set_sessions_idle(std::vector<int>{s[0]->session_id(), s[2]->session_id()}, true);
    dropping.stop();
    const QString failed = QStringLiteral("Reconnect Failed. Retrying...");
    auto identity = [&](int i) { return s[i]->server_identity_label()->text(); };
    ASSERT_TRUE(pump_until([&] { return identity(1).endsWith(failed); }, 20s))
        << identity(1).toStdString();
    ASSERT_TRUE(pump_until([&] { return identity(2).endsWith(failed + " [IDLE]"); }, 20s))
        << identity(2).toStdString();
    EXPECT_TRUE(identity(0).endsWith(QStringLiteral("srv-2500 [IDLE]")))
        << identity(0).toStdString();
    EXPECT_TRUE(identity(3).endsWith(QStringLiteral(" srv-2503"))) << identity(3).toStdString();
    ASSERT_TRUE(pump_until([&] { return !w->layout_pending(); }));

    for (const WindowSize& size : SIZES) {
        resize_to(size);
        EXPECT_EQ(joined_lines(grid_faults()), "") << size.name;
        for (const auto& x : s) EXPECT_EQ(joined_lines(bar_faults(*x)), "") << size.name;
        save_screenshot(std::string("grid-ssh-") + size.name);
    }
}

TEST_F(GridTopBars, TelnetSerialAndFtpBarsFitBesideAnSshSession) {
    testsupport::TelnetdFixture telnetd;
    testsupport::VsftpdFixture vsftpd(true);
    testsupport::SocatPtyFixture pty;
    FTPSession::ca_file_for_tests = vsftpd.ca_file();
    struct ForgetCa {
        ~ForgetCa() { FTPSession::ca_file_for_tests.clear(); }
    } forget_ca;
    std::vector<std::shared_ptr<BaseSession>> s;
    s.push_back(open_ssh(sshd, "srv-2500"));
    const std::string long_label =
        "core-switch-2500 in rack 12 of the north hall, second floor, by the door to the "
        "loading bay";
    s.push_back(open({{"protocol", "Telnet"},
                      {"label", long_label},
                      {"host", "127.0.0.1"},
                      {"port", telnetd.port()}}));
    s.push_back(open({{"protocol", "Serial (COM)"},
                      {"label", "ups-console-2500"},
                      {"port_path", pty.device_path()},
                      {"baud", 115200}}));
    s.push_back(open({{"protocol", "FTP/FTPS"},
                      {"label", "files-2500"},
                      {"host", "127.0.0.1"},
                      {"port", vsftpd.port()},
                      {"user", testsupport::VsftpdFixture::USER},
                      {"pass", testsupport::VsftpdFixture::password()},
                      {"secure", true}}));
    for (const auto& x : s) ASSERT_TRUE(x);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(pump_until([&] { return logs_shown(*s[i]); })) << i;
    w->idle().set_sessions_idle(
        std::vector<int>{s[1]->session_id(), s[2]->session_id(), s[3]->session_id()}, true);
    ASSERT_TRUE(pump_until([&] {
        for (size_t i = 1; i < s.size(); ++i)
            if (!s[i]->server_identity_label()->text().endsWith(" [IDLE]")) return false;
        return !w->layout_pending();
    }));
    auto* telnet_identity = dynamic_cast<ElidingLabel*>(s[1]->server_identity_label());
    ASSERT_TRUE(telnet_identity);
    const QString full = telnet_identity->text();
    for (const WindowSize& size : SIZES) {
        resize_to(size);
        EXPECT_EQ(joined_lines(grid_faults()), "") << size.name;
        for (size_t i = 0; i < s.size(); ++i)
            EXPECT_EQ(joined_lines(bar_faults(*s[i], i == 1)), "") << size.name;
        save_screenshot(std::string("grid-kinds-") + size.name);
        if (std::string(size.name) != "1366x768") {
            // Room enough in the larger cell: whole on its two lines, and no
            // tooltip repeating it.
            EXPECT_TRUE(testsupport::wraps_whole(*telnet_identity))
                << telnet_identity->shown_text().toStdString();
            EXPECT_EQ(telnet_identity->toolTip(), QString()) << size.name;
            continue;
        }
        // Too long for two lines of the smaller cell: cut in the middle of
        // its second line, so its start and the idle mark stay in sight; the
        // full text on hover and for screen readers.
        ASSERT_TRUE(telnet_identity->is_elided());
        ASSERT_EQ(telnet_identity->shown_text().count(QLatin1Char('\n')), 1)
            << telnet_identity->shown_text().toStdString();
        const QString shown = telnet_identity->shown_text().replace(QLatin1Char('\n'), QLatin1Char(' '));
        const qsizetype cut = shown.indexOf(QChar(0x2026));
        ASSERT_GT(cut, 0) << shown.toStdString();
        EXPECT_TRUE(full.startsWith(shown.left(cut))) << shown.toStdString();
        EXPECT_TRUE(full.endsWith(shown.mid(cut + 1))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral(" [IDLE]"))) << shown.toStdString();
        EXPECT_GT(cut, 15) << "the start of the label tells it apart";
        EXPECT_EQ(telnet_identity->accessibleName(), full);
        QWidget* top = w.get();
        const QPoint at = telnet_identity->mapTo(top, telnet_identity->rect().center());
        QTest::mouseMove(top->windowHandle(), at - QPoint(5, 0));
        QTest::mouseMove(top->windowHandle(), at);
        EXPECT_TRUE(pump_until([&] { return QToolTip::isVisible() && QToolTip::text() == full; }))
            << "tooltip: " << QToolTip::text().toStdString();
        QToolTip::hideText();
    }
}

// In the narrowest window, a forward's port taken by another program: the
// sentence that says so wraps onto a second line of its cell's top bar and
// shows whole, the bar keeps every widget whole and grows by less than a
// line, and the line terminal below shows as many rows as its neighbour's.
TEST_F(GridTopBars, TakenPortSentenceShowsWholeInTheNarrowestWindow) {
    TakenPort taken;
    ASSERT_GT(taken.port, 0);
    std::vector<std::shared_ptr<SSHSession>> s;
    {
        ConnectionDetails d = sshd.login_record("srv-2500");
        set_detail_tunnels(d, {StoredTunnel{"local", "127.0.0.1", taken.port, "127.0.0.1", 9}});
        const int id = w->registry().next_session_id();
        w->add_session(d);
        ASSERT_TRUE(pump_until(
            [&] {
                auto x = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
                if (x && x->shell_channel() && x->terminal().input() && !w->layout_pending())
                    s.push_back(x);
                return !s.empty();
            },
            20s));
    }
    for (const char* label : {"srv-2501", "srv-2502", "srv-2503"}) s.push_back(open_ssh(sshd, label));
    for (const auto& x : s) ASSERT_TRUE(x);
    const QString sentence =
        QStringLiteral("Tunnel 127.0.0.1:%1: address already in use").arg(taken.port);
    auto* status = dynamic_cast<ElidingLabel*>(s[0]->server_identity_label());
    ASSERT_TRUE(status);
    ASSERT_TRUE(pump_until([&] { return status->text().contains(sentence); }, 10s))
        << status->text().toStdString();

    // As narrow as the window goes.
    w->resize(600, 600);
    ASSERT_TRUE(pump_until([&] { return !w->layout_pending() && w->width() < 1366; }))
        << w->width();
    pump_for(150ms);
    ASSERT_EQ(w->grid().view_map().size(), 4u);
    EXPECT_EQ(joined_lines(grid_faults()), "");
    for (const auto& x : s) EXPECT_EQ(joined_lines(bar_faults(*x)), "") << w->width();

    const QStringList lines = status->shown_text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), 2) << status->shown_text().toStdString() << " in " << status->width();
    EXPECT_TRUE(lines.join(QLatin1Char(' ')).contains(sentence)) << status->shown_text().toStdString();
    const QRect inner = status->contentsRect();
    for (const QString& line : lines)
        EXPECT_LE(status->fontMetrics().horizontalAdvance(line), inner.width()) << line.toStdString();
    EXPECT_GE(inner.height(), static_cast<int>(lines.size()) * status->fontMetrics().height());
    EXPECT_TRUE(status->toolTip().isEmpty()) << "shown whole, yet a tooltip";

    // Beside it, a one-line identity: the second line takes less than a line
    // more of the bar (it stands mostly in the buttons' height), and the
    // terminal below shows as many rows.
    QWidget* bar = status->parentWidget();
    QWidget* neighbour_bar = s[1]->server_identity_label()->parentWidget();
    EXPECT_LT(bar->height() - neighbour_bar->height(), status->fontMetrics().height())
        << bar->height() << " against " << neighbour_bar->height();
    EXPECT_GT(terminal_rows(*s[0]), 0);
    EXPECT_EQ(terminal_rows(*s[0]), terminal_rows(*s[1]));
    save_screenshot("grid-taken-port-narrowest");
}

// The Telnet and FTP sessions in the real main window against hostile peers
// of the tests' own (tests/support/hostile_peer.py): a Telnet peer that never
// reads, and FTP servers whose listings pass the limits. The window stays
// responsive, memory stays bounded, and the user is told what happened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>

#include "app/main_app_window.h"
#include "app/viewport_grid.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "core/ftp_list_line.h"
#include "protocols/telnet/telnet_client.h"
#include "sessions/ftp_session.h"
#include "sessions/telnet_session.h"
#include "sessions/terminal_view.h"
#include "support/event_loop.h"
#include "support/session_window.h"
#include "support/hostile_peer_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

using namespace std::chrono_literals;
using testsupport::HostilePeerFixture;
using testsupport::wait_until;

namespace {

// Far above what a queued key press or a close costs here; far below the
// minutes they waited for such a peer before.
constexpr auto kPrompt = 2s;
constexpr size_t kMemoryBound = 64 * 1024 * 1024;

class HostilePeerSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testsupport::open_session_window(mw));
    }
    void TearDown() override {
        testsupport::close_session_window(mw);
    }

    template <class Kind>
    std::shared_ptr<Kind> open(const ConnectionDetails& record,
                               const std::function<bool(Kind&)>& ready) {
        const int id = mw->registry().next_session_id();
        mw->add_session(record);
        std::shared_ptr<Kind> s;
        wait_until(
            [&] {
                s = std::dynamic_pointer_cast<Kind>(mw->registry().session(id));
                return s && ready(*s);
            },
            15s);
        return s;
    }

    // The event loop turns within the time: nothing on the UI thread waits.
    bool loop_turns() {
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        return wait_until([&] { return ticked; }, kPrompt);
    }

    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
};

// --- Telnet: a peer that never reads ---

struct TelnetCase {
    const char* name;
    const char* mode;   // of hostile_peer.py telnet-flood
    size_t line_bytes;  // of each line the user sends while it runs
};

class TelnetPeerNeverReads : public HostilePeerSessions,
                             public ::testing::WithParamInterface<TelnetCase> {};

TEST_P(TelnetPeerNeverReads, TypingStaysPromptAndTheSessionSaysWhyItClosed) {
    const TelnetCase& c = GetParam();
    HostilePeerFixture peer({"telnet-flood", "--mode", c.mode});
    const ConnectionDetails record{
        {"protocol", "Telnet"}, {"label", "hostile"}, {"host", "127.0.0.1"}, {"port", peer.port()}};
    auto s = open<TelnetSession>(record, [](TelnetSession& t) {
        return t.output_area && t.output_area->toPlainText().contains("hostile-ready");
    });
    ASSERT_TRUE(s) << peer.log();
    const size_t rss0 = testsupport::resident_bytes();
    const QString expected = QStringLiteral("[ERROR] Connection closed: %1.")
                                 .arg(QString::fromUtf8(telnet::TelnetClient::SEND_BUFFER_FULL));

    // The user keeps typing: each line leaves the field at once, while the
    // peer takes nothing, until the connection has ended (then the line
    // stays in the field, as for any line that cannot be sent).
    const QString line(static_cast<qsizetype>(c.line_bytes), QLatin1Char('y'));
    int typed = 0;
    bool typing = true;
    const auto t0 = std::chrono::steady_clock::now();
    while (!s->output_area->toPlainText().contains(expected) &&
           std::chrono::steady_clock::now() - t0 < 30s) {
        if (typing && s->terminal_input->isEnabled()) {
            s->terminal_input->setFocus();
            s->terminal_input->setText(line + QString::number(typed));
            QTest::keyClick(s->terminal_input, Qt::Key_Return);
            if (!s->terminal_input->text().isEmpty()) {
                EXPECT_FALSE(s->tn->is_open()) << "line " << typed << " stayed on an open link";
                typing = false;
            }
            ++typed;
        }
        ASSERT_TRUE(loop_turns()) << "the window stopped after " << typed << " lines";
    }
    ASSERT_TRUE(s->output_area->toPlainText().contains(expected))
        << "after " << typed
        << " lines: " << s->output_area->toPlainText().right(300).toStdString();
    EXPECT_FALSE(s->terminal_input->isEnabled()) << "nothing more can be typed";
    EXPECT_FALSE(s->is_connected());
    ASSERT_TRUE(s->server_identity_label());
    EXPECT_TRUE(s->server_identity_label()->text().contains("Connection Closed"))
        << s->server_identity_label()->text().toStdString();
    EXPECT_TRUE(mw->registry().is_registered(s->session_id())) << "the pane stays to be read";
    EXPECT_LT(testsupport::resident_bytes(), rss0 + kMemoryBound);
    if (std::string(c.mode) == "flood") {
        EXPECT_TRUE(peer.wait_for_log("client-closed", kPrompt)) << peer.log();
    }

    const int id = s->session_id();
    QPointer<QFrame> frame = mw->grid().session_frame(id);
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    EXPECT_TRUE(
        wait_until([&] { return !mw->registry().is_registered(id) && frame.isNull(); }, kPrompt));
}

INSTANTIATE_TEST_SUITE_P(Peers, TelnetPeerNeverReads,
                         ::testing::Values(TelnetCase{"FloodsNegotiation", "flood", 10},
                                           TelnetCase{"SilentWhileTheUserTypes", "silent", 30000}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// --- FTP: listings past the limits ---

struct FtpCase {
    const char* name;
    std::vector<std::string> peer_args;
    ftp_list::Cut cut;
    int rows;  // in the remote tree, ".." included
};

class FtpListingPastLimits : public HostilePeerSessions,
                             public ::testing::WithParamInterface<FtpCase> {};

TEST_P(FtpListingPastLimits, BrowserShowsTheRowsBeforeTheCutAndANote) {
    const FtpCase& c = GetParam();
    std::vector<std::string> args{"ftp-list"};
    args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
    HostilePeerFixture peer(args);
    const ConnectionDetails record{{"protocol", "FTP/FTPS"}, {"label", "hostile"},
                                   {"host", "127.0.0.1"},    {"port", peer.port()},
                                   {"user", "anyone"},       {"pass", ""},
                                   {"secure", false}};
    const size_t rss0 = testsupport::resident_bytes();
    // Shown: the note is checked as the user sees it.
    auto s = open<FTPSession>(
        record, [](FTPSession& f) { return f.remote_tree && f.remote_tree->isVisible(); });
    ASSERT_TRUE(s) << peer.log();
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 30s));
    EXPECT_TRUE(loop_turns());
    ASSERT_TRUE(s->remote_tree);
    EXPECT_EQ(s->remote_tree->topLevelItemCount(), c.rows);
    ASSERT_GE(s->remote_tree->topLevelItemCount(), 3);
    EXPECT_EQ(s->remote_tree->topLevelItem(1)->text(0).toStdString(), "docs");
    EXPECT_EQ(s->remote_tree->topLevelItem(2)->text(0).toStdString(), "notes.txt");
    ASSERT_TRUE(s->remote_note);
    if (c.cut == ftp_list::Cut::none) {
        EXPECT_FALSE(s->remote_note->isVisible());
    } else {
        EXPECT_TRUE(s->remote_note->isVisible());
        EXPECT_EQ(s->remote_note->text().toStdString(), ftp_list::cut_text(c.cut));
    }
    EXPECT_LT(testsupport::resident_bytes(), rss0 + kMemoryBound);

    const int id = s->session_id();
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !mw->registry().is_registered(id); }, kPrompt));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpListingPastLimits,
    ::testing::Values(
        FtpCase{"WithinTheLimits", {"--listing", "lines", "--count", "3"}, ftp_list::Cut::none, 6},
        FtpCase{"LineThatNeverEnds", {"--listing", "endless-line"}, ftp_list::Cut::long_line, 3},
        FtpCase{"MoreEntriesThanAllowed",
                {"--listing", "lines", "--count", "100000"},
                ftp_list::Cut::too_many_lines,
                1 + 100'000}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace

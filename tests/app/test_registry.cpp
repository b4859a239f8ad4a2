// The session registry against a real main window: kinds, results, removal.
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <fstream>
#include <thread>

#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "main_window_fixture.h"
#include "sessions/placeholder_session.h"

namespace {

// Joins the labels of a session's frame with '|', so one comparison covers the whole view.
// isVisibleTo(f) asks whether a label would show if the frame did, so the result does not depend
// on the frame itself being on screen. An id without a frame gives an empty text.
QString frame_text(MainAppWindow* w, int id) {
    QStringList texts;
    if (QFrame* f = w->grid().session_frame(id))
        for (QLabel* l : f->findChildren<QLabel*>())
            if (l->isVisibleTo(f)) texts << l->text();
    return texts.join(QLatin1Char('|'));
}

// A file that cannot be opened fails the first getline and counts as 0 lines, so the login test
// can ask before anything has been written.
int count_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

TEST_F(MainWindowTest, FailedConnectIsRegisteredListedAsDisconnectedAndActive) {
    for (const char* behaviour : {"fail", "throw"}) {
        SCOPED_TRACE(behaviour);
        ConnectionDetails d = record("bad", behaviour);
        d["test_error"] = "Authentication failed";
        const int id = add(d);
        ASSERT_TRUE(w->registry().is_registered(id));
        EXPECT_EQ(entry_text(id), icon(ICON_DISCONNECTED) + " bad");
        EXPECT_EQ(w->registry().active_session_id(), id);
        EXPECT_TRUE(frame_text(w, id).contains("Connection Failed\nAuthentication failed"))
            << frame_text(w, id).toStdString();
        EXPECT_FALSE(w->registry().session(id)->is_connected());
    }
}

struct KindCase {
    const char* protocol;  // nullptr: no protocol key
    const char* kind;      // the kind made, "" for the placeholder
};

// MainWindowTest supplies the window and WithParamInterface adds GetParam(), so each row of the
// table runs against a window of its own.
class RegistryKinds : public MainWindowTest, public ::testing::WithParamInterface<KindCase> {};

// A known protocol must reach the factory in upper case and give a TestSession; any other value
// must give the placeholder. "Serial (COM)", for example, has to arrive as "SERIAL (COM)".
TEST_P(RegistryKinds, ProtocolPicksTheKind) {
    const KindCase c = GetParam();
    ConnectionDetails d = record("k");
    // A nullptr row removes the key altogether, which tests the default (SSH) rather than an empty
    // protocol.
    if (c.protocol)
        d["protocol"] = c.protocol;
    else
        d.erase("protocol");
    const int id = add(d);
    // The first character of "" is the terminating zero, so the "Gopher" and "rdp" rows take the
    // placeholder branch.
    if (*c.kind) {
        ASSERT_NE(test_session(id), nullptr);
        EXPECT_EQ(test_session(id)->kind, c.kind);
        EXPECT_EQ(test_session(id)->build_calls, 1);
        EXPECT_EQ(test_session(id)->finish_setup_calls, 1);
    } else {
        // The cast gives null for a TestSession, so it proves which class the factory made and not
        // just that a session exists.
        auto* p = dynamic_cast<PlaceholderSession*>(w->registry().session(id).get());
        ASSERT_NE(p, nullptr);
        // The protocol as the record holds it, not upper-cased.
        const QString expected = QStringLiteral("%1 k|Protocol '%2' is not implemented.")
                                     .arg(icon(ICON_LOCAL), QString::fromUtf8(c.protocol));
        // For the "Gopher" row the text ends in "Protocol 'Gopher' is not implemented.", with the
        // lower-case letters kept although the kind was looked up in upper case.
        EXPECT_TRUE(pump_until([&] { return frame_text(w, id) == expected; }))
            << frame_text(w, id).toStdString();
        // The icons differ on purpose: the frame label carries the local one, while the list entry
        // shows that the session is not connected.
        EXPECT_EQ(entry_text(id), icon(ICON_DISCONNECTED) + " k");
        // It never succeeds.
        EXPECT_FALSE(p->connect().ok);
        // The second call covers a retry: the first failure must not change the answer.
        EXPECT_FALSE(p->connect().ok);
    }
}

// Three spellings of Telnet must give one kind, and the nullptr row covers a record without the
// key. "rdp" shows that lower case alone does not turn an unknown protocol into a known one.
INSTANTIATE_TEST_SUITE_P(Table, RegistryKinds,
                         ::testing::Values(KindCase{"Telnet", "TELNET"},
                                           KindCase{"telnet", "TELNET"},
                                           KindCase{"TELNET", "TELNET"}, KindCase{nullptr, "SSH"},
                                           KindCase{"ssh", "SSH"}, KindCase{"FTP/FTPS", "FTP/FTPS"},
                                           KindCase{"Serial (COM)", "SERIAL (COM)"},
                                           KindCase{"Gopher", ""}, KindCase{"rdp", ""}));

TEST_F(MainWindowTest, SuccessShowsConnectedThenBuildsAndRecordsTheLoginOnce) {
    // The notice has to last long enough for the checks between it and the building of the view;
    // FastTiming sets only 60 ms.
    timing().connected_notice_ms = 400;
    const std::filesystem::path logins = home.path() / ".login_history.txt";
    // next_session_id() tells the id that the following add_session() will take without using it
    // up. Reading it first lets the test watch the session while its attempt is still running.
    const int id = w->registry().next_session_id();
    w->add_session(record("ok"));
    // test_session(id) is tested first because there may be no session to ask about until the
    // attempt has returned.
    ASSERT_TRUE(pump_until([&] { return test_session(id) && frame_text(w, id) == "Connected"; }));
    // The session exists by now, but its view is not built and its login not recorded until the
    // notice has had its time.
    EXPECT_EQ(test_session(id)->build_calls, 0);
    EXPECT_EQ(count_lines(logins), 0);
    ASSERT_TRUE(pump_until([&] { return test_session(id)->build_calls == 1; }));
    EXPECT_EQ(test_session(id)->finish_setup_calls, 1);
    EXPECT_EQ(count_lines(logins), 1);
    // The view must replace the notice, not be added below it.
    EXPECT_FALSE(frame_text(w, id).contains("Connected"));
    EXPECT_EQ(w->registry().active_session_id(), id);
}

// The "hang" record parks the attempt inside connect(), so the state between adding and
// registering lasts as long as the checks need.
TEST_F(MainWindowTest, ConnectingSessionHasAFrameInAViewportButNoEntry) {
    const int id = w->registry().next_session_id();
    w->add_session(record("slow", "hang"));
    // Gives the event loop time in which a registration or list entry made too early would show
    // up.
    pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(w->registry().is_registered(id));
    EXPECT_EQ(entry(id), nullptr);
    EXPECT_EQ(shown_in(id), 0);
    EXPECT_EQ(frame_text(w, id), "Connecting to slow...");
    TestSession::release_hung_connects();
    // The attempt is released and awaited before the test ends, so that no worker stays parked on
    // the gate.
    ASSERT_TRUE(pump_until([&] { return w->registry().is_registered(id); }));
}

// An empty label has two fallbacks: "new host" while connecting, and "Session" with the id once
// listed, so id 1 would read "Session 1".
TEST_F(MainWindowTest, RecordWithoutLabelConnectsAsNewHost) {
    const int id = w->registry().next_session_id();
    ConnectionDetails d = record("", "hang");
    w->add_session(d);
    pump_for(std::chrono::milliseconds(30));
    EXPECT_EQ(frame_text(w, id), "Connecting to new host...");
    TestSession::release_hung_connects();
    ASSERT_TRUE(pump_until([&] { return w->registry().is_registered(id); }));
    settle();
    EXPECT_EQ(entry_text(id), icon(ICON_LOCAL) + " Session " + QString::number(id));
}

TEST_F(MainWindowTest, SessionsAreListedInTheOrderTheirAttemptsReturn) {
    const int slow = w->registry().next_session_id();
    w->add_session(record("first-added", "hang"));
    const int quick = add(record("second-added"));
    TestSession::release_hung_connects();
    ASSERT_TRUE(pump_until([&] { return w->registry().is_registered(slow); }));
    settle();
    EXPECT_EQ(w->sidebar().sidebar_order(), (std::vector<int>{quick, slow}));
    std::vector<int> registered;
    for (const auto& [id, s] : w->registry().sessions()) registered.push_back(id);
    EXPECT_EQ(registered, (std::vector<int>{quick, slow}));
}

// Viewports 0 to 3 fill in the order of adding. The fifth session finds none free, which
// shown_in() reports as -1, yet it still becomes the active one.
TEST_F(MainWindowTest, FifthSessionIsNotShownAndBecomesActiveInStandby) {
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add(record("s" + std::to_string(i))));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(shown_in(ids[k]), k);
    EXPECT_EQ(shown_in(ids[4]), -1);
    EXPECT_EQ(w->registry().active_session_id(), ids[4]);
    EXPECT_EQ(entry_text(ids[4]), icon(ICON_STANDBY) + " s4");
    EXPECT_EQ(entry_colour(ids[4]), STANDBY_COLOR);
    // No pane accepts input: the active one is in no pane.
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(test_session(ids[k])->input->isEnabled()) << k;
}

TEST_F(MainWindowTest, RemovingTheActiveSessionHandsOverInAssignmentOrder) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    const int c = add(record("c"));
    // Without this the last one added, c, would be active and removing b would hand nothing over.
    w->set_active_session(b);
    settle();
    w->remove_sessions(std::vector<std::string>{std::to_string(b)});
    settle();
    EXPECT_EQ(w->registry().active_session_id(), a);  // viewport 0 was assigned first
    EXPECT_TRUE(test_session(a)->input->isEnabled());
    EXPECT_FALSE(test_session(c)->input->isEnabled());

    // With no session in a viewport, the earliest registered one comes into viewport 0.
    for (int i = 0; i < 4; ++i) add(record("x" + std::to_string(i)));  // two are in no viewport
    // a and c are left from the first part, so with the four new ones there are six sessions: four
    // in viewports and two waiting.
    std::vector<int> shown;
    for (const auto& [vp, sid] : w->grid().view_map()) shown.push_back(sid);
    ASSERT_EQ(shown.size(), 4u);
    int standby = -1;  // the earliest registered of those in no viewport
    // Relies on sessions() running in registration order: the first id not found among the shown
    // ones is the earliest, and the test for standby < 0 keeps later ones from replacing it.
    for (const auto& [id, s] : w->registry().sessions())
        if (standby < 0 && std::find(shown.begin(), shown.end(), id) == shown.end()) standby = id;
    // The session added last is active but in no viewport. Unless a shown one is made active, the
    // active session would survive the removal and there would be no hand-over to check.
    w->set_active_session(shown.back());
    w->remove_sessions(shown);
    settle();
    EXPECT_EQ(w->registry().active_session_id(), standby);
    EXPECT_EQ(shown_in(standby), 0);
    // Once in a viewport the session must lose the standby colour and take the bold type of the
    // active entry.
    EXPECT_EQ(entry_colour(standby), FOREGROUND_COLOR);
    EXPECT_TRUE(entry_bold(standby));
}

TEST_F(MainWindowTest, DisconnectButtonRemovesEverythingAndClosesOnceInEffect) {
    const int keep = add(record("keep"));
    const int id = add(record("gone"));
    auto held = w->registry().session(id);
    auto* t = test_session(id);
    ASSERT_TRUE(t->disconnect_button());
    QTest::mouseClick(t->disconnect_button(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(w->registry().is_registered(id));
    EXPECT_EQ(entry(id), nullptr);
    EXPECT_FALSE(w->grid().has_session_frame(id));
    for (const auto& [vp, sid] : w->grid().view_map()) EXPECT_NE(sid, id);
    EXPECT_EQ(t->close_calls, 2);    // the button, then the removal
    EXPECT_EQ(t->closed_effect, 1);  // only the first released anything
    EXPECT_TRUE(t->user_initiated_disconnect());
    EXPECT_EQ(w->registry().active_session_id(), keep);

    // Ids are never reused.
    const int next = add(record("next"));
    EXPECT_GT(next, id);
}

TEST_F(MainWindowTest, FailedViewDisconnectRemovesTheSession) {
    const int id = add(record("bad", "fail"));
    auto s = w->registry().session(id);
    ASSERT_TRUE(s->disconnect_button());
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(w->registry().is_registered(id));
    EXPECT_EQ(w->sidebar().session_sidebar_tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(w->registry().active_session_id().has_value());
}

// None of these calls may throw or disturb session a. "999" is a number without a session, while
// "junk" and the empty text are no numbers at all.
TEST_F(MainWindowTest, IdsGivenAsTextOrNumberAndUnknownIdsAreIgnored) {
    const int a = add(record("a"));
    w->set_active_session(999);
    w->update_session_status(999, "x");
    w->sidebar().update_sidebar_status(999, "active");
    w->remove_sessions(std::vector<std::string>{"999", "junk", ""});
    settle();
    EXPECT_TRUE(w->registry().is_registered(a));
    EXPECT_EQ(w->registry().active_session_id(), a);
    // The same call with a's id written as text does remove it, so the ids above were ignored for
    // being unknown and not for being text.
    w->remove_sessions(std::vector<std::string>{std::to_string(a)});
    settle();
    EXPECT_FALSE(w->registry().is_registered(a));
}

TEST_F(MainWindowTest, StatusUpdateRewritesTheIdentityLabel) {
    const int a = add(record("a", "connect", "public.test"));
    auto* t = test_session(a);
    ASSERT_TRUE(pump_until([&] { return t->ip_type() == "public"; }));
    w->update_session_status(a, "a (lost)", TEMP_WARN_COLOR);
    EXPECT_EQ(t->server_identity_label()->text(), icon(ICON_PUBLIC) + " a (lost)");
    EXPECT_TRUE(t->server_identity_label()->styleSheet().contains(TEMP_WARN_COLOR));
    t->set_idle(true);
    w->update_session_status(a, "a");
    EXPECT_EQ(t->server_identity_label()->text(), icon(ICON_PUBLIC) + " a [IDLE]");
    EXPECT_TRUE(t->server_identity_label()->styleSheet().contains(FOREGROUND_COLOR));
    t->set_idle(false);
    // Connected and in no viewport: the standby star.
    for (int i = 0; i < 4; ++i) add(record("x" + std::to_string(i)));
    w->grid().display_session_in_view(w->sidebar().sidebar_order().back(), 0);
    settle();
    ASSERT_EQ(shown_in(a), -1);
    w->update_session_status(a, "a");
    EXPECT_EQ(t->server_identity_label()->text(), icon(ICON_STANDBY) + " a");
}

// A slow resolver must not hold up the window: the session is registered,
// its result shown and layouts refreshed while the look-up still runs; the
// icons and counts follow once it ends.
TEST_F(MainWindowTest, SlowNameLookupNeverBlocksTheWindow) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    set_ipv4_resolver([&](const std::string& host) -> std::optional<uint32_t> {
        if (host == "slow.test") {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return open; });
            return 0x08080808;  // 8.8.8.8
        }
        return std::nullopt;
    });
    const int id = add(record("far", "connect", "slow.test"));
    auto* t = test_session(id);
    ASSERT_EQ(t->build_calls, 1);
    EXPECT_EQ(t->ip_type(), "unknown");
    EXPECT_EQ(entry_text(id), icon(ICON_UNKNOWN) + " far");
    EXPECT_EQ(w->sidebar().public_ip_label()->text(), "Public: 0");
    for (int i = 0; i < 10; ++i) {
        w->schedule_update_layout();
        settle();
    }
    {
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(pump_until([&] { return entry_text(id) == icon(ICON_PUBLIC) + " far"; }));
    EXPECT_EQ(t->server_identity_label()->text(), icon(ICON_PUBLIC) + " far");
    EXPECT_EQ(w->sidebar().public_ip_label()->text(), "Public: 1");

    // A refresh after a reconnection looks again, off the UI thread too.
    install_test_resolver({{"slow.test", "192.168.0.7"}});
    w->refresh_ip_type(id);
    ASSERT_TRUE(pump_until([&] { return w->sidebar().local_ip_label()->text() == "Local: 1"; }));
    EXPECT_EQ(w->sidebar().public_ip_label()->text(), "Public: 0");
    EXPECT_EQ(t->server_identity_label()->text(), icon(ICON_LOCAL) + " far");
}

// A session object that cannot be made leaves nothing behind: its frame and
// viewport are released and the next session takes that viewport.
TEST_F(MainWindowTest, SessionThatCannotBeMadeReleasesItsFrameAndViewport) {
    auto real = test_session_factory();
    // Wraps the usual factory so that only the record labelled "boom" throws; the sessions before
    // and after it are made normally.
    w->set_session_factory(
        [real](const std::string& kind, SessionContext c) -> std::shared_ptr<BaseSession> {
            if (detail_text(c.details, "label") == "boom") throw std::runtime_error("no memory");
            return real(kind, std::move(c));
        });
    const int a = add(record("a"));
    const int bad = w->registry().next_session_id();
    // The error is reported on standard output, so the capture has to start before the session is
    // added.
    testing::internal::CaptureStdout();
    w->add_session(record("boom"));
    ASSERT_TRUE(pump_until([&] { return !w->grid().has_session_frame(bad); }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no memory"), std::string::npos) << out;
    settle();
    EXPECT_FALSE(w->registry().is_registered(bad));
    EXPECT_EQ(entry(bad), nullptr);
    // Session a holds viewport 0, so the failed one had been due for viewport 1, which must be
    // free again.
    EXPECT_FALSE(w->grid().view_map().contains(1));
    EXPECT_EQ(w->registry().active_session_id(), a);
    const int next = add(record("next"));
    EXPECT_EQ(shown_in(next), 1);
}

// A session removed while it still connects leaves the grid at once; when its
// attempt returns it is not brought back, and its frame goes only then.
TEST_F(MainWindowTest, RemovedWhileConnectingIsNotBroughtBack) {
    const int id = w->registry().next_session_id();
    w->add_session(record("slow", "hang"));
    pump_for(std::chrono::milliseconds(30));
    // A QPointer turns null when its object is deleted, so the test can see the frame go without
    // touching freed memory.
    QPointer<QFrame> frame = w->grid().session_frame(id);
    ASSERT_EQ(shown_in(id), 0);
    w->remove_sessions(std::vector<int>{id});
    settle_layout();
    EXPECT_FALSE(w->grid().view_map().contains(0));
    EXPECT_FALSE(w->grid().has_session_frame(id));
    ASSERT_TRUE(frame);  // kept for the worker, hidden
    EXPECT_FALSE(frame->isVisible());
    const int next = add(record("next"));
    // Viewport 0 is free at once: the next session takes it while the removed one's attempt still
    // hangs.
    EXPECT_EQ(shown_in(next), 0);
    TestSession::release_hung_connects();
    ASSERT_TRUE(pump_until([&] { return frame.isNull(); }));
    settle();
    EXPECT_FALSE(w->registry().is_registered(id));
    EXPECT_EQ(entry(id), nullptr);
    // The late result must not take the active place from the session that came in meanwhile.
    EXPECT_EQ(w->registry().active_session_id(), next);
}

// A session built elsewhere and handed to the window keeps its id; sessions
// added later never get that id again, whatever id it came with.
TEST_F(MainWindowTest, AdoptedSessionIdIsNeverHandedOutAgain) {
    // Offset 0 adopts the very id that was due next, 5 one beyond it. If n is due, the first round
    // adopts n and adds n+1; the second finds n+2 due, adopts n+7 and adds n+8.
    for (int offset : {0, 5}) {
        SCOPED_TRACE(offset);
        const int adopted_id = w->registry().next_session_id() + offset;
        auto* frame = new QFrame(w);
        auto adopted = std::make_shared<PlaceholderSession>(
            w->session_context(adopted_id, frame, ConnectionDetails{{"protocol", "zz"}}));
        w->adopt_session(adopted, frame);
        ASSERT_EQ(w->registry().session(adopted_id), adopted);
        EXPECT_EQ(w->grid().session_frame(adopted_id), frame);

        const int added = add(record("later"));
        EXPECT_EQ(added, adopted_id + 1);
        // The later session must not have replaced the adopted one under its id.
        EXPECT_EQ(w->registry().session(adopted_id), adopted);
        EXPECT_TRUE(w->registry().is_registered(added));
    }
}

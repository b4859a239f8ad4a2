// The session list's right-click menu and idle supervision against a real
// main window with the test session kind and an injected clock.
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QtTest/QTest>

#include "app/idle_supervisor.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "main_window_fixture.h"
#include "storage/settings_manager.h"

namespace {

// Menu entries as texts; "---" for a separator, "name>" for a cascade.
QStringList menu_texts(QMenu* m) {
    QStringList out;
    // The list keeps the menu's own order, so a comparison with it checks the position of each
    // entry and separator as well as its text.
    for (QAction* a : m->actions()) {
        if (a->isSeparator())
            out << QStringLiteral("---");
        else if (a->menu())
            out << a->text() + QStringLiteral(">");
        else
            out << a->text();
    }
    return out;
}

// Searches depth first and tests an action's own text before its submenu, so a cascade's title
// finds the cascade itself and "Viewport 4" is found inside it. The match is exact: "Disconnect"
// does not find "Disconnect Selected (2)". The action found belongs to the menu and lives no
// longer than it.
QAction* find_action(QMenu* m, const QString& text) {
    for (QAction* a : m->actions()) {
        if (a->text() == text) return a;
        if (a->menu())
            if (QAction* sub = find_action(a->menu(), text)) return sub;
    }
    return nullptr;
}

}  // namespace

// Tests move fake_now by hand and then call check(), so seconds or hours of idling pass without
// waiting.
class MenuAndIdleTest : public MainWindowTest {
protected:
    double fake_now = 1'766'000'000.0;  // a realistic epoch time

    void SetUp() override {
        // Installed before the window is built, so set-up already sees the fake time. The lambda
        // reads the member at each call, so a change of fake_now takes effect at once.
        set_clock([this] { return fake_now; });
        MainWindowTest::SetUp();
        // The checks below are driven by hand; keep the periodic one out of the way.
        if (w->idle().idle_check_job()) w->idle().idle_check_job()->stop();
    }
    void TearDown() override {
        // The window goes first, while the clock is still in place. The lambda is dropped after
        // that because it refers to this fixture object, which is about to be destroyed.
        MainWindowTest::TearDown();
        set_clock({});
    }

    QPoint entry_pos(int id) {
        return w->sidebar().session_sidebar_tree()->visualItemRect(entry(id)).center();
    }
    // Selects the entries of ids (as a Ctrl+click series would).
    void select(std::initializer_list<int> ids) {
        // setSelected adds to the selection, so it is emptied first; afterwards exactly the given
        // entries are selected.
        w->sidebar().session_sidebar_tree()->clearSelection();
        for (int id : ids) entry(id)->setSelected(true);
    }
    // Builds the menu as a right click on the middle of the entry would, without showing it. The
    // caller owns the menu.
    std::unique_ptr<QMenu> menu_at(int id) {
        return std::unique_ptr<QMenu>(w->build_sidebar_context_menu(entry_pos(id)));
    }
    void save_settings(long long minutes, bool auto_idle) {
        // Loads the stored settings and changes two of them, so the others are written back as
        // they were. The window is then told by hand to take the new values up.
        Settings s = w->stores().settings_manager->load_settings();
        s["idle_timeout_minutes"] = minutes;
        s["auto_idle_enabled"] = auto_idle;
        ASSERT_TRUE(w->stores().settings_manager->save_settings(s));
        w->on_settings_changed();
    }
    void check() { w->idle()._check_session_activity(); }
    bool countdown_shown(int id) {
        return w->registry().session(id)->idle_countdown_label() != nullptr;
    }
    QString countdown_text(int id) {
        // Without a label the text is empty, so a comparison fails instead of going through a null
        // pointer.
        auto l = w->registry().session(id)->idle_countdown_label();
        return l ? l->text() : QString();
    }
};

TEST_F(MenuAndIdleTest, MenuEntriesFollowTheSelection) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    const int c = add(record("c"));
    // A session that failed to connect is the one whose menu starts with "Reconnect Now".
    const int failed = add(record("f", "fail"));
    const QString sep = QStringLiteral("---");

    select({a});
    EXPECT_EQ(menu_texts(menu_at(a).get()),
              (QStringList{"Set Idle", "Display in Viewport>", "Maximize", sep, "Disconnect"}));

    select({failed});
    EXPECT_EQ(menu_texts(menu_at(failed).get()),
              (QStringList{"Reconnect Now", sep, "Set Idle", "Display in Viewport>", "Maximize", sep,
                           "Disconnect"}));

    select({a, b, c});
    EXPECT_EQ(menu_texts(menu_at(b).get()),
              (QStringList{"Idle Selected (3)", sep, "Disconnect Selected (3)"}));

    // Only b is idle now, so the mixed selection offers both idling and waking. Both entries count
    // the whole selection (2), not just the sessions whose state would change.
    w->idle().set_sessions_idle(std::vector<int>{b}, true);
    select({a, b});
    EXPECT_EQ(menu_texts(menu_at(a).get()),
              (QStringList{"Idle Selected (2)", "Wake Selected (2)", sep,
                           "Disconnect Selected (2)"}));

    // A right click outside the selection acts on that entry alone.
    select({a, b});
    // Kept in a variable because the cascade examined below belongs to this menu.
    auto m = menu_at(c);
    EXPECT_EQ(menu_texts(m.get()),
              (QStringList{"Set Idle", "Display in Viewport>", "Maximize", sep, "Disconnect"}));
    // Building the menu has already moved the selection to c.
    EXPECT_EQ(w->sidebar().selected_session_ids(), std::vector<int>{c});

    auto* cascade = find_action(m.get(), "Display in Viewport")->menu();
    EXPECT_EQ(menu_texts(cascade),
              (QStringList{"Viewport 1", "Viewport 2", "Viewport 3", "Viewport 4"}));
}

TEST_F(MenuAndIdleTest, NoMenuBelowTheLastEntry) {
    const int a = add(record("a"));
    // The point lies 60 pixels below the bottom of the only entry, so there is no entry under it.
    QRect r = w->sidebar().session_sidebar_tree()->visualItemRect(entry(a));
    EXPECT_EQ(w->build_sidebar_context_menu(QPoint(r.center().x(), r.bottom() + 60)), nullptr);
}

TEST_F(MenuAndIdleTest, ViewportMaximizeAndDisconnectActOnTheChosenSession) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    ASSERT_EQ(shown_in(a), 0);
    ASSERT_EQ(shown_in(b), 1);

    select({a});
    // Menu texts count viewports from 1, the grid from 0, so "Viewport 4" is index 3. The
    // temporary menu lives until the end of the whole statement, so the action is still valid
    // while it is triggered.
    find_action(menu_at(a).get(), "Viewport 4")->trigger();
    settle();
    EXPECT_EQ(shown_in(a), 3);
    EXPECT_FALSE(w->grid().view_map().contains(0)) << "viewport 0 is free again";

    select({b});
    find_action(menu_at(b).get(), "Maximize")->trigger();
    settle();
    EXPECT_EQ(w->grid().view_mode(), "solo");
    EXPECT_EQ(w->registry().active_session_id(), b);
    // The same entry returns to the grid.
    find_action(menu_at(b).get(), "Maximize")->trigger();
    settle();
    EXPECT_EQ(w->grid().view_mode(), "grid");

    select({a, b});
    find_action(menu_at(a).get(), "Disconnect Selected (2)")->trigger();
    settle();
    EXPECT_FALSE(w->registry().is_registered(a));
    EXPECT_FALSE(w->registry().is_registered(b));
}

TEST_F(MenuAndIdleTest, CountdownThenIdleThenWakeByActivity) {
    save_settings(5, true);
    const int a = add(record("a"));
    auto s = w->registry().session(a);
    s->set_last_activity_time(fake_now);

    // Exactly 30 s have passed: the limit for showing the countdown is not yet exceeded.
    fake_now += 30;
    check();
    EXPECT_FALSE(countdown_shown(a)) << "only after more than 30 s";

    // 30.5 s of the 300 s are used and 269.5 s are left, which the label rounds down to 269.
    fake_now += 0.5;
    check();
    EXPECT_EQ(countdown_text(a), "Idle in: 269s");

    // 30.5 + 269.5 reaches the timeout exactly, which is enough to idle the session. These sums
    // are exact in a double, so the test can stand right on the limit.
    fake_now += 269.5;  // exactly 300 s
    check();
    EXPECT_TRUE(s->is_idle());
    EXPECT_FALSE(countdown_shown(a));
    settle();
    EXPECT_TRUE(entry_text(a).endsWith(" [IDLE]")) << entry_text(a).toStdString();

    // Activity wakes the session at once, without a check. The check that follows must leave it
    // awake, since its idle time now starts again from fake_now.
    s->update_activity();
    EXPECT_FALSE(s->is_idle());
    check();
    EXPECT_FALSE(s->is_idle());
}

TEST_F(MenuAndIdleTest, NotConnectedNeverIdlesByItselfButMenuIdleWaitsForReconnection) {
    save_settings(1, true);
    const int f = add(record("f", "fail"));
    auto s = w->registry().session(f);
    // Far beyond the timeout of 60 s, yet a session without a connection gets neither a countdown
    // nor the idle state.
    fake_now += 10'000;
    check();
    EXPECT_FALSE(s->is_idle());
    EXPECT_FALSE(countdown_shown(f));

    // The request is not lost: with a last activity time of 0, the time since then is about
    // 1'766'010'000 s, so the first check after the link is back finds the timeout exceeded.
    w->idle().set_sessions_idle(std::vector<std::string>{std::to_string(f)}, true);
    EXPECT_FALSE(s->is_idle()) << "no change while not connected";
    EXPECT_EQ(s->last_activity_time(), 0);

    test_session(f)->set_connected(true);  // the link is back
    check();
    EXPECT_TRUE(s->is_idle());
}

TEST_F(MenuAndIdleTest, MenuIdleStaysIdleWhateverTheTimeout) {
    save_settings(5, true);
    const int a = add(record("a"));
    w->idle().set_sessions_idle(std::vector<int>{a}, true);
    ASSERT_TRUE(w->registry().session(a)->is_idle());
    // 1'000'000 minutes are 60'000'000 s, still far less than the 1'766'000'000 s between time 0
    // and fake_now. A last activity time of 0 therefore counts as timed out even here.
    save_settings(1'000'000, true);
    check();
    EXPECT_TRUE(w->registry().session(a)->is_idle());
}

TEST_F(MenuAndIdleTest, RaisingTheTimeoutWakesATimedOutSession) {
    save_settings(5, true);
    const int a = add(record("a"));
    w->registry().session(a)->set_last_activity_time(fake_now);
    fake_now += 301;
    check();
    ASSERT_TRUE(w->registry().session(a)->is_idle());

    // The session has been inactive for 301 s, which is over 300 s but under the new 600 s, so the
    // next check wakes it.
    save_settings(10, true);
    check();
    EXPECT_FALSE(w->registry().session(a)->is_idle());
    settle();
    EXPECT_FALSE(entry_text(a).endsWith(" [IDLE]"));
}

TEST_F(MenuAndIdleTest, TimeoutZeroIdlesAtTheFirstCheckAfterActivity) {
    save_settings(0, true);
    const int a = add(record("a"));
    // The time since the activity is 0 s, which already reaches a timeout of 0 because the limit
    // is inclusive.
    w->registry().session(a)->update_activity();
    check();
    EXPECT_TRUE(w->registry().session(a)->is_idle());
}

TEST_F(MenuAndIdleTest, SupervisionOffHidesCountdownsAndFreezesIdleStates) {
    save_settings(5, true);
    const int a = add(record("a"));
    const int b = add(record("b"));
    w->registry().session(a)->set_last_activity_time(fake_now);
    w->registry().session(b)->set_last_activity_time(fake_now);
    // After 100 s a is past the 30 s from which a countdown shows but short of the 300 s timeout,
    // while b is idled by request.
    fake_now += 100;
    w->idle().set_sessions_idle(std::vector<int>{b}, true);
    check();
    ASSERT_TRUE(countdown_shown(a));

    save_settings(5, false);
    check();
    EXPECT_FALSE(countdown_shown(a));
    EXPECT_TRUE(w->registry().session(b)->is_idle());
    // Long past the timeout, but with supervision off a check neither idles a nor wakes b.
    fake_now += 10'000;
    check();
    EXPECT_FALSE(w->registry().session(a)->is_idle());
    EXPECT_TRUE(w->registry().session(b)->is_idle());

    // The menu still wakes it.
    w->idle().set_sessions_idle(std::vector<int>{b}, false);
    EXPECT_FALSE(w->registry().session(b)->is_idle());
}

TEST_F(MenuAndIdleTest, ClickOnCountdownRecordsActivity) {
    save_settings(5, true);
    const int a = add(record("a"));
    w->registry().session(a)->set_last_activity_time(fake_now);
    fake_now += 60;
    check();
    // The pointer is not used after the click, since the click is expected to take the label away.
    QLabel* l = w->registry().session(a)->idle_countdown_label();
    ASSERT_NE(l, nullptr);
    QTest::mouseClick(l, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(countdown_shown(a));
    // The fake clock stands still between the click and this line, so the times can be compared
    // for equality.
    EXPECT_EQ(w->registry().session(a)->last_activity_time(), fake_now);
}

// Viewports, grid and solo view, sidebar entries, the slide and the global click.
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "main_window_fixture.h"

namespace {

std::vector<std::pair<int, int>> assignment(MainAppWindow* w) {
    std::vector<std::pair<int, int>> out;
    for (const auto& [vp, sid] : w->grid().view_map()) out.emplace_back(vp, sid);
    return out;
}

}  // namespace

TEST_F(MainWindowTest, SessionsFillViewportsInOrderAndEachTakesAQuarter) {
    const int a = add(record("a"));
    EXPECT_EQ(shown_in(a), 0);
    // Empty cells keep their share.
    const QSize q = w->grid().viewport(0)->size();
    for (int k = 1; k < 4; ++k) {
        EXPECT_NEAR(w->grid().viewport(k)->width(), q.width(), 1) << k;
        EXPECT_NEAR(w->grid().viewport(k)->height(), q.height(), 1) << k;
    }
    EXPECT_NEAR(q.width() * 2, w->grid().right_pane()->width(), 12);
    const int b = add(record("b"));
    const int c = add(record("c"));
    const int d = add(record("d"));
    EXPECT_EQ(shown_in(b), 1);
    EXPECT_EQ(shown_in(c), 2);
    EXPECT_EQ(shown_in(d), 3);
    EXPECT_LT(w->grid().viewport(0)->x(), w->grid().viewport(1)->x());
    EXPECT_LT(w->grid().viewport(0)->y(), w->grid().viewport(2)->y());

    // A freed viewport is the next one taken.
    w->remove_sessions(std::vector<int>{b});
    settle();
    const int e = add(record("e"));
    EXPECT_EQ(shown_in(e), 1);
}

TEST_F(MainWindowTest, DisplayInViewportMovesOrDisplaces) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    const int c = add(record("c"));
    // Into the empty viewport 3: viewport 0 becomes empty.
    w->grid().display_session_in_view(a, 3);
    settle();
    EXPECT_EQ(shown_in(a), 3);
    EXPECT_FALSE(w->grid().view_map().contains(0));
    EXPECT_EQ(w->registry().active_session_id(), a);
    // Into viewport 2, which holds c: c leaves the grid and stands by.
    w->grid().display_session_in_view(b, 2);
    settle();
    EXPECT_EQ(shown_in(b), 2);
    EXPECT_EQ(shown_in(c), -1);
    EXPECT_EQ(entry_text(c), icon(ICON_STANDBY) + " c");
    EXPECT_EQ(entry_colour(c), STANDBY_COLOR);
    EXPECT_EQ(assignment(w), (std::vector<std::pair<int, int>>{{3, a}, {2, b}}));
    // A new session takes the lowest free viewport.
    const int d = add(record("d"));
    EXPECT_EQ(shown_in(d), 0);
}

TEST_F(MainWindowTest, SoloAndBackKeepsTheAssignment) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    const int c = add(record("c"));
    const auto before = assignment(w);
    QTest::mouseClick(test_session(b)->maximize_btn(), Qt::LeftButton);
    settle();
    EXPECT_EQ(w->grid().view_mode(), "solo");
    EXPECT_EQ(w->registry().active_session_id(), b);
    EXPECT_TRUE(w->grid().session_frame(b)->isVisible());
    EXPECT_FALSE(w->grid().session_frame(a)->isVisible());
    EXPECT_FALSE(w->grid().content_area()->isVisible());
    EXPECT_EQ(w->grid().session_frame(b)->geometry(),
              w->grid().right_pane()->rect().adjusted(5, 5, -5, -5));
    EXPECT_EQ(test_session(b)->maximize_btn()->text(), "Restore Grid");
    EXPECT_EQ(test_session(a)->maximize_btn()->text(), "Maximize");
    EXPECT_TRUE(test_session(b)->input->isEnabled());

    // Maximize on another session while solo switches the solo view to it.
    w->grid().toggle_session_solo(c);
    settle();
    EXPECT_EQ(w->grid().view_mode(), "solo");
    EXPECT_TRUE(w->grid().session_frame(c)->isVisible());
    EXPECT_FALSE(w->grid().session_frame(b)->isVisible());
    EXPECT_EQ(test_session(b)->maximize_btn()->text(), "Maximize");

    QTest::mouseClick(test_session(c)->maximize_btn(), Qt::LeftButton);
    settle();
    EXPECT_EQ(w->grid().view_mode(), "grid");
    EXPECT_EQ(assignment(w), before);
    EXPECT_EQ(shown_in(a), 0);
    EXPECT_EQ(shown_in(b), 1);
    EXPECT_EQ(shown_in(c), 2);
    EXPECT_EQ(test_session(c)->maximize_btn()->text(), "Maximize");
    EXPECT_TRUE(test_session(c)->input->isEnabled());
    EXPECT_FALSE(test_session(a)->input->isEnabled());
}

TEST_F(MainWindowTest, RemovingTheSoloSessionStaysSoloWithTheNextActive) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    w->grid().toggle_session_solo(b);
    settle();
    w->remove_sessions(std::vector<int>{b});
    settle();
    EXPECT_EQ(w->grid().view_mode(), "solo");
    EXPECT_EQ(w->registry().active_session_id(), a);
    EXPECT_TRUE(w->grid().session_frame(a)->isVisible());
    w->remove_sessions(std::vector<int>{a});
    settle();
    EXPECT_FALSE(w->registry().active_session_id().has_value());
    EXPECT_FALSE(w->grid().content_area()->isVisible());
}

// Each appearance option comes from the highest tag that sets it.
struct LookCase {
    const char* name;
    const char* behaviour;  // how the session's attempt ends
    bool shown;             // in a viewport
    bool active;
    bool idle;
    const char* icon;
    const char* colour;
    bool bold;
    const char* suffix;
};

class EntryLooks : public MainWindowTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(EntryLooks, TagsSetIconColourAndFont) {
    const LookCase c = GetParam();
    const int other = add(record("other"));
    const int id = add(record("me", c.behaviour, "public.test"));
    ASSERT_TRUE(pump_until([&] { return w->registry().session(id)->ip_type() == "public"; }));
    if (!c.shown) {
        // Fill the grid so that the session is in none of its viewports.
        for (int k = 0; k < 4; ++k) {
            const int filler = add(record("f" + std::to_string(k)));
            w->grid().display_session_in_view(filler, k);
        }
        settle();
        ASSERT_EQ(shown_in(id), -1);
    }
    if (c.idle) test_session(id)->set_idle(true);
    w->set_active_session(c.active ? id : other);
    if (c.active && !c.shown) w->set_active_session(id);
    settle();
    EXPECT_EQ(entry_text(id), icon(c.icon) + " me" + c.suffix);
    EXPECT_EQ(entry_colour(id), c.colour);
    EXPECT_EQ(entry_bold(id), c.bold);
}

INSTANTIATE_TEST_SUITE_P(Table, EntryLooks,
                         ::testing::Values(LookCase{"ShownActive", "connect", true, true, false,
                                                    ICON_PUBLIC, FOREGROUND_COLOR, true, ""},
                                           LookCase{"ShownNotActive", "connect", true, false, false,
                                                    ICON_PUBLIC, FOREGROUND_COLOR, false, ""},
                                           LookCase{"Standby", "connect", false, false, false,
                                                    ICON_STANDBY, STANDBY_COLOR, false, ""},
                                           LookCase{"FailedActive", "fail", true, true, false,
                                                    ICON_DISCONNECTED, FOREGROUND_COLOR, true, ""},
                                           LookCase{"FailedShown", "fail", true, false, false,
                                                    ICON_DISCONNECTED, FOREGROUND_COLOR, false, ""},
                                           LookCase{"FailedHidden", "fail", false, false, false,
                                                    ICON_DISCONNECTED, TEMP_WARN_COLOR, false, ""},
                                           LookCase{"IdleShown", "connect", true, false, true,
                                                    ICON_PUBLIC, FOREGROUND_COLOR, false,
                                                    " [IDLE]"},
                                           LookCase{"IdleStandby", "connect", false, false, true,
                                                    ICON_STANDBY, STANDBY_COLOR, false, " [IDLE]"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(MainWindowTest, ReconnectAttemptShowsConnectingUntilConnectedAgain) {
    const int a = add(record("a", "connect", "lan.test"));
    const int b = add(record("b"));
    ASSERT_TRUE(pump_until([&] { return entry_text(a) == icon(ICON_LOCAL) + " a"; }));
    TestSession* s = test_session(a);
    s->set_connected(false);
    w->sidebar().update_sidebar_status(a, "connecting");
    w->schedule_update_layout();
    settle_layout();
    EXPECT_EQ(entry_text(a), icon(ICON_CONNECTING) + " a");
    EXPECT_EQ(entry_colour(a), FOREGROUND_COLOR);  // shown: in_view outranks connecting
    w->grid().display_session_in_view(b, 0);       // a leaves the grid
    settle_layout();
    EXPECT_EQ(entry_text(a), icon(ICON_CONNECTING) + " a");
    EXPECT_EQ(entry_colour(a), CPU_WARN_COLOR);
    s->set_connected(true);
    w->sidebar().update_sidebar_status(a, "active");
    w->schedule_update_layout();
    settle_layout();
    EXPECT_EQ(entry_text(a), icon(ICON_STANDBY) + " a");
    w->grid().display_session_in_view(a, 1);
    settle_layout();
    EXPECT_EQ(entry_text(a), icon(ICON_LOCAL) + " a");
}

TEST_F(MainWindowTest, CountsUseTheKeptClassAndSkipSessionsWithoutHost) {
    add(record("p", "connect", "public.test"));
    add(record("l", "fail", "lan.test"));  // connected or not, it counts
    add(record("n", "connect", "nowhere.test"));
    ConnectionDetails serial = record("com", "connect", "");
    serial["protocol"] = "Serial (COM)";
    const int s = add(serial);
    ASSERT_TRUE(pump_until([&] {
        return w->sidebar().public_ip_label()->text() == "Public: 1" &&
               w->sidebar().local_ip_label()->text() == "Local: 1";
    })) << w->sidebar().public_ip_label()->text().toStdString()
        << w->sidebar().local_ip_label()->text().toStdString();
    EXPECT_EQ(w->registry().session(s)->server_identity_label()->text(),
              icon(ICON_UNKNOWN) + " com");
}

TEST_F(MainWindowTest, CtrlHTwiceSlidesOnceAndCtrlUBringsItBack) {
    QWidget* area = w->main_area();
    const int full = area->width();
    ASSERT_EQ(w->grid().right_pane()->x(), 257);
    ASSERT_EQ(w->grid().right_pane()->width(), full - 257 - 5);
    std::vector<int> widths;
    QObject::connect(w->sidebar().sidebar_animation_job(), &QTimer::timeout, w,
                     [&] { widths.push_back(w->sidebar().sidebar_frame()->width()); });
    QTest::keyClick(w->sidebar().session_sidebar_tree(), Qt::Key_H, Qt::ControlModifier);
    widths.push_back(w->sidebar().sidebar_frame()->width());
    QTest::keyClick(w->sidebar().session_sidebar_tree(), Qt::Key_H, Qt::ControlModifier);
    EXPECT_FALSE(w->sidebar().sidebar_visible());
    EXPECT_EQ(w->grid().right_pane()->x(), 257);  // the pane moves only at the end
    ASSERT_TRUE(pump_until([&] { return !w->sidebar().sidebar_animation_pending(); }));
    // Ten steps: nine intermediate widths, then the end.
    EXPECT_EQ(widths, (std::vector<int>{225, 200, 175, 150, 125, 100, 75, 50, 25, 0}));
    EXPECT_EQ(w->sidebar().sidebar_frame()->width(), 0);
    EXPECT_EQ(w->grid().right_pane()->x(), 5);
    EXPECT_EQ(w->grid().right_pane()->width(), full - 10);

    widths.clear();
    QTest::keyClick(w, Qt::Key_U, Qt::ControlModifier);
    QTest::keyClick(w, Qt::Key_H, Qt::ControlModifier);  // ignored while sliding
    ASSERT_TRUE(pump_until([&] { return !w->sidebar().sidebar_animation_pending(); }));
    EXPECT_TRUE(w->sidebar().sidebar_visible());
    EXPECT_EQ(widths.size(), 9u);  // 50 ... 225, then 250
    EXPECT_EQ(w->sidebar().sidebar_frame()->width(), 250);
    EXPECT_EQ(w->grid().right_pane()->x(), 257);
    EXPECT_EQ(w->grid().right_pane()->width(), full - 262);
}

TEST_F(MainWindowTest, KeysWorkInsideAnEntryFieldToo) {
    const int a = add(record("a"));
    QLineEdit* in = test_session(a)->input;
    ASSERT_TRUE(in->isEnabled());
    in->setFocus();
    QTest::keyClicks(in, "ls");
    QTest::keyClick(in, Qt::Key_H, Qt::ControlModifier);
    EXPECT_FALSE(w->sidebar().sidebar_visible());
    EXPECT_TRUE(in->text().startsWith("l"));
    ASSERT_TRUE(pump_until([&] { return !w->sidebar().sidebar_animation_pending(); }));
    EXPECT_EQ(w->sidebar().sidebar_frame()->width(), 0);
}

TEST_F(MainWindowTest, ClickIntoAPaneMakesItActive) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    ASSERT_EQ(w->registry().active_session_id(), b);
    auto* ta = test_session(a);
    EXPECT_FALSE(ta->input->isEnabled());
    const double before = ta->last_activity_time();
    pump_for(std::chrono::milliseconds(5));
    auto* out = static_cast<QPlainTextEdit*>(ta->terminal_output());
    QTest::mouseClick(out->viewport(), Qt::LeftButton);
    settle();
    EXPECT_EQ(w->registry().active_session_id(), a);
    EXPECT_TRUE(ta->input->isEnabled());
    EXPECT_FALSE(test_session(b)->input->isEnabled());
    EXPECT_GT(ta->last_activity_time(), before);
    // The clicked entry keeps the focus through the refresh.
    EXPECT_EQ(QApplication::focusWidget(), out);

    // A click into the disabled command field of the other pane: that pane
    // becomes active and its field takes the focus and the typing.
    auto* tb = test_session(b);
    QTest::mouseClick(tb->input, Qt::LeftButton);
    EXPECT_EQ(w->registry().active_session_id(), b);
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
    settle();
    EXPECT_TRUE(tb->input->isEnabled());
    EXPECT_FALSE(ta->input->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("echo a b"));
    EXPECT_EQ(tb->input->text(), QStringLiteral("echo a b"));
    // Clicks into the active pane refresh nothing.
    QTest::mouseClick(tb->input, Qt::LeftButton);
    EXPECT_FALSE(w->layout_pending());
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
    QTest::mouseClick(out->viewport(), Qt::LeftButton);
    settle();
    ASSERT_EQ(w->registry().active_session_id(), a);

    // An empty viewport, or anything outside the viewports, changes nothing.
    QTest::mouseClick(w->grid().viewport(3), Qt::LeftButton);
    QTest::mouseClick(w->sidebar().session_sidebar_tree()->viewport(), Qt::LeftButton);
    settle();
    EXPECT_EQ(w->registry().active_session_id(), a);

    // In solo view a click changes nothing either.
    w->grid().toggle_session_solo(a);
    settle();
    w->_handle_global_click(test_session(b)->input, nullptr);
    settle();
    EXPECT_EQ(w->registry().active_session_id(), a);
}

// The focus stays in the widget that holds it through refreshes and view
// changes, and moves to the command field of a session made active.
TEST_F(MainWindowTest, FocusFollowsTheActiveSessionAndSurvivesRefreshes) {
    const int a = add(record("a"));
    const int b = add(record("b"));
    auto* ta = test_session(a);
    auto* tb = test_session(b);
    QTest::mouseClick(tb->input, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), tb->input.data());

    // Refreshes asked for by others (idle changes, statistics, reconnections).
    w->schedule_update_layout();
    settle_layout();
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());

    // Maximize and back: the frame moves between the solo and the grid view.
    w->grid().toggle_session_solo(b);
    settle();
    ASSERT_EQ(w->grid().view_mode(), "solo");
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
    w->grid().toggle_session_solo(b);
    settle();
    ASSERT_EQ(w->grid().view_mode(), "grid");
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());

    // Made active from outside its pane, as the sidebar menu does.
    w->set_active_session(a);
    EXPECT_EQ(QApplication::focusWidget(), ta->input.data());
    settle();
    EXPECT_EQ(QApplication::focusWidget(), ta->input.data());
    EXPECT_FALSE(tb->input->isEnabled());

    // Maximize of the other session while the focus is elsewhere: the shown
    // session's field takes it once its frame is in the right pane.
    w->grid().toggle_session_solo(b);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
    w->grid().toggle_session_solo(b);
    settle();

    // A widget of its own session that the user chose keeps the focus.
    auto* out_b = static_cast<QPlainTextEdit*>(tb->terminal_output());
    QTest::mouseClick(out_b->viewport(), Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), out_b);
    w->schedule_update_layout();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), out_b);

    // The active session closed: the one that takes its place takes the focus.
    QTest::mouseClick(ta->input, Qt::LeftButton);
    ASSERT_EQ(w->registry().active_session_id(), a);
    w->remove_sessions(std::vector<int>{a});
    settle();
    ASSERT_EQ(w->registry().active_session_id(), b);
    EXPECT_TRUE(tb->input->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), tb->input.data());
}

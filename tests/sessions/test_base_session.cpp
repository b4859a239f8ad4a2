// The session base: top bar, failed and placeholder views, idle operations.
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include "app/viewport_grid.h"
#include "main_window_fixture.h"
#include "sessions/placeholder_session.h"
#include "support/recording_session_host.h"

namespace {

ConnectionDetails details_of(std::initializer_list<std::pair<const char*, const char*>> kv) {
    // Starting from an object rather than a null value keeps an empty list a valid record with no
    // fields.
    ConnectionDetails d = ConnectionDetails::object();
    for (const auto& [k, v] : kv) d[k] = v;
    return d;
}

// Visible covering labels (overlay or countdown) over a widget.
std::vector<QLabel*> covers(QWidget* over) {
    std::vector<QLabel*> out;
    if (!over) return out;
    // Overlay and countdown share this object name, so a size of 1 shows that only one of them is
    // there. Only direct children are searched, and a null widget gives an empty list.
    for (QLabel* l : over->findChildren<QLabel*>("idle_cover", Qt::FindDirectChildrenOnly))
        out.push_back(l);
    return out;
}

// Takes the seven characters after the first "color:", so "color:#ffcc00" gives "#FFCC00". It
// expects no space after the colon, and gives an empty string when there is no colour.
QString style_colour(QWidget* w) {
    const QString css = w->styleSheet();
    const int at = css.indexOf("color:");
    return at < 0 ? QString() : css.mid(at + 6, 7).toUpper();
}

}  // namespace

TEST(BaseSessionView, TopBarNamesTheSessionAndOffersItsButtons) {
    struct Case {
        ConnectionDetails d;
        std::string ip_type;
        QString text;
    };
    // The first case has no label and falls back to "New Session". The last two share the host x
    // but differ in icon, so the icon follows the type that was set, not the host.
    const Case cases[] = {
        {details_of({{"protocol", "Gopher"}}), "unknown",
         QString::fromUtf8(ICON_UNKNOWN) + " New Session"},
        {details_of({{"label", "lab"}, {"host", "10.0.0.1"}}), "local",
         QString::fromUtf8(ICON_LOCAL) + " lab"},
        {details_of({{"label", "far"}, {"host", "x"}}), "public",
         QString::fromUtf8(ICON_PUBLIC) + " far"},
        {details_of({{"label", "odd"}, {"host", "x"}}), "unknown",
         QString::fromUtf8(ICON_UNKNOWN) + " odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QWidget master;
        auto host = std::make_shared<testsupport::RecordingSessionHost>();
        auto s = std::make_shared<PlaceholderSession>(SessionContext{&master, c.d, 7, host, {}});
        s->set_ip_type(c.ip_type);
        // Builds the top bar whose label and buttons are read below, so it has to come before
        // them.
        s->_create_placeholder_ui(QString::fromStdString(s->not_implemented_message()));
        EXPECT_EQ(s->server_identity_label()->text(), c.text);
        EXPECT_EQ(s->maximize_btn()->text(), "Maximize");
        s->update_maximize_button(true);
        EXPECT_EQ(s->maximize_btn()->text(), "Restore Grid");
        s->update_maximize_button(false);
        EXPECT_EQ(s->maximize_btn()->text(), "Maximize");
        QTest::mouseClick(s->maximize_btn(), Qt::LeftButton);
        // The click is passed on to the host with the session's id, 7; the session does not
        // rearrange anything itself.
        EXPECT_EQ(host->solo_toggles, std::vector<int>{7});
        QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
        // An ASSERT, because the next lines index into the list.
        ASSERT_EQ(host->links.size(), 1u);
        EXPECT_EQ(host->links[0].session_id, 7);
        EXPECT_EQ(host->links[0].state, LinkState::closed);
        // The complete list of calls: one for each click, and none from changing the button's
        // text.
        EXPECT_EQ(host->order, (std::vector<std::string>{"solo", "link closed"}));
    }
}

TEST(BaseSessionView, PlaceholderMessageUsesTheProtocolAsGiven) {
    QWidget master;
    // No host is given, so connect() must be able to report its error without one. The odd
    // capitals show that the name is not normalised.
    PlaceholderSession given(SessionContext{&master, details_of({{"protocol", "vNc"}}), 0, {}, {}});
    EXPECT_EQ(given.connect().error, "Protocol 'vNc' is not implemented.");
    // Without a protocol field the message falls back to 'Unsupported'.
    PlaceholderSession none(SessionContext{&master, ConnectionDetails::object(), 1, {}, {}});
    EXPECT_EQ(none.connect().error, "Protocol 'Unsupported' is not implemented.");
    EXPECT_FALSE(none.connect().ok);
    EXPECT_FALSE(none.is_connected());
}

TEST_F(MainWindowTest, FailedViewReplacesEverythingButTheTopBar) {
    const int id = add(record("lab"));
    auto* s = test_session(id);
    // Makes sure there is an old view to replace; otherwise the check for its absence further down
    // would prove nothing.
    ASSERT_TRUE(s->terminal_output());
    s->_build_failed_ui("Connection Failed\nNetwork is unreachable");
    // Gives the event loop a moment so that old widgets queued for deletion are gone before the
    // children are counted.
    pump_for(std::chrono::milliseconds(10));
    const auto children =
        w->grid().session_frame(id)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // Exactly the top bar and the message, in that order; the lines below index both.
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children[0]->objectName(), "top_bar");
    auto* msg = qobject_cast<QLabel*>(children[1]);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->text(), "Connection Failed\nNetwork is unreachable");
    EXPECT_EQ(style_colour(msg), TEMP_WARN_COLOR);
    EXPECT_TRUE(msg->alignment() & Qt::AlignLeft);
    EXPECT_TRUE(msg->wordWrap());
    EXPECT_LE(msg->maximumWidth(), 400);
    EXPECT_FALSE(s->terminal_output());  // the old view is gone
    // Its Disconnect button still removes the session.
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(w->registry().is_registered(id));
}

TEST_F(MainWindowTest, IdleModeNeedsAConnectionAndShowsOneOverlay) {
    // A session whose connection failed. Asking it to go idle changes neither its state nor the
    // colour of its label.
    const int failed = add(record("down", "fail"));
    auto down = w->registry().session(failed);
    down->enter_idle_mode();
    EXPECT_FALSE(down->is_idle());
    EXPECT_EQ(style_colour(down->server_identity_label()), FOREGROUND_COLOR);

    const int id = add(record("up"));
    auto* s = test_session(id);
    s->exit_idle_mode();  // not idle: nothing happens
    EXPECT_FALSE(s->is_idle());
    s->enter_idle_mode();
    // The repeated call must not stack a second overlay on the first, which the count below
    // checks.
    s->enter_idle_mode();
    EXPECT_TRUE(s->is_idle());
    ASSERT_EQ(covers(s->terminal_output()).size(), 1u);
    QLabel* overlay = covers(s->terminal_output())[0];
    EXPECT_EQ(overlay->text(), "IDLE");
    EXPECT_EQ(style_colour(s->server_identity_label()), IDLE_COLOR);
    EXPECT_EQ(s->server_identity_label()->text(), icon(ICON_LOCAL) + " up [IDLE]");
    const QPoint centre = s->terminal_output()->rect().center();
    // The overlay is a direct child of the output, so both centres are in the same coordinates.
    // Two pixels are allowed for rounding.
    EXPECT_NEAR(overlay->geometry().center().x(), centre.x(), 2);
    EXPECT_NEAR(overlay->geometry().center().y(), centre.y(), 2);
    // The session's list entry is read only after pending updates have run, here and again after
    // the click.
    settle();
    EXPECT_TRUE(entry_text(id).endsWith(" [IDLE]"));

    // A click on the overlay leaves idle mode; the click goes no further.
    QTest::mouseClick(overlay, Qt::LeftButton);
    EXPECT_FALSE(s->is_idle());
    EXPECT_TRUE(covers(s->terminal_output()).empty());
    EXPECT_EQ(style_colour(s->server_identity_label()), FOREGROUND_COLOR);
    EXPECT_EQ(s->server_identity_label()->text(), icon(ICON_LOCAL) + " up");
    settle();
    EXPECT_FALSE(entry_text(id).endsWith(" [IDLE]"));
}

TEST_F(MainWindowTest, CountdownShowsOverTheOutputAndAClickRecordsActivity) {
    const int id = add(record("up"));
    auto* s = test_session(id);
    s->show_idle_countdown(25);
    // The second call replaces the text of the first countdown: there is still one label, and it
    // reads 24.
    s->show_idle_countdown(24);
    ASSERT_EQ(covers(s->terminal_output()).size(), 1u);
    QLabel* countdown = covers(s->terminal_output())[0];
    EXPECT_EQ(countdown->text(), "Idle in: 24s");
    const double before = s->last_activity_time();
    // A short pause, so that the time recorded by the click is strictly later than the one read
    // before it.
    pump_for(std::chrono::milliseconds(5));
    QTest::mouseClick(countdown, Qt::LeftButton);
    EXPECT_GT(s->last_activity_time(), before);
    EXPECT_TRUE(covers(s->terminal_output()).empty());
    EXPECT_FALSE(s->idle_countdown_label());

    // Idle mode hides the countdown and puts up the overlay instead.
    s->show_idle_countdown(3);
    // The countdown from the line before is still up here, so a count of 1 below means it made way
    // for the overlay.
    s->enter_idle_mode();
    ASSERT_EQ(covers(s->terminal_output()).size(), 1u);
    EXPECT_EQ(covers(s->terminal_output())[0]->text(), "IDLE");
    // Recording activity ends idle mode by itself, with no click on the overlay.
    s->update_activity();
    EXPECT_FALSE(s->is_idle());
    EXPECT_TRUE(covers(s->terminal_output()).empty());
}

TEST_F(MainWindowTest, SessionWithoutOutputAreaShowsNoCountdownButStillGoesIdle) {
    ConnectionDetails d = record("files");
    // Makes the test session build a view without a terminal output, which the ASSERT below
    // confirms.
    d["test_view"] = "browser";
    const int id = add(d);
    auto* s = test_session(id);
    ASSERT_FALSE(s->terminal_output());
    // Counts labels at any depth in the frame, so a countdown or overlay placed elsewhere for want
    // of an output area would show up as a difference.
    const int before = w->grid().session_frame(id)->findChildren<QLabel*>().size();
    s->show_idle_countdown(10);
    EXPECT_FALSE(s->idle_countdown_label());
    s->enter_idle_mode();
    EXPECT_TRUE(s->is_idle());
    EXPECT_FALSE(s->idle_overlay());
    EXPECT_EQ(w->grid().session_frame(id)->findChildren<QLabel*>().size(), before);
    // With no overlay possible, the colour of the label still marks the session as idle.
    EXPECT_EQ(style_colour(s->server_identity_label()), IDLE_COLOR);
}

// The "Connection Lost" notice as a window of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "app/reconnect_notification_popup.h"
#include "common/timing.h"

namespace {

// Builds the notice over an owner widget and checks its text, window flags, position and deletion.
// The fixture fixes the clock and the time zone, so the time in the message is exact, and shows
// the owner at a known place before a notice is made, because the position follows from the
// owner's geometry. The placement test needs no window, as place_for is a static calculation.
class PopupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; setting the variable alone may leave the old zone in
        // use.
        tzset();
        // 2023-11-14 22:13:20.9 UTC: the fraction must not round the second up.
        set_clock([] { return 1700000000.9; });
        owner.setGeometry(100, 80, 1200, 700);
        owner.show();
    }
    void TearDown() override { set_clock({}); }
    QWidget owner;
};

TEST_F(PopupTest, TextsNameSessionTimeAndReason) {
    auto* popup = new ReconnectNotificationPopup(&owner, QStringLiteral("root@10.0.0.5:22"),
                                                 QStringLiteral("Connection lost unexpectedly."));
    EXPECT_EQ(popup->title_text(), QString::fromUtf8("\U0001F50C Connection Lost"));
    EXPECT_EQ(popup->message_text(),
              QStringLiteral("Connection to 'root@10.0.0.5:22' was lost at 22:13:20.\n"
                             "Reason: Connection lost unexpectedly.\nAttempting to reconnect..."));
    popup->close_popup();
}

TEST_F(PopupTest, BorderlessAboveOwnerTopRightAndTakesNoInput) {
    QPointer<ReconnectNotificationPopup> popup = new ReconnectNotificationPopup(
        &owner, QStringLiteral("a label with <b>markup</b>"), QStringLiteral("r"));
    QApplication::processEvents();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->isWindow());
    EXPECT_EQ(popup->parentWidget(), &owner);  // owned by the main window, above it
    const Qt::WindowFlags f = popup->windowFlags();
    EXPECT_TRUE(f & Qt::FramelessWindowHint);
    EXPECT_TRUE(f & Qt::WindowTransparentForInput);
    EXPECT_TRUE(f & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(popup->focusPolicy(), Qt::NoFocus);
    // A label is shown as written, never as rich text.
    EXPECT_TRUE(popup->message_text().contains(QStringLiteral("<b>markup</b>")));
    const QRect og = owner.geometry();
    EXPECT_EQ(popup->x(), og.x() + og.width() - popup->width() - 10);
    EXPECT_EQ(popup->y(), og.y() + 50);
    EXPECT_GT(popup->width(), 0);

    popup->close_popup();
    EXPECT_FALSE(popup->isVisible());
    // close_popup hides at once but deletes later, and processEvents does not reliably deliver
    // such deletions, so they are sent explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popup.isNull());
}

TEST(PopupPlacement, RightEdgeMinusWidthAndTenPixels) {
    // x = 0 + 1000 - 300 - 10 = 690 and y = 0 + 50.
    EXPECT_EQ(ReconnectNotificationPopup::place_for(QRect(0, 0, 1000, 800), QSize(300, 90)),
              QPoint(690, 50));
    // A notice wider than its owner is not clamped: x = -50 + 400 - 450 - 10 = -110, y = 20 + 50 =
    // 70.
    EXPECT_EQ(ReconnectNotificationPopup::place_for(QRect(-50, 20, 400, 300), QSize(450, 90)),
              QPoint(-110, 70));
}

}  // namespace

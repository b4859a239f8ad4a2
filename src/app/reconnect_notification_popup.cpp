#include "app/reconnect_notification_popup.h"

#include <QDateTime>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"

ReconnectNotificationPopup::ReconnectNotificationPopup(QWidget* master,
                                                       const QString& session_label,
                                                       const QString& reason)
    : QWidget(master, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput),
      master_(master) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("ReconnectNotificationPopup"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ReconnectNotificationPopup{background:%1;border:1px solid %2;}")
                      .arg(QString::fromUtf8(BUTTON_COLOR), QString::fromUtf8(CPU_WARN_COLOR)));

    // The time of the loss: the notice is made when the loss is found.
    const auto when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::floor(now_seconds() * 1000.0)), Qt::LocalTime);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 10, 15, 10);
    layout->setSpacing(5);

    title_label_ = new QLabel(QStringLiteral("\U0001F50C Connection Lost"), this);
    title_label_->setFont(app_font(10, true));
    title_label_->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;").arg(QString::fromUtf8(CPU_WARN_COLOR)));
    title_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    message_label_ = new QLabel(
        QStringLiteral("Connection to '%1' was lost at %2.\nReason: %3\nAttempting to reconnect...")
            .arg(session_label, when.toString(QStringLiteral("HH:mm:ss")), reason),
        this);
    message_label_->setTextFormat(Qt::PlainText);
    message_label_->setFont(app_font(FONT_SIZE));
    message_label_->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;").arg(QString::fromUtf8(SECONDARY_COLOR)));
    message_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    layout->addWidget(title_label_);
    layout->addWidget(message_label_);

    adjustSize();
    place();
    show();
}

QString ReconnectNotificationPopup::title_text() const {
    return title_label_->text();
}
QString ReconnectNotificationPopup::message_text() const {
    return message_label_->text();
}

// Keeps 10 pixels from the right edge and 50 from the top. An owner at (100, 40), 1200 wide, with
// a notice 300 wide gives x = 100 + 1200 - 300 - 10 = 990 and y = 90.
QPoint ReconnectNotificationPopup::place_for(const QRect& owner_geometry, const QSize& size) {
    return {owner_geometry.x() + owner_geometry.width() - size.width() - 10,
            owner_geometry.y() + 50};
}

void ReconnectNotificationPopup::place() {
    if (!master_) return;
    QWidget* owner = master_->window();
    move(place_for(owner->geometry(), size()));
}

void ReconnectNotificationPopup::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The size is only final once the window is shown.
    QTimer::singleShot(0, this, [this] { place(); });
}

void ReconnectNotificationPopup::close_popup() {
    // The notice vanishes at once, while the object lives until control returns to the event loop.
    hide();
    deleteLater();
}

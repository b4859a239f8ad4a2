#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

// The "Connection Lost" notice of one session: a borderless window at the top
// right of its owner that takes no input and goes away only by close_popup().
class ReconnectNotificationPopup : public QWidget {
    Q_OBJECT
  public:
    ReconnectNotificationPopup(QWidget* master, const QString& session_label,
                               const QString& reason);

    void close_popup();

    QString title_text() const;
    QString message_text() const;

    // The notice's place for an owner at owner_geometry and a notice of size.
    static QPoint place_for(const QRect& owner_geometry, const QSize& size);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void place();

    QPointer<QWidget> master_;
    QLabel* title_label_ = nullptr;
    QLabel* message_label_ = nullptr;
};

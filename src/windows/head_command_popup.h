#pragma once
// The broadcast status popup over its owner window: one row per target with
// its status, at most one popup shown at a time. It lives as long as the
// owner, so a send that outlasts the Head Command window still reports.
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>

#include "windows/broadcast_target.h"

class QFrame;
class QLabel;
class QScrollArea;
class QWidget;

class HeadCommandPopup : public QObject {
    Q_OBJECT
  public:
    explicit HeadCommandPopup(QWidget* owner);

    // Replaces any shown popup with one listing targets, each "Sending...";
    // returns it. Taller than the screen allows, its rows scroll.
    QWidget* create_head_command_popup(const BroadcastTargets& targets);
    // Sets the row of session_id in the shown popup; nothing when there is
    // no popup or no such row. The rows follow the newest status into view.
    void update_head_command_popup(int session_id, const QString& status, const QString& colour);
    void close_head_command_popup();
    // Closes whatever popup is shown after ms, not only the current one.
    void close_after(int ms);

    QWidget* popup() const;
    QLabel* status_label(int session_id) const;
    QLabel* name_label(int session_id) const;
    QScrollArea* rows_area() const;

  private:
    void place();

    QPointer<QWidget> owner_;
    QPointer<QFrame> popup_;
    QPointer<QScrollArea> rows_area_;
    std::map<int, QPointer<QLabel>> head_command_status_labels;
    std::map<int, QPointer<QLabel>> name_labels_;
};

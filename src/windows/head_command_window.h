#pragma once
// "Head Command": one line to the shell of every connected SSH session, or
// an interrupt to all of them. The window knows its targets only through
// the list it is handed for each send, and reports in the status popup of
// its owner. Modal over its owner; deletes itself when closed.
#include <QDialog>
#include <QPointer>
#include <functional>

#include "windows/broadcast_target.h"

class HeadCommandPopup;
class QEvent;
class QLabel;
class QLineEdit;
class QPushButton;

class HeadCommandWindow : public QDialog {
    Q_OBJECT
  public:
    // targets is asked anew for every send (and once for the count).
    HeadCommandWindow(QWidget* owner, std::function<BroadcastTargets()> targets,
                      HeadCommandPopup* status_popup);

    // Return in the entry: the trimmed line to every target.
    void execute_command(QEvent* event = nullptr);
    // Ctrl+C in the entry: the interrupt to every target.
    void send_interrupt_to_all(QEvent* event = nullptr);
    BroadcastTargets _get_target_sessions() const;

    QLabel* session_count_label = nullptr;
    QLineEdit* command_input = nullptr;
    QPushButton* close_button = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<BroadcastTargets()> targets_;
    QPointer<HeadCommandPopup> status_popup_;
};

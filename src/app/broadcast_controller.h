#pragma once
// The main window's side of the broadcast ("Head Command"): the
// "Head-Command" opener, its status popup, and the targets it hands the
// window, which never sees the registry or a session. UI thread only.
#include <QObject>
#include <QPointer>

#include "windows/broadcast_target.h"

class HeadCommandPopup;
class HeadCommandWindow;
class SessionRegistry;
class QWidget;

class BroadcastController : public QObject {
    Q_OBJECT
  public:
    // window: the owner of the Head Command window and its popup.
    BroadcastController(const SessionRegistry& registry, QWidget* window);

    // The open window comes to the front, or a new one opens.
    void open_head_command_window();
    HeadCommandWindow* head_command_window() const;
    // The broadcast status popup (the one shown, its rows, its closing).
    HeadCommandPopup* head_command_popup() const;
    // The registered SSH sessions that are connected, in registration order.
    BroadcastTargets broadcast_targets() const;

  private:
    const SessionRegistry& registry_;
    QWidget* window_;
    QPointer<HeadCommandWindow> head_command_window_;
    QPointer<HeadCommandPopup> head_command_popup_;
};

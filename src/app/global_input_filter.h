#pragma once
#include <QObject>
#include <QPointer>
#include <functional>

class QEvent;

// Application-wide bindings: sees every left press and every Ctrl+key press
// in every window, also inside entry fields. Presses go on to the widget. A
// key the handler acts on is consumed, so an entry field never also does its
// own thing with it (Ctrl+Z undoing the field, Ctrl+U emptying it); only a
// widget that keeps its own undo keys (common/own_undo_keys.h) gets Ctrl+Z
// and Ctrl+Y, and the handler does not see them there; a widget that keeps
// every Ctrl key (the full terminal) gets them all. A press that a widget
// ignores travels up to its parents; it is acted on once.
class GlobalInputFilter : public QObject {
  public:
    using PressHandler = std::function<void(QObject* pressed, QEvent* event)>;
    // Qt::Key with Ctrl held, pressed into target; true when acted on.
    using KeyHandler = std::function<bool(QObject* target, int key)>;

    GlobalInputFilter(PressHandler on_press, KeyHandler on_ctrl_key, QObject* parent = nullptr);
    ~GlobalInputFilter() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool is_propagation(QObject* watched, QEvent* event);
    PressHandler on_press_;
    KeyHandler on_ctrl_key_;
    const QEvent* last_event_ = nullptr;
    QPointer<QObject> last_receiver_;
};

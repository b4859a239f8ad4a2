#pragma once
#include <QObject>
#include <QPointer>
#include <functional>

class QEvent;

// Application-wide bindings: sees every left press and every Ctrl+key press
// in every window, also inside entry fields, without consuming them. A press
// that a widget ignores travels up to its parents; it is acted on once.
class GlobalInputFilter : public QObject {
  public:
    using PressHandler = std::function<void(QObject* pressed, QEvent* event)>;
    using KeyHandler = std::function<void(int key)>;  // Qt::Key with Ctrl held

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

#include "app/global_input_filter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "common/own_undo_keys.h"

GlobalInputFilter::GlobalInputFilter(PressHandler on_press, KeyHandler on_ctrl_key, QObject* parent)
    : QObject(parent), on_press_(std::move(on_press)), on_ctrl_key_(std::move(on_ctrl_key)) {
    qApp->installEventFilter(this);
}

GlobalInputFilter::~GlobalInputFilter() {
    if (qApp) qApp->removeEventFilter(this);
}

// The same event object handed on to an ancestor of its last receiver is the
// press travelling up, not a new press.
bool GlobalInputFilter::is_propagation(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    auto* last = qobject_cast<QWidget*>(last_receiver_.data());
    const bool same = event == last_event_ && w && last && w != last && w->isAncestorOf(last);
    last_event_ = event;
    last_receiver_ = watched;
    return same;
}

bool GlobalInputFilter::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return false;
    // The second press of a double click arrives as its own event type.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && !is_propagation(watched, event) && on_press_)
            on_press_(watched, event);
    } else if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (!(ke->modifiers() & Qt::ControlModifier) || !on_ctrl_key_) return false;
        // Noted first: a key the widget itself kept and then ignored still
        // travels up as the same press.
        if (is_propagation(watched, event)) return false;
        if (keeps_own_control_keys(watched)) return false;
        if ((ke->key() == Qt::Key_Z || ke->key() == Qt::Key_Y) && keeps_own_undo_keys(watched))
            return false;
        return on_ctrl_key_(watched, ke->key());
    }
    return false;
}

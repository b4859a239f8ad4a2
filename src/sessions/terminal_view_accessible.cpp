/*
 * Presents a TerminalView to Qt's accessibility as plain read-only text. A factory registered with
 * QAccessible wraps a view in an adapter when Qt asks for one. The adapter keeps no copy of the
 * text: each query goes back to the view's shown rows, so offsets count from the first shown
 * character and go stale once those rows change.
 */
#include "sessions/terminal_view_accessible.h"

#include <QAccessible>
#include <algorithm>

#include "sessions/terminal_view.h"

namespace {

// Qt takes over the returned interface; nullptr lets it go on to other factories.
QAccessibleInterface* terminal_view_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("TerminalView"))
        if (auto* v = qobject_cast<TerminalView*>(object)) return new TerminalViewAccessible(v);
    return nullptr;
}

}  // namespace

TerminalViewAccessible::TerminalViewAccessible(TerminalView* view)
    : QAccessibleWidget(view, QAccessible::EditableText) {}

void TerminalViewAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(terminal_view_accessible);
        return true;
    }();
    (void)installed;
}

void TerminalViewAccessible::notify_shown_rows_changed(TerminalView* view) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent ev(view, QAccessible::VisibleDataChanged);
    QAccessible::updateAccessibility(&ev);
}

TerminalView* TerminalViewAccessible::view() const {
    return static_cast<TerminalView*>(widget());
}

void* TerminalViewAccessible::interface_cast(QAccessible::InterfaceType t) {
    // The text interface is the second base, so its address differs from this; without the cast
    // the void* would point at the wrong base.
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

QAccessible::State TerminalViewAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TerminalViewAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return view()->visible_text();
    return QAccessibleWidget::text(t);
}

void TerminalViewAccessible::selection(int, int* start, int* end) const {
    *start = *end = 0;
}

int TerminalViewAccessible::selectionCount() const {
    return 0;
}

int TerminalViewAccessible::cursorPosition() const {
    return 0;
}

QString TerminalViewAccessible::text(int start, int end) const {
    // One snapshot serves both clamps and the cut. With 10 characters, text(8, 50) gives the last
    // two, and text(5, 2) gives an empty string because end is never below start.
    const QString all = view()->visible_text();
    start = std::clamp(start, 0, static_cast<int>(all.size()));
    end = std::clamp(end, start, static_cast<int>(all.size()));
    return all.mid(start, end - start);
}

int TerminalViewAccessible::characterCount() const {
    return static_cast<int>(view()->visible_text().size());
}

QRect TerminalViewAccessible::characterRect(int offset) const {
    const QRect r = view()->visible_char_rect(offset);
    // A null rectangle stays null; mapping it would turn "no place" into a real screen position.
    return r.isNull() ? r : QRect(view()->mapToGlobal(r.topLeft()), r.size());
}

int TerminalViewAccessible::offsetAtPoint(const QPoint& global) const {
    return view()->visible_offset_at(view()->mapFromGlobal(global));
}

QString TerminalViewAccessible::attributes(int offset, int* start, int* end) const {
    *start = *end = offset;
    return {};
}

#pragma once
// What is wrong with a session's top bar as the user sees it: widgets that
// overlap or stick out of the bar (or the bar out of its cell), buttons
// narrower than their captions, labels cut without their full text as
// tooltip and accessible name.
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <sstream>
#include <string>
#include <vector>

#include "sessions/base_session.h"
#include "sessions/eliding_label.h"

namespace testsupport {

inline std::string str(const QRect& r) {
    std::ostringstream o;
    o << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return o.str();
}

inline std::string describe(const QWidget* c) {
    if (auto* l = qobject_cast<const QLabel*>(c))
        return "label \"" + l->text().toStdString() + "\"";
    if (auto* b = qobject_cast<const QPushButton*>(c))
        return "button \"" + b->text().toStdString() + "\"";
    return c->metaObject()->className();
}

// Whether a wrapping label shows all of its text: the words of its lines
// are the text's, and the lines fit the label's contents.
inline bool wraps_whole(const ElidingLabel& l) {
    const QStringList lines = l.shown_text().split(QLatin1Char('\n'));
    const QRect inner = l.contentsRect();
    const QFontMetrics fm = l.fontMetrics();
    if (lines.size() > l.max_lines()) return false;
    if (lines.join(QLatin1Char(' ')).simplified() != l.text().simplified()) return false;
    for (const QString& line : lines)
        if (fm.horizontalAdvance(line) > inner.width()) return false;
    return static_cast<int>(lines.size()) * fm.height() <= inner.height();
}

// Everything wrong with what one session's top bar shows; empty when nothing.
// The identity label must show its whole text unless it may be elided (a
// label longer than the cell), and then names it in tooltip and accessible name.
inline std::vector<std::string> bar_faults(const BaseSession& s, bool identity_may_elide = false) {
    std::vector<std::string> out;
    const std::string who = s.tab_text().toStdString() + ": ";
    QWidget* identity = s.server_identity_label();
    QWidget* bar = identity ? identity->parentWidget() : nullptr;
    if (!bar || !bar->isVisible()) return {who + "no top bar shown"};
    // The bar lies whole inside the session's frame, which lies inside the cell.
    for (QWidget* outer = s.master(); outer && outer->parentWidget();
         outer = outer->parentWidget()) {
        const QRect in_parent(bar->mapTo(outer->parentWidget(), QPoint(0, 0)), bar->size());
        if (!outer->parentWidget()->rect().contains(in_parent)) {
            out.push_back(who + "bar " + str(in_parent) + " cut by " +
                          outer->parentWidget()->objectName().toStdString() + " " +
                          str(outer->parentWidget()->rect()));
            break;
        }
        if (outer->parentWidget()->objectName().startsWith("viewport_")) break;
    }
    std::vector<QWidget*> shown;
    for (QWidget* c : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (c->isVisible()) shown.push_back(c);
    for (QWidget* c : shown) {
        if (!bar->rect().contains(c->geometry()))
            out.push_back(who + describe(c) + " " + str(c->geometry()) + " outside the bar " +
                          str(bar->rect()));
        if (auto* b = qobject_cast<QPushButton*>(c)) {
            if (b->width() < b->sizeHint().width() || b->height() < b->sizeHint().height())
                out.push_back(who + describe(c) + " cut: " + str(b->geometry()) + ", needs " +
                              std::to_string(b->sizeHint().width()) + "x" +
                              std::to_string(b->sizeHint().height()));
        } else if (auto* l = qobject_cast<QLabel*>(c)) {
            const int needs = l->fontMetrics().horizontalAdvance(l->text());
            bool whole = needs <= l->contentsRect().width();
            // A label that wraps: whole when its lines hold every word of
            // the text, each line within the label's width and all of them
            // within its height.
            if (auto* e = dynamic_cast<const ElidingLabel*>(l); e && !whole && e->max_lines() > 1)
                whole = wraps_whole(*e);
            if (c == identity && !whole && !identity_may_elide) {
                out.push_back(who + describe(c) +
                              " cut: " + std::to_string(l->contentsRect().width()) + " px for " +
                              std::to_string(needs));
            } else if (!whole && (l->toolTip() != l->text() || l->accessibleName() != l->text())) {
                out.push_back(who + describe(c) + " cut without its text as tooltip (\"" +
                              l->toolTip().toStdString() + "\") and accessible name (\"" +
                              l->accessibleName().toStdString() + "\")");
            }
        }
    }
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->geometry().intersects(shown[j]->geometry()))
                out.push_back(who + describe(shown[i]) + " " + str(shown[i]->geometry()) +
                              " overlaps " + describe(shown[j]) + " " + str(shown[j]->geometry()));
    return out;
}

inline std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace testsupport

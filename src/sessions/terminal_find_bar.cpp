/*
 * Drives a text search in some other widget through a small set of functions, the Target, so the
 * bar itself holds no matches. Typing sends the text to the target, the buttons and Return move
 * between matches, and show_count() reads the numbers back. Both constructors fill target_ and
 * then call build(), which makes the widgets and the shortcut. A target reports later changes by
 * having show_count() called. Before using the functions the bar checks that target_.widget is
 * still alive.
 */
#include "sessions/terminal_find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/terminal_view.h"

// Wraps a TerminalView in a Target. The lambdas hold a QPointer, so after the view is destroyed
// they do nothing or return 0 and -1.
TerminalFindBar::TerminalFindBar(TerminalView* view, QWidget* scope, QWidget* parent) : QFrame(parent) {
    QPointer<TerminalView> v(view);
    target_.widget = view;
    target_.set_find_text = [v](const QString& t) {
        if (v) v->set_find_text(t);
    };
    target_.find_next = [v] {
        if (v) v->find_next();
    };
    target_.find_previous = [v] {
        if (v) v->find_previous();
    };
    target_.match_count = [v] { return v ? v->match_count() : 0; };
    target_.current_match = [v] { return v ? v->current_match() : -1; };
    build(scope, QKeySequence::Find);
    // Connected after build(), because show_count() uses the label and buttons that build()
    // creates.
    if (view) connect(view, &TerminalView::matches_changed, this, &TerminalFindBar::show_count);
}

// The bar tests target_.widget but not the functions themselves, so a target with a widget must
// supply all five. build() already calls show_count(), so they must work at construction.
TerminalFindBar::TerminalFindBar(Target target, QWidget* scope, QWidget* parent, const QKeySequence& keys)
    : QFrame(parent), target_(std::move(target)) {
    build(scope, keys);
}

void TerminalFindBar::build(QWidget* scope, const QKeySequence& keys) {
    setObjectName(QStringLiteral("terminal_find_bar"));
    // The selector uses the object name set just above; the two must stay the same or the frame
    // loses its background.
    setStyleSheet(QStringLiteral("QFrame#terminal_find_bar{background:%1;}"
                                 "QLineEdit{background:black;color:%2;border:1px solid %3;}"
                                 "QLabel{color:%3;}"
                                 "QPushButton{background:%1;color:%2;border:none;padding:2px 8px;}")
                      .arg(BUTTON_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(5, 3, 5, 3);
    row->setSpacing(5);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("find_field"));
    field_->setAccessibleName(QStringLiteral("Find in output"));
    field_->setPlaceholderText(QStringLiteral("Find in output"));
    field_->setFont(app_font(FONT_SIZE));
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("find_count"));
    count_->setFont(app_font(FONT_SIZE - 1));
    previous_ = new QPushButton(QStringLiteral("Previous"), this);
    previous_->setAccessibleName(QStringLiteral("Previous match"));
    next_ = new QPushButton(QStringLiteral("Next"), this);
    next_->setAccessibleName(QStringLiteral("Next match"));
    close_ = new QPushButton(QStringLiteral("\u2715"), this);
    close_->setAccessibleName(QStringLiteral("Close find"));
    // Without focus on the buttons, a click leaves the caret in the field, and Return and Escape
    // keep working there.
    for (QPushButton* b : {previous_, next_, close_}) {
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(app_font(FONT_SIZE - 1));
    }
    row->addWidget(field_, 1);
    row->addWidget(count_);
    row->addWidget(previous_);
    row->addWidget(next_);
    row->addWidget(close_);
    hide();

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (target_.widget) target_.set_find_text(t);
        // Updates the label even if the target sends no change signal of its own.
        show_count();
    });
    connect(previous_, &QPushButton::clicked, this, [this] {
        if (target_.widget) target_.find_previous();
    });
    connect(next_, &QPushButton::clicked, this, [this] {
        if (target_.widget) target_.find_next();
    });
    connect(close_, &QPushButton::clicked, this, &TerminalFindBar::close_bar);
    field_->installEventFilter(this);

    // The shortcut fires while the focus is in scope or one of its children, so several bars can
    // share one window with the same keys.
    auto* shortcut = new QShortcut(keys, scope);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &TerminalFindBar::open);
    show_count();
}

// Also runs when the bar is already open: it refocuses the field and selects the text so that
// typing replaces it. close_bar() empties the target's search but keeps the field's text, so that
// text has to be sent again here.
void TerminalFindBar::open() {
    show();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
    if (target_.widget && !field_->text().isEmpty()) target_.set_find_text(field_->text());
    show_count();
}

void TerminalFindBar::close_bar() {
    hide();
    if (target_.widget) {
        target_.set_find_text(QString());
        target_.widget->setFocus(Qt::OtherFocusReason);
    }
}

// Watches the field's key presses. Returning true consumes the key, so Escape and Return do not
// travel on to the line edit or its parents.
bool TerminalFindBar::eventFilter(QObject* obj, QEvent* e) {
    if (obj == field_ && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Escape) {
            close_bar();
            return true;
        }
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // Return is swallowed even when the target is gone.
            if (!target_.widget) return true;
            if (k->modifiers() & Qt::ShiftModifier)
                target_.find_previous();
            else
                target_.find_next();
            return true;
        }
    }
    return QFrame::eventFilter(obj, e);
}

// The label is empty without a target or search text, "No matches" for a count of zero, and
// otherwise a position and total.
void TerminalFindBar::show_count() {
    const bool any = target_.widget && target_.match_count() > 0;
    previous_->setEnabled(any);
    next_->setEnabled(any);
    if (!target_.widget || field_->text().isEmpty()) {
        count_->clear();
        return;
    }
    if (!any) {
        count_->setText(QStringLiteral("No matches"));
        return;
    }
    // The target counts from 0 and the label from 1: current 4 of 12 matches shows "5 of 12".
    count_->setText(QStringLiteral("%1 of %2").arg(target_.current_match() + 1).arg(target_.match_count()));
}

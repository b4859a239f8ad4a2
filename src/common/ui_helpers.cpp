/*
 * Gives widgets the application font, accessible names and a right-click menu. The menu is built
 * anew at each request: has_selection decides whether Copy is enabled, and copy_from or paste_into
 * carries out the choice. They try known widget classes one after another; a widget of another
 * class can join in copying through a hasSelectedText property and a copy method callable by name.
 */
#include "common/ui_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "common/palette.h"

// The family is looked up on the first call and kept for the rest of the run. That call needs the
// GUI application to exist, since the font database depends on it.
QFont app_font(int point_size, bool bold) {
    static const QString family = [] {
        const QString wanted = QString::fromUtf8(FONT_FAMILY);
        if (QFontDatabase::families().contains(wanted)) return wanted;
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    QFont f(family, point_size);
    f.setStyleHint(QFont::Monospace);
    f.setBold(bold);
    return f;
}

QColor color(const char* name) { return QColor(QString::fromUtf8(name)); }

// Uses the family app_font settled on, so the rule names the fallback when FONT_FAMILY is not
// installed.
QString app_font_rule(int point_size) {
    return QStringLiteral("*{font-family:'%1';font-size:%2pt;}")
        .arg(app_font(point_size).family(), QString::number(point_size));
}

// "Host:" gives the name "Host". The second trim covers a space before the colon: "Port :" becomes
// "Port", not "Port ".
void set_caption(QLabel* caption, QWidget* field) {
    caption->setBuddy(field);
    QString name = caption->text().trimmed();
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    field->setAccessibleName(name.trimmed());
}

QLabel* caption_label(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    set_caption(label, field);
    return label;
}

void set_accessible_name(QWidget* widget, const QString& name) {
    widget->setAccessibleName(name);
}

namespace {
bool has_selection(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->hasSelectedText();
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->textCursor().hasSelection();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->textCursor().hasSelection();
    if (auto* v = qobject_cast<QTreeWidget*>(w)) return !v->selectedItems().isEmpty();
    // Any other widget that says so by property (the terminal output).
    return w->property("hasSelectedText").toBool();
}

void copy_from(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->copy();
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->copy();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->copy();
    if (auto* v = qobject_cast<QTreeWidget*>(w)) {
        // A list copies its selected rows, one per line, columns tab-separated.
        QStringList lines;
        // Two selected rows of two columns become "a\tb\nc\td".
        for (auto* item : v->selectedItems()) {
            QStringList cols;
            for (int c = 0; c < item->columnCount(); ++c) cols << item->text(c);
            lines << cols.join(QLatin1Char('\t'));
        }
        // With no row selected the clipboard keeps what it had.
        if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
        return;
    }
    // Called by name through the meta-object, so the widget's class must declare copy as a slot or
    // as invokable.
    if (w->property("hasSelectedText").toBool()) QMetaObject::invokeMethod(w, "copy");
}

// Clipboard content without text, such as a plain image, pastes nothing, and neither does a widget
// of a class not tried here.
void paste_into(QWidget* w) {
    if (QApplication::clipboard()->text().isEmpty()) return;
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->paste();
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->paste();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->paste();
}
}  // namespace

void setup_context_menu(QWidget* widget, bool is_input) {
    // This policy makes Qt send customContextMenuRequested instead of opening the widget's
    // built-in menu.
    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // With widget as the context object, the connection ends when the widget is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(widget, &QWidget::customContextMenuRequested, widget,
                     [widget, is_input](const QPoint& pos) {
                         // The menu can live on the stack because exec returns only once it has
                         // closed.
                         QMenu menu(widget);
                         menu.setStyleSheet(
                             QStringLiteral("QMenu{background:%1;color:%2;}"
                                            "QMenu::item:selected{background:%3;}"
                                            "QMenu::item:disabled{color:#555555;}")
                                 .arg(BUTTON_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR));
                         QAction* copy = menu.addAction(QStringLiteral("Copy"));
                         copy->setEnabled(has_selection(widget));
                         QObject::connect(copy, &QAction::triggered, widget,
                                          [widget] { copy_from(widget); });
                         if (is_input) {
                             QAction* paste = menu.addAction(QStringLiteral("Paste"));
                             paste->setEnabled(widget->isEnabled());
                             QObject::connect(paste, &QAction::triggered, widget,
                                              [widget] { paste_into(widget); });
                         }
                         // The position arrives in the widget's coordinates, while exec expects
                         // global ones.
                         menu.exec(widget->mapToGlobal(pos));
                     });
}

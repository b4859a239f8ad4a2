/*
 * Two factories that set font and colours in one place; the parent passed in owns the widget
 * returned, so callers add it to a layout but need not delete it.
 */
#pragma once
// The flat buttons and plain labels of the control bar and the sidebar.
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "common/palette.h"
#include "common/ui_helpers.h"

inline QPushButton* flat_button(const QString& text, const char* bg, const char* fg, int size,
                                QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFont(app_font(size));
    b->setCursor(Qt::PointingHandCursor);
    // Background, text and pressed colours go in together, so a caller who later sets another
    // style sheet on the button replaces the pressed look too.
    b->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 8px;}"
                       "QPushButton:pressed{background:%3;}")
            .arg(bg, fg, BUTTON_COLOR));
    return b;
}

inline QLabel* plain_label(const QString& text, const char* fg, const char* bg, int size, bool bold,
                           QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(app_font(size, bold));
    l->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;}").arg(fg, bg));
    return l;
}

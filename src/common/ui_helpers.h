#pragma once
#include <QColor>
#include <QFont>
#include <QString>
#include <functional>

#include "common/post_to_ui.h"

class QWidget;

// FONT_FAMILY at the given size, falling back to a monospace font when
// Consolas is missing.
QFont app_font(int point_size = 10, bool bold = false);
QColor color(const char* name);
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Right-click menu with "Copy" and, for inputs, "Paste".
void setup_context_menu(QWidget* widget, bool is_input);

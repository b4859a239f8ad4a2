#pragma once
#include <QColor>
#include <QFont>
#include <QString>
#include <functional>

#include "common/post_to_ui.h"

class QLabel;
class QWidget;
#include "common/post_to_ui.h"

class QWidget;

// FONT_FAMILY at the given size, falling back to a monospace font when
// Consolas is missing.
QFont app_font(int point_size = 10, bool bold = false);
QColor color(const char* name);
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A style-sheet rule giving every widget under the sheet's owner FONT_FAMILY
// at point_size. A dialog needs it besides setFont: under a window with a
// style sheet, a font set on the dialog does not reach its children.
QString app_font_rule(int point_size = 10);

// Right-click menu with "Copy" and, for inputs, "Paste".
void setup_context_menu(QWidget* widget, bool is_input);

// Ties a caption to the input beside it: the label becomes the input's buddy
// and its text (without a trailing colon) the accessible name that screen
// readers and UI automation announce.
void set_caption(QLabel* caption, QWidget* field);
// New label with text, parented to parent, as the caption of field.
QLabel* caption_label(const QString& text, QWidget* field, QWidget* parent);
// Accessible name for a control without a caption (icon-only buttons, lists).
void set_accessible_name(QWidget* widget, const QString& name);

#pragma once
// The look that the health, devices, error-log and shortcut windows share.
#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <filesystem>

#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"

namespace diagnostic_style {

// Title, size, background, "logo.ico" when it exists; modal over its owner,
// gone when closed.
inline void prepare(QDialog* d, const QString& title, int w, int h) {
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle(title);
    d->setWindowModality(Qt::ApplicationModal);
    d->resize(w, h);
    const auto logo = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) d->setWindowIcon(QIcon(qs(logo.string())));
    d->setStyleSheet(QStringLiteral("QDialog{background:%1;}").arg(BACKGROUND_COLOR));
}

// A flat button; its text is also its object name and accessible name.
inline QPushButton* button(const QString& text, const char* bg, const char* fg, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(text);
    b->setFlat(true);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 12px;"
                                    "font-family:'%3';font-size:%4pt;}")
                         .arg(QString::fromUtf8(bg), QString::fromUtf8(fg),
                              app_font(FONT_SIZE).family(), QString::number(FONT_SIZE)));
    set_accessible_name(b, text);
    return b;
}

// Rows of row_height px, SECONDARY_COLOR on black, bold headings; a selected
// row FOREGROUND_COLOR on BUTTON_COLOR.
inline QString tree_sheet(int row_height) {
    const QString family = app_font(FONT_SIZE).family();
    return QStringLiteral("QTreeWidget{background:black;color:%1;border:none;font-family:'%2';"
                          "font-size:%3pt;}"
                          "QTreeWidget::item{height:%4px;}"
                          "QTreeWidget::item:selected{background:%5;color:%6;}"
                          "QHeaderView::section{background:%7;color:%1;border:none;"
                          "font-family:'%2';font-size:%3pt;font-weight:bold;}")
        .arg(QString::fromUtf8(SECONDARY_COLOR), family, QString::number(FONT_SIZE),
             QString::number(row_height), QString::fromUtf8(BUTTON_COLOR),
             QString::fromUtf8(FOREGROUND_COLOR), QString::fromUtf8(BUTTON_COLOR));
}

// The status line at the left and the refresh button at the right, with
// 10 px around, added to layout.
struct TopBar {
    QLabel* status;
    QPushButton* refresh;
};
inline TopBar top_bar(QWidget* parent, QBoxLayout* layout, const QString& status_text,
                      const char* status_colour, const QString& button_text) {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(10, 10, 10, 10);
    auto* status = new QLabel(status_text, parent);
    status->setFont(app_font(FONT_SIZE));
    status->setStyleSheet(QStringLiteral("color:%1;background:%2;")
                              .arg(QString::fromUtf8(status_colour), BACKGROUND_COLOR));
    top->addWidget(status);
    top->addStretch(1);
    auto* refresh = button(button_text, SECONDARY_COLOR, "white", parent);
    top->addWidget(refresh);
    layout->addLayout(top);
    return {status, refresh};
}

// The window's tree below its top bar, 10 px from the edges; then the window
// is shown in front.
inline void add_tree_and_show(QDialog* d, QBoxLayout* layout, QWidget* tree) {
    auto* tree_box = new QVBoxLayout;
    tree_box->setContentsMargins(10, 0, 10, 10);
    tree_box->addWidget(tree);
    layout->addLayout(tree_box, 1);
    d->show();
    d->raise();
    d->activateWindow();
}

}  // namespace diagnostic_style

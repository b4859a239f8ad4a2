#include "windows/command_guide_window.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/ui_helpers.h"
#include "windows/diagnostic_window_style.h"

CommandGuideWindow::CommandGuideWindow(QWidget* master) : QDialog(master) {
    diagnostic_style::prepare(this, QStringLiteral("Keyboard Shortcut Guide"), 700, 450);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({QStringLiteral("Shortcut"), QStringLiteral("Description")});
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setItemsExpandable(false);
    tree_->setRootIsDecorated(false);
    tree_->setFont(app_font(FONT_SIZE));
    tree_->setStyleSheet(diagnostic_style::tree_sheet(25));
    tree_->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    tree_->header()->setStretchLastSection(true);
    tree_->setColumnWidth(0, 180);
    set_accessible_name(tree_, QStringLiteral("Keyboard Shortcut Guide"));

    struct Group {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> rows;
    };
    const Group groups[] = {
        {"Global",
         {{"Ctrl + H", "Hide the 'Active Sessions' sidebar."},
          {"Ctrl + U", "Unhide (show) the 'Active Sessions' sidebar."},
          {"Ctrl + Z", "Undo the last file/folder deletion (restore from Recycle Bin)."},
          {"Ctrl + Y", "Redo the last file/folder deletion."}}},
        {"Terminal Input",
         {{"Ctrl + C", "Send an interrupt signal (SIGINT) to the running process."},
          {"Up / Down Arrow", "Navigate through command history for the current session."},
          {"Tab", "Attempt to auto-complete file/folder names."}}},
        {"Full Terminal",
         {{"Ctrl + Shift + C / V", "Copy the selection / paste into the terminal."},
          {"Ctrl + Shift + F", "Find in the screen and the scrollback."},
          {"Shift + PgUp / PgDn", "Scroll back through the lines that scrolled off."},
          {"Up / Down Arrow", "Go to the program: lines typed here are not kept in the history."}}}};
    for (const Group& g : groups) {
        auto* node = new QTreeWidgetItem(tree_);
        node->setText(0, QString::fromUtf8(g.name));
        for (const auto& [keys, what] : g.rows) {
            auto* row = new QTreeWidgetItem(node);
            row->setText(0, QString::fromUtf8(keys));
            row->setText(1, QString::fromUtf8(what));
        }
        node->setExpanded(true);
    }
    layout->addWidget(tree_);

    show();
    raise();
    activateWindow();
}

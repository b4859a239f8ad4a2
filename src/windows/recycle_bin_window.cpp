#include "windows/recycle_bin_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"

namespace {

QString button_style(const char* background, const char* text) {
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:none;padding:4px 12px;"
               "font-family:'%3';font-size:%4pt;}")
        .arg(QString::fromUtf8(background), QString::fromUtf8(text), app_font(FONT_SIZE).family(),
             QString::number(FONT_SIZE));
}


}  // namespace

QString RecycleBinWindow::format_time(double seconds) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0));
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

RecycleBinWindow::RecycleBinWindow(QWidget* master, RecycleBinManager* manager,
                                   std::function<BinSessions()> sessions_map,
                                   std::function<void()> on_close_callback)
    : QDialog(master),
      manager_(manager),
      sessions_map_(std::move(sessions_map)),
      on_close_callback_(std::move(on_close_callback)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Recycle Bin"));
    setWindowModality(Qt::ApplicationModal);
    resize(950, 500);
    const auto logo = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    setStyleSheet(QStringLiteral("QDialog{background:%1;}").arg(BACKGROUND_COLOR));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(6);
    tree_->setHeaderLabels({QStringLiteral("Name in Bin"), QStringLiteral("Original Path"),
                            QStringLiteral("Date Deleted"), QStringLiteral("Auto Deletes On"),
                            QStringLiteral("Type"), QStringLiteral("Source")});
    tree_->setRootIsDecorated(false);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree_->setUniformRowHeights(true);
    tree_->setFont(app_font(9));
    QHeaderView* header = tree_->header();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(60);
    const int widths[] = {150, 0, 150, 150, 80, 80};
    for (int c = 0; c < 6; ++c) {
        if (c == 1) {
            header->setSectionResizeMode(c, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(c, QHeaderView::Interactive);
            tree_->setColumnWidth(c, widths[c]);
        }
    }
    tree_->setStyleSheet(
        QStringLiteral("QTreeWidget{background:%1;color:%2;border:none;}"
                       "QTreeWidget::item{height:22px;}"
                       "QHeaderView::section{background:%3;color:%4;border:none;"
                       "font-family:'%5';font-size:9pt;font-weight:bold;}")
            .arg(BACKGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR, FOREGROUND_COLOR,
                 app_font(9).family()));
    set_accessible_name(tree_, QStringLiteral("Recycle Bin"));
    layout->addWidget(tree_, 1);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addStretch(1);
    struct B {
        const char* text;
        const char* bg;
        const char* fg;
        std::function<void()> act;
    };
    const B buttons[] = {
        {"Restore", FOREGROUND_COLOR, BACKGROUND_COLOR, [this] { restore_selected(); }},
        {"Delete Permanently", TEMP_WARN_COLOR, "white", [this] { delete_selected(); }},
        {"Empty Recycle Bin", TEMP_WARN_COLOR, "white", [this] { delete_all_permanently(); }},
        {"Close", SECONDARY_COLOR, "white", [this] { close_window(); }}};
    for (const B& b : buttons) {
        auto* button = new QPushButton(QString::fromUtf8(b.text), this);
        button->setObjectName(QString::fromUtf8(b.text));
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setStyleSheet(button_style(b.bg, b.fg));
        connect(button, &QPushButton::clicked, this, b.act);
        row->addWidget(button);
    }
    layout->addLayout(row);

    populate_treeview();
    show();
    raise();
    activateWindow();
}

QPushButton* RecycleBinWindow::button(const QString& text) const {
    return findChild<QPushButton*>(text);
}

void RecycleBinWindow::populate_treeview() {
    tree_->clear();
    if (!manager_) return;
    std::vector<BinItemPtr> items;
    for (const auto& [id, item] : manager_->get_all_items()) {
        if (!item->complete) {
            std::cout << "Could not display item " << id
                      << ": a field is missing or not of its type" << std::endl;
            continue;
        }
        items.push_back(item);
    }
    std::stable_sort(items.begin(), items.end(), [](const BinItemPtr& a, const BinItemPtr& b) {
        return a->deleted_at > b->deleted_at;
    });
    for (const BinItemPtr& item : items) {
        auto* row = new QTreeWidgetItem(tree_);
        row->setText(0, QString::fromStdString(item->bin_name));
        row->setText(1, QString::fromStdString(item->original_path));
        row->setText(2, format_time(item->deleted_at));
        const QDateTime deleted =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(item->deleted_at * 1000.0));
        row->setText(3, deleted.addDays(30).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        row->setText(4, QString::fromStdString(item->item_type));
        row->setText(5, item->is_remote ? QStringLiteral("Remote") : QStringLiteral("Local"));
        row->setData(0, Qt::UserRole, QString::fromStdString(item->bin_name));
    }
}

void RecycleBinWindow::show_loading_overlay(const QString& message) {
    if (loading_overlay_) return;
    auto* overlay = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint);
    overlay->setObjectName(QStringLiteral("bin_loading_overlay"));
    overlay->setAttribute(Qt::WA_DeleteOnClose);
    overlay->setWindowOpacity(0.85);
    overlay->setWindowModality(Qt::ApplicationModal);
    overlay->setAutoFillBackground(true);
    overlay->setStyleSheet(
        QStringLiteral("QWidget#bin_loading_overlay{background:%1;}").arg(BACKGROUND_COLOR));
    QPalette pal = overlay->palette();
    pal.setColor(QPalette::Window, QColor(QString::fromUtf8(BACKGROUND_COLOR)));
    overlay->setPalette(pal);
    auto* l = new QVBoxLayout(overlay);
    auto* label = new QLabel(message, overlay);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(app_font(12, true));
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(FOREGROUND_COLOR));
    l->addWidget(label);
    overlay->setGeometry(frameGeometry().isValid() ? geometry() : QRect(pos(), size()));
    loading_overlay_ = overlay;
    loading_message_label_ = label;
    overlay->show();
    overlay->raise();
}

void RecycleBinWindow::hide_loading_overlay() {
    if (loading_overlay_) {
        loading_overlay_->close();
        loading_overlay_ = nullptr;
        loading_message_label_ = nullptr;
    }
}

void RecycleBinWindow::run_action(const QString& overlay, std::function<std::string()> work,
                                  std::function<void(const std::string&)> done) {
    show_loading_overlay(overlay);
    run_guarded(
        QPointer<RecycleBinWindow>(this),
        [work = std::move(work)]() -> std::optional<std::string> {
            try {
                return work();
            } catch (const std::exception& e) {
                std::cout << "Recycle bin action failed: " << e.what() << std::endl;
                return std::nullopt;
            }
        },
        [done = std::move(done)](RecycleBinWindow& self, const std::optional<std::string>& result) {
            QPointer<RecycleBinWindow> alive(&self);
            if (result) done(*result);
            if (alive) alive->hide_loading_overlay();
        });
}

void RecycleBinWindow::restore_selected() {
    QTreeWidgetItem* row = tree_->currentItem();
    if (!row || !row->isSelected()) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select an item to restore."));
        return;
    }
    const std::string id = row->data(0, Qt::UserRole).toString().toStdString();
    BinSessions sessions = sessions_map_ ? sessions_map_() : BinSessions{};
    RecycleBinManager* m = manager_;
    run_action(
        QStringLiteral("Restoring..."), [m, id, sessions] { return m->restore_item(id, sessions); },
        [this](const std::string& message) {
            dialogs::info(this, QStringLiteral("Restore"), QString::fromStdString(message));
            populate_treeview();
        });
}

void RecycleBinWindow::delete_selected() {
    QTreeWidgetItem* row = tree_->currentItem();
    if (!row || !row->isSelected()) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select an item to delete."));
        return;
    }
    if (!dialogs::ask_yes_no(this, QStringLiteral("Confirm Permanent Delete"),
                             QStringLiteral("Are you sure you want to permanently delete this "
                                            "item?\n\n%1\n\nThis action cannot be undone.")
                                 .arg(row->text(1))))
        return;
    const std::string id = row->data(0, Qt::UserRole).toString().toStdString();
    RecycleBinManager* m = manager_;
    run_action(
        QStringLiteral("Deleting..."), [m, id] { return m->permanently_delete(id); },
        [this](const std::string& message) {
            dialogs::info(this, QStringLiteral("Delete"), QString::fromStdString(message));
            populate_treeview();
        });
}

void RecycleBinWindow::delete_all_permanently() {
    const auto items = manager_ ? manager_->get_all_items() : std::map<std::string, BinItemPtr>{};
    if (items.empty()) {
        dialogs::info(this, QStringLiteral("Empty"),
                      QStringLiteral("The recycle bin is already empty."));
        return;
    }
    if (!dialogs::ask_yes_no(this, QStringLiteral("Confirm Delete All"),
                             QStringLiteral("Are you sure you want to permanently delete all %1 "
                                            "items?\n\nThis action cannot be undone.")
                                 .arg(items.size())))
        return;
    std::vector<std::string> ids;
    for (const auto& [id, item] : items) ids.push_back(id);
    RecycleBinManager* m = manager_;
    run_action(
        QStringLiteral("Emptying the recycle bin..."),
        [m, ids] {
            for (const std::string& id : ids) m->permanently_delete(id, true);
            m->_save_metadata();
            return std::string();
        },
        [this](const std::string&) {
            dialogs::info(this, QStringLiteral("Success"),
                          QStringLiteral("All items have been permanently deleted."));
            populate_treeview();
        });
}

void RecycleBinWindow::close_window() {
    if (closing_) return;
    closing_ = true;
    if (on_close_callback_) on_close_callback_();
    hide_loading_overlay();
    close();
}

void RecycleBinWindow::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        closing_ = true;
        if (on_close_callback_) on_close_callback_();
        hide_loading_overlay();
    }
    QDialog::closeEvent(event);
}

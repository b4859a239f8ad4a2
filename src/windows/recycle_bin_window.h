#pragma once
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <functional>

#include "recycle_bin/recycle_bin_manager.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QCloseEvent;

// The "Recycle Bin" window: every entry of the store, newest first, with
// Restore, Delete Permanently and Empty Recycle Bin. Store calls that move
// files run on workers behind an overlay. Modal over its owner; deletes
// itself when closed.
class RecycleBinWindow : public QDialog {
    Q_OBJECT

  public:
    // sessions_map gives, on the UI thread, the SFTP channels of the open SSH
    // sessions at the moment an action starts.
    RecycleBinWindow(QWidget* master, RecycleBinManager* manager,
                     std::function<BinSessions()> sessions_map,
                     std::function<void()> on_close_callback);

    void populate_treeview();
    void restore_selected();
    void delete_selected();
    void delete_all_permanently();
    void close_window();
    void show_loading_overlay(const QString& message = QStringLiteral("Processing..."));
    void hide_loading_overlay();

    QTreeWidget* tree() const { return tree_; }
    QWidget* loading_overlay() const { return loading_overlay_; }
    QLabel* loading_message_label() const { return loading_message_label_; }
    QPushButton* button(const QString& text) const;
    // Local date and time as 2024-06-10 14:05:09.
    static QString format_time(double seconds);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Runs work on a worker; then, on the UI thread while the window lives,
    // done(result) and in any case the removal of the overlay.
    void run_action(const QString& overlay, std::function<std::string()> work,
                    std::function<void(const std::string&)> done);

    RecycleBinManager* manager_;
    std::function<BinSessions()> sessions_map_;
    std::function<void()> on_close_callback_;
    QTreeWidget* tree_ = nullptr;
    QPointer<QWidget> loading_overlay_;
    QPointer<QLabel> loading_message_label_;
    bool closing_ = false;
};

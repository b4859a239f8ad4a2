#pragma once
// The two-pane file browser of an SSH session: the local and the remote
// pane, their folders, the listings and the navigation, and the remote pane
// following the shell's cd. The one owner of remote_path.
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sessions/ssh/ssh_browser_panes.h"

class QEvent;
class QFrame;
class QLabel;
class QMenu;
class QObject;
class QPoint;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class PanePathField;
class SftpChannel;
class SshSessionCore;

class SshRemoteBrowser : public SshBrowserPanes {
  public:
    // What the panes' menus and the "Upload..." button run: the other parts'
    // operations, and whether the server has nano (for "Edit with Nano").
    struct Actions {
        std::function<void()> open_upload_dialog;
        std::function<void()> download_selected_file;
        std::function<void()> view_remote_image;
        std::function<void()> open_nano_editor_from_menu;
        std::function<bool()> nano_installed;
        std::function<void()> rename_local_item;
        std::function<void()> delete_local_item;
        std::function<void()> rename_remote_item;
        std::function<void()> delete_remote_item;
        std::function<void()> create_remote_folder;
        std::function<void()> create_remote_file;
    };

    SshRemoteBrowser(SshSessionCore& core, Actions actions);
    SshRemoteBrowser(const SshRemoteBrowser&) = delete;
    SshRemoteBrowser& operator=(const SshRemoteBrowser&) = delete;

    // UI thread, while the view is built: both panes side by side. Clicks on
    // the trees' viewports go through activity_filter.
    QWidget* create_explorer(QWidget* parent, QObject* activity_filter);
    QFrame* create_file_pane(QWidget* parent, const QString& text);
    QTreeWidget* create_treeview(QWidget* parent, bool extended_selection = false);
    // Double clicks and context menus act only while bound (the session is
    // interactive).
    void bind_tree_actions(bool bind);

    void populate_local_treeview() override;
    // Lists remote_path on a worker; the rows are put in on the UI thread.
    void populate_remote_treeview() override;
    // True while a remote listing that was asked for has not been shown yet.
    bool remote_listing_pending() const { return remote_listing_seq_ != remote_listing_shown_; }
    void on_local_double_click(QEvent* event = nullptr);
    void on_remote_double_click(QEvent* event = nullptr);
    // Right-click menus at pos (tree viewport coordinates): the selection
    // follows the click, then the menu pops up without waiting for it.
    void show_local_context_menu(const QPoint& pos);
    void show_remote_context_menu(const QPoint& pos);
    // The same without showing: applies the selection rule and returns the
    // menu due (owned by the caller), or null when none is.
    QMenu* build_local_context_menu(const QPoint& pos);
    QMenu* build_remote_context_menu(const QPoint& pos);
    // The menu popped up last, while it exists.
    QMenu* context_menu() const;

    // The set-up found the login folder: the remote pane starts there.
    void set_login_folder(const std::string& folder);
    // The folder to come back to after a reconnection (UI thread): the one
    // shown, once a set-up has run; empty before the first.
    std::string folder_to_keep() const;
    // Worker: whether folder still stands as a folder on the server.
    static bool still_a_folder(SftpChannel& sftp, const std::string& folder);
    // The set-up of a new connection found the login folder: the pane stays
    // in kept (what folder_to_keep gave) when still_a_folder said so, and
    // the new shell follows it there; otherwise it starts in the login
    // folder, with a note when kept is gone.
    void adopt_login_folder(const std::string& login, const std::string& kept, bool kept_stands);
    // A command line typed into the shell: a cd into a folder moves the pane.
    void follow_cd(const std::string& command) override;

    // Raw name of a row (bytes as the file system or server gave them).
    static std::string tree_row_name(const QTreeWidgetItem* item);
    // "Parent Directory", "Folder" or "File".
    static std::string tree_row_type(const QTreeWidgetItem* item);
    // The selected rows, top to bottom.
    static std::vector<QTreeWidgetItem*> selected_rows(const QTreeWidget* tree);
    // Full path of a row's entry: local_path / name, remote_path + "/" + name.
    std::filesystem::path local_item_path(const QTreeWidgetItem* item) const override;
    std::string remote_item_path(const QTreeWidgetItem* item) const override;

    const std::filesystem::path& local_path() const override { return local_path_; }
    // The local pane's folder; the next populate_local_treeview lists it.
    void set_local_path(std::filesystem::path path) { local_path_ = std::move(path); }
    const std::string& remote_path() const override { return remote_path_; }
    // Address of the login folder as the server normalised ".".
    const std::string& login_folder() const override { return login_folder_; }

    QTreeWidget* local_tree() const override;
    QTreeWidget* remote_tree() const override;
    QLabel* local_header() const;
    QLabel* remote_header() const;
    // The remote folder shown above the remote list.
    PanePathField* remote_path_field() const;
    QPushButton* upload_button() const;

    // Bounds of the look at link targets during one listing: a server with
    // many links, or slow answers, leaves the rest as unchecked file rows.
    static constexpr size_t MAX_LINK_CHECKS = 256;
    static constexpr int LINK_CHECK_BUDGET_MS = 1500;
    // Rows of one remote listing: a folder without end costs bounded memory
    // and time; the rest is not read. Tests lower it.
    static inline size_t max_listed_entries = 100'000;

  private:
    // The shell follows the pane into remote_path_ (when it has a shell).
    void send_cd();
    // remote_path_ joined with name became the pane's folder.
    void enter_remote(const std::string& path);
    void on_unchecked_link(const std::string& name);

    SshSessionCore& session_;
    const Actions actions_;
    std::filesystem::path local_path_;  // starts in the user's home folder
    std::string remote_path_ = "~";     // set-up replaces it with the login folder
    std::string login_folder_;
    QPointer<QTreeWidget> local_tree_;
    QPointer<QTreeWidget> remote_tree_;
    QPointer<QLabel> local_header_;
    QPointer<QLabel> remote_header_;
    QPointer<PanePathField> remote_path_field_;
    QPointer<QPushButton> upload_button_;
    QPointer<QMenu> context_menu_;
    std::vector<QMetaObject::Connection> tree_bindings_;
    // Bumped on every listing asked for, so late listings are dropped.
    unsigned remote_listing_seq_ = 0;
    unsigned remote_listing_shown_ = 0;
    // The folders the trees show: a new listing of the same folder keeps the
    // selection, one of another folder starts without.
    std::string local_listed_;
    std::string remote_listed_;
    // Bumped on every change of remote_path, so a late cd never undoes a newer move.
    unsigned remote_nav_seq_ = 0;
};

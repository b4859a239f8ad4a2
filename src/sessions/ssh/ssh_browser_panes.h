#pragma once
// What the terminal, the transfers, the file operations and the viewers of
// an SSH session need of its two-pane browser (SshRemoteBrowser): the trees,
// their folders, the paths of their rows and a refresh.
#include <filesystem>
#include <string>

class QTreeWidget;
class QTreeWidgetItem;

class SshBrowserPanes {
  public:
    virtual ~SshBrowserPanes() = default;

    virtual QTreeWidget* local_tree() const = 0;
    virtual QTreeWidget* remote_tree() const = 0;
    virtual const std::filesystem::path& local_path() const = 0;
    virtual const std::string& remote_path() const = 0;
    // Address of the login folder as the server normalised ".".
    virtual const std::string& login_folder() const = 0;
    // Full path of a row's entry: local_path / name, remote_path + "/" + name.
    virtual std::filesystem::path local_item_path(const QTreeWidgetItem* item) const = 0;
    virtual std::string remote_item_path(const QTreeWidgetItem* item) const = 0;
    virtual void populate_local_treeview() = 0;
    // Lists remote_path on a worker; the rows are put in on the UI thread.
    virtual void populate_remote_treeview() = 0;
    // A command line typed into the shell: a cd into a folder moves the pane.
    virtual void follow_cd(const std::string& command) = 0;
};

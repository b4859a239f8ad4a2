#pragma once
// A view-only browser of the local home folder beside the FTP server's root,
// in the clear or over explicit TLS. The remote listing runs on a worker and
// its rows reach the tree through the UI thread, so a slow server never
// freezes the window.
#include <QPointer>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "protocols/ftp/ftp_client.h"
#include "sessions/base_session.h"

class QFrame;
class QLabel;
class QTreeWidget;

class FTPSession : public BaseSession {
  public:
    static constexpr int TIMEOUT_S = 10;

    struct Row {
        QString name;
        QString size;
        QString type;  // "Parent Directory", "Folder" or "File"
    };

    explicit FTPSession(SessionContext context);

    ConnectResult connect() override;
    void build_ui() override;
    void on_closing() override;

    QTreeWidget* create_treeview(QWidget* parent);
    void populate_local_treeview() override;
    void populate_remote_treeview() override;
    bool has_local_treeview() const override { return !local_tree.isNull(); }
    bool has_remote_treeview() const override { return !remote_tree.isNull(); }

    // One line of a LIST answer as a row (ftp_list::parse_list_line), typed
    // "Folder" or "File".
    static std::optional<Row> parse_list_line(const std::string& line);
    // "1234567" as "1,234,567".
    static QString group_digits(unsigned long long n);
    // True while a remote listing runs (its rows are not in the tree yet).
    bool remote_listing_pending() const { return remote_pending_ > 0; }

    // Trusted certificates in place of the system's; only tests set it.
    static inline std::string ca_file_for_tests;

    std::shared_ptr<ftp::FtpClient> ftp;
    std::filesystem::path local_path;
    std::string remote_path = "/";
    QPointer<QTreeWidget> local_tree;
    QPointer<QTreeWidget> remote_tree;
    // In the remote pane's header: why the last listing was cut short (a
    // limit of ftp_list::Limits); hidden while there is nothing to say.
    QPointer<QLabel> remote_note;

  private:
    void add_row(QTreeWidget* tree, const Row& row);
    int remote_generation_ = 0;
    int remote_pending_ = 0;
};

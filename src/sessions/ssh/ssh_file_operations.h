#pragma once
// Deleting, creating and renaming the entries of the SSH file browser: local
// ones through the file system, remote ones through the SFTP channel and the
// server's rm, into the recycle bin while it is on. Remote work runs on
// workers (behind the window's loading overlay, or with the row greyed) and
// reports to the terminal; the UI thread never waits on the server.
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/busy_token.h"
#include "sessions/ssh/ssh_session_core.h"

class RecycleBinManager;
class SftpChannel;
class SshBrowserPanes;
class SshConnection;

namespace ssh_file_operations {

// A typed name must name one entry of the folder shown: a "/" or the names
// "." and ".." would put the entry (or move it) somewhere else.
bool is_entry_name(const std::string& name);
inline constexpr const char* INVALID_NAME_TITLE = "Invalid Name";
inline constexpr const char* INVALID_NAME_TEXT = "A name cannot contain '/' or be '.' or '..'.";

}  // namespace ssh_file_operations

class SshFileOperations {
  public:
    // One remote entry to delete: the row's raw name, its type word and full path.
    struct RemoteItem {
        std::string name;
        std::string type;
        std::string path;
    };
    // What a worker works with, taken on the UI thread before it starts; the
    // session itself is held weakly, and core and panes are used on the UI
    // thread only while it lives (through post, or after a look at session).
    struct RemoteWork {
        std::weak_ptr<BaseSession> session;
        SshUiPost post{WeakOwner<BaseSession>{}};
        SshSessionCore* core = nullptr;
        SshBrowserPanes* panes = nullptr;
        std::shared_ptr<SftpChannel> sftp;
        std::shared_ptr<SshConnection> conn;
        std::string remote_path;
        int session_id = 0;
        RecycleBinManager* bin = nullptr;
        // The request's share of the overlay. A request that ends in several
        // places (a permanent delete: its file worker, each folder worker, the
        // one-second timer) shares it; the first end takes it back.
        std::shared_ptr<BusyToken> busy;
    };

    // panes: the trees and folders the operations act on, refreshed after.
    SshFileOperations(SshSessionCore& session, SshBrowserPanes& panes);
    SshFileOperations(const SshFileOperations&) = delete;
    SshFileOperations& operator=(const SshFileOperations&) = delete;

    // UI thread, from the menus.
    void delete_local_item();
    void delete_remote_item();
    void create_remote_folder();
    void create_remote_file();
    void rename_local_item();
    void rename_remote_item();

    // Worker bodies.
    static void _process_remote_deletions_sequentially(const RemoteWork& work,
                                                       std::vector<RemoteItem> items);
    static void _permanently_delete_remote_folder_threaded(const RemoteWork& work,
                                                           const std::string& folder_path);
    static void _create_remote_folder_threaded(const RemoteWork& work,
                                               const std::string& folder_name);
    static void _create_remote_file_threaded(const RemoteWork& work, const std::string& file_name);

  private:
    RemoteWork remote_work() const;
    // Runs body(work) on a worker; work.post reports to the UI thread while
    // the session lives.
    template <class Body>
    void start(RemoteWork work, Body body);
    // Asks for the name of a new remote item and shows overlay_text (with
    // "%1" for the name). nullopt: cancelled, empty, refused or no channel.
    std::optional<std::string> ask_new_remote_name(const QString& title, const QString& prompt,
                                                   const QString& overlay_text,
                                                   std::shared_ptr<BusyToken>& busy);
    SshSessionCore& session_;
    SshBrowserPanes& panes_;
};

#pragma once
// File transfers of an SSH session: several files or one folder uploaded
// into the remote folder, one remote file downloaded into the download
// folder. Each runs on a worker behind the window's loading overlay, which
// shows the file under way, a progress line, a bar and "Cancel"; the outcome
// of each file goes to the terminal.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class SshBrowserPanes;
class SshSessionCore;

class SshFileTransfers {
  public:
    // panes: the remote folder and tree the transfers use, refreshed after.
    SshFileTransfers(SshSessionCore& session, SshBrowserPanes& panes);
    SshFileTransfers(const SshFileTransfers&) = delete;
    SshFileTransfers& operator=(const SshFileTransfers&) = delete;

    // UI thread: the "Upload..." button. Asks file or folder, then the chooser.
    void open_upload_dialog();
    // UI thread: the remote menu's "Download" for the first selected row.
    void download_selected_file();

    // UI thread: what the dialog does once the chooser has answered.
    void start_file_uploads(std::vector<std::filesystem::path> local_items);
    void start_folder_upload(const std::filesystem::path& local_folder);

    // The transfer under way: what its worker needs, its throttle state and
    // the flag that the overlay's "Cancel" sets.
    struct Transfer;

    // Worker thread bodies. Each ends by removing the overlay.
    static void _process_uploads_sequentially(const std::shared_ptr<Transfer>& t,
                                              std::vector<std::filesystem::path> local_items);
    static void upload_folder_threaded(const std::shared_ptr<Transfer>& t,
                                       const std::filesystem::path& local_folder,
                                       const std::string& remote_folder);
    static void _download_file_with_progress_threaded(const std::shared_ptr<Transfer>& t,
                                                      const std::string& remote_path,
                                                      const std::filesystem::path& local_path,
                                                      std::uint64_t total_size);
    // A remote link: made again locally as a link with the same target.
    static void download_link(const std::shared_ptr<Transfer>& t, const std::string& remote_path,
                              const std::filesystem::path& local_path);

  private:
    // Shows the overlay with its bar and "Cancel"; null without an SFTP channel.
    std::shared_ptr<Transfer> begin(const QString& overlay_message, bool with_bar);
    // Runs body(t) on a worker; t reports to the terminal while the session lives.
    template <class Body>
    void start(std::shared_ptr<Transfer> t, Body body);
    SshSessionCore& session_;
    SshBrowserPanes& panes_;
};

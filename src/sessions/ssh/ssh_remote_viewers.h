#pragma once
// The viewers of remote files of an SSH session: the nano-like editor and
// the image viewer. UI thread unless marked.
#include <QSize>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class SftpChannel;
class SshBrowserPanes;
class SshSessionCore;
class QTreeWidgetItem;

class SshRemoteViewers {
  public:
    // panes: the remote tree and its folder; nano_installed: what the
    // session's check found.
    SshRemoteViewers(SshSessionCore& core, SshBrowserPanes& panes,
                     std::function<bool()> nano_installed);
    SshRemoteViewers(const SshRemoteViewers&) = delete;
    SshRemoteViewers& operator=(const SshRemoteViewers&) = delete;

    // Opens the editor on a remote path, owned by the main window; warns
    // when the server has no nano, does nothing without an SFTP channel.
    void open_nano_editor_with_path(const std::string& file_path);
    // "Edit with Nano": the first selected row of the remote tree.
    void open_nano_editor_from_menu();
    // "View Image": downloads the first selected file behind the overlay and
    // shows it.
    void view_remote_image();

    // A downloaded image, or why there is none. The temporary file goes
    // when the download is dropped unshown (the session has gone).
    struct ImageDownload;
    // Worker: downloads remote_path into a temporary file named with the
    // image's extension; the UI thread shows it (or the error) and removes
    // the overlay.
    static std::shared_ptr<ImageDownload> _view_remote_image_threaded(
        SftpChannel& sftp, const std::string& remote_path, const std::string& filename);
    // Decodes the downloaded file and opens the image window, scaled with
    // Lanczos to fit 80 % of the screen; a failure removes the file.
    void _display_image_in_window(const std::filesystem::path& local_path, const QString& filename);

    // The screen the image must fit; by default the main window's screen.
    void set_screen_size(std::optional<QSize> size) { screen_size_ = size; }

  private:
    QTreeWidgetItem* first_selected_remote_row() const;
    QSize screen_size() const;

    SshSessionCore& session_;
    SshBrowserPanes& panes_;
    std::function<bool()> nano_installed_;
    std::optional<QSize> screen_size_;
};

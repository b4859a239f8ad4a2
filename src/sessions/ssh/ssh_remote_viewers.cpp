/*
 * Opens a remote file picked in the browser in an editor window, or shows it as a picture. An
 * editor window needs just the SFTP channel and the path. A picture is downloaded by a worker into
 * a temporary file, which the UI thread then decodes, scales if needed and hands to a window. The
 * duty to remove that file travels with it: the worker has it while downloading, ImageDownload
 * while the result waits, and the display step until a window exists. Both ways take their own
 * share of the channel first, so it stays alive if the session lets go of its own.
 */
#include "sessions/ssh/ssh_remote_viewers.h"

#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <QTreeWidget>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/availability.h"
#include "common/message_box.h"
#include "common/post_to_ui.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/remote_name.h"
#include "protocols/ssh/sftp_channel.h"
#include "sessions/ssh/image_viewer_window.h"
#include "sessions/ssh/nano_editor_window.h"
#include "sessions/ssh/ssh_browser_panes.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_remote_browser.h"
#include "sessions/ssh/ssh_session_core.h"

namespace {

// Adds a slash only where the folder does not end with one: "/" and "etc" give "/etc", "/home/u"
// and "a" give "/home/u/a". An empty folder gives "/a", a path from the root.
std::string posix_join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// A fresh temporary file whose name ends with suffix; throws on failure.
std::filesystem::path make_temp_file(const std::string& suffix) {
    // The error_code overload reports a missing temporary folder instead of throwing, so /tmp can
    // step in.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "tovarin-image-XXXXXX").string() + suffix;
    // mkstemps creates the file and overwrites the six X in place, so pattern holds the real name
    // afterwards. The suffix length tells it where the X end: 4 for ".png".
    int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw std::runtime_error(std::string("Could not create a temporary file: ") +
                                 std::strerror(errno));
    ::close(fd);
    // The empty file stays on disk to reserve the name; the caller has to remove it.
    return pattern;
}

}  // namespace

struct SshRemoteViewers::ImageDownload {
    std::filesystem::path local;  // empty once shown, or when the download failed
    QString shown;
    bool ok = false;
    QString error;

    ImageDownload() = default;
    // A copy would hold the same path, and the first of the two destroyed would delete the file
    // under the other.
    ImageDownload(const ImageDownload&) = delete;
    ImageDownload& operator=(const ImageDownload&) = delete;
    ~ImageDownload() {
        if (!local.empty()) remove_temp_image_file(local);
    }
};

SshRemoteViewers::SshRemoteViewers(SshSessionCore& core, SshBrowserPanes& panes,
                                   std::function<bool()> nano_installed)
    : session_(core), panes_(panes), nano_installed_(std::move(nano_installed)) {}

// Goes through the rows from the top, so with several selected the uppermost one counts, whatever
// the order of the clicks. Null when the tree has gone or nothing is selected.
QTreeWidgetItem* SshRemoteViewers::first_selected_remote_row() const {
    QTreeWidget* tree = panes_.remote_tree();
    if (!tree) return nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->isSelected()) return tree->topLevelItem(i);
    return nullptr;
}

void SshRemoteViewers::open_nano_editor_with_path(const std::string& file_path) {
    QWidget* owner = session_.host().dialog_parent();
    if (!nano_installed_()) {
        dialogs::warning(owner, QStringLiteral("Nano Not Found"),
                         QStringLiteral("The 'nano' editor is not detected on the server."));
        return;
    }
    std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!sftp) return;
    new NanoEditorWindow(owner, std::move(sftp), file_path);
}

void SshRemoteViewers::open_nano_editor_from_menu() {
    QTreeWidgetItem* row = first_selected_remote_row();
    if (!row) return;
    open_nano_editor_with_path(
        posix_join(panes_.remote_path(), SshRemoteBrowser::tree_row_name(row)));
}

void SshRemoteViewers::view_remote_image() {
    if (!IMAGING_AVAILABLE) {
        dialogs::warning(session_.host().dialog_parent(), QStringLiteral("Missing Library"),
                         QStringLiteral("An image library is required to view images."));
        return;
    }
    std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!sftp) return;
    QTreeWidgetItem* row = first_selected_remote_row();
    // Folders and the parent entry are passed over without a message.
    if (!row || SshRemoteBrowser::tree_row_type(row) != "File") return;
    const std::string name = SshRemoteBrowser::tree_row_name(row);
    const std::string remote = posix_join(panes_.remote_path(), name);
    auto busy = std::make_shared<BusyToken>(session_.host().begin_busy(
        QStringLiteral("Downloading ") + ssh_browser::display_name(name) + QStringLiteral("...")));
    // A session gone meanwhile drops the apply, and with it the token.
    run_guarded(
        session_.weak_self(),
        [sftp, remote, name] { return _view_remote_image_threaded(*sftp, remote, name); },
        [this, busy](BaseSession&, const std::shared_ptr<ImageDownload>& d) {
            if (d->ok) {
                // Emptying d->local takes the file away from ImageDownload; its destructor would
                // otherwise delete it while the window may still need it.
                const std::filesystem::path local = std::exchange(d->local, {});
                _display_image_in_window(local, d->shown);
            } else {
                dialogs::error(session_.host().dialog_parent(), QStringLiteral("Error"),
                               QStringLiteral("Failed to view image: ") + d->error);
            }
            busy->end();
        });
}

// Touches nothing of the session, since it runs beside the UI thread. A failure comes back as text
// in error with ok still false, not as an exception.
std::shared_ptr<SshRemoteViewers::ImageDownload> SshRemoteViewers::_view_remote_image_threaded(
    SftpChannel& sftp, const std::string& remote_path, const std::string& filename) {
    auto d = std::make_shared<ImageDownload>();
    // Only the type of the name reaches the local file system.
    const std::string suffix = remote_name::extension(filename);
    // Declared outside the try so that the handler can remove a half-written file.
    std::filesystem::path local;
    try {
        local = make_temp_file(suffix);
        sftp.download(remote_path, local);
        // From here on the destructor of d removes the file; before, a failed download leaves that
        // to the handler below.
        d->local = local;
        d->shown = ssh_browser::display_name(filename);
        d->ok = true;
    } catch (const std::exception& e) {
        if (!local.empty()) remove_temp_image_file(local);
        d->error = QString::fromUtf8(e.what());
    }
    return d;
}

// A size set by set_screen_size wins, then the screen of the main window, then the primary screen;
// 1920 x 1080 stands in when there is none at all.
QSize SshRemoteViewers::screen_size() const {
    if (screen_size_) return *screen_size_;
    QWidget* owner = session_.host().dialog_parent();
    QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize(1920, 1080);
}

void SshRemoteViewers::_display_image_in_window(const std::filesystem::path& local_path,
                                                const QString& filename) {
    QWidget* owner = session_.host().dialog_parent();
    try {
        QImageReader reader(QString::fromStdString(local_path.string()));
        // The content decides, not the name: a picture with the wrong extension still shows.
        reader.setDecideFormatFromContent(true);
        QImage image = reader.read();
        // Thrown so that an unreadable picture takes the same way out as other failures: file
        // removed, then the message.
        if (image.isNull()) throw std::runtime_error(reader.errorString().toStdString());
        const QSize fit = ImageViewerWindow::fit_size(image.size(), screen_size());
        // A picture that already has the fitted size is shown as decoded, without resampling.
        if (fit != image.size()) image = ImageViewerWindow::lanczos_scaled(image, fit);
        new ImageViewerWindow(owner, image, local_path, filename);
    } catch (const std::exception& e) {
        remove_temp_image_file(local_path);
        dialogs::error(owner, QStringLiteral("Error"),
                       QStringLiteral("Could not display image: ") + QString::fromUtf8(e.what()));
    }
}

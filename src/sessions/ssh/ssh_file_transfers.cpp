// Uploads and downloads of the SSH session over its SFTP channel.
#include "sessions/ssh/ssh_file_transfers.h"

#include <QFile>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include "common/message_box.h"
#include "common/post_to_ui.h"
#include "common/worker_pool.h"
#include "core/remote_name.h"
#include "core/ssh_browser_text.h"
#include "core/transfer_text.h"
#include "protocols/ssh/sftp_channel.h"
#include "sessions/ssh/ssh_remote_browser.h"
#include "sessions/ssh/ssh_browser_panes.h"
#include "sessions/ssh/ssh_session_core.h"

namespace fs = std::filesystem;
using namespace transfer_text;

namespace {

// Steady time, so a change of the system clock cannot make an elapsed time negative. Only
// differences between two calls mean anything; the throttle gets both its start and its report
// times from here.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// For display only: bytes that are not valid UTF-8 become replacement characters, so the result
// must not be turned back into a path. The explicit length keeps text after an embedded NUL.
QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Turns a chooser's answer into a path whose filename() is the name to create on the server.
// encodeName gives the bytes the local file system uses, which need not be UTF-8.
fs::path local_path_of(const QString& chosen) {
    fs::path p(QFile::encodeName(chosen).toStdString());
    p = p.lexically_normal();
    // A trailing slash leaves filename() empty, and the remote name would be empty too:
    // "/home/a/photos/" becomes "/home/a/photos". The root "/" has no relative part and stays as
    // it is.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// The channel stops at the first progress call that answers false and
// throws; this tells that apart from a real failure.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// A cancel that left a file written in place incomplete says so after the name.
std::string cancel_detail(const std::exception& e) {
    static const std::string head = "Transfer cancelled: ";
    const std::string text = e.what();
    return text.rfind(head, 0) == 0 ? "; " + text.substr(head.size()) : std::string();
}

}  // namespace

struct SshFileTransfers::Transfer {
    std::weak_ptr<BaseSession> session;
    // Used on the UI thread only while session lives.
    SshSessionCore* core = nullptr;
    SshBrowserPanes* panes = nullptr;
    // Given by the worker's start: posts while the session lives.
    SshUiPost post{WeakOwner<BaseSession>{}};
    // The transfer's share of the overlay; it ends with the last post below.
    std::shared_ptr<BusyToken> busy;
    std::shared_ptr<SftpChannel> sftp;
    // A copy, so browsing to another folder meanwhile does not send the remaining files there.
    std::string remote_path;  // the remote folder when the transfer began
    // Set on the UI thread and read on the worker, hence atomic. It is never reset: each job has
    // its own Transfer.
    std::atomic<bool> cancelled{false};
    // last_progress_update_time and last_bytes_transferred of the file under way.
    ProgressThrottle throttle;

    // Everything below posts to the UI thread, in call order.
    void log_line(std::string text) const {
        post([core = core, text = std::move(text)](BaseSession&) { core->log_line(text); });
    }
    void message(const std::string& text) const {
        post_to_ui([b = busy, text = q(text)] { b->set_message(text); });
    }
    void progress(const std::string& line, std::optional<double> fraction) const {
        post_to_ui([b = busy, line = q(line), fraction] {
            b->set_progress(line);
            b->set_fraction(fraction);
        });
    }
    void finish(bool refresh_remote) const {
        // Not a guarded post: the overlay goes also when the session has gone.
        post_to_ui([w = session, p = panes, b = busy, refresh_remote] {
            if (refresh_remote)
                if (auto s = w.lock()) p->populate_remote_treeview();
            b->end();
        });
    }

    // One upload progress call: the overall line over all files of the job.
    bool upload_report(std::uint64_t done_before, std::uint64_t total, std::uint64_t sent,
                       std::uint64_t size) {
        // No speed means no update is due yet, and nothing is posted. The throttle counts the
        // bytes of the current file, while the percent counts the job: with files of 300 and 100
        // bytes, 50 bytes into the second gives 350 of 400, a fraction of 0.875.
        if (auto speed = throttle.report(sent, size, now_s())) {
            const double overall = static_cast<double>(done_before + sent);
            const double t = static_cast<double>(total);
            // The sizes were read before the upload, so a file that has grown since could pass the
            // total; the bar is capped at 1.0. A total of 0 shows a full bar instead of dividing
            // by zero.
            progress(progress_line(overall, t, upload_percent(overall, t), *speed),
                     total > 0 ? std::min(1.0, overall / t) : 1.0);
        }
        // Evaluated on every call, also when nothing is shown, so a cancel does not wait for the
        // next display update.
        return !cancelled;
    }

    // Uploads one file with the overall progress report; the last call of a
    // file is reported even when the channel made none (an empty file).
    void upload_one(const fs::path& local, const std::string& remote, std::uint64_t done_before,
                    std::uint64_t total, std::uint64_t own_size) {
        // Restarted for each file because the sent count begins again at 0.
        throttle.start(now_s());
        std::uint64_t last_size = own_size;
        bool called = false;
        sftp->upload(local, remote, [&](std::uint64_t sent, std::uint64_t size) {
            called = true;
            last_size = size;
            return upload_report(done_before, total, sent, size);
        });
        // Reached only when the upload did not throw. The answer is ignored: the file is complete,
        // and a cancel pressed now takes effect before the next file.
        if (!called || !throttle.reported_at(last_size))
            upload_report(done_before, total, last_size, last_size);
    }
};

SshFileTransfers::SshFileTransfers(SshSessionCore& session, SshBrowserPanes& panes)
    : session_(session), panes_(panes) {}

template <class Body>
void SshFileTransfers::start(std::shared_ptr<Transfer> t, Body body) {
    run_guarded_with(session_.weak_self(),
                     [t = std::move(t), body = std::move(body)](const SshUiPost& post) mutable {
                         t->post = post;  // before anything reports
                         body(t);
                     });
}

std::shared_ptr<SshFileTransfers::Transfer> SshFileTransfers::begin(const QString& overlay_message,
                                                                    bool with_bar) {
    auto sftp = session_.channels().sftp;
    if (!sftp) return nullptr;
    auto t = std::make_shared<Transfer>();
    t->session = session_.weak_self();
    t->core = &session_;
    t->panes = &panes_;
    t->sftp = std::move(sftp);
    t->remote_path = panes_.remote_path();
    t->busy = std::make_shared<BusyToken>(session_.host().begin_busy(overlay_message));
    t->busy->set_fraction(with_bar ? std::optional<double>(0.0) : std::nullopt);
    t->busy->set_cancel([w = std::weak_ptr<Transfer>(t)] {
        if (auto x = w.lock()) x->cancelled = true;
    });
    return t;
}

void SshFileTransfers::open_upload_dialog() {
    QWidget* parent = session_.host().dialog_parent();
    if (!session_.channels().sftp) {
        dialogs::warning(parent, QStringLiteral("Not Connected"),
                         QStringLiteral("Please connect to a server first."));
        return;
    }
    const auto answer = dialogs::ask_text(parent, QStringLiteral("Upload Type"),
                                          QStringLiteral("Upload 'file' or 'folder'?"),
                                          QStringLiteral("file"));
    if (!answer || answer->isEmpty()) return;
    const QString kind = answer->toLower();
    if (kind == QStringLiteral("file")) {
        const QStringList files =
            dialogs::choose_open_files(parent, QStringLiteral("Select files to upload"));
        if (files.isEmpty()) return;
        std::vector<fs::path> items;
        for (const QString& f : files) items.push_back(local_path_of(f));
        start_file_uploads(std::move(items));
    } else if (kind == QStringLiteral("folder")) {
        const QString folder =
            dialogs::choose_directory(parent, QStringLiteral("Select folder to upload"));
        if (folder.isEmpty()) return;
        start_folder_upload(local_path_of(folder));
    }
}

void SshFileTransfers::start_file_uploads(std::vector<fs::path> local_items) {
    if (local_items.empty()) return;
    auto t = begin(QStringLiteral("Preparing to upload %1 file(s)...").arg(local_items.size()),
                   true);
    if (!t) return;
    start(std::move(t), [items = std::move(local_items)](
                            const std::shared_ptr<Transfer>& x) mutable {
        _process_uploads_sequentially(x, std::move(items));
    });
}

void SshFileTransfers::start_folder_upload(const fs::path& local_folder) {
    const std::string name = local_folder.filename().string();
    auto t = begin(QStringLiteral("Uploading folder '%1'...").arg(q(name)), true);
    if (!t) return;
    const std::string remote_folder = ssh_browser::posix_join(t->remote_path, name);
    start(std::move(t), [local_folder, remote_folder](const std::shared_ptr<Transfer>& x) {
        upload_folder_threaded(x, local_folder, remote_folder);
    });
}

void SshFileTransfers::_process_uploads_sequentially(const std::shared_ptr<Transfer>& t,
                                                     std::vector<fs::path> local_items) {
    // The total comes first, so the overall percent spans every file. A size
    // that cannot be read counts 0; that file then fails and is reported.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const fs::path& p : local_items) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(p, ec);
        sizes.push_back(ec ? 0 : size);
        total += sizes.back();
    }
    std::uint64_t done = 0;
    const std::size_t n = local_items.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = local_items[i].filename().string();
        const std::string target = ssh_browser::posix_join(t->remote_path, name);
        if (t->cancelled) {
            // Cancelled between two files: the rest are not started.
            t->log_line("\n[INFO] Upload cancelled: " + name);
            break;
        }
        t->message("Uploading file " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " +
                   name);
        t->log_line("\n[INFO] Starting upload: " + name + "...");
        try {
            t->upload_one(local_items[i], target, done, total, sizes[i]);
            done += sizes[i];
            t->log_line("\n[SUCCESS] Upload complete: " + name);
        } catch (const std::exception& e) {
            if (t->cancelled) {
                // The channel has removed what it wrote; an older file of
                // that name is left as it was, unless it was written in place.
                t->log_line("\n[INFO] Upload cancelled: " + name + cancel_detail(e));
                break;
            }
            done += sizes[i];
            t->log_line("\n[ERROR] Upload failed for " + name + ": " + e.what());
        }
    }
    t->finish(true);
}

namespace {

struct WalkedFolder {
    fs::path rel;                // relative to the chosen folder; empty for itself
    std::vector<fs::path> files;  // relative paths
};

struct Walk {
    std::vector<WalkedFolder> folders;  // top down, each before its subfolders
    std::vector<std::pair<fs::path, std::uint64_t>> sizes;
    std::vector<std::string> skipped;  // info lines
    std::uint64_t total = 0;
    std::size_t count = 0;
};

// Compares whole path components, so "/a/bc" is not inside "/a/b", which a plain prefix test would
// accept. Both paths must be canonical, as ".." and links are not resolved here. The root itself
// does not count as inside.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), x = p.begin();
    for (; r != root.end(); ++r, ++x)
        if (x == p.end() || *r != *x) return false;
    return x != p.end();
}

// A link to a file is followed only when the file lies inside the chosen
// folder; links to folders are never followed, so the walk cannot leave the
// folder or go round a loop. Pipes, sockets and devices are not files to copy
// (opening a pipe would wait for a writer for ever).
Walk walk_folder(const fs::path& chosen) {
    Walk w;
    std::error_code ec;
    // Link targets are made canonical too, so both sides of inside() are comparable. A chosen
    // folder that cannot be resolved ends the whole upload with this error.
    const fs::path root = fs::canonical(chosen, ec);
    if (ec) throw fs::filesystem_error("Cannot read folder", chosen, ec);
    // Relative paths still to visit; the empty one stands for the chosen folder. Taking from the
    // back goes depth first: a, then a/x, then b.
    std::vector<fs::path> todo{fs::path()};
    while (!todo.empty()) {
        const fs::path rel = todo.back();
        todo.pop_back();
        WalkedFolder folder{rel, {}};
        std::vector<fs::directory_entry> entries;
        std::error_code lec;
        for (fs::directory_iterator it(root / rel, lec), end; !lec && it != end; it.increment(lec))
            entries.push_back(*it);
        // A directory is listed in no particular order; sorting gives the same upload order and
        // file numbers each time.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        std::vector<fs::path> subfolders;
        for (const auto& e : entries) {
            const fs::path child = rel / e.path().filename();
            std::error_code sec;
            // Looks at the entry itself. A status that follows links would show a link to a folder
            // as a folder, and the walk would enter it.
            const fs::file_status link = e.symlink_status(sec);
            if (sec) continue;
            if (fs::is_symlink(link)) {
                std::error_code cec;
                const fs::path target = fs::canonical(e.path(), cec);
                // With the root "/home/a/docs", a link to "/home/a/docs/x.txt" is taken and one to
                // "/home/a/docs2/x.txt" is skipped. A broken link fails in canonical() and is
                // skipped too.
                if (!cec && fs::is_regular_file(target, cec) && !cec && inside(root, target)) {
                    // The link's own path is kept, not its target's, so the content arrives under
                    // the name of the link.
                    folder.files.push_back(child);
                } else {
                    w.skipped.push_back("\n[INFO] Skipped link: " + child.string());
                }
            } else if (fs::is_directory(link)) {
                subfolders.push_back(child);
            } else if (fs::is_regular_file(link)) {
                folder.files.push_back(child);
            } else {
                w.skipped.push_back("\n[INFO] Skipped special file: " + child.string());
            }
        }
        for (const fs::path& f : folder.files) {
            std::error_code zec;
            const std::uint64_t size = fs::file_size(root / f, zec);
            w.sizes.emplace_back(f, zec ? 0 : size);
            w.total += zec ? 0 : size;
            ++w.count;
        }
        w.folders.push_back(std::move(folder));
        // Pushed in reverse, so the folders are reached in name order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) todo.push_back(*it);
    }
    return w;
}

// Joins component by component, so the local separator never reaches the server. "/srv/docs" with
// "a/b" gives "/srv/docs/a/b"; an empty path returns the base unchanged.
std::string remote_join(std::string base, const fs::path& rel) {
    for (const auto& part : rel) base = ssh_browser::posix_join(base, part.string());
    return base;
}

}  // namespace

void SshFileTransfers::upload_folder_threaded(const std::shared_ptr<Transfer>& t,
                                              const fs::path& local_folder,
                                              const std::string& remote_folder) {
    const std::string name = local_folder.filename().string();
    t->log_line("\n[INFO] Starting folder upload: " + name + "...");
    try {
        const Walk w = walk_folder(local_folder);
        for (const std::string& line : w.skipped) t->log_line(line);
        const fs::path root = fs::canonical(local_folder);
        try {
            t->sftp->mkdir(remote_folder);
        } catch (const SftpError&) {
            // It exists already: the upload merges into it.
        }
        // The folders first, top down; then every file in one batch, with
        // many files in flight instead of a round trip or more per file.
        std::vector<SftpBatchItem> items;
        std::vector<const fs::path*> rels;
        for (const WalkedFolder& folder : w.folders) {
            if (t->cancelled) throw Cancelled();
            const std::string remote_dir = remote_join(remote_folder, folder.rel);
            if (!folder.rel.empty()) {
                try {
                    t->sftp->mkdir(remote_dir);
                } catch (const SftpError&) {
                }
            }
            for (const fs::path& rel : folder.files) {
                items.push_back({root / rel, ssh_browser::posix_join(remote_dir, rel.filename().string())});
                rels.push_back(&rel);
            }
        }
        if (t->cancelled) throw Cancelled();
        t->throttle.start(now_s());
        std::size_t shown = items.size();
        t->sftp->upload_batch(items, [&](std::size_t index, std::uint64_t done, std::uint64_t total) {
            if (index < items.size() && index != shown) {
                shown = index;
                t->message("Uploading file " + std::to_string(index + 1) + "/" +
                           std::to_string(items.size()) + ": " + rels[index]->string());
            }
            if (auto speed = t->throttle.report(done, total, now_s())) {
                const double d = static_cast<double>(done), all = static_cast<double>(total);
                t->progress(progress_line(d, all, upload_percent(d, all), *speed),
                            total > 0 ? std::min(1.0, d / all) : 1.0);
            }
            return !t->cancelled;
        });
        if (t->cancelled) throw Cancelled();
        t->log_line("\n[SUCCESS] Folder upload complete: " + name);
    } catch (const std::exception& e) {
        if (t->cancelled)
            t->log_line("\n[INFO] Folder upload cancelled: " + name + cancel_detail(e));
        else
            t->log_line("\n[ERROR] Folder upload failed: " + std::string(e.what()));
    }
    t->finish(true);
}

void SshFileTransfers::download_selected_file() {
    QTreeWidget* tree = panes_.remote_tree();
    if (!session_.channels().sftp || !tree) return;
    QList<QTreeWidgetItem*> selected = tree->selectedItems();
    if (selected.isEmpty()) return;
    std::sort(selected.begin(), selected.end(), [tree](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return tree->indexOfTopLevelItem(a) < tree->indexOfTopLevelItem(b);
    });
    QTreeWidgetItem* item = selected.front();
    const std::string name = SshRemoteBrowser::tree_row_name(item);
    const std::string remote = panes_.remote_item_path(item);
    const fs::path dir = session_.download_dir();
    fs::path local;
    try {
        // The row's name is the server's: it becomes a local path only through the gate.
        local = remote_name::join_inside(dir, name);
    } catch (const std::exception& e) {
        session_.log_line("\n[ERROR] Download failed: " + std::string(e.what()));
        return;
    }
    auto job = begin(QStringLiteral("Downloading %1...").arg(q(name)), false);
    if (!job) return;
    // The size query waits on the server: it runs on the worker, before the
    // download and in the same order.
    start(std::move(job), [remote, local, dir](const std::shared_ptr<Transfer>& t) {
        std::uint64_t size = 0;
        bool link = false;
        try {
            link = t->sftp->lstat(remote).is_link();
        } catch (const std::exception&) {
        }
        try {
            if (!link) size = t->sftp->stat(remote).size;
        } catch (const std::exception&) {
            size = 0;  // the download still runs, with an unknown total
        }
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            t->log_line("\n[ERROR] Download failed: " + ec.message() + ": " + dir.string());
            t->finish(false);
            return;
        }
        if (link)
            download_link(t, remote, local);
        else
            _download_file_with_progress_threaded(t, remote, local, size);
    });
}

// A link on the server arrives as a link with the same target, never
// followed: where it points is the server's business, not a file to fetch.
void SshFileTransfers::download_link(const std::shared_ptr<Transfer>& t,
                                     const std::string& remote_path, const fs::path& local_path) {
    const std::string name = fs::path(remote_path).filename().string();
    t->log_line("\n[INFO] Starting download: " + name + "...");
    try {
        const std::string target = t->sftp->readlink(remote_path);
        // Made beside, then renamed over what had the name, as a file download does.
        const fs::path part = local_path.parent_path() /
                              ("." + local_path.filename().string() + ".tovarin-link");
        std::error_code ec;
        fs::remove(part, ec);
        fs::create_symlink(fs::path(target), part);
        fs::rename(part, local_path, ec);
        if (ec) {
            std::error_code ignore;
            fs::remove(part, ignore);
            throw fs::filesystem_error("Could not write", local_path, ec);
        }
        t->log_line("\n[INFO] " + name + " is a link on the server; saved as a link to " +
                    remote_name::shown(target));
        t->log_line("\n[SUCCESS] Download complete: " + name +
                    "\n          Saved to: " + local_path.string());
    } catch (const std::exception& e) {
        t->log_line("\n[ERROR] Download failed: " + std::string(e.what()));
    }
    t->finish(false);
}

void SshFileTransfers::_download_file_with_progress_threaded(const std::shared_ptr<Transfer>& t,
                                                             const std::string& remote_path,
                                                             const fs::path& local_path,
                                                             std::uint64_t total_size) {
    const std::string name = fs::path(remote_path).filename().string();
    t->throttle.start(now_s());
    t->log_line("\n[INFO] Starting download: " + name + "...");
    const double total = static_cast<double>(total_size);
    auto report = [&](std::uint64_t received, std::uint64_t size) {
        if (auto speed = t->throttle.report(received, size, now_s())) {
            const double r = static_cast<double>(received);
            t->progress(progress_line(r, total, download_percent(r, total), *speed),
                        total_size > 0 ? std::optional<double>(std::min(1.0, r / total))
                                       : std::nullopt);
        }
        return !t->cancelled;
    };
    try {
        std::uint64_t last = 0;
        bool called = false;
        t->sftp->download(remote_path, local_path, [&](std::uint64_t received, std::uint64_t size) {
            called = true;
            last = received;
            return report(received, size);
        });
        if (!called || !t->throttle.reported_at(last)) report(last, last);
        t->log_line("\n[SUCCESS] Download complete: " + name +
                    "\n          Saved to: " + local_path.string());
    } catch (const std::exception& e) {
        // The channel removes the partial local file of a failed or cancelled download.
        if (t->cancelled)
            t->log_line("\n[INFO] Download cancelled: " + name);
        else
            t->log_line("\n[ERROR] Download failed: " + std::string(e.what()));
    }
    t->finish(false);
}

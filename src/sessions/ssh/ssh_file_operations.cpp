// Deleting, creating and renaming entries of the SSH file browser.
#include "sessions/ssh/ssh_file_operations.h"

#include <fcntl.h>
#include <stdio.h>

#include <QPointer>
#include <QTreeWidget>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "common/message_box.h"
#include "common/post_to_ui.h"
#include "common/worker_pool.h"
#include "core/remote_name.h"
#include "core/ssh_browser_text.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ssh/ssh_browser_panes.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_remote_browser.h"

namespace fs = std::filesystem;
using namespace ssh_browser;

namespace ssh_file_operations {

// The name must stand for an entry directly inside the shown folder. Joined to /srv, an empty name
// or "." would mean /srv itself, ".." its parent and "a/b" something in another folder; a dot file
// such as ".profile" passes.
bool is_entry_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace ssh_file_operations

namespace {

using Work = SshFileOperations::RemoteWork;

QString shown(const std::string& raw) {
    return display_name(raw);
}

// For log lines and messages. Invalid bytes are already replaced here, so the result must not be
// used to build a path.
std::string shown_utf8(const std::string& raw) {
    return display_name(raw).toStdString();
}

std::string last_component(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs fn with the session's core on the UI thread, while the session lives.
void on_session(const Work& w, std::function<void(SshSessionCore&)> fn) {
    // core is a plain pointer to the session, so it is dereferenced inside the guarded callback
    // and not on the worker.
    w.post([core = w.core, fn = std::move(fn)](BaseSession&) { fn(*core); });
}

void append(const Work& w, std::string text) {
    on_session(w, [text = std::move(text)](SshSessionCore& s) { s.log_line(text); });
}

// On the UI thread: refreshes the remote tree while the session lives and
// ends the work's share of the overlay (a later end of the same request finds
// it ended). Not guarded: the share ends also when the session has gone.
void refresh_and_end_overlay(const std::weak_ptr<BaseSession>& weak, SshBrowserPanes* panes,
                             const std::shared_ptr<BusyToken>& busy) {
    // panes is a plain pointer and is touched only after the weak pointer has shown that the
    // session exists. A null busy is allowed, for work without an overlay.
    if (weak.lock() && panes) panes->populate_remote_treeview();
    if (busy) busy->end();
}

void refresh_and_hide_overlay(const Work& w) {
    // Posted without the session guard, since a guarded callback is dropped with the session and
    // the overlay would then stay. The fields are copied one by one; the channels in w are not
    // kept for it.
    post_to_ui([weak = w.session, panes = w.panes, busy = w.busy] {
        refresh_and_end_overlay(weak, panes, busy);
    });
}

// Worker side of a message box: the box is shown on the UI thread, owned by
// the main window, and the worker goes on once it is closed. ask gives the
// answer of a question (false when the session has gone).
bool box_and_wait(const Work& w, std::function<bool(QWidget* parent)> show) {
    // Call from a worker only. On the UI thread get() would wait for a callback that the same
    // thread has to run, and neither would go on. The promise sits in a shared_ptr because it
    // cannot be copied, and both the callback and this frame hold it.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> done = answer->get_future();
    // Not a guarded post: a session that has gone must still answer.
    post_to_ui([weak = w.session, core = w.core, show = std::move(show), answer] {
        bool result = false;
        // Whatever is thrown is swallowed and counts as false: set_value has to be reached, as the
        // worker is blocked in get() until then.
        try {
            QPointer<QWidget> parent;
            bool alive = false;
            if (auto s = weak.lock()) {
                parent = core->host().dialog_parent();
                alive = true;
            }
            // s has been released by now, so a box left open does not keep the session alive.
            if (alive) result = show(parent);
        } catch (...) {
        }
        answer->set_value(result);
    });
    return done.get();
}

std::vector<QTreeWidgetItem*> selected_rows(const QTreeWidget* tree) {
    return SshRemoteBrowser::selected_rows(tree);
}

// Rows are looked up again by raw name after a dialog or a server call, because a refill in
// between deletes the old items. Null when the tree or the row is gone.
QTreeWidgetItem* row_named(const QTreeWidget* tree, const std::string& raw) {
    if (!tree) return nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == raw)
            return tree->topLevelItem(i);
    return nullptr;
}

// Whether the remote folder of the work holds an entry of exactly that name.
bool has_entry(const Work& w, const std::string& name) {
    // The names are compared as raw bytes, so "Docs" does not match "docs". A listing that fails
    // throws, and the callers report it in their own catch.
    for (const SftpAttributes& a : w.sftp->list_dir(w.remote_path))
        if (a.name == name) return true;
    return false;
}

bool refuse_bad_name(QWidget* parent, const std::string& name) {
    if (ssh_file_operations::is_entry_name(name)) return false;
    dialogs::warning(parent, QString::fromUtf8(ssh_file_operations::INVALID_NAME_TITLE),
                     QString::fromUtf8(ssh_file_operations::INVALID_NAME_TEXT));
    return true;
}

// Renames within one folder without replacing what stands at the new name.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    // With RENAME_NOREPLACE the kernel tests the new name and renames in one step, failing with
    // EEXIST when the name is taken; a separate check beforehand would leave a gap in which the
    // entry could appear. errno is read at once, before another call can change it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return {errno, std::generic_category()};
}

}  // namespace

SshFileOperations::SshFileOperations(SshSessionCore& session, SshBrowserPanes& panes)
    : session_(session), panes_(panes) {}

// Copies, on the UI thread, what a worker needs, so that it works on the folder shown now even if
// the pane moves on meanwhile. Both channels come from one channels() call. sftp can be null when
// the link is down, which callers look at before starting work, and busy is left for them to set.
SshFileOperations::RemoteWork SshFileOperations::remote_work() const {
    RemoteWork w;
    w.session = session_.weak_self();
    w.post = session_.ui_post();
    w.core = &session_;
    w.panes = &panes_;
    const SshChannels ch = session_.channels();
    w.sftp = ch.sftp;
    w.conn = ch.connection;
    w.remote_path = panes_.remote_path();
    w.session_id = session_.session_id();
    w.bin = session_.services().recycle_bin;
    return w;
}

template <class Body>
void SshFileOperations::start(RemoteWork work, Body body) {
    // Taken out first: work is moved into the lambda within the same call, and the order in which
    // arguments are evaluated is not fixed.
    const std::weak_ptr<BaseSession> owner = work.session;
    run_guarded_with(
        owner, [work = std::move(work), body = std::move(body)](const SshUiPost& post) mutable {
            work.post = post;
            body(work);
        });
}

// ---------------------------------------------------------------------------
// Local deletion and rename (local file system, UI thread)
// ---------------------------------------------------------------------------

void SshFileOperations::delete_local_item() {
    QWidget* parent = session_.host().dialog_parent();
    try {
        QTreeWidget* tree = panes_.local_tree();
        if (!tree) return;
        struct Local {
            std::string name, type;
            fs::path path;
        };
        // Names, types and paths are copied before the question opens. The dialog runs an event
        // loop in which the tree may be refilled, and the items would then be gone.
        std::vector<Local> rows;
        for (QTreeWidgetItem* item : selected_rows(tree)) {
            const std::string name = SshRemoteBrowser::tree_row_name(item);
            if (name == "..") continue;
            rows.push_back(
                {name, SshRemoteBrowser::tree_row_type(item), panes_.local_item_path(item)});
        }
        if (rows.empty()) return;
        const QString n = QString::number(rows.size());
        if (session_.recycle_bin_enabled()) {
            if (!dialogs::ask_yes_no(parent, QStringLiteral("Confirm Delete"),
                                     QStringLiteral("Move %1 item(s) to Recycle Bin?").arg(n)))
                return;
            RecycleBinManager* bin = session_.services().recycle_bin;
            // A failed item gets its own error box and the loop goes on: with three rows and a
            // failure on the second, the first and third are still moved.
            for (const Local& r : rows) {
                BinAddResult res;
                if (bin)
                    res = bin->add_to_bin(r.path.string(), r.type, false, session_.session_id());
                else
                    res.error = "The recycle bin is not available.";
                if (res.error)
                    dialogs::error(parent, QStringLiteral("Error"),
                                   QStringLiteral("Could not move '%1' to recycle bin: %2")
                                       .arg(shown(r.name), QString::fromStdString(*res.error)));
            }
        } else {
            if (!dialogs::ask_yes_no(
                    parent, QStringLiteral("Confirm Permanent Delete"),
                    QStringLiteral(
                        "PERMANENTLY delete %1 item(s)?\n\nThis action cannot be undone.")
                        .arg(n),
                    QMessageBox::Warning))
                return;
            for (const Local& r : rows) {
                std::error_code ec;
                // remove_all looks at each entry without following links: a link
                // inside the folder (or the row itself) goes, never its target.
                if (r.type == ROW_FOLDER) {
                    fs::remove_all(r.path, ec);
                } else if (!fs::remove(r.path, ec) && !ec) {
                    // remove() gives false without an error when the entry was already gone, which
                    // is turned into an error here so the user hears of it. remove_all above
                    // reports a missing folder as zero entries removed, so that case passes
                    // silently.
                    ec = std::make_error_code(std::errc::no_such_file_or_directory);
                }
                if (ec)
                    dialogs::error(parent, QStringLiteral("Error"),
                                   QStringLiteral("Could not delete '%1': %2")
                                       .arg(shown(r.name), QString::fromStdString(ec.message())));
            }
        }
        // Reached after failed items as well, so the pane shows what is really left.
        panes_.populate_local_treeview();
    } catch (const std::exception& e) {
        dialogs::error(parent, QStringLiteral("Error"),
                       QStringLiteral("Failed to process delete request.\n\nError: %1")
                           .arg(QString::fromStdString(e.what())));
    }
}

void SshFileOperations::rename_local_item() {
    QTreeWidget* tree = panes_.local_tree();
    if (!tree) return;
    const auto rows = selected_rows(tree);
    if (rows.empty()) return;
    // With several rows selected, the first one alone is renamed.
    const std::string old_name = SshRemoteBrowser::tree_row_name(rows.front());
    if (old_name == "..") return;
    // A copy, because the pane may move to another folder while the box is open.
    const fs::path folder = panes_.local_path();
    QWidget* parent = session_.host().dialog_parent();
    const QString old_shown = shown(old_name);
    const auto answer = dialogs::ask_text(parent, QStringLiteral("Rename"),
                                          QStringLiteral("Enter new name:"), old_shown);
    // The comparison uses the shown form. If the raw name has invalid bytes, confirming the
    // unchanged text leaves the entry as it is instead of writing replacement characters into its
    // name.
    if (!answer || answer->isEmpty() || *answer == old_shown) return;
    const std::string new_name = answer->toStdString();
    if (refuse_bad_name(parent, new_name)) return;
    // A plain rename would silently replace an entry of the new name.
    if (const std::error_code ec = rename_no_replace(folder / old_name, folder / new_name)) {
        dialogs::error(
            parent, QStringLiteral("Error"),
            QStringLiteral("Could not rename item: %1").arg(QString::fromStdString(ec.message())));
        return;
    }
    panes_.populate_local_treeview();
}

// ---------------------------------------------------------------------------
// Remote deletion
// ---------------------------------------------------------------------------

void SshFileOperations::delete_remote_item() {
    QTreeWidget* tree = panes_.remote_tree();
    if (!session_.channels().sftp || !tree) return;
    std::vector<RemoteItem> items;
    for (QTreeWidgetItem* row : selected_rows(tree)) {
        const std::string name = SshRemoteBrowser::tree_row_name(row);
        if (name == "..") continue;
        items.push_back({name, SshRemoteBrowser::tree_row_type(row), panes_.remote_item_path(row)});
    }
    if (items.empty()) return;
    const QString n = QString::number(items.size());
    QWidget* parent = session_.host().dialog_parent();
    if (session_.recycle_bin_enabled()) {
        if (!dialogs::ask_yes_no(
                parent, QStringLiteral("Confirm Delete"),
                QStringLiteral("Move %1 remote item(s) to local Recycle Bin?").arg(n)))
            return;
        // Taken after the question, so it holds the channels as they are now and not those from
        // before the box opened.
        RemoteWork w = remote_work();
        if (!w.sftp) return;  // the link dropped while the question was open
        w.busy = std::make_shared<BusyToken>(
            session_.host().begin_busy(QStringLiteral("Recycling %1 item(s)...").arg(n)));
        // One worker takes the items in turn, which is what makes the "item 2/5" count in the
        // overlay true.
        start(w, [items = std::move(items)](const RemoteWork& work) mutable {
            _process_remote_deletions_sequentially(work, std::move(items));
        });
        return;
    }
    QStringList names;
    for (const RemoteItem& i : items) names << QStringLiteral("'%1'").arg(shown(i.name));
    if (!dialogs::ask_yes_no(parent, QStringLiteral("Confirm Permanent Delete"),
                             QStringLiteral("PERMANENTLY delete %1 remote item(s)?\n(%2)\n\nThis "
                                            "action cannot be undone.")
                                 .arg(n, names.join(QStringLiteral(", "))),
                             QMessageBox::Warning))
        return;
    RemoteWork w = remote_work();
    if (!w.sftp) return;
    w.busy = std::make_shared<BusyToken>(
        session_.host().begin_busy(QStringLiteral("Permanently deleting %1 item(s)...").arg(n)));
    // Permanent deletion splits the rows: a folder gets a worker of its own that runs one command
    // on the server, the files share one worker, and a row whose name is_safe() refuses is logged
    // and left alone. The workers and the timer below hold one BusyToken, so the first to finish
    // takes the overlay away.
    std::vector<RemoteItem> files;
    for (const RemoteItem& i : items) {
        if (!remote_name::is_safe(i.name))
            append(w, "\n[ERROR] Could not delete remote " +
                          std::string(i.type == ROW_FOLDER ? "folder" : "file") + " '" +
                          shown_utf8(i.name) + "': " + remote_name::skipped_message(i.name));
        else if (i.type == ROW_FOLDER)
            start(w, [path = i.path](const RemoteWork& work) {
                _permanently_delete_remote_folder_threaded(work, path);
            });
        else
            files.push_back(i);
    }
    if (!files.empty()) {
        // The removals wait on the server: one worker takes them in order.
        start(w, [files = std::move(files)](const RemoteWork& work) {
            for (const RemoteItem& f : files) {
                // The try is inside the loop so that one failed file does not stop the others.
                try {
                    work.sftp->remove(f.path);
                    append(work, "\n[SUCCESS] Permanently deleted remote file '" +
                                     shown_utf8(f.name) + "'.");
                } catch (const std::exception& e) {
                    append(work, "\n[ERROR] Could not delete remote file '" + shown_utf8(f.name) +
                                     "': " + e.what());
                }
            }
            refresh_and_hide_overlay(work);
        });
    }
    // Ends the overlay after one second even if work still runs. A folder that takes 40 seconds
    // goes on being deleted without it, reports in the terminal and refreshes the tree again at
    // its end. When the names of the selected rows were all refused, no worker was started and
    // this is the one thing that ends the overlay.
    post_to_ui_after(1000, [weak = w.session, panes = w.panes, busy = w.busy] {
        refresh_and_end_overlay(weak, panes, busy);
    });
}

// Runs on a worker; w.busy must be set. An item that add_to_bin refuses is logged and the next one
// follows, but an exception ends the run: if the second of three throws, the first stays in the
// bin and the third is not touched.
void SshFileOperations::_process_remote_deletions_sequentially(const RemoteWork& w,
                                                               std::vector<RemoteItem> items) {
    try {
        const size_t n = items.size();
        for (size_t i = 0; i < n; ++i) {
            const RemoteItem& item = items[i];
            const std::string name = shown_utf8(item.name);
            const QString line = QStringLiteral("Recycling item %1/%2: %3")
                                     .arg(i + 1)
                                     .arg(n)
                                     .arg(QString::fromStdString(name));
            w.busy->set_message(line);
            append(w, "\n[INFO] Moving remote item '" + name + "' to Recycle Bin...");
            if (!w.bin) throw std::runtime_error("The recycle bin is not available.");
            // The path of such a row names some other entry, or the folder itself.
            if (!remote_name::is_safe(item.name)) {
                append(w, "\n[ERROR] Could not recycle '" + name +
                              "': " + remote_name::skipped_message(item.name));
                continue;
            }
            const BinAddResult r =
                w.bin->add_to_bin(item.path, item.type, true, w.session_id, w.sftp);
            if (r.error)
                append(w, "\n[ERROR] Could not recycle '" + name + "': " + *r.error);
            else
                append(w, "\n[SUCCESS] Remote item '" + name + "' moved to Recycle Bin.");
        }
    } catch (const std::exception& e) {
        const QString error = QString::fromStdString(e.what());
        w.busy->set_message(QStringLiteral("An error occurred."));
        w.busy->set_progress(error);
        // Long enough to read the lines before the overlay goes.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    refresh_and_hide_overlay(w);
}

// Uses a shell command because SFTP's rmdir takes empty folders only, so a tree would need a
// request per entry. The quoted path stays one word: /srv/old data becomes rm -rf '/srv/old data'.
// rm -f does not complain about a missing path, so a folder that is already gone is reported as
// deleted.
void SshFileOperations::_permanently_delete_remote_folder_threaded(const RemoteWork& w,
                                                                   const std::string& folder_path) {
    const std::string name = shown_utf8(last_component(folder_path));
    try {
        // A large folder takes as long as it takes; a dead link ends the wait.
        const SshExecResult r = w.conn->exec("rm -rf " + shell_quote(folder_path), 86400.0);
        if (r.exit_status != 0) {
            // rm writes its reasons to stderr; stdout is the fallback when that is empty. Trailing
            // line ends are cut so the message does not leave a blank line in the log.
            std::string err = r.err.empty() ? r.out : r.err;
            while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
            append(w, "\n[ERROR] Failed to delete remote folder '" + name + "': " + err);
        } else {
            append(w, "\n[SUCCESS] Permanently deleted remote folder '" + name + "'.");
        }
    } catch (const std::exception& e) {
        append(w, std::string("\n[ERROR] Exception while deleting remote folder: ") + e.what());
    }
    refresh_and_hide_overlay(w);
}

// ---------------------------------------------------------------------------
// New remote folder and file
// ---------------------------------------------------------------------------

std::optional<std::string> SshFileOperations::ask_new_remote_name(
    const QString& title, const QString& prompt, const QString& overlay_text,
    std::shared_ptr<BusyToken>& busy) {
    // Asks for the name and, once it has passed the checks, shows the overlay. Nothing comes back
    // when the box was cancelled or left empty, the link is down or the name is refused; in these
    // cases busy is untouched, so the caller has no overlay to end. The link is looked at after
    // the box, as it may drop while the box is open.
    QWidget* parent = session_.host().dialog_parent();
    const auto answer = dialogs::ask_text(parent, title, prompt);
    if (!answer || answer->isEmpty() || !session_.channels().sftp) return std::nullopt;
    std::string name = answer->toStdString();
    if (refuse_bad_name(parent, name)) return std::nullopt;
    busy = std::make_shared<BusyToken>(session_.host().begin_busy(overlay_text.arg(*answer)));
    return name;
}

void SshFileOperations::create_remote_folder() {
    std::shared_ptr<BusyToken> busy;
    const auto name =
        ask_new_remote_name(QStringLiteral("New Folder"), QStringLiteral("Enter folder name:"),
                            QStringLiteral("Creating folder '%1'..."), busy);
    if (!name) return;
    RemoteWork w = remote_work();
    w.busy = std::move(busy);
    start(w, [name = *name](const RemoteWork& work) { _create_remote_folder_threaded(work, name); });
}

void SshFileOperations::_create_remote_folder_threaded(const RemoteWork& w,
                                                       const std::string& folder_name) {
    const QString shown_name = shown(folder_name);
    try {
        // Looked up first so the user gets a clear text: SFTP servers often answer mkdir on a
        // taken name with a bare failure.
        if (has_entry(w, folder_name)) {
            // The answer is not used. Waiting holds back the refresh and the end of the overlay
            // until the user has closed the box.
            box_and_wait(w, [shown_name](QWidget* parent) {
                dialogs::warning(parent, QStringLiteral("Exists"),
                                 QStringLiteral("An item named '%1' already exists.\nPlease "
                                                "choose a different name.")
                                     .arg(shown_name));
                return true;
            });
        } else {
            w.sftp->mkdir(posix_join(w.remote_path, folder_name));
        }
    } catch (const std::exception& e) {
        const QString error = QString::fromStdString(e.what());
        box_and_wait(w, [error](QWidget* parent) {
            dialogs::error(parent, QStringLiteral("Error"),
                           QStringLiteral("Could not create folder: %1").arg(error));
            return true;
        });
    }
    refresh_and_hide_overlay(w);
}

void SshFileOperations::create_remote_file() {
    std::shared_ptr<BusyToken> busy;
    const auto name =
        ask_new_remote_name(QStringLiteral("New File"), QStringLiteral("Enter file name:"),
                            QStringLiteral("Creating file '%1'..."), busy);
    if (!name) return;
    RemoteWork w = remote_work();
    w.busy = std::move(busy);
    start(w, [name = *name](const RemoteWork& work) { _create_remote_file_threaded(work, name); });
}

void SshFileOperations::_create_remote_file_threaded(const RemoteWork& w,
                                                     const std::string& file_name) {
    const QString shown_name = shown(file_name);
    try {
        // The question opens only when the name is taken. A "no", or a session that has gone
        // meanwhile, gives false and nothing is written; a listing that fails jumps to the catch
        // before the write.
        const bool go = !has_entry(w, file_name) || box_and_wait(w, [shown_name](QWidget* parent) {
            return dialogs::ask_yes_no(parent, QStringLiteral("Confirm Overwrite"),
                                       QStringLiteral("The file '%1' already exists.\nDo you want "
                                                      "to overwrite it with an empty file?")
                                           .arg(shown_name));
        });
        if (go) w.sftp->write_file(posix_join(w.remote_path, file_name), std::string());
    } catch (const std::exception& e) {
        const QString error = QString::fromStdString(e.what());
        box_and_wait(w, [error](QWidget* parent) {
            dialogs::error(parent, QStringLiteral("Error"),
                           QStringLiteral("Could not create file: %1").arg(error));
            return true;
        });
    }
    refresh_and_hide_overlay(w);
}

// ---------------------------------------------------------------------------
// Remote rename
// ---------------------------------------------------------------------------

void SshFileOperations::rename_remote_item() {
    QTreeWidget* tree = panes_.remote_tree();
    if (!tree || !session_.channels().sftp) return;
    const auto rows = selected_rows(tree);
    if (rows.empty()) return;
    const std::string old_name = SshRemoteBrowser::tree_row_name(rows.front());
    if (old_name == "..") return;
    // Copied now, as the rename has to work on the folder the row came from even if the pane has
    // moved when the box closes.
    const std::string folder = panes_.remote_path();
    QWidget* parent = session_.host().dialog_parent();
    const QString old_shown = shown(old_name);
    const auto answer = dialogs::ask_text(parent, QStringLiteral("Rename"),
                                          QStringLiteral("Enter new name:"), old_shown);
    if (!answer || answer->isEmpty() || *answer == old_shown) return;
    const std::string new_name = answer->toStdString();
    if (refuse_bad_name(parent, new_name)) return;
    const std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!sftp) return;
    // The row stays greyed while the server renames it.
    if (QTreeWidgetItem* row = row_named(tree, old_name); row && folder == panes_.remote_path())
        row->setDisabled(true);
    // The first function runs on a worker and holds just the channel and two paths; its result
    // goes to the second one on the UI thread. An exception is turned into a string for that trip,
    // and no value means success.
    run_guarded(
        session_.weak_self(),
        [sftp, from = posix_join(folder, old_name),
         to = posix_join(folder, new_name)]() -> std::optional<std::string> {
            try {
                sftp->rename(from, to);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [this, old_name](BaseSession&, std::optional<std::string> error) {
            if (error) {
                if (QTreeWidgetItem* row = row_named(panes_.remote_tree(), old_name))
                    row->setDisabled(false);
                dialogs::error(session_.host().dialog_parent(), QStringLiteral("Error"),
                               QStringLiteral("Could not rename item: %1")
                                   .arg(QString::fromStdString(*error)));
                return;
            }
            // The new listing replaces the greyed row, so nothing has to enable it again.
            panes_.populate_remote_treeview();
        });
}

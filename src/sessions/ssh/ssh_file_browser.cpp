/*
 * Fills the two file trees of an SSH session and moves them from folder to folder. Local folders
 * are listed at once on the UI thread, remote ones on a worker whose rows are posted back; both
 * are sorted and drawn by the same helpers, with ".." on top. A row carries its raw name and its
 * type word in item data, and the double-click handlers and path helpers read these back rather
 * than the shown text. A double click first changes the session's path and then asks for a new
 * listing of it.
 */
#include "sessions/ssh/ssh_file_browser.h"
#include "sessions/file_list_tree.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>
#include <thread>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_session.h"

namespace ssh_browser {

QString display_name(const std::string& raw) {
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

// The lower-case key is built once per row instead of in each comparison. std::move(r) is a mere
// cast, so r.name is still whole when the key is made; the row itself moves inside the pair's
// constructor. "README" and "readme" have equal keys and keep their listing order.
void sort_rows(std::vector<Row>& rows) {
    // Compared by code point of the lower-case form, as the names are read.
    std::vector<std::pair<std::u32string, Row>> keyed;
    keyed.reserve(rows.size());
    for (auto& r : rows)
        keyed.emplace_back(display_name(r.name).toLower().toStdU32String(), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (auto& k : keyed) rows.push_back(std::move(k.second));
}

}  // namespace ssh_browser

using namespace ssh_browser;

namespace {

constexpr int NAME_ROLE = Qt::UserRole;      // raw name bytes
constexpr int TYPE_ROLE = Qt::UserRole + 1;  // row type word

QTreeWidgetItem* add_row(QTreeWidget* tree, const std::string& raw, const QString& shown,
                         const QString& size, const char* type) {
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, shown);
    item->setText(1, size);
    item->setText(2, QString::fromUtf8(type));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // The shown text may have replacement characters in place of invalid bytes, so a path to the
    // entry has to be built from these raw bytes.
    item->setData(0, NAME_ROLE, QByteArray(raw.data(), static_cast<qsizetype>(raw.size())));
    item->setData(0, TYPE_ROLE, QString::fromUtf8(type));
    return item;
}

// clear() deletes the old items, so a QTreeWidgetItem pointer kept from before a refill is dead.
// Painting is off meanwhile to avoid a redraw per row.
void fill_tree(QTreeWidget* tree, const std::vector<Row>& rows) {
    tree->setUpdatesEnabled(false);
    tree->clear();
    add_row(tree, "..", QStringLiteral(".."), QString(), ROW_PARENT);
    for (const Row& r : rows) {
        if (r.folder)
            add_row(tree, r.name, display_name(r.name), QString(), ROW_FOLDER);
        else
            add_row(tree, r.name, display_name(r.name), QString::fromStdString(format_size(r.size)),
                    ROW_FILE);
    }
    tree->setUpdatesEnabled(true);
}

}  // namespace

// Gives the empty string for a null item, so callers may pass currentItem() of a tree without a
// current row.
std::string SSHSession::tree_row_name(const QTreeWidgetItem* item) {
    if (!item) return {};
    const QByteArray raw = item->data(0, NAME_ROLE).toByteArray();
    return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

std::string SSHSession::tree_row_type(const QTreeWidgetItem* item) {
    if (!item) return {};
    return item->data(0, TYPE_ROLE).toString().toStdString();
}

std::filesystem::path SSHSession::local_item_path(const QTreeWidgetItem* item) const {
    return local_path / tree_row_name(item);
}

std::string SSHSession::remote_item_path(const QTreeWidgetItem* item) const {
    return posix_join(remote_path, tree_row_name(item));
}

QFrame* SSHSession::create_file_pane(QWidget* parent, const QString& text) {
    const FilePane pane = make_file_pane(parent, text);
    // The title picks the side: this exact text makes the local pane, other text the remote one,
    // so a changed caption must be changed here too.
    if (text == QStringLiteral("Local System")) {
        local_header = pane.title;
        upload_button = new QPushButton(QStringLiteral("Upload..."), pane.title->parentWidget());
        upload_button->setFlat(true);
        upload_button->setFont(app_font(FONT_SIZE - 2));
        upload_button->setStyleSheet(
            QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:2px 6px;}")
                .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
        // Transfers come with their own operations; until then the button only shows.
        pane.header->addWidget(upload_button);
    } else {
        remote_header = pane.title;
    }
    return pane.frame;
}

QTreeWidget* SSHSession::create_treeview(QWidget* parent, bool extended_selection) {
    QTreeWidget* tree = make_file_list_tree(parent, extended_selection);
    // With this policy Qt emits customContextMenuRequested instead of calling the tree's own
    // context menu handler.
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    return tree;
}

bool SSHSession::has_local_treeview() const {
    return !local_tree.isNull();
}
bool SSHSession::has_remote_treeview() const {
    return !remote_tree.isNull();
}

void SSHSession::populate_local_treeview() {
    if (!local_tree) return;
    std::vector<Row> rows;
    std::error_code ec;
    std::filesystem::directory_iterator it(local_path, ec), end;
    // An error in the walk itself ends the loop through ec, while a bad single entry sets e and is
    // skipped.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code e;
        Row r;
        r.name = entry.path().filename().string();
        const bool dir = entry.is_directory(e);
        if (e) continue;
        if (dir) {
            r.folder = true;
        } else {
            r.size = entry.file_size(e);
            if (e) continue;  // a dangling link or an entry that cannot be read
        }
        rows.push_back(std::move(r));
    }
    if (ec) rows.clear();  // the folder itself cannot be listed: only ".."
    sort_rows(rows);
    fill_tree(local_tree, rows);
}

void SSHSession::populate_remote_treeview() {
    if (!remote_tree || !sftp_client) return;
    // Copies for the worker: the session may move to another folder or go away while the server
    // answers.
    const std::shared_ptr<SftpChannel> sftp = sftp_client;
    const std::string path = remote_path;
    // Numbers the listings: if 4 is still waiting when a double click asks for 5, the late rows of
    // 4 fail the check against the counter and are dropped.
    const unsigned seq = ++remote_listing_seq_;
    std::weak_ptr<SSHSession> weak = weak_self();
    // The listing waits on the server, so it runs off the UI thread; the rows
    // go in on the UI thread unless a newer listing has been asked for.
    WorkerPool::shared().submit([weak, sftp, path, seq] {
        std::vector<Row> rows;
        std::string error;
        bool failed = false;
        try {
            for (const SftpAttributes& a : sftp->list_dir(path)) {
                Row r;
                r.name = a.name;
                r.folder = a.is_dir();
                r.size = a.size;
                rows.push_back(std::move(r));
            }
            sort_rows(rows);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
            rows.clear();
        }
        post_to_ui([weak, rows = std::move(rows), failed, error, seq] {
            auto s = weak.lock();
            if (!s || seq != s->remote_listing_seq_ || !s->remote_tree) return;
            s->remote_listing_shown_ = seq;
            // A failed listing gets here too, with rows empty: the tree then shows ".." alone,
            // which still leads out of the folder.
            fill_tree(s->remote_tree, rows);
            if (failed) s->append_to_terminal("\n[ERROR] Read remote dir: " + error);
        });
    });
}

void SSHSession::on_local_double_click(QEvent* event) {
    update_activity(event);
    if (!local_tree) return;
    QTreeWidgetItem* item = local_tree->currentItem();
    const std::string type = tree_row_type(item);
    // No current row gives an empty type and ends here, as does a plain file.
    if (type != ROW_FOLDER && type != ROW_PARENT) return;
    if (type == ROW_PARENT)
        local_path = local_path.parent_path();  // the root is its own parent
    else
        local_path = local_path / tree_row_name(item);
    populate_local_treeview();
}

void SSHSession::on_remote_double_click(QEvent* event) {
    update_activity(event);
    if (!remote_tree || !sftp_client) return;
    QTreeWidgetItem* item = remote_tree->currentItem();
    const std::string type = tree_row_type(item);
    if (type != ROW_FOLDER && type != ROW_PARENT) return;
    remote_path = type == ROW_PARENT ? posix_parent(remote_path)
                                     : posix_join(remote_path, tree_row_name(item));
    ++remote_nav_seq_;
    if (shell) {
        // shell_quote keeps the path one word: /srv/my docs is sent as cd '/srv/my docs'.
        // Unquoted, a space would split it and a ";" would start another command.
        output_queue.write([sh = shell, line = "cd " + shell_quote(remote_path) + "\n"] {
            try {
                sh->write(line);
            } catch (const std::exception&) {
                // A dead shell is found by the link check; the pane still moves.
            }
        });
    }
    populate_remote_treeview();
}

void SSHSession::show_local_context_menu(const QPoint&) {}

void SSHSession::show_remote_context_menu(const QPoint&) {}

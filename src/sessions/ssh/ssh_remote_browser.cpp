// The file browser part of an SSH session: both panes, the listings and the
// navigation.
#include "sessions/ssh/ssh_remote_browser.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "common/availability.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/ftp_list_line.h"
#include "core/remote_name.h"
#include "core/ssh_command_line.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/file_list_tree.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/ssh/ssh_terminal.h"

using namespace ssh_browser;

namespace {

constexpr int NAME_ROLE = Qt::UserRole;      // raw name bytes
constexpr int TYPE_ROLE = Qt::UserRole + 1;  // row type word
constexpr int LINK_ROLE = Qt::UserRole + 2;  // a link: LINK_CHECKED or LINK_UNCHECKED
// Both values differ from 0, because a row that is no link has no LINK_ROLE data and toInt() then
// gives 0.
constexpr int LINK_CHECKED = 1;
constexpr int LINK_UNCHECKED = 2;

QTreeWidgetItem* add_row(QTreeWidget* tree, const std::string& raw, const QString& shown,
                         const QString& size, const char* type) {
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, shown);
    item->setText(1, size);
    item->setText(2, QString::fromUtf8(type));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // The raw bytes are kept beside the shown text, since paths must be built from the name as the
    // server or the disk gave it, not from its display form.
    item->setData(0, NAME_ROLE, QByteArray(raw.data(), static_cast<qsizetype>(raw.size())));
    item->setData(0, TYPE_ROLE, QString::fromUtf8(type));
    return item;
}

// A refresh of the folder shown keeps the selected rows (by name) selected:
// it may land between a right click and the click on a menu entry, which then
// acts on the selection it named.
void fill_tree(QTreeWidget* tree, const std::vector<Row>& rows, bool same_folder) {
    // Names are copied out rather than item pointers, because clear() below deletes the items.
    std::set<std::string> selected;
    std::string current;
    if (same_folder) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->isSelected())
                selected.insert(SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)));
        current = SshRemoteBrowser::tree_row_name(tree->currentItem());
    }
    tree->setUpdatesEnabled(false);
    tree->clear();
    QTreeWidgetItem* new_current = nullptr;
    auto keep = [&](QTreeWidgetItem* item, const std::string& raw) {
        if (selected.count(raw)) item->setSelected(true);
        if (!current.empty() && raw == current) new_current = item;
    };
    // The parent row is added first, even for an empty or failed listing, so there is a way out of
    // any folder. build_remote_context_menu relies on it being the top row.
    keep(add_row(tree, "..", QStringLiteral(".."), QString(), ROW_PARENT), "..");
    for (const Row& r : rows) {
        QTreeWidgetItem* item =
            r.folder ? add_row(tree, r.name, display_name(r.name), QString(), ROW_FOLDER)
                     : add_row(tree, r.name, display_name(r.name),
                               QString::fromStdString(format_size(r.size)), ROW_FILE);
        if (r.link) item->setData(0, LINK_ROLE, r.unchecked_link ? LINK_UNCHECKED : LINK_CHECKED);
        keep(item, r.name);
    }
    fit_file_list_columns(tree);
    // NoUpdate moves the current row without touching the selection that keep has just restored.
    if (new_current) tree->setCurrentItem(new_current, 0, QItemSelectionModel::NoUpdate);
    tree->setUpdatesEnabled(true);
}

}  // namespace

// A null item gives an empty name, so callers can pass currentItem() unchecked. No real row has an
// empty name, which is why fill_tree can read an empty current as "none".
std::string SshRemoteBrowser::tree_row_name(const QTreeWidgetItem* item) {
    if (!item) return {};
    const QByteArray raw = item->data(0, NAME_ROLE).toByteArray();
    return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

// Gives the type word stored by add_row, or an empty string for a null item; the double-click
// handlers rely on that to ignore a click without a current row.
std::string SshRemoteBrowser::tree_row_type(const QTreeWidgetItem* item) {
    if (!item) return {};
    return item->data(0, TYPE_ROLE).toString().toStdString();
}

std::filesystem::path SshRemoteBrowser::local_item_path(const QTreeWidgetItem* item) const {
    return local_path_ / tree_row_name(item);
}

std::string SshRemoteBrowser::remote_item_path(const QTreeWidgetItem* item) const {
    return posix_join(remote_path_, tree_row_name(item));
}

// The title also selects the side: "Local System" gets the upload button, while any other text
// builds a remote pane with its path field. Changing the title in create_explorer therefore means
// changing both comparisons here.
QFrame* SshRemoteBrowser::create_file_pane(QWidget* parent, const QString& text) {
    const bool remote = text != QStringLiteral("Local System");
    const FilePane pane = make_file_pane(parent, text, remote);
    if (text == QStringLiteral("Local System")) {
        local_header_ = pane.title;
        upload_button_ = new QPushButton(QStringLiteral("Upload..."), pane.title->parentWidget());
        upload_button_->setFlat(true);
        upload_button_->setFont(app_font(FONT_SIZE - 2));
        upload_button_->setStyleSheet(
            QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:2px 6px;}")
                .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
        pane.header->addWidget(upload_button_);
        QObject::connect(upload_button_, &QPushButton::clicked, upload_button_,
                         session_.guarded([this] { actions_.open_upload_dialog(); }));
    } else {
        remote_header_ = pane.title;
        remote_path_field_ = pane.path;
    }
    return pane.frame;
}

QTreeWidget* SshRemoteBrowser::create_treeview(QWidget* parent, bool extended_selection) {
    QTreeWidget* tree = make_file_list_tree(parent, extended_selection);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    return tree;
}

// Lists the local folder directly on the calling thread, unlike the remote listing. The file
// system calls use error codes, so one unreadable entry is skipped while an error of the iteration
// itself ends the loop.
void SshRemoteBrowser::populate_local_treeview() {
    if (!local_tree_) return;
    std::vector<Row> rows;
    std::error_code ec;
    std::filesystem::directory_iterator it(local_path_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code e;
        Row r;
        r.name = entry.path().filename().string();
        // is_directory follows links, so a link to a folder is listed and entered as a folder.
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
    // This also drops the rows read so far when the iteration fails half-way, so a partial listing
    // never passes for a whole one.
    if (ec) rows.clear();  // the folder itself cannot be listed: only ".."
    sort_rows(rows);
    const std::string folder = local_path_.string();
    // The path listed last tells a refresh from a move: only a refresh keeps the selection, as
    // equal names in another folder are other files.
    fill_tree(local_tree_, rows, folder == local_listed_);
    local_listed_ = folder;
}

namespace {

// What one remote listing brought.
struct Listing {
    std::vector<Row> rows;
    std::string error;
    // A flag of its own, because the text of an exception may be empty.
    bool failed = false;
    bool cut = false;
};

}  // namespace

// Lists remote_path_ on a worker and fills the tree on the UI thread. Every call takes a new
// number, and a result is shown only if its number is still the latest: when listing 7 is asked
// for while 6 is running, the rows of 6 are dropped however late they come.
void SshRemoteBrowser::populate_remote_treeview() {
    // The copied pointer keeps the channel object alive for the worker, even if the session lets
    // go of it meanwhile.
    const std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!remote_tree_ || !sftp) return;
    // Copied for the worker, since the UI thread may change remote_path_ while the listing runs.
    const std::string path = remote_path_;
    const unsigned seq = ++remote_listing_seq_;
    // The listing waits on the server, so it runs off the UI thread; the rows
    // go in on the UI thread unless a newer listing has been asked for.
    const size_t max_rows = max_listed_entries;
    run_guarded(
        session_.weak_self(),
        [sftp, path, max_rows] {
            Listing l;
            try {
                // One entry more than the limit is requested, to tell a full folder from a cut
                // one: with a limit of 3, four entries returned mean that the list is cut to
                // three, while exactly three mean that nothing is missing.
                std::vector<SftpAttributes> listed = sftp->list_dir(path, false, max_rows + 1);
                if (listed.size() > max_rows) {
                    l.cut = true;
                    listed.resize(max_rows);
                }
                for (const SftpAttributes& a : listed) {
                    Row r;
                    r.name = a.name;
                    r.folder = a.is_dir();
                    r.size = a.size;
                    // Every link starts as unchecked; those the loop below does not reach stay so
                    // and are looked at on a double click.
                    r.link = r.unchecked_link = a.is_link();
                    l.rows.push_back(std::move(r));
                }
                // Sorted before the links are checked, so that the limited checks go to the rows
                // the user sees first. The order is not redone, and a link found to be a folder
                // keeps its place.
                sort_rows(l.rows);
                // A link lists as its target's type: a folder behind it is
                // entered like any folder. Top rows first, within the bounds.
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(LINK_CHECK_BUDGET_MS);
                size_t checks = 0;
                for (Row& r : l.rows) {
                    if (!r.unchecked_link) continue;
                    // Both bounds are tested before a query, not during it, so one slow answer can
                    // overrun the time budget by its own length.
                    if (checks == MAX_LINK_CHECKS || std::chrono::steady_clock::now() >= until)
                        break;
                    if (!remote_name::is_safe(r.name)) continue;  // names no entry of this folder
                    ++checks;
                    // Cleared before the query and whatever its result: a link whose target cannot
                    // be read counts as checked and stays a file row.
                    r.unchecked_link = false;
                    if (still_a_folder(*sftp, posix_join(path, r.name))) {
                        r.folder = true;
                        r.size = 0;
                    }
                }
            } catch (const std::exception& e) {
                // A failure is handed back as a listing without rows, so the pane still moves to
                // the folder, shows the parent row and logs the error.
                l.failed = true;
                l.error = e.what();
                l.rows.clear();
            }
            return l;
        },
        [this, path, seq, max_rows](BaseSession&, Listing l) {
            // Rows of an overtaken listing must not be shown, because remote_path_ may already
            // name another folder and the actions join row names to it.
            if (seq != remote_listing_seq_ || !remote_tree_) return;
            remote_listing_shown_ = seq;
            fill_tree(remote_tree_, l.rows, path == remote_listed_);
            remote_listed_ = path;
            if (remote_path_field_)
                remote_path_field_->set_path(QString::fromStdString(shown_path(path)));
            if (l.failed) session_.log_line("\n[ERROR] Read remote dir: " + l.error);
            if (l.cut)
                session_.log_line("\n[INFO] " +
                               ftp_list::cut_text(ftp_list::Cut::too_many_lines,
                                                  ftp_list::Limits{.max_lines = max_rows}) +
                               "\n");
        });
}

// Moves the local pane into the current row's folder or up to the parent. File rows do nothing,
// and neither does a missing current row, whose type is empty.
void SshRemoteBrowser::on_local_double_click(QEvent* event) {
    session_.update_activity(event);
    if (!local_tree_) return;
    QTreeWidgetItem* item = local_tree_->currentItem();
    const std::string type = tree_row_type(item);
    if (type != ROW_FOLDER && type != ROW_PARENT) return;
    if (type == ROW_PARENT)
        local_path_ = local_path_.parent_path();  // the root is its own parent
    else
        local_path_ = local_path_ / tree_row_name(item);
    populate_local_treeview();
}

void SshRemoteBrowser::on_remote_double_click(QEvent* event) {
    session_.update_activity(event);
    if (!remote_tree_ || !session_.channels().sftp) return;
    QTreeWidgetItem* item = remote_tree_->currentItem();
    const std::string type = tree_row_type(item);
    // item is not null here: a null item has an empty type and fails the first test. An unchecked
    // link is listed as a file but may lead to a folder, so it is looked up first.
    if (type == ROW_FILE && item->data(0, LINK_ROLE).toInt() == LINK_UNCHECKED) {
        on_unchecked_link(tree_row_name(item));
        return;
    }
    if (type != ROW_FOLDER && type != ROW_PARENT) return;
    enter_remote(type == ROW_PARENT ? posix_parent(remote_path_)
                                    : posix_join(remote_path_, tree_row_name(item)));
}

// Moves pane and shell together. The folder is not tested beforehand; if it cannot be listed, the
// pane shows only the parent row, which leads back. Raising remote_nav_seq_ makes lookups still
// under way stale: one that noted 4 finds 5 and leaves the pane alone.
void SshRemoteBrowser::enter_remote(const std::string& path) {
    remote_path_ = path;
    ++remote_nav_seq_;
    send_cd();
    populate_remote_treeview();
}

void SshRemoteBrowser::send_cd() {
    // A control character in the path would reach the shell's line editor
    // even inside quotes (^U, a line break): then only the pane moves.
    auto sh =
        ssh_terminal::holds_control_characters(remote_path_) ? nullptr : session_.channels().shell;
    if (!sh) return;
    // The path is quoted, so a space or a shell character in a folder name stays part of the one
    // argument. The write goes through the output queue instead of being made here on the UI
    // thread.
    session_.output_queue().write([sh, line = "cd " + shell_quote(remote_path_) + "\n"] {
        try {
            sh->write(line);
        } catch (const std::exception&) {
            // A dead shell is found by the link check; the pane still moves.
        }
    });
}

// A link the listing left unchecked: its target is looked at now, off the
// UI thread, and a folder there is entered.
void SshRemoteBrowser::on_unchecked_link(const std::string& name) {
    const std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!sftp || !remote_name::is_safe(name)) return;
    const std::string path = posix_join(remote_path_, name);
    // Noted before the query, to see afterwards whether the pane has moved on in the meantime.
    const unsigned nav = remote_nav_seq_;
    run_guarded(
        session_.weak_self(), [sftp, path] { return still_a_folder(*sftp, path); },
        [this, path, nav](BaseSession&, bool folder) {
            // A file behind the link, or a failed query, leaves the pane as it is.
            if (!folder) return;
            // The pane has moved on meanwhile, or the link has gone down.
            if (nav != remote_nav_seq_ || !session_.channels().sftp) return;
            enter_remote(path);
        });
}

// Blocks on the server, so it belongs on a worker. An error counts as "no folder": callers need no
// handling of their own, but cannot tell a missing target from a failed query.
bool SshRemoteBrowser::still_a_folder(SftpChannel& sftp, const std::string& folder) {
    try {
        return sftp.stat(folder).is_dir();
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the rows from top to bottom, so the parent row, if selected, comes first. The pointers
// are valid only until the next fill_tree, which deletes the items.
std::vector<QTreeWidgetItem*> SshRemoteBrowser::selected_rows(const QTreeWidget* tree) {
    std::vector<QTreeWidgetItem*> rows;
    if (!tree) return rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->isSelected()) rows.push_back(tree->topLevelItem(i));
    return rows;
}

namespace {

QMenu* new_file_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setTearOffEnabled(false);
    menu->setStyleSheet(QStringLiteral("QMenu{background:%1;color:%2;}"
                                       "QMenu::item:selected{background:%3;}"
                                       "QMenu::item:disabled{color:#555555;}")
                            .arg(BUTTON_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR));
    return menu;
}

// An entry that runs op once the menu has closed, while the session lives.
QAction* add_entry(QMenu* menu, const QString& text, const SshSessionCore& core,
                   const std::function<void()>& op) {
    QAction* action = menu->addAction(text);
    // The posted call holds its own copy of run, so it does not depend on the menu, which deletes
    // itself after hiding.
    QObject::connect(action, &QAction::triggered, menu,
                     [run = core.guarded([op] { op(); })] { post_to_ui(run); });
    return action;
}

bool is_image_name(const std::string& raw) {
    // Lower-cased first, so "Photo.PNG" matches ".png". The name alone decides; the content is not
    // looked at.
    const QString lower = display_name(raw).toLower();
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".img"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    return false;
}

// A row greyed while an operation on it runs takes no menu.
bool greyed(const QTreeWidgetItem* item) {
    // A null item is not greyed, so a click on empty space can still open the remote menu.
    return item && !(item->flags() & Qt::ItemIsEnabled);
}

// The row becomes the whole selection.
void select_alone(QTreeWidget* tree, QTreeWidgetItem* item) {
    tree->clearSelection();
    item->setSelected(true);
    // NoUpdate, because the selection has already been set in the line above.
    tree->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
}

}  // namespace

// Builds the menu for the one row under the pointer, and returns null on empty space, a greyed row
// or the parent row. Unlike in the remote pane, a selection of several rows is reduced to the
// clicked one.
QMenu* SshRemoteBrowser::build_local_context_menu(const QPoint& pos) {
    if (!local_tree_) return nullptr;
    QTreeWidgetItem* item = local_tree_->itemAt(pos);
    if (!item || greyed(item) || tree_row_name(item) == "..") return nullptr;
    select_alone(local_tree_, item);
    QMenu* menu = new_file_menu(local_tree_);
    add_entry(menu, QStringLiteral("Rename"), session_, actions_.rename_local_item);
    add_entry(menu,
              session_.recycle_bin_enabled() ? QStringLiteral("Move to Recycle Bin")
                                          : QStringLiteral("Delete Permanently"),
              session_, actions_.delete_local_item);
    return menu;
}

// Builds the menu from the selection rather than from the row under the pointer. A right click on
// a selected row keeps a selection of several rows, while one on an unselected row replaces it. A
// click on empty space acts on the rows still selected, and offers the entries for new items only
// when there are none.
QMenu* SshRemoteBrowser::build_remote_context_menu(const QPoint& pos) {
    if (!remote_tree_) return nullptr;
    QTreeWidgetItem* under = remote_tree_->itemAt(pos);
    if (greyed(under)) return nullptr;
    if (under && !under->isSelected()) select_alone(remote_tree_, under);
    const std::vector<QTreeWidgetItem*> rows = selected_rows(remote_tree_);
    QMenu* menu = nullptr;
    if (!rows.empty()) {
        // Testing the front row is enough: the parent row is the top one, so it is in front
        // whenever it is part of the selection.
        if (tree_row_name(rows.front()) == "..") return nullptr;
        menu = new_file_menu(remote_tree_);
        // Renaming, viewing, downloading and editing are offered for a single row; with several
        // rows only the delete entry below remains.
        if (rows.size() == 1) {
            QTreeWidgetItem* row = rows.front();
            add_entry(menu, QStringLiteral("Rename"), session_, actions_.rename_remote_item);
            if (tree_row_type(row) == ROW_FILE) {
                if (is_image_name(tree_row_name(row)))
                    add_entry(menu, QStringLiteral("View Image"), session_, actions_.view_remote_image)
                        ->setEnabled(IMAGING_AVAILABLE);
                add_entry(menu, QStringLiteral("Download"), session_, actions_.download_selected_file);
                if (actions_.nano_installed())
                    add_entry(menu, QStringLiteral("Edit with Nano"), session_,
                              actions_.open_nano_editor_from_menu);
            } else if (row->data(0, LINK_ROLE).toInt() != 0) {
                // A link to a folder downloads as a link, as it did when it
                // was listed as a file; the folder behind it is not walked.
                add_entry(menu, QStringLiteral("Download"), session_, actions_.download_selected_file);
            }
        }
        // The count stands in the text for a single row too, for example "Move 1 item(s) to
        // Recycle Bin".
        const QString n = QString::number(rows.size());
        add_entry(menu,
                  session_.recycle_bin_enabled()
                      ? QStringLiteral("Move %1 item(s) to Recycle Bin").arg(n)
                      : QStringLiteral("Delete %1 item(s) Permanently").arg(n),
                  session_, actions_.delete_remote_item);
    } else {
        menu = new_file_menu(remote_tree_);
        add_entry(menu, QStringLiteral("New Folder..."), session_, actions_.create_remote_folder);
        add_entry(menu, QStringLiteral("New File..."), session_, actions_.create_remote_file);
    }
    return menu;
}

namespace {

// Both panes share one pointer, so opening a menu disposes of the previous one. A null menu still
// clears the old one, and returns before tree is used, which may be null as well in that case.
void pop_up(QPointer<QMenu>& keep, QMenu* menu, QTreeWidget* tree, const QPoint& pos) {
    if (keep) keep->deleteLater();
    keep = menu;
    if (!menu) return;
    // Deletion waits for the event loop, because the menu hides before triggered is emitted;
    // deleting it at once would lose the chosen entry.
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // popup() does not block, in contrast to exec(). The position comes in viewport coordinates,
    // hence the mapping through the viewport.
    menu->popup(tree->viewport()->mapToGlobal(pos));
}

}  // namespace

void SshRemoteBrowser::show_local_context_menu(const QPoint& pos) {
    pop_up(context_menu_, build_local_context_menu(pos), local_tree_, pos);
}

void SshRemoteBrowser::show_remote_context_menu(const QPoint& pos) {
    pop_up(context_menu_, build_remote_context_menu(pos), remote_tree_, pos);
}

QMenu* SshRemoteBrowser::context_menu() const {
    return context_menu_;
}

namespace {

// Removes a trailing separator: "/home/ann/" becomes "/home/ann", while the root "/" has no
// relative part and stays. With the separator left in place, parent_path() would only strip it,
// and the first step up would stay in the same folder.
std::filesystem::path folder_form(std::filesystem::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

SshRemoteBrowser::SshRemoteBrowser(SshSessionCore& core, Actions actions)
    : session_(core), actions_(std::move(actions)), local_path_(folder_form(home_dir())) {}

// Builds both panes side by side with equal stretch. The new trees do not react to double clicks
// or menu requests until bind_tree_actions(true) is called.
QWidget* SshRemoteBrowser::create_explorer(QWidget* parent, QObject* activity_filter) {
    // Drops the connections of trees built earlier before the members are pointed at new ones.
    bind_tree_actions(false);
    auto* explorer = new QWidget(parent);
    auto* panes = new QHBoxLayout(explorer);
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(2);
    QFrame* local_pane = create_file_pane(explorer, QStringLiteral("Local System"));
    local_tree_ = create_treeview(local_pane, true);
    session_.name_for_session(local_tree_, QStringLiteral("Local System"));
    QFrame* remote_pane = create_file_pane(explorer, QStringLiteral("Remote Server"));
    remote_tree_ = create_treeview(remote_pane, true);
    session_.name_for_session(remote_tree_, QStringLiteral("Remote Server"));
    panes->addWidget(local_pane, 1);
    panes->addWidget(remote_pane, 1);
    // Installed on the viewports, because a scroll area receives its mouse events there and not on
    // the tree itself.
    local_tree_->viewport()->installEventFilter(activity_filter);
    remote_tree_->viewport()->installEventFilter(activity_filter);
    return explorer;
}

// Connects or disconnects the user's actions on both trees. The old connections go first in either
// case, so binding twice does not make one double click act twice. Only the connections recorded
// here are cut; others on the trees stay.
void SshRemoteBrowser::bind_tree_actions(bool bind) {
    for (const auto& c : tree_bindings_) QObject::disconnect(c);
    tree_bindings_.clear();
    if (!bind) return;
    if (local_tree_) {
        tree_bindings_.push_back(QObject::connect(
            local_tree_, &QTreeWidget::itemDoubleClicked, local_tree_,
            session_.guarded([this](QTreeWidgetItem*, int) { on_local_double_click(); })));
        tree_bindings_.push_back(QObject::connect(
            local_tree_, &QWidget::customContextMenuRequested, local_tree_,
            session_.guarded([this](const QPoint& pos) { show_local_context_menu(pos); })));
    }
    if (remote_tree_) {
        tree_bindings_.push_back(QObject::connect(
            remote_tree_, &QTreeWidget::itemDoubleClicked, remote_tree_,
            session_.guarded([this](QTreeWidgetItem*, int) { on_remote_double_click(); })));
        tree_bindings_.push_back(QObject::connect(
            remote_tree_, &QWidget::customContextMenuRequested, remote_tree_,
            session_.guarded([this](const QPoint& pos) { show_remote_context_menu(pos); })));
    }
}

// Sets the path without listing it or sending a cd; that is left to the caller. The raised number
// discards lookups begun for the earlier folder.
void SshRemoteBrowser::set_login_folder(const std::string& folder) {
    login_folder_ = folder;
    remote_path_ = folder;
    ++remote_nav_seq_;
}

std::string SshRemoteBrowser::folder_to_keep() const {
    // An empty login folder means that no login has set one yet, so there is no remote folder
    // worth keeping.
    return login_folder_.empty() ? std::string() : remote_path_;
}

// Chooses the folder to show after a login. With login "/home/ann" and kept "/var/log", the pane
// stays in "/var/log" and the shell is sent there if kept_stands, otherwise the pane goes to
// "/home/ann" and a log line says why. As in set_login_folder, listing the folder is left to the
// caller.
void SshRemoteBrowser::adopt_login_folder(const std::string& login, const std::string& kept,
                                          bool kept_stands) {
    // Nothing moves the pane while the link is down, so kept is still what
    // it shows unless a set-up came in between.
    if (kept.empty() || kept == login || kept != remote_path_) {
        set_login_folder(login);
        return;
    }
    login_folder_ = login;
    // Raised even when the folder stays the same, so that answers to lookups begun before this
    // login are ignored.
    ++remote_nav_seq_;
    if (kept_stands) {
        send_cd();  // the new shell starts in the login folder
        return;
    }
    remote_path_ = login;
    session_.log_line("\n[INFO] Remote folder '" + shown_path(kept) +
                   "' is no longer available; showing the login folder.\n");
}

// Lets the pane follow a cd typed in the terminal. The target is resolved and tested on a worker,
// and the pane moves only if it is a folder; a command that is no cd, or a missing file channel,
// changes nothing.
void SshRemoteBrowser::follow_cd(const std::string& command) {
    const auto target = ssh_terminal::cd_target(command);
    const std::shared_ptr<SftpChannel> sftp = session_.channels().sftp;
    if (!target || !sftp) return;
    const std::string base = remote_path_;
    const unsigned nav = remote_nav_seq_;
    // Normalising and the folder query wait on the server: off the UI thread.
    run_guarded(
        session_.weak_self(),
        [sftp, base, t = *target]() -> std::optional<std::string> {
            try {
                std::string path;
                // Three forms are told apart, here with home "/home/ann" and the pane in "/srv":
                // from_home with an empty path gives "/home/ann" and with "logs" gives
                // "/home/ann/logs"; "/etc" is taken as it stands; a plain "logs" gives
                // "/srv/logs".
                if (t.from_home) {
                    const std::string home = sftp->normalize(".");
                    path = t.path.empty() ? home : posix_join(home, t.path);
                } else if (!t.path.empty() && t.path[0] == '/') {
                    path = t.path;
                } else {
                    path = posix_join(base, t.path);
                }
                std::string normal = sftp->normalize(path);
                // A target that is no folder, like a failed query below, gives nullopt, and the
                // pane stays where it is.
                if (!sftp->is_dir(normal)) return std::nullopt;
                return normal;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        [this, nav](BaseSession&, std::optional<std::string> normal) {
            // A double click in the meantime has moved the pane on: it wins.
            if (!normal || nav != remote_nav_seq_) return;
            // Set here instead of through enter_remote, which would send the shell a second cd for
            // a move the user has already typed.
            remote_path_ = *normal;
            ++remote_nav_seq_;
            populate_remote_treeview();
        });
}

QTreeWidget* SshRemoteBrowser::local_tree() const {
    return local_tree_;
}

QTreeWidget* SshRemoteBrowser::remote_tree() const {
    return remote_tree_;
}

QLabel* SshRemoteBrowser::local_header() const {
    return local_header_;
}

QLabel* SshRemoteBrowser::remote_header() const {
    return remote_header_;
}

PanePathField* SshRemoteBrowser::remote_path_field() const {
    return remote_path_field_;
}

QPushButton* SshRemoteBrowser::upload_button() const {
    return upload_button_;
}

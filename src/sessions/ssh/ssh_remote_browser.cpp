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
#include "sessions/ssh/ssh_session.h"

using namespace ssh_browser;

namespace {

constexpr int NAME_ROLE = Qt::UserRole;      // raw name bytes
constexpr int TYPE_ROLE = Qt::UserRole + 1;  // row type word
constexpr int LINK_ROLE = Qt::UserRole + 2;  // a link: LINK_CHECKED or LINK_UNCHECKED
constexpr int LINK_CHECKED = 1;
constexpr int LINK_UNCHECKED = 2;

QTreeWidgetItem* add_row(QTreeWidget* tree, const std::string& raw, const QString& shown,
                         const QString& size, const char* type) {
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, shown);
    item->setText(1, size);
    item->setText(2, QString::fromUtf8(type));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setData(0, NAME_ROLE, QByteArray(raw.data(), static_cast<qsizetype>(raw.size())));
    item->setData(0, TYPE_ROLE, QString::fromUtf8(type));
    return item;
}

// A refresh of the folder shown keeps the selected rows (by name) selected:
// it may land between a right click and the click on a menu entry, which then
// acts on the selection it named.
void fill_tree(QTreeWidget* tree, const std::vector<Row>& rows, bool same_folder) {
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
    if (new_current) tree->setCurrentItem(new_current, 0, QItemSelectionModel::NoUpdate);
    tree->setUpdatesEnabled(true);
}

}  // namespace

std::string SshRemoteBrowser::tree_row_name(const QTreeWidgetItem* item) {
    if (!item) return {};
    const QByteArray raw = item->data(0, NAME_ROLE).toByteArray();
    return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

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
                         [weak = session_.weak_self()] {
                             if (auto s = weak.lock()) s->transfers().open_upload_dialog();
                         });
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
    const std::string folder = local_path_.string();
    fill_tree(local_tree_, rows, folder == local_listed_);
    local_listed_ = folder;
}

void SshRemoteBrowser::populate_remote_treeview() {
    if (!remote_tree_ || !session_.sftp_channel()) return;
    const std::shared_ptr<SftpChannel> sftp = session_.sftp_channel();
    const std::string path = remote_path_;
    const unsigned seq = ++remote_listing_seq_;
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    // The listing waits on the server, so it runs off the UI thread; the rows
    // go in on the UI thread unless a newer listing has been asked for.
    const size_t max_rows = max_listed_entries;
    WorkerPool::shared().submit([weak, sftp, path, seq, max_rows] {
        std::vector<Row> rows;
        std::string error;
        bool failed = false;
        bool cut = false;
        try {
            std::vector<SftpAttributes> listed = sftp->list_dir(path, false, max_rows + 1);
            if (listed.size() > max_rows) {
                cut = true;
                listed.resize(max_rows);
            }
            for (const SftpAttributes& a : listed) {
                Row r;
                r.name = a.name;
                r.folder = a.is_dir();
                r.size = a.size;
                r.link = r.unchecked_link = a.is_link();
                rows.push_back(std::move(r));
            }
            sort_rows(rows);
            // A link lists as its target's type: a folder behind it is
            // entered like any folder. Top rows first, within the bounds.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(LINK_CHECK_BUDGET_MS);
            size_t checks = 0;
            for (Row& r : rows) {
                if (!r.unchecked_link) continue;
                if (checks == MAX_LINK_CHECKS || std::chrono::steady_clock::now() >= until) break;
                if (!remote_name::is_safe(r.name)) continue;  // names no entry of this folder
                ++checks;
                r.unchecked_link = false;
                if (still_a_folder(*sftp, posix_join(path, r.name))) {
                    r.folder = true;
                    r.size = 0;
                }
            }
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
            rows.clear();
        }
        post_to_ui([weak, path, rows = std::move(rows), failed, error, seq, cut, max_rows] {
            auto s = weak.lock();
            if (!s) return;
            SshRemoteBrowser& b = s->browser();
            if (seq != b.remote_listing_seq_ || !b.remote_tree_) return;
            b.remote_listing_shown_ = seq;
            fill_tree(b.remote_tree_, rows, path == b.remote_listed_);
            b.remote_listed_ = path;
            if (b.remote_path_field_)
                b.remote_path_field_->set_path(QString::fromStdString(shown_path(path)));
            if (failed) s->terminal().append_to_terminal("\n[ERROR] Read remote dir: " + error);
            if (cut)
                s->terminal().append_to_terminal(
                    "\n[INFO] " + ftp_list::cut_text(ftp_list::Cut::too_many_lines,
                                                     ftp_list::Limits{.max_lines = max_rows}) +
                    "\n");
        });
    });
}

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
    if (!remote_tree_ || !session_.sftp_channel()) return;
    QTreeWidgetItem* item = remote_tree_->currentItem();
    const std::string type = tree_row_type(item);
    if (type == ROW_FILE && item->data(0, LINK_ROLE).toInt() == LINK_UNCHECKED) {
        on_unchecked_link(tree_row_name(item));
        return;
    }
    if (type != ROW_FOLDER && type != ROW_PARENT) return;
    enter_remote(type == ROW_PARENT ? posix_parent(remote_path_)
                                    : posix_join(remote_path_, tree_row_name(item)));
}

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
        ssh_terminal::holds_control_characters(remote_path_) ? nullptr : session_.shell_channel();
    if (!sh) return;
    session_.output_queue.write([sh, line = "cd " + shell_quote(remote_path_) + "\n"] {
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
    const std::shared_ptr<SftpChannel> sftp = session_.sftp_channel();
    if (!sftp || !remote_name::is_safe(name)) return;
    const std::string path = posix_join(remote_path_, name);
    const unsigned nav = remote_nav_seq_;
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    WorkerPool::shared().submit([weak, sftp, path, nav] {
        if (!still_a_folder(*sftp, path)) return;
        post_to_ui([weak, path, nav] {
            auto s = weak.lock();
            if (!s) return;
            SshRemoteBrowser& b = s->browser();
            // The pane has moved on meanwhile, or the link has gone down.
            if (nav != b.remote_nav_seq_ || !s->sftp_channel()) return;
            b.enter_remote(path);
        });
    });
}

bool SshRemoteBrowser::still_a_folder(SftpChannel& sftp, const std::string& folder) {
    try {
        return sftp.stat(folder).is_dir();
    } catch (const std::exception&) {
        return false;
    }
}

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

// An entry that runs op on the session once the menu has closed.
QAction* add_entry(QMenu* menu, const QString& text, std::weak_ptr<SSHSession> weak,
                   void (*op)(SSHSession&)) {
    QAction* action = menu->addAction(text);
    QObject::connect(action, &QAction::triggered, menu, [weak, op] {
        post_to_ui([weak, op] {
            if (auto s = weak.lock()) op(*s);
        });
    });
    return action;
}

bool is_image_name(const std::string& raw) {
    const QString lower = display_name(raw).toLower();
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".img"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    return false;
}

// A row greyed while an operation on it runs takes no menu.
bool greyed(const QTreeWidgetItem* item) {
    return item && !(item->flags() & Qt::ItemIsEnabled);
}

// The row becomes the whole selection.
void select_alone(QTreeWidget* tree, QTreeWidgetItem* item) {
    tree->clearSelection();
    item->setSelected(true);
    tree->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
}

}  // namespace

QMenu* SshRemoteBrowser::build_local_context_menu(const QPoint& pos) {
    if (!local_tree_) return nullptr;
    QTreeWidgetItem* item = local_tree_->itemAt(pos);
    if (!item || greyed(item) || tree_row_name(item) == "..") return nullptr;
    select_alone(local_tree_, item);
    QMenu* menu = new_file_menu(local_tree_);
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    add_entry(menu, QStringLiteral("Rename"), weak,
              [](SSHSession& s) { s.file_operations().rename_local_item(); });
    add_entry(menu,
              session_.recycle_bin_enabled() ? QStringLiteral("Move to Recycle Bin")
                                             : QStringLiteral("Delete Permanently"),
              weak, [](SSHSession& s) { s.file_operations().delete_local_item(); });
    return menu;
}

QMenu* SshRemoteBrowser::build_remote_context_menu(const QPoint& pos) {
    if (!remote_tree_) return nullptr;
    QTreeWidgetItem* under = remote_tree_->itemAt(pos);
    if (greyed(under)) return nullptr;
    if (under && !under->isSelected()) select_alone(remote_tree_, under);
    const std::vector<QTreeWidgetItem*> rows = selected_rows(remote_tree_);
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    QMenu* menu = nullptr;
    if (!rows.empty()) {
        if (tree_row_name(rows.front()) == "..") return nullptr;
        menu = new_file_menu(remote_tree_);
        if (rows.size() == 1) {
            QTreeWidgetItem* row = rows.front();
            add_entry(menu, QStringLiteral("Rename"), weak,
                      [](SSHSession& s) { s.file_operations().rename_remote_item(); });
            if (tree_row_type(row) == ROW_FILE) {
                if (is_image_name(tree_row_name(row)))
                    add_entry(menu, QStringLiteral("View Image"), weak, [](SSHSession& s) {
                        s.viewers().view_remote_image();
                    })->setEnabled(IMAGING_AVAILABLE);
                add_entry(menu, QStringLiteral("Download"), weak,
                          [](SSHSession& s) { s.transfers().download_selected_file(); });
                if (session_.terminal().nano_installed())
                    add_entry(menu, QStringLiteral("Edit with Nano"), weak, [](SSHSession& s) {
                        s.viewers().open_nano_editor_from_menu();
                    });
            } else if (row->data(0, LINK_ROLE).toInt() != 0) {
                // A link to a folder downloads as a link, as it did when it
                // was listed as a file; the folder behind it is not walked.
                add_entry(menu, QStringLiteral("Download"), weak,
                          [](SSHSession& s) { s.transfers().download_selected_file(); });
            }
        }
        const QString n = QString::number(rows.size());
        add_entry(menu,
                  session_.recycle_bin_enabled()
                      ? QStringLiteral("Move %1 item(s) to Recycle Bin").arg(n)
                      : QStringLiteral("Delete %1 item(s) Permanently").arg(n),
                  weak, [](SSHSession& s) { s.file_operations().delete_remote_item(); });
    } else {
        menu = new_file_menu(remote_tree_);
        add_entry(menu, QStringLiteral("New Folder..."), weak,
                  [](SSHSession& s) { s.file_operations().create_remote_folder(); });
        add_entry(menu, QStringLiteral("New File..."), weak,
                  [](SSHSession& s) { s.file_operations().create_remote_file(); });
    }
    return menu;
}

namespace {

void pop_up(QPointer<QMenu>& keep, QMenu* menu, QTreeWidget* tree, const QPoint& pos) {
    if (keep) keep->deleteLater();
    keep = menu;
    if (!menu) return;
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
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

std::filesystem::path folder_form(std::filesystem::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

SshRemoteBrowser::SshRemoteBrowser(SSHSession& session)
    : session_(session), local_path_(folder_form(home_dir())) {}

QWidget* SshRemoteBrowser::create_explorer(QWidget* parent, QObject* activity_filter) {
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
    local_tree_->viewport()->installEventFilter(activity_filter);
    remote_tree_->viewport()->installEventFilter(activity_filter);
    return explorer;
}

void SshRemoteBrowser::bind_tree_actions(bool bind) {
    for (const auto& c : tree_bindings_) QObject::disconnect(c);
    tree_bindings_.clear();
    if (!bind) return;
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    if (local_tree_) {
        tree_bindings_.push_back(QObject::connect(local_tree_, &QTreeWidget::itemDoubleClicked,
                                                  local_tree_, [weak](QTreeWidgetItem*, int) {
                                                      if (auto s = weak.lock())
                                                          s->browser().on_local_double_click();
                                                  }));
        tree_bindings_.push_back(QObject::connect(local_tree_, &QWidget::customContextMenuRequested,
                                                  local_tree_, [weak](const QPoint& pos) {
                                                      if (auto s = weak.lock())
                                                          s->browser().show_local_context_menu(pos);
                                                  }));
    }
    if (remote_tree_) {
        tree_bindings_.push_back(QObject::connect(remote_tree_, &QTreeWidget::itemDoubleClicked,
                                                  remote_tree_, [weak](QTreeWidgetItem*, int) {
                                                      if (auto s = weak.lock())
                                                          s->browser().on_remote_double_click();
                                                  }));
        tree_bindings_.push_back(
            QObject::connect(remote_tree_, &QWidget::customContextMenuRequested, remote_tree_,
                             [weak](const QPoint& pos) {
                                 if (auto s = weak.lock())
                                     s->browser().show_remote_context_menu(pos);
                             }));
    }
}

void SshRemoteBrowser::set_login_folder(const std::string& folder) {
    login_folder_ = folder;
    remote_path_ = folder;
    ++remote_nav_seq_;
}

std::string SshRemoteBrowser::folder_to_keep() const {
    return login_folder_.empty() ? std::string() : remote_path_;
}

void SshRemoteBrowser::adopt_login_folder(const std::string& login, const std::string& kept,
                                          bool kept_stands) {
    // Nothing moves the pane while the link is down, so kept is still what
    // it shows unless a set-up came in between.
    if (kept.empty() || kept == login || kept != remote_path_) {
        set_login_folder(login);
        return;
    }
    login_folder_ = login;
    ++remote_nav_seq_;
    if (kept_stands) {
        send_cd();  // the new shell starts in the login folder
        return;
    }
    remote_path_ = login;
    session_.terminal().append_to_terminal("\n[INFO] Remote folder '" + shown_path(kept) +
                                           "' is no longer available; showing the login folder.\n");
}

void SshRemoteBrowser::follow_cd(const std::string& command) {
    const auto target = ssh_terminal::cd_target(command);
    const std::shared_ptr<SftpChannel> sftp = session_.sftp_channel();
    if (!target || !sftp) return;
    const std::string base = remote_path_;
    const unsigned nav = remote_nav_seq_;
    std::weak_ptr<SSHSession> weak = session_.weak_self();
    // Normalising and the folder query wait on the server: off the UI thread.
    WorkerPool::shared().submit([weak, sftp, base, nav, t = *target] {
        std::string normal;
        try {
            std::string path;
            if (t.from_home) {
                const std::string home = sftp->normalize(".");
                path = t.path.empty() ? home : posix_join(home, t.path);
            } else if (!t.path.empty() && t.path[0] == '/') {
                path = t.path;
            } else {
                path = posix_join(base, t.path);
            }
            normal = sftp->normalize(path);
            if (!sftp->is_dir(normal)) return;
        } catch (const std::exception&) {
            return;
        }
        post_to_ui([weak, normal, nav] {
            auto s = weak.lock();
            if (!s) return;
            SshRemoteBrowser& b = s->browser();
            // A double click in the meantime has moved the pane on: it wins.
            if (nav != b.remote_nav_seq_) return;
            b.remote_path_ = normal;
            ++b.remote_nav_seq_;
            b.populate_remote_treeview();
        });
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

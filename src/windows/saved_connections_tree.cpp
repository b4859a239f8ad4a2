// The saved-connections half of the New Connection dialog: loading the tree,
// filling the form from an entry, and every edit of the store (save, delete,
// new group, rename, drag and drop). Each edit works on credentials_data,
// writes the whole store and rebuilds the tree from the file.
#include "windows/saved_connections_tree.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <system_error>

#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/post_to_ui.h"
#include "core/ssh_config.h"
#include "protocols/ssh/ssh_connect_plan.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "windows/connection_dialog.h"
#include "protocols/reachability_probe.h"
#include "windows/save_connection_dialog.h"
#include "windows/connect_via_choice.h"
#include "windows/session_log_choice.h"
#include "windows/tunnel_forwards_editor.h"

namespace {

// In pixels. Used both in the item style and for the height of the tree, so the five visible rows
// fit exactly.
constexpr int ROW_HEIGHT = 22;
// Caption of the group and also the group name in the meaning of its rows; the kind "ssh_config"
// or "ssh_alias" is what marks them as not stored.
constexpr const char* kSshConfigGroup = "SSH config";
constexpr const char* kSshConfigReadOnly =
    "The group \"SSH config\" shows ~/.ssh/config and is read only.";
// In pixels, and it must be exceeded: a move of 5 is still a click, a move of 6 starts a drag.
constexpr int DRAG_THRESHOLD = 5;

std::string u8(const QString& s) {
    return s.toStdString();
}

// The label of an entry when it has one as text; saving matches on it exactly.
std::optional<std::string> label_of(const ConnectionDetails& e) {
    if (!e.is_object()) return std::nullopt;
    // A label that is missing or not text yields nothing, which equals no name, so saving never
    // takes such an entry for the one to replace.
    auto it = e.find("label");
    if (it == e.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The port as the probe takes it: a number or its text, nothing when missing.
std::optional<std::string> port_of(const ConnectionDetails& e) {
    // Stored entries hold the port in both forms: build_saved_entry writes a number for SSH and
    // text for Telnet and FTP.
    if (!detail_has(e, "port")) return std::nullopt;
    return detail_text(e, "port");
}

}  // namespace

// ---------------------------------------------------------------- the widget

SavedConnectionsTree::SavedConnectionsTree(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(2);
    setHeaderHidden(true);
    // At most one row can be selected, so the dialog's methods look at the front of selectedItems
    // alone.
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Qt's own dragging stays off; the mouse handlers below report to the dialog, which moves
    // entries in the store and not rows in the view.
    setDragEnabled(false);
    // The icon column is 35 pixels: a branch indicator and a deep indent
    // would leave no room for the status icon of an entry.
    setRootIsDecorated(false);
    setIndentation(6);
    setUniformRowHeights(true);
    header()->setStretchLastSection(true);
    header()->setSectionResizeMode(0, QHeaderView::Fixed);
    header()->resizeSection(0, 35);
    setStyleSheet(QStringLiteral("QTreeWidget { background: %1; color: %2; border: none; }"
                                 "QTreeWidget::item { height: %3px; }"
                                 "QTreeWidget::item:selected { background: %4; color: %5; }")
                      .arg(BUTTON_COLOR, SECONDARY_COLOR, QString::number(ROW_HEIGHT),
                           FOREGROUND_COLOR, BACKGROUND_COLOR));
    // Five rows plus the frame at top and bottom: 110 pixels and twice the frame width.
    setFixedHeight(ROW_HEIGHT * 5 + 2 * frameWidth());
}

// Keeps the tags in the item and derives its look from them, so a new set replaces the old look
// completely: an invalid QVariant takes back a bold font or a colour set before. If both states
// were given, offline would win, being tested last.
void SavedConnectionsTree::set_tags(QTreeWidgetItem* item, const QStringList& tags) {
    item->setData(0, TREE_TAGS_ROLE, tags);
    const bool group = tags.contains(QStringLiteral("group"));
    QVariant brush;
    if (tags.contains(QStringLiteral("online"))) brush = QBrush(color(FOREGROUND_COLOR));
    if (tags.contains(QStringLiteral("offline"))) brush = QBrush(color(TEMP_WARN_COLOR));
    for (int c = 0; c < 2; ++c) {
        item->setData(c, Qt::FontRole, group ? QVariant(app_font(FONT_SIZE, true)) : QVariant());
        item->setData(c, Qt::ForegroundRole, brush);
    }
}

QStringList SavedConnectionsTree::tags(const QTreeWidgetItem* item) {
    return item->data(0, TREE_TAGS_ROLE).toStringList();
}

void SavedConnectionsTree::mousePressEvent(QMouseEvent* event) {
    // The press is reported first, so the drag's starting row is noted before the selection change
    // fills the form.
    if (event->button() == Qt::LeftButton && on_press) on_press(event->position().toPoint());
    QTreeWidget::mousePressEvent(event);  // selects the row, which fills the form
}

void SavedConnectionsTree::mouseMoveEvent(QMouseEvent* event) {
    // A move event has no button of its own, so the held ones are asked. The base class is left
    // out here because it would carry the selection along with the pointer.
    if (event->buttons() & Qt::LeftButton) {
        // Moving with the button held drags; it never changes the selection.
        if (on_motion) on_motion(event->position().toPoint());
        return;
    }
    QTreeWidget::mouseMoveEvent(event);
}

void SavedConnectionsTree::mouseReleaseEvent(QMouseEvent* event) {
    // The base class goes first: on_release can end in a reload that deletes the rows, and Qt
    // should be done with the event by then.
    QTreeWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && on_release) on_release(event->position().toPoint());
}

// ---------------------------------------------------------------- the frame

QWidget* ConnectionDialog::build_saved_frame() {
    auto* box = new QGroupBox(QStringLiteral("Saved Connections"), this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(5);
    connection_tree = new SavedConnectionsTree(box);
    set_accessible_name(connection_tree, QStringLiteral("Saved Connections"));
    row->addWidget(connection_tree, 1);

    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    // With digits 8 pixels wide this gives 76 pixels.
    const int width = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')) * 8 + 12;
    // Makes a button and puts it into the column at once, so the order of the calls below is the
    // order on screen. Without autoDefault, Return in the dialog does not press one of them.
    auto button = [&](const char* text, const char* background) {
        auto* b = new QPushButton(QString::fromUtf8(text), box);
        b->setAutoDefault(false);
        b->setMinimumWidth(width);  // at least 8 characters; the column takes the widest
        b->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; }").arg(background));
        column->addWidget(b);
        return b;
    };
    refresh_button = button("Refresh", SECONDARY_COLOR);
    delete_button = button("Delete", TEMP_WARN_COLOR);
    column->addSpacing(10);
    new_group_button = button("New Group", SECONDARY_COLOR);
    rename_button = button("Rename", SECONDARY_COLOR);
    column->addStretch(1);
    row->addLayout(column);

    QObject::connect(refresh_button, &QPushButton::clicked, this,
                     [this] { load_saved_connections(); });
    QObject::connect(delete_button, &QPushButton::clicked, this, [this] { delete_connection(); });
    QObject::connect(new_group_button, &QPushButton::clicked, this, [this] { create_new_group(); });
    QObject::connect(rename_button, &QPushButton::clicked, this, [this] { rename_item(); });
    QObject::connect(connection_tree, &QTreeWidget::itemSelectionChanged, this,
                     [this] { on_item_select(); });
    // The tree knows nothing of the store: it passes on positions, and the dialog turns them into
    // rows and moves.
    connection_tree->on_press = [this](const QPoint& p) { on_drag_start(p); };
    connection_tree->on_motion = [this](const QPoint& p) { on_drag_motion(p); };
    connection_tree->on_release = [this](const QPoint& p) { on_drag_end(p); };
    drag_data = DragData{};
    return box;
}

// ---------------------------------------------------------------- rows

QTreeWidgetItem* ConnectionDialog::row_item(int64_t row_id) const {
    // A miss is normal here: a probe can answer for a row that a reload has removed.
    auto it = row_items_.find(row_id);
    return it == row_items_.end() ? nullptr : it->second;
}

// Accepts an id only while row_items_ knows it, so an item without a stored id and a null item
// both give nothing. Callers use the result directly in tree_item_map.at().
std::optional<int64_t> ConnectionDialog::row_id_of(const QTreeWidgetItem* item) const {
    if (!item) return std::nullopt;
    bool ok = false;
    const qlonglong id = item->data(0, TREE_ROW_ID_ROLE).toLongLong(&ok);
    if (!ok || !row_items_.count(id)) return std::nullopt;
    return id;
}

// Makes the row and enters it in both maps under one id: row_items_ leads to the item,
// tree_item_map to what it stands for. The two are filled together here and emptied together in
// load_saved_connections, and the lookups with at() rely on that. Without a parent the row becomes
// a top-level one.
QTreeWidgetItem* ConnectionDialog::add_row(QTreeWidgetItem* parent, const QString& icon_text,
                                           const QString& label, const TreeRowMeaning& meaning) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(connection_tree);
    // Ids only grow, so a late probe answer for a row of an earlier load finds nothing.
    const int64_t id = next_row_id_++;
    item->setData(0, TREE_ROW_ID_ROLE, QVariant::fromValue<qlonglong>(id));
    item->setText(0, icon_text);
    item->setTextAlignment(0, Qt::AlignCenter);
    item->setText(1, label);
    row_items_[id] = item;
    tree_item_map[id] = meaning;
    return item;
}

// Rebuilds everything the tree shows from the file: maps, store copy, rows and probes. Row ids,
// meanings and references into credentials_data taken before the call are stale afterwards.
void ConnectionDialog::load_saved_connections() {
    connection_tree->clear();
    // clear() deleted the items, so the pointers to them have to go as well before a row is looked
    // up again.
    row_items_.clear();
    tree_item_map.clear();
    credentials_data =
        cred_manager ? cred_manager->load_credentials() : CredentialsManager::empty_store();

    // Only the display is sorted. Rows name their group instead of counting it, so the order in
    // the store stays as it is.
    std::vector<std::string> names;
    for (const auto& [name, entries] : credentials_data) names.push_back(name);
    // By code point: UTF-8 byte order is code point order.
    std::sort(names.begin(), names.end());

    // Every entry's probe starts at once; the last load's round, still
    // waiting on silent hosts, is cancelled rather than queued in front.
    probe_round_.reset();
    std::vector<ProbeTarget> targets;
    for (const auto& name : names) {
        auto* group_row = add_row(nullptr, qs(name), qs(name), {"group", name, -1});
        SavedConnectionsTree::set_tags(group_row, {QStringLiteral("group")});
        const auto& entries = credentials_data.at(name);
        // The row remembers the entry's position in its group. Removing or inserting an entry
        // shifts those positions, which is why an edit ends with a reload.
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            auto* row = add_row(group_row, QString::fromUtf8(ICON_UNKNOWN),
                                qs(detail_text(e, "label", "Unknown")),
                                {"cred", name, static_cast<int>(i)});
            // The row keeps the unknown icon until the probe for this id reports.
            targets.push_back({row_id_of(row).value_or(-1), detail_text(e, "host"), port_of(e)});
        }
        group_row->setExpanded(true);
    }
    fill_ssh_via_choices();
    add_ssh_config_group();
    // Started after the rows exist, so an answer finds its row. The callback holds a guarded
    // pointer and no this, since an answer may come after the dialog is gone.
    probe_round_ = start_probe_round(
        std::move(targets), [guard = QPointer<ConnectionDialog>(this)](
                                int64_t id, const ProbeResult& r) {
            _update_connection_info(id, r, guard);
        });
}

// ---------------------------------------------------------------- probe

void ConnectionDialog::_update_connection_info(int64_t row_id, const ProbeResult& r,
                                               QPointer<ConnectionDialog> dialog) {
    // The guard is tested inside the posted function, on the UI thread where the dialog lives.
    // Tested before posting, it could be out of date by the time the row is touched.
    post_to_ui([dialog = std::move(dialog), row_id, r] {
        if (dialog) dialog->_update_tree_item(row_id, r.online, r.ip_type);
    });
}

void ConnectionDialog::_update_tree_item(int64_t row_id, bool online, const std::string& ip_type) {
    auto* item = row_item(row_id);
    if (!item) return;  // the tree was loaded again, or the dialog is closing
    // Replaces the tags of an earlier answer, and with them the colour; the label in column 1
    // keeps its text.
    SavedConnectionsTree::set_tags(item,
                                   {online ? QStringLiteral("online") : QStringLiteral("offline")});
    item->setText(0, QString::fromUtf8(icon_for_ip_type(ip_type.c_str())));
}

// ---------------------------------------------------------------- selection

void ConnectionDialog::on_item_select() {
    const auto selected = connection_tree->selectedItems();
    // Reset before any of the returns below, so no alias from the last selection stays in force
    // when a group, a saved entry or nothing is selected.
    selected_alias.reset();
    if (copy_alias_button) copy_alias_button->setVisible(false);
    if (selected.isEmpty()) return;
    const auto id = row_id_of(selected.front());
    if (!id) return;
    const auto& meaning = tree_item_map.at(*id);
    if (meaning.kind == "ssh_alias") {
        // The index points into ssh_config_aliases, which add_ssh_config_group fills together with
        // these rows.
        if (meaning.index < 0 || meaning.index >= static_cast<int>(ssh_config_aliases.size()))
            return;
        // Connect takes the alias as OpenSSH would; the form is left as it is.
        selected_alias = ssh_config_aliases[meaning.index];
        select_protocol_value(QStringLiteral("SSH"));
        if (copy_alias_button) copy_alias_button->setVisible(true);
        return;
    }
    // Selecting a group changes nothing in the form.
    if (meaning.is_group() || meaning.from_ssh_config()) return;
    auto group = credentials_data.find(meaning.group);
    if (group == credentials_data.end() || meaning.index < 0 ||
        meaning.index >= static_cast<int>(group->second.size()))
        return;
    // A copy, so filling the form does not depend on the store staying as it is.
    const ConnectionDetails entry = group->second[meaning.index];

    // An entry without a protocol counts as SSH. The switch comes first because the branches below
    // go by protocol_var.
    select_protocol_value(qs(detail_text(entry, "protocol", "SSH")));
    session_log_choice::show_choice(session_log_combobox, detail_session_log(entry));
    terminal_combobox->setCurrentText(qs(terminal_mode_text(detail_terminal_mode(entry))));
    // Every entry's own (none for other kinds): no leftover of the last one.
    ssh_forwards_editor->set_forwards(detail_tunnels(entry));
    // A missing key writes the fallback instead of skipping the field, so an SSH entry without a
    // port shows 22 and not the port of the entry selected before.
    auto fill = [&](QLineEdit* field, const char* key, const char* fallback = "") {
        if (field) field->setText(qs(detail_text(entry, key, fallback)));
    };
    if (protocol_var == QStringLiteral("SSH")) {
        fill(ssh_host_entry, "host");
        fill(ssh_port_entry, "port", "22");
        fill(ssh_user_entry, "user");
        ssh_login_method = qs(detail_text(entry, "method", "password"));
        // Cleared first because just the fields of the entry's own method are filled: a password
        // left from the last entry would otherwise be saved or used with this one.
        ssh_password_entry->clear();
        ssh_key_path_entry->clear();
        ssh_passphrase_entry->clear();
        if (ssh_login_method == QStringLiteral("password")) {
            fill(ssh_password_entry, "pass");
        } else if (ssh_login_method != QStringLiteral("agent")) {
            // Any method other than "password" and "agent" is read as a key file.
            fill(ssh_key_path_entry, "key_path");
            fill(ssh_passphrase_entry, "key_passphrase");
        }
        // Needs ssh_login_method already set, as the fields to show depend on it.
        toggle_ssh_fields();
        show_ssh_via(entry);
    } else if (protocol_var == QStringLiteral("Telnet")) {
        fill(telnet_host_entry, "host");
        fill(telnet_port_entry, "port", "23");
    } else if (protocol_var == QStringLiteral("FTP/FTPS")) {
        fill(ftp_host_entry, "host");
        fill(ftp_port_entry, "port", "21");
        fill(ftp_user_entry, "user");
        fill(ftp_pass_entry, "pass");
        ftp_secure_check->setChecked(detail_bool(entry, "secure", false));
    } else if (protocol_var == QStringLiteral("Serial (COM)")) {
        // A stored serial entry can be selected even where the form has no serial fields to fill.
        if (SERIAL_AVAILABLE && serial_port_entry) {
            fill(serial_port_entry, "port_path");
            fill(serial_baud_entry, "baud", "9600");
        }
    }
}

// ---------------------------------------------------------------- editing

void ConnectionDialog::save_and_reload() {
    // The file is written before it is read back, so the tree shows what was stored. Callers do
    // this last, since the reload replaces credentials_data and ends the validity of rows,
    // iterators and references.
    if (cred_manager) cred_manager->save_credentials(credentials_data);
    load_saved_connections();
}

// Turns the form into an entry for the chosen protocol. Nothing means that there is no entry to
// save, and save_entry_as then stops before it touches the store.
std::optional<ConnectionDetails> ConnectionDialog::build_saved_entry(const QString& name) {
    ConnectionDetails e = ConnectionDetails::object();
    e["label"] = u8(name);
    e["protocol"] = u8(protocol_var);
    if (protocol_var == QStringLiteral("SSH")) {
        if (ssh_host_entry->text().isEmpty() || ssh_user_entry->text().isEmpty()) {
            dialogs::warning(this, QStringLiteral("Incomplete"),
                             QStringLiteral("Please fill in Host and Username."));
            return std::nullopt;
        }
        // An empty field stands for 22; a text that is not a whole number ends the save.
        std::optional<long long> port = 22;
        if (!ssh_port_entry->text().isEmpty()) port = read_whole_number(u8(ssh_port_entry->text()));
        if (!port) return std::nullopt;
        e["host"] = u8(ssh_host_entry->text());
        e["user"] = u8(ssh_user_entry->text());
        e["port"] = *port;
        e["method"] = u8(ssh_login_method);
        // Only what the chosen method needs is stored: a password, or key path and passphrase, or
        // neither for the agent.
        if (ssh_login_method == QStringLiteral("password")) {
            e["pass"] = u8(ssh_password_entry->text());
        } else if (ssh_login_method != QStringLiteral("agent")) {
            e["key_path"] = u8(ssh_key_path_entry->text());
            e["key_passphrase"] = u8(ssh_passphrase_entry->text());
        }
        set_detail_tunnels(e, ssh_forwards_editor->forwards());
        return e;  // "Connect via" is the Save dialog's
    }
    if (protocol_var == QStringLiteral("Telnet")) {
        e["host"] = u8(telnet_host_entry->text());
        // Kept as typed, unlike the SSH port, which is stored as a number; port_of copes with
        // both.
        e["port"] = u8(telnet_port_entry->text());
        set_detail_terminal_mode(e, chosen_terminal_mode());
        return e;
    }
    if (protocol_var == QStringLiteral("FTP/FTPS")) {
        e["host"] = u8(ftp_host_entry->text());
        e["port"] = u8(ftp_port_entry->text());
        e["user"] = u8(ftp_user_entry->text());
        e["pass"] = u8(ftp_pass_entry->text());
        e["secure"] = ftp_secure_check->isChecked();
        return e;
    }
    if (protocol_var == QStringLiteral("Serial (COM)")) {
        // Without serial fields there is nothing to read, so no entry is made.
        if (!SERIAL_AVAILABLE || !serial_port_entry) return std::nullopt;
        e["port_path"] = u8(serial_port_entry->text());
        e["baud"] = u8(serial_baud_entry->text());
        set_detail_terminal_mode(e, chosen_terminal_mode());
        return e;
    }
    dialogs::info(
        this, QStringLiteral("Not Implemented"),
        QStringLiteral("Saving connections for '%1' is not supported yet.").arg(protocol_var));
    return std::nullopt;
}

// Proposes the label of the selected entry, so pressing Save again replaces that entry, while
// another name makes a new one. For a selected group the proposal stays empty. The contents come
// from the form, not from the selected entry.
void ConnectionDialog::save_connection() {
    QString proposed;
    const auto selected = connection_tree->selectedItems();
    if (!selected.isEmpty()) {
        if (auto id = row_id_of(selected.front())) {
            const auto& m = tree_item_map.at(*id);
            auto g = credentials_data.find(m.group);
            if (!m.is_group() && g != credentials_data.end() && m.index >= 0 &&
                m.index < static_cast<int>(g->second.size()))
                proposed = qs(label_of(g->second[m.index]).value_or(""));
        }
    }
    save_entry_as(std::nullopt, proposed);
}

namespace {

// Two saved SSH connections that log in alike, through the same hop.
bool same_login(const ConnectionDetails& a, const ConnectionDetails& b) {
    // Compared as text and by presence: a port stored as 22 equals one stored as "22", but a
    // missing port differs from both. Labels and forwards play no part. The hop keys do, so the
    // same login through another hop counts as a different connection.
    for (const char* key : {"protocol", "host", "port", "user", "method", "pass", "key_path",
                            "key_passphrase", connect_via::KIND_KEY, connect_via::VIA_KEY})
        if (detail_has(a, key) != detail_has(b, key) || detail_text(a, key) != detail_text(b, key))
            return false;
    return true;
}

}  // namespace

// Saves either the form (no prepared entry) or a ready entry with its jump hosts, as
// copy_alias_to_saved passes them. New hops are first collected in pending, then the dialog asks,
// its answers are laid over the entry, and hops and entry go into the store. credentials_data is
// not changed before the dialog has been accepted, so Cancel leaves it as it was.
void ConnectionDialog::save_entry_as(std::optional<ConnectionDetails> prepared,
                                     const QString& proposed, std::vector<ConnectionDetails> hops) {
    QStringList groups;
    for (const auto& [name, entries] : credentials_data) groups << qs(name);
    // Searches across the groups, since a label identifies an entry whichever group it is in.
    // Returns a copy of the first match.
    auto stored = [this](const std::string& label) -> std::optional<ConnectionDetails> {
        for (const auto& [group, entries] : credentials_data)
            for (const auto& e : entries)
                if (label_of(e) == label) return e;
        return std::nullopt;
    };

    // A jump chain to save along: each hop a saved connection going via the
    // one before, an identical saved one taken instead of a copy.
    std::vector<ConnectionDetails> pending;
    // The pointer leads into pending and holds until the next push_back. The walk along the chain
    // further down may keep it, because pending no longer grows by then.
    auto pending_named = [&](const std::string& label) -> const ConnectionDetails* {
        for (const auto& p : pending)
            if (label_of(p) == label) return &p;
        return nullptr;
    };
    std::string previous;
    // For the hops a, b the first gets a default Via, the second goes via the label kept for a,
    // and previous ends as the label of b, the hop next to the entry. The loop works on copies,
    // since via and label are changed.
    for (ConnectionDetails hop : hops) {
        connect_via::Via via;
        if (!previous.empty()) {
            via.kind = connect_via::Via::Kind::saved;
            via.saved_label = previous;
        }
        hop = connect_via::with_via(hop, via);
        // Looked up after the via was set: a saved connection is reused only if it also takes the
        // same way to get there. The first match with a text label wins.
        std::optional<std::string> same;
        for (const auto& [group, entries] : credentials_data)
            for (const auto& e : entries)
                if (!same && same_login(e, hop)) same = label_of(e);
        // Hops collected so far count too, so a login that repeats within the chain is not stored
        // twice.
        for (const auto& p : pending)
            if (!same && same_login(p, hop)) same = label_of(p);
        if (same) {
            previous = *same;
            continue;
        }
        // A hop without a label is named after its host.
        const std::string base = detail_text(hop, "label", detail_text(hop, "host"));
        std::string label = base;
        // With "jump" taken the hop becomes "jump (2)", and with that taken as well "jump (3)".
        // Labels must be free both in the store and in pending, because the next hop refers to
        // this one by label.
        for (int n = 2; stored(label) || pending_named(label); ++n)
            label = base + " (" + std::to_string(n) + ")";
        hop["label"] = label;
        pending.push_back(hop);
        previous = label;
    }

    // On the heap and guarded: nothing may delete it under the nested loop
    // and leave a dangling stack object behind.
    const bool logs = session_log_choice::applies_to(protocol_var);
    const bool ssh = protocol_var == QStringLiteral("SSH");
    QPointer<SaveConnectionDialog> ask = new SaveConnectionDialog(
        this, groups, proposed, session_log_choice::chosen(session_log_combobox), logs);
    if (ssh) {
        QStringList labels = connect_via_choice::saved_ssh_labels(credentials_data);
        // The new hops are not in the store yet, so they are added by hand; otherwise the dialog
        // could not offer the chain it is about to save.
        for (const auto& p : pending) labels << qs(label_of(p).value_or(""));
        QString shown = ssh_via_combo->currentText();
        // A prepared entry brings its own hop, so what the form shows does not apply to it.
        if (prepared) {
            const auto via = connect_via::read(*prepared);
            shown = via ? connect_via_choice::text_of(*via) : connect_via_choice::NONE;
        }
        // With a chain the entry goes through its last hop, under the label that hop was given or
        // found under.
        if (!hops.empty()) shown = qs(previous);
        // Captures copies, because the dialog keeps the function. The new hops have to be found
        // here too, or the check for a way back to the entry could not follow the chain.
        ask->offer_connect_via(labels, shown, [stored, pending](const std::string& label) {
            for (const auto& p : pending)
                if (detail_text(p, "label") == label) return std::optional<ConnectionDetails>(p);
            return stored(label);
        });
    }
    // The three kinds with a terminal are the three that log.
    if (logs) {
        const TerminalMode mode = prepared ? detail_terminal_mode(*prepared)
                                  : terminal_combobox->currentText() == QStringLiteral("Full")
                                      ? TerminalMode::Full
                                      : TerminalMode::Line;
        ask->offer_terminal(mode);
    }
    if (ssh) ask->offer_forwards(ssh_forwards_editor->forwards());
    ask->exec();
    // Null when the dialog was destroyed while exec ran, as happens when its owner goes. Nothing
    // of this object may be touched then, so the return comes before any member is used.
    if (!ask) return;
    // The answers are copied out first, since the next step deletes the dialog.
    const auto chosen = ask->result;
    const auto log_choice = ask->chosen_session_log();
    const auto forwards = ask->chosen_forwards();
    const auto via = ask->chosen_via();
    const auto terminal = ask->chosen_terminal();
    delete ask;
    if (!chosen) return;
    // What was chosen when saving is the form's choice from now on.
    if (logs) session_log_choice::show_choice(session_log_combobox, log_choice);
    const std::string name = u8(chosen->first);
    const std::string group = u8(chosen->second);

    // A prepared entry just takes the chosen name. Otherwise the form is read now, and a form that
    // cannot be saved ends the matter without a change to the store.
    std::optional<ConnectionDetails> entry = prepared;
    if (entry)
        (*entry)["label"] = name;
    else
        entry = build_saved_entry(chosen->first);
    if (!entry) return;
    if (logs) set_detail_session_log(*entry, log_choice);
    // Set when the list was offered, which is for SSH. An empty list is applied as well, and so
    // removes the forwards.
    if (forwards) {
        set_detail_tunnels(*entry, *forwards);
        ssh_forwards_editor->set_forwards(*forwards);
    }
    if (via) {
        *entry = connect_via::with_via(*entry, *via);
        // The form follows the answer, so connecting or saving again starts from the same hop.
        ssh_via_combo->setCurrentText(connect_via_choice::text_of(*via));
    }
    if (terminal) {
        set_detail_terminal_mode(*entry, *terminal);
        terminal_combobox->setCurrentText(qs(terminal_mode_text(*terminal)));
    }

    // The hops of the chain the entry now goes through, nearest it last.
    std::vector<ConnectionDetails> chain;
    // Starts at the chosen hop and follows the labels back, putting each hop in front: for b going
    // via a the chain grows from b to a, b. It ends at a label that is not pending, either empty
    // or already stored. Hops the user turned away from in the dialog are not reached and so not
    // saved. As a pending hop only goes via an earlier one, the walk comes to an end.
    for (std::string at = via && via->kind == connect_via::Via::Kind::saved ? via->saved_label : "";
         const ConnectionDetails* p = pending_named(at);) {
        chain.insert(chain.begin(), *p);
        const auto next = connect_via::read(*p);
        at = next && next->kind == connect_via::Via::Kind::saved ? next->saved_label : "";
    }
    if (credentials_data.find(group) == credentials_data.end())
        credentials_data.emplace(group, std::vector<ConnectionDetails>{});
    // The hops go into the same group as the entry, the one reached first on top.
    for (auto& hop : chain) credentials_data.at(group).push_back(std::move(hop));

    // The label is the entry's key across groups: one saved under a label that
    // lives in another group moves here.
    bool found = false;
    for (auto& [g, entries] : credentials_data) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (label_of(entries[i]) != name) continue;
            // In the chosen group the entry stays for now, so that it can be replaced in place
            // below and keep its position. Leaving the loop right after the erase also means that
            // no shifted index is used.
            if (g != group) entries.erase(entries.begin() + static_cast<long>(i));
            found = true;
            break;
        }
        if (found) break;
    }
    auto& target = credentials_data.at(group);
    // Searched again because the match above may have been in another group. Not found here means
    // a new or a moved entry, and that goes to the end.
    auto same = std::find_if(target.begin(), target.end(),
                             [&](const ConnectionDetails& e) { return label_of(e) == name; });
    if (same != target.end())
        *same = *entry;
    else
        target.push_back(*entry);
    save_and_reload();
}

// Deletes the selected entry or a whole group with what it holds. Rows from the SSH config are
// refused, as they have no counterpart in the store.
void ConnectionDialog::delete_connection() {
    const auto selected = connection_tree->selectedItems();
    const auto id = selected.isEmpty() ? std::nullopt : row_id_of(selected.front());
    if (!id) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select an item to delete."));
        return;
    }
    const TreeRowMeaning m = tree_item_map.at(*id);
    if (m.from_ssh_config()) {
        dialogs::warning(this, QStringLiteral("Read Only"), QString::fromUtf8(kSshConfigReadOnly));
        return;
    }
    auto group = credentials_data.find(m.group);
    if (group == credentials_data.end()) return;
    if (m.is_group()) {
        // An empty group is removed without asking, since no connection is lost with it.
        const auto count = group->second.size();
        if (count > 0 &&
            !dialogs::ask_yes_no(this, QStringLiteral("Confirm Delete Group"),
                                 QStringLiteral("Are you sure you want to delete the group '%1' "
                                                "and all %2 connections within it?")
                                     .arg(qs(m.group))
                                     .arg(count)))
            return;
        credentials_data.erase(group);
    } else {
        auto& entries = group->second;
        // The index comes from the last load, so it is checked against the list before use.
        if (m.index < 0 || m.index >= static_cast<int>(entries.size())) return;
        const QString label = qs(detail_text(entries[m.index], "label", "Unknown"));
        if (!dialogs::ask_yes_no(
                this, QStringLiteral("Confirm Delete"),
                QStringLiteral("Are you sure you want to delete '%1'?").arg(label)))
            return;
        entries.erase(entries.begin() + m.index);
    }
    save_and_reload();
}

// Adds an empty group, which is stored and shown like any other. A name that exists already is
// left alone without a message.
void ConnectionDialog::create_new_group() {
    const auto answer = dialogs::ask_text(this, QStringLiteral("New Group"),
                                          QStringLiteral("Enter name for the new group:"));
    // Taken as typed: blanks around a name make it another group.
    if (!answer || answer->isEmpty()) return;
    const std::string name = u8(*answer);
    if (credentials_data.find(name) != credentials_data.end()) return;
    credentials_data.emplace(name, std::vector<ConnectionDetails>{});
    save_and_reload();
}

// Gives a group a new name by entering its connections anew under that name. The entries
// themselves are not changed, so their labels and the hops that refer to them stay valid.
void ConnectionDialog::rename_item() {
    const auto selected = connection_tree->selectedItems();
    const auto id = selected.isEmpty() ? std::nullopt : row_id_of(selected.front());
    if (!id) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select a group to rename."));
        return;
    }
    const TreeRowMeaning m = tree_item_map.at(*id);
    if (m.from_ssh_config()) {
        dialogs::warning(this, QStringLiteral("Read Only"), QString::fromUtf8(kSshConfigReadOnly));
        return;
    }
    if (!m.is_group()) {
        dialogs::warning(this, QStringLiteral("Invalid Selection"),
                         QStringLiteral("Only groups can be renamed from here. To rename a "
                                        "connection, load it, modify, and re-save."));
        return;
    }
    const auto answer = dialogs::ask_text(this, QStringLiteral("Rename Group"),
                                          QStringLiteral("Enter new name:"), qs(m.group));
    if (!answer || answer->isEmpty()) return;
    const std::string name = u8(*answer);
    // A name in use is refused rather than merged; dragging one group onto another is the way to
    // join them.
    if (name == m.group || credentials_data.find(name) != credentials_data.end()) return;
    auto old = credentials_data.find(m.group);
    if (old == credentials_data.end()) return;
    // Moved out before the erase, which destroys the old list.
    auto entries = std::move(old->second);
    credentials_data.erase(old);
    credentials_data.emplace(name, std::move(entries));  // a renamed group goes last
    save_and_reload();
}

// ---------------------------------------------------------------- drag and drop

void ConnectionDialog::on_drag_start(const QPoint& pos) {
    // A press on empty space gives no id, and on_drag_motion then never starts a drag.
    drag_data.item = row_id_of(connection_tree->itemAt(pos));
    drag_data.x = pos.x();
    drag_data.y = pos.y();
    drag_data.is_dragging = false;
}

// Turns a held press into a drag once the pointer has gone far enough along one axis. From a press
// at 10,10 a move to 15,15 does nothing, while 16,10 starts the drag. Once started, it stays one
// even if the pointer returns.
void ConnectionDialog::on_drag_motion(const QPoint& pos) {
    if (!drag_data.item || drag_data.is_dragging) return;
    if (std::abs(pos.x() - drag_data.x) > DRAG_THRESHOLD ||
        std::abs(pos.y() - drag_data.y) > DRAG_THRESHOLD) {
        drag_data.is_dragging = true;
        connection_tree->viewport()->setCursor(Qt::PointingHandCursor);
    }
}

// Ends the press. A real drag puts an entry at the target's place or merges one group into
// another, and then saves.
void ConnectionDialog::on_drag_end(const QPoint& pos) {
    connection_tree->viewport()->unsetCursor();
    // State is read and reset before any return, so the next press does not inherit a
    // half-finished drag.
    const auto dragged = drag_data.item;
    const bool was_dragging = drag_data.is_dragging;
    drag_data.item.reset();
    drag_data.is_dragging = false;
    if (!was_dragging || !dragged) return;  // a click

    auto* target_item = connection_tree->itemAt(pos);
    if (!target_item) return;
    const auto target_id = target_item->data(0, TREE_ROW_ID_ROLE);
    // Dropped on itself, which is no move.
    if (target_id.isValid() && target_id.toLongLong() == *dragged) return;
    const auto target = row_id_of(target_item);
    auto src_it = tree_item_map.find(*dragged);
    // Ids are not reused, so a dragged id that is no longer known means the tree was rebuilt
    // during the drag. The tree is then loaded again and nothing is moved.
    if (!target || src_it == tree_item_map.end()) {
        load_saved_connections();
        return;
    }
    // Copies, because the maps are emptied by the reload at the end.
    const TreeRowMeaning src = src_it->second;
    const TreeRowMeaning dst = tree_item_map.at(*target);
    if (src.from_ssh_config() || dst.from_ssh_config()) return;  // read only
    auto src_group = credentials_data.find(src.group);
    // For a drop on an entry this is the group the entry is in, so dropping there also moves
    // between groups.
    auto dst_group = credentials_data.find(dst.group);
    if (src_group == credentials_data.end() || dst_group == credentials_data.end()) {
        load_saved_connections();
        return;
    }

    if (!src.is_group()) {
        auto& from = src_group->second;
        if (src.index < 0 || src.index >= static_cast<int>(from.size())) {
            load_saved_connections();
            return;
        }
        // Taken out before the target position is worked out, since both lists can be the same
        // one.
        ConnectionDetails moved = std::move(from[src.index]);
        from.erase(from.begin() + src.index);
        auto& to = dst_group->second;
        if (dst.is_group()) {
            to.push_back(std::move(moved));
        } else {
            // The target's index from before the removal: moved down within
            // its group it lands after the target, otherwise before it.
            const size_t at = std::min(static_cast<size_t>(std::max(dst.index, 0)), to.size());
            // In a, b, c, dragging a onto c removes a and inserts at 2, giving b, c, a; dragging c
            // onto a inserts at 0, giving c, a, b. The bounds keep the position within the list.
            to.insert(to.begin() + static_cast<long>(at), std::move(moved));
        }
    } else if (dst.group != src.group) {
        // A group dropped on another group, or on an entry in it, is appended there in its own
        // order and then disappears. The entries are moved out before the source is erased.
        auto entries = std::move(src_group->second);
        auto& to = credentials_data.at(dst.group);
        for (auto& e : entries) to.push_back(std::move(e));
        credentials_data.erase(credentials_data.find(src.group));
    }
    save_and_reload();
}

// ---------------------------------------------------------------- ~/.ssh/config

void ConnectionDialog::add_ssh_config_group() {
    // Lists the aliases below the saved groups. They are read from the config on each load, get no
    // status icon, and are not probed, as no target is made for them.
    const std::filesystem::path home = home_dir();
    const ssh_config::HostList list = ssh_config::list_hosts(home / ".ssh" / "config", home);
    // Replaced even when no group is shown, so the list does not keep aliases of an earlier load.
    // The index in each alias row counts into it.
    ssh_config_aliases = list.aliases;
    // Without aliases and errors there is no group at all; an error alone still brings up the
    // group, to carry the message.
    if (list.aliases.empty() && list.errors.empty()) return;
    QString caption = QString::fromUtf8(kSshConfigGroup);
    if (!list.errors.empty()) {
        // Shown, not fatal: the aliases read before and after it are listed.
        caption += QStringLiteral(" (error: %1)").arg(qs(list.errors.front()));
    }
    auto* group_row = add_row(nullptr, QString::fromUtf8(kSshConfigGroup), caption,
                              {"ssh_config", kSshConfigGroup, -1});
    SavedConnectionsTree::set_tags(group_row, {QStringLiteral("group")});
    QStringList tip;
    // The caption has room for the first error; the tooltip lists them one per line.
    for (const auto& e : list.errors) tip << qs(e);
    group_row->setToolTip(1, tip.join(QLatin1Char('\n')));
    for (size_t i = 0; i < list.aliases.size(); ++i)
        add_row(group_row, QString(), qs(list.aliases[i]),
                {"ssh_alias", kSshConfigGroup, static_cast<int>(i)});
    group_row->setExpanded(true);
}

namespace {

// One login of what OpenSSH would use for an alias or one of its jump hosts.
ConnectionDetails login_entry(const SshConnectOptions& o) {
    // Uses the keys that build_saved_entry writes for SSH, so the form and same_login treat a
    // copied login like one typed in.
    ConnectionDetails e = ConnectionDetails::object();
    e["label"] = o.label;
    e["protocol"] = "SSH";
    e["host"] = o.host;
    e["user"] = o.user;
    e["port"] = o.port;
    // Any method other than a key file is stored as "agent".
    if (o.method == SshAuthMethod::key) {
        e["method"] = "key";
        e["key_path"] = o.key_path;
        // Stored empty but present, as for a key entered in the form without a passphrase;
        // same_login compares presence as well.
        e["key_passphrase"] = "";
    } else {
        e["method"] = "agent";
    }
    return e;
}

// The alias as a saved entry, and its ProxyJump chain as saved entries of
// their own (the one reached first at [0]), each keeping its own login.
struct AliasCopy {
    ConnectionDetails entry;
    std::vector<ConnectionDetails> hops;
};
AliasCopy copy_of_alias(const SshConnectOptions& o) {
    AliasCopy copy{login_entry(o), {}};
    // The order is kept, since save_entry_as makes each hop go via the one before it.
    for (const SshConnectOptions& hop : o.via) copy.hops.push_back(login_entry(hop));
    return copy;
}

std::string local_user_name() {
    // getpwuid returns memory that a later call may overwrite, so the name is copied into a string
    // at once. A user without an account entry gives an empty name.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    return "";
}

}  // namespace

// Resolves the selected alias in the background and then opens the Save dialog with the result.
// The path is worker, posted function, save_entry_as; the dialog object is used again only in the
// posted function.
void ConnectionDialog::copy_alias_to_saved() {
    if (!selected_alias) return;
    // Copied, because another row may be selected while the process runs.
    const std::string alias = *selected_alias;
    const std::filesystem::path home = home_dir();
    QPointer<ConnectionDialog> self(this);
    // Stays disabled until the answer is in, so a second copy cannot start meanwhile.
    if (copy_alias_button) copy_alias_button->setEnabled(false);
    // ssh -G runs as a process: off the UI thread.
    start_detached("ssh-config", [self, alias, home] {
        std::string error;
        auto o = ssh_options_for_alias(alias, home / ".ssh" / "config", home, local_user_name(),
                                       10, true, &error);
        std::optional<AliasCopy> entry;
        if (o) entry = copy_of_alias(*o);
        // Captured by value: the worker's variables are gone by the time this runs on the UI
        // thread.
        post_to_ui([self, alias, entry, error] {
            // The dialog may have been closed and deleted while the alias was being resolved.
            if (!self) return;
            if (self->copy_alias_button) self->copy_alias_button->setEnabled(true);
            if (!entry) {
                dialogs::error(self, QStringLiteral("Error"),
                               QStringLiteral("Cannot copy %1: %2").arg(qs(alias), qs(error)));
                return;
            }
            // The alias becomes the proposed name, and its jump hosts are stored as connections of
            // their own if the dialog is accepted.
            self->save_entry_as(entry->entry, qs(alias), entry->hops);
        });
    });
}

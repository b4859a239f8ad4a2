#pragma once
// "New Connection": the saved-connections tree above, one form per protocol
// below. Connect checks the form, builds the record, hands it to the opener's
// callback and closes. The tree's operations live in saved_connections_tree.cpp.
#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/connect_via.h"
#include "core/connection_details.h"
#include "protocols/reachability_probe.h"
#include "windows/saved_connections_tree.h"
#include "storage/credentials_manager.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class TunnelForwardsEditor;

class ConnectionDialog : public QDialog {
    Q_OBJECT
  public:
    using ConnectCallback = std::function<void(const ConnectionDetails&)>;

    // Builds the dialog and shows it, modal. It deletes itself when closed.
    ConnectionDialog(QWidget* master, ConnectCallback on_connect_callback,
                     CredentialsManager* cred_manager);
    ~ConnectionDialog() override;

    // --- forms ---
    void toggle_ssh_fields();
    void _on_protocol_select();
    void browse_key(QLineEdit* entry);
    void connect();
    // The "Connect via" choice of the form; nullopt (and a status message)
    // for a text that is neither a saved SSH connection nor user@host[:port].
    std::optional<connect_via::Via> ssh_via_choice();
    // Shows a record's "Connect via" in the form.
    void show_ssh_via(const ConnectionDetails& entry);
    // Lists the saved SSH connections in "Connect via", keeping what is chosen.
    void fill_ssh_via_choices();

    ConnectCallback on_connect_callback;
    CredentialsManager* cred_manager = nullptr;
    std::map<QString, QFrame*> protocol_frames;
    QString protocol_var = QStringLiteral("SSH");
    QComboBox* protocol_combobox = nullptr;
    QString ssh_login_method = QStringLiteral("password");
    QCheckBox* ftp_secure_check = nullptr;  // ftp_secure_var is its checked state
    QLabel* telnet_warning_label = nullptr;
    QLabel* ftp_warning_label = nullptr;
    QLabel* status_label = nullptr;
    // Session logs for this connection (SSH, Telnet, serial): "Use setting",
    // "On" or "Off"; kept in the record's "session_log".
    QComboBox* session_log_combobox = nullptr;
    // "Line" or "Full" (SSH, Telnet, serial); kept in the record's "terminal".
    QComboBox* terminal_combobox = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* save_button = nullptr;

    QLineEdit* ssh_host_entry = nullptr;
    QLineEdit* ssh_port_entry = nullptr;
    QLineEdit* ssh_user_entry = nullptr;
    QLineEdit* ssh_password_entry = nullptr;
    QLineEdit* ssh_key_path_entry = nullptr;
    QLineEdit* ssh_passphrase_entry = nullptr;
    QRadioButton* ssh_password_radio = nullptr;
    QRadioButton* ssh_key_radio = nullptr;
    QPushButton* ssh_browse_button = nullptr;
    // "SSH agent" as the login, and "Connect via": "None", a saved SSH
    // connection's label, or user@host[:port] typed in.
    QRadioButton* ssh_agent_radio = nullptr;
    QComboBox* ssh_via_combo = nullptr;
    // The connection's port forwards, kept in the record's "tunnels".
    TunnelForwardsEditor* ssh_forwards_editor = nullptr;
    QLineEdit* telnet_host_entry = nullptr;
    QLineEdit* telnet_port_entry = nullptr;
    QLineEdit* ftp_host_entry = nullptr;
    QLineEdit* ftp_port_entry = nullptr;
    QLineEdit* ftp_user_entry = nullptr;
    QLineEdit* ftp_pass_entry = nullptr;
    // Only while SERIAL_AVAILABLE; otherwise the form holds serial_notice_label.
    QLineEdit* serial_port_entry = nullptr;
    QLineEdit* serial_baud_entry = nullptr;
    QLabel* serial_notice_label = nullptr;

    // --- saved-connections tree ---
    void load_saved_connections();
    void on_item_select();
    void save_connection();
    void delete_connection();
    void create_new_group();
    void rename_item();
    void on_drag_start(const QPoint& pos);
    void on_drag_motion(const QPoint& pos);
    void on_drag_end(const QPoint& pos);

    // --- reachability probe ---
    // A probe's answer for a row, on a probe thread: posts it to the UI thread.
    static void _update_connection_info(int64_t row_id, const ProbeResult& result,
                                        QPointer<ConnectionDialog> dialog);
    void _update_tree_item(int64_t row_id, bool online, const std::string& ip_type);

    SavedConnectionsTree* connection_tree = nullptr;
    SavedConnections credentials_data;
    std::map<int64_t, TreeRowMeaning> tree_item_map;
    struct DragData {
        std::optional<int64_t> item;
        int x = 0;
        int y = 0;
        bool is_dragging = false;
    } drag_data;
    QPushButton* refresh_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* new_group_button = nullptr;
    QPushButton* rename_button = nullptr;

    // --- the user's ~/.ssh/config, read only ---
    // The group "SSH config" of the tree: its concrete aliases, a problem
    // of the file shown on the group.
    void add_ssh_config_group();
    // "Copy to Saved Connections": the selected alias as an ordinary saved
    // connection (resolved on a worker, then named in the Save dialog).
    void copy_alias_to_saved();
    std::vector<std::string> ssh_config_aliases;
    // The alias that Connect connects while its row is selected.
    std::optional<std::string> selected_alias;
    QPushButton* copy_alias_button = nullptr;

    // Row of the tree by id; nullptr once the row is gone (after a reload).
    QTreeWidgetItem* row_item(int64_t row_id) const;
    std::optional<int64_t> row_id_of(const QTreeWidgetItem* item) const;

  private:
    QWidget* build_saved_frame();
    QWidget* build_details_frame();
    QFrame* build_ssh_form();
    void build_ssh_jump_rows(QGridLayout* grid, QFrame* form);
    QFrame* build_telnet_form();
    QFrame* build_ftp_form();
    QFrame* build_serial_form();
    void place_dialog(QWidget* master);
    std::optional<ConnectionDetails> build_record();
    void show_status(const QString& text);
    // The terminal choice of the form, for every kind that offers it.
    TerminalMode chosen_terminal_mode() const;
    void select_protocol_value(const QString& value);
    std::optional<ConnectionDetails> build_saved_entry(const QString& name);
    // Asks name and group, then stores prepared (or the form when nullopt).
    // hops: a jump chain (reached first at [0]) saved along when the entry
    // goes via its last hop; each goes via the one before it.
    void save_entry_as(std::optional<ConnectionDetails> prepared, const QString& proposed,
                       std::vector<ConnectionDetails> hops = {});
    void save_and_reload();
    QTreeWidgetItem* add_row(QTreeWidgetItem* parent, const QString& icon_text,
                             const QString& label, const TreeRowMeaning& meaning);

    QGridLayout* details_grid_ = nullptr;
    QLabel* ssh_password_caption_ = nullptr;
    QLabel* ssh_key_path_caption_ = nullptr;
    QLabel* ssh_passphrase_caption_ = nullptr;
    QLabel* session_log_caption_ = nullptr;
    QLabel* terminal_caption_ = nullptr;
    std::map<int64_t, QTreeWidgetItem*> row_items_;
    int64_t next_row_id_ = 1;
    // The probes of the last load; a reload or the dialog's end cancels them.
    ProbeRoundHandle probe_round_;
};

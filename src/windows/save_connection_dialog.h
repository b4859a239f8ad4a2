#pragma once
// "Save Connection": asks for the name and group of a saved entry.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connect_via.h"
#include "core/connection_details.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class TunnelForwardsEditor;

class SaveConnectionDialog : public QDialog {
    Q_OBJECT
  public:
    // groups in the order given, the first preset; current_label proposed as the name.
    // With with_session_log, the entry's session-log choice too, preset to
    // session_log (nothing: the settings decide).
    SaveConnectionDialog(QWidget* owner, const QStringList& groups,
                         const QString& current_label = QString(),
                         std::optional<bool> session_log = std::nullopt,
                         bool with_session_log = false);

    // Both texts trimmed; a blank one is refused with a warning and the dialog
    // stays, and so is a "Connect via" that is not a choice or that leads
    // back to the connection itself.
    void on_save();

    QStringList groups;
    // (name, group) after a successful Save; nothing after Cancel or close.
    std::optional<std::pair<QString, QString>> result;
    QLineEdit* label_entry = nullptr;
    QComboBox* group_combo = nullptr;
    QComboBox* session_log_combo = nullptr;  // only with_session_log
    // The choice shown in session_log_combo.
    std::optional<bool> chosen_session_log() const;
    // An SSH entry's forwards too, preset to forwards, above the buttons.
    void offer_forwards(const std::vector<StoredTunnel>& forwards);
    TunnelForwardsEditor* forwards_editor = nullptr;  // only after offer_forwards
    // The forwards shown; nothing when none were offered.
    std::optional<std::vector<StoredTunnel>> chosen_forwards() const;
    // An SSH entry's "Connect via" too, as the SSH form offers it: "None",
    // the labels of the saved SSH connections, or user@host[:port]; preset
    // to shown. find_saved looks a label up, for the check that the entry
    // does not go via itself.
    using FindSaved = std::function<std::optional<ConnectionDetails>(const std::string& label)>;
    void offer_connect_via(const QStringList& labels, const QString& shown, FindSaved find_saved);
    QComboBox* via_combo = nullptr;  // only after offer_connect_via
    // What "Connect via" said when Save was accepted; nothing when not offered.
    std::optional<connect_via::Via> chosen_via() const { return chosen_via_; }
    // A terminal entry's "Terminal:" Line / Full (SSH, Telnet, serial), preset to mode.
    void offer_terminal(TerminalMode mode);
    QComboBox* terminal_combo = nullptr;  // only after offer_terminal
    std::optional<TerminalMode> chosen_terminal() const;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;

  private:
    // A row above the buttons: its caption, then the widget.
    void insert_row(const QString& caption, QWidget* buddy, QWidget* row);
    // Tab follows the rows top to bottom, whichever were offered.
    void order_tabs();
    FindSaved find_saved_;
    std::optional<connect_via::Via> chosen_via_;
};

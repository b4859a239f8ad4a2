#pragma once
// The row that describes one port forward before it is added: kind (Local,
// Remote, Dynamic), bind address (127.0.0.1 unless the user types another,
// warned about for 0.0.0.0), bind port, target host and port (hidden for a
// dynamic forward), an "Add" button and a line for the warning or what the
// row lacks. The SSH form, the Save Connection dialog and a live session's
// "Tunnels" window share it, so they check and say the same.
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "core/connection_details.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

class TunnelForwardRow : public QWidget {
  public:
    // One line, or two (kind, bind | target, Add) where the width is short.
    enum class Lines { one, two };
    TunnelForwardRow(QWidget* parent, Lines lines);

    // What the row holds as a whole forward; nothing, and the reason shown
    // in the warning line, when it is not one.
    std::optional<StoredTunnel> read();
    // After a forward was taken: the ports and target cleared, the kind and
    // bind address kept for the next one.
    void clear_taken();
    // Shows a reason of the caller's own (a full list, ...).
    void show_problem(const QString& text);
    // Puts a widget of the caller's after "Add", on the last line.
    void add_trailing(QWidget* widget);

    // "Local", "Remote", "Dynamic" and the stored kinds they stand for.
    static QString shown_kind(const std::string& stored_kind);
    // "127.0.0.1:8080"; a dynamic forward's target reads "SOCKS5".
    static QString bind_text(const std::string& address, int port);
    static QString target_text(const StoredTunnel& t);

    QComboBox* kind_combo = nullptr;
    QLineEdit* bind_address_entry = nullptr;
    QLineEdit* bind_port_entry = nullptr;
    QLineEdit* target_host_entry = nullptr;
    QLineEdit* target_port_entry = nullptr;
    QPushButton* add_button = nullptr;
    QLabel* warning_label = nullptr;  // 0.0.0.0, and what the row lacks

  private:
    void update_row();

    QHBoxLayout* last_line_ = nullptr;
};

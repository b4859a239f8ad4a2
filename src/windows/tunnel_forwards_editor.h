#pragma once
// The port forwards of an SSH connection, as the New Connection form and the
// Save Connection dialog edit them: a list, and the shared row to add one
// (common/tunnel_forward_row.h) with a Remove button for the list.
#include <QWidget>
#include <vector>

#include "core/connection_details.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TunnelForwardRow;

class TunnelForwardsEditor : public QWidget {
  public:
    explicit TunnelForwardsEditor(QWidget* parent);

    void set_forwards(const std::vector<StoredTunnel>& forwards);
    const std::vector<StoredTunnel>& forwards() const { return forwards_; }

    // Adds what the row holds; false (and the reason shown) when it is not a
    // whole forward.
    bool add_from_row();
    // Removes the selected forward.
    void remove_selected();

    QTreeWidget* list = nullptr;
    TunnelForwardRow* row = nullptr;
    // The row's own widgets, named here too.
    QComboBox* kind_combo = nullptr;  // "Local", "Remote", "Dynamic"
    QLineEdit* bind_address_entry = nullptr;
    QLineEdit* bind_port_entry = nullptr;
    QLineEdit* target_host_entry = nullptr;
    QLineEdit* target_port_entry = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* remove_button = nullptr;
    QLabel* warning_label = nullptr;  // 0.0.0.0, and what the row lacks

  private:
    void show_list();

    std::vector<StoredTunnel> forwards_;
};

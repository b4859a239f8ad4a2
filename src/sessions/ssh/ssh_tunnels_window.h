#pragma once
// "Tunnels": one session's forwards with their state (listening, open
// connections, bytes each way, or the error), refreshed every second from
// the forwards' own counters (no network on the UI thread), with Add, Stop /
// Start and Remove on the live session, and "Save to connection", which
// writes the listed forwards into the saved connection only when asked.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/connection_details.h"
#include "protocols/ssh/ssh_tunnels.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TunnelForwardRow;

class SshTunnelsWindow : public QWidget {
  public:
    // What the window may do to the session's forwards; each call returns at once.
    struct Actions {
        std::function<std::vector<TunnelState>()> states;
        std::function<void(const StoredTunnel&)> add;
        std::function<void(int id)> stop;
        std::function<void(int id)> start;
        std::function<void(int id)> remove;
        // Asks, then writes the session's forwards into its saved connection.
        std::function<void()> save_to_connection;
    };
    // The columns of the list.
    enum Column {
        kind_column,
        bind_column,
        target_column,
        state_column,
        connections_column,
        sent_column,
        received_column,
        column_count
    };

    SshTunnelsWindow(QWidget* parent, const QString& session_label, Actions actions);

    // Reads the states now (the timer does it every second).
    void refresh();
    // The forward of a row, as a row's first column holds it.
    static int id_of(const QTreeWidgetItem* item);
    // "listening", "stopped", the error, ...
    static QString state_text(const TunnelState& s);

    QTreeWidget* list = nullptr;
    QPushButton* stop_button = nullptr;  // "Stop", or "Start" for a stopped forward
    QPushButton* remove_button = nullptr;
    QPushButton* save_button = nullptr;  // "Save to connection"
    TunnelForwardRow* row = nullptr;     // the add row; its widgets below
    QComboBox* kind_combo = nullptr;
    QLineEdit* bind_address_entry = nullptr;
    QLineEdit* bind_port_entry = nullptr;
    QLineEdit* target_host_entry = nullptr;
    QLineEdit* target_port_entry = nullptr;
    QPushButton* add_button = nullptr;
    QLabel* warning_label = nullptr;  // 0.0.0.0 and the add row's mistakes

  private:
    void add_from_row();
    void toggle_selected();
    void remove_selected();
    void update_buttons();

    Actions actions_;
    QTimer* timer_ = nullptr;
    std::vector<TunnelState> shown_;
};

#pragma once
// "Connect via" as the connection dialogs offer it: an editable list of
// "None" and the saved SSH connections, into which user@host[:port] may be
// typed. The New Connection form and the Save Connection dialog share it.
#include <QComboBox>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/connect_via.h"
#include "storage/credentials_manager.h"

namespace connect_via_choice {

inline const QString NONE = QStringLiteral("None");
inline const QString INVALID =
    QStringLiteral("Connect via: choose a saved SSH connection or type user@host[:port].");

// The labels of the saved SSH connections, in the store's order.
QStringList saved_ssh_labels(const SavedConnections& data);

// Editable, "None" chosen; what is typed is read, never added to the list.
QComboBox* make_combo(QWidget* parent);
// Lists "None" and labels, keeping the text shown.
void fill(QComboBox* combo, const QStringList& labels);
// The text for via: "None", the label, or user@host[:port].
QString text_of(const connect_via::Via& via);
// What the combo shows: a listed label wins over reading the text as an
// address; nullopt for a text that is neither (INVALID says why).
std::optional<connect_via::Via> chosen(const QComboBox* combo);

}  // namespace connect_via_choice

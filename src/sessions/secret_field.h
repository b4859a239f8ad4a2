#pragma once
// The command field's state while the peer asks for a password: what is typed
// is masked and the placeholder says the line is not recorded. Shared by the
// SSH, Telnet and serial terminals. UI thread.
#include <QString>

class QLineEdit;

namespace secret_field {

// The placeholder of a field in the secret state.
inline const QString PLACEHOLDER = QStringLiteral("Password (not recorded)");

bool is_secret(const QLineEdit* field);
// Masks the field, or returns it to normal. Leaving the state empties the
// field, so nothing typed while masked ever shows in clear.
void set_secret(QLineEdit* field, bool secret);
// Empties the field and its undo history.
void forget(QLineEdit* field);

}  // namespace secret_field

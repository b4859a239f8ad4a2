#include "sessions/secret_field.h"

#include <QLineEdit>

namespace secret_field {

bool is_secret(const QLineEdit* field) {
    return field && field->echoMode() == QLineEdit::Password;
}

void forget(QLineEdit* field) {
    // setText, unlike clear, also drops the undo history: Ctrl+Z never
    // brings a secret back.
    if (field) field->setText(QString());
}

void set_secret(QLineEdit* field, bool secret) {
    if (!field || is_secret(field) == secret) return;
    if (secret) {
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(PLACEHOLDER);
        return;
    }
    forget(field);
    field->setEchoMode(QLineEdit::Normal);
    field->setPlaceholderText(QString());
}

}  // namespace secret_field

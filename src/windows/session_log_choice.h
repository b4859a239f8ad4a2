#pragma once
// A connection's own choice about session logs, as the connection dialogs
// offer it: the settings decide, or always on, or always off.
#include <QComboBox>
#include <QString>
#include <optional>

namespace session_log_choice {

inline const QString USE_SETTING = QStringLiteral("Use setting");
inline const QString ON = QStringLiteral("On");
inline const QString OFF = QStringLiteral("Off");

// The kinds whose terminal a log can keep (FTP has none).
inline bool applies_to(const QString& protocol) {
    return protocol == QStringLiteral("SSH") || protocol == QStringLiteral("Telnet") ||
           protocol == QStringLiteral("Serial (COM)");
}

// A read-only list of the three, "Use setting" chosen.
inline QComboBox* make_combo(QWidget* parent) {
    auto* c = new QComboBox(parent);
    c->addItems({USE_SETTING, ON, OFF});
    c->setCurrentIndex(0);
    return c;
}

inline std::optional<bool> chosen(const QComboBox* c) {
    if (!c) return std::nullopt;
    if (c->currentText() == ON) return true;
    if (c->currentText() == OFF) return false;
    return std::nullopt;
}

inline void show_choice(QComboBox* c, std::optional<bool> choice) {
    if (!c) return;
    c->setCurrentIndex(!choice ? 0 : (*choice ? 1 : 2));
}

}  // namespace session_log_choice

#pragma once
// "Save Connection": asks for the name and group of a saved entry.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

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

    // Both texts trimmed; a blank one is refused with a warning and the dialog stays.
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
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
};

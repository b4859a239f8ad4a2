#pragma once
#include <QAbstractSpinBox>
#include <QDialog>
#include <QString>
#include <functional>

#include "storage/settings_manager.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

// A spin box whose range bounds only its arrows: whatever is typed stays as
// typed, and Save decides whether it is a whole number.
class WholeNumberSpinBox : public QAbstractSpinBox {
  public:
    WholeNumberSpinBox(long long minimum, long long maximum, QWidget* parent = nullptr);
    QString text_value() const;
    void set_text_value(const QString& text);
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

  protected:
    StepEnabled stepEnabled() const override;
    void paintEvent(QPaintEvent* event) override;

  private:
    long long minimum_;
    long long maximum_;
};

// The "Settings" dialog: download folder, recycle bin, automatic idle and its
// timeout, the full terminal's scrollback, session logs. Opens at once (modal over its owner) and deletes
// itself when closed.
class SettingsWindow : public QDialog {
    Q_OBJECT

  public:
    SettingsWindow(QWidget* owner, SettingsManager* settings_manager,
                   std::function<void()> on_settings_changed = {});

    void browse_directory();
    void browse_session_logs_folder();
    void save();

    SettingsManager* settings_manager;
    Settings settings;  // as read when the window opened, unknown keys included
    QLineEdit* download_dir_var = nullptr;
    QCheckBox* recycle_bin_enabled_var = nullptr;
    QCheckBox* auto_idle_enabled_var = nullptr;
    WholeNumberSpinBox* idle_timeout_var = nullptr;
    QPushButton* browse_button = nullptr;
    WholeNumberSpinBox* full_scrollback_var = nullptr;  // lines
    // "Session logs"
    QGroupBox* session_logs_group = nullptr;
    QCheckBox* session_logs_enabled_var = nullptr;
    QLineEdit* session_logs_folder_var = nullptr;
    QPushButton* session_logs_browse_button = nullptr;
    QLineEdit* session_logs_file_name_var = nullptr;
    QCheckBox* session_logs_time_stamps_var = nullptr;
    WholeNumberSpinBox* session_logs_roll_over_var = nullptr;  // MB
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
    std::function<void()> on_settings_changed;

    // The folder chooser (owner, title, start folder) -> chosen folder or
    // empty when cancelled. Tests put their own in place of the real one.
    using DirectoryChooser =
        std::function<QString(QWidget*, const QString& title, const QString& start)>;
    static DirectoryChooser& directory_chooser();

  private:
    QGroupBox* build_session_logs_group();
    // The size as read, kept when the shown MB are left unchanged, so a size
    // that is no whole number of MB survives a Save.
    long long loaded_roll_over_bytes_ = SessionLogSettings::DEFAULT_ROLL_OVER_BYTES;
    QString loaded_roll_over_text_;
};

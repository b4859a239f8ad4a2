#pragma once
#include <QDialog>

class CommandHistoryManager;
class QPlainTextEdit;
class QPushButton;

// The "Command History" window: the command history file as it was when the
// window opened, with Clear History. Modal over its owner; deletes itself
// when closed.
class HistoryWindow : public QDialog {
    Q_OBJECT

  public:
    HistoryWindow(QWidget* owner, CommandHistoryManager* history_manager);

    void load_history();
    void clear_history();

    CommandHistoryManager* history_manager;
    QPlainTextEdit* history_text = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* close_button = nullptr;
};

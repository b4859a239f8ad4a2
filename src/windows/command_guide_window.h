#pragma once
#include <QDialog>

class QTreeWidget;

// "Keyboard Shortcut Guide": the application's shortcuts in three groups,
// read-only. Modal over the main window; deletes itself when closed.
class CommandGuideWindow : public QDialog {
    Q_OBJECT

  public:
    explicit CommandGuideWindow(QWidget* master);

    QTreeWidget* tree() const { return tree_; }

  private:
    QTreeWidget* tree_ = nullptr;
};

#pragma once
// Find in a terminal's output: a small bar with the text to find, the count
// of matches and Previous / Next. Ctrl+F anywhere in the session opens it;
// Escape closes it and takes the highlights away.
#include <QFrame>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class TerminalView;

class TerminalFindBar : public QFrame {
    Q_OBJECT

  public:
    // scope: where Ctrl+F opens the bar (the session's widgets).
    TerminalFindBar(TerminalView* view, QWidget* scope, QWidget* parent);

    void open();
    void close_bar();
    QLineEdit* field() const { return field_; }
    QLabel* count_label() const { return count_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* previous_button() const { return previous_; }

  protected:
    bool eventFilter(QObject* obj, QEvent* e) override;

  private:
    void show_count();

    QPointer<TerminalView> view_;
    QLineEdit* field_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* close_ = nullptr;
};

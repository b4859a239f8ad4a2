#pragma once
// Find in a terminal's output: a small bar with the text to find, the count
// of matches and Previous / Next. Ctrl+F anywhere in the session opens it;
// Escape closes it and takes the highlights away.
#include <QFrame>
#include <QKeySequence>
#include <QPointer>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class TerminalView;

class TerminalFindBar : public QFrame {
    Q_OBJECT

  public:
    // What the bar searches: a TerminalView, or any view that offers these.
    struct Target {
        QPointer<QWidget> widget;  // gets the focus back when the bar closes
        std::function<void(const QString&)> set_find_text;
        std::function<void()> find_next, find_previous;
        std::function<int()> match_count, current_match;  // current: -1 none
    };

    // scope: where Ctrl+F opens the bar (the session's widgets).
    TerminalFindBar(TerminalView* view, QWidget* scope, QWidget* parent);
    // Any target; keys open the bar within scope. The target calls
    // show_count() when its matches change.
    TerminalFindBar(Target target, QWidget* scope, QWidget* parent, const QKeySequence& keys);

    void open();
    void close_bar();
    QLineEdit* field() const { return field_; }
    QLabel* count_label() const { return count_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* previous_button() const { return previous_; }
    // Shows the target's count; a Target calls it when its matches change.
    void show_count();

  protected:
    bool eventFilter(QObject* obj, QEvent* e) override;

  private:
    void build(QWidget* scope, const QKeySequence& keys);

    Target target_;
    QLineEdit* field_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* close_ = nullptr;
};

#pragma once
#include <QLineEdit>
#include <QString>

class QFrame;
class QHBoxLayout;
class QLabel;
class QTreeWidget;
class QWidget;

// The folder a pane shows, in its header: read-only and selectable. While
// it has no focus a long path is elided in the middle; with the focus (a
// click to select from it) the whole path is there. The full path is also
// the tooltip and the accessible name.
class PanePathField : public QLineEdit {
  public:
    explicit PanePathField(QWidget* parent);
    void set_path(const QString& path);
    const QString& path() const { return path_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void show_path();
    QString path_;
};

// A file pane of the SSH and FTP views: a column on the background whose
// header row holds the bold title and a stretch (or, with_path, the path
// field in its place); extras go after it, the list below
// (make_file_list_tree on frame).
struct FilePane {
    QFrame* frame = nullptr;
    QLabel* title = nullptr;
    QHBoxLayout* header = nullptr;
    PanePathField* path = nullptr;
};
FilePane make_file_pane(QWidget* parent, const QString& title, bool with_path = false);

// The Name / Size / Type list of the file panes (SSH and FTP), padded by 5 px
// inside a holder that joins parent's box layout with stretch 1. Size and
// Type start at 80 and 100 px and widen to their widest text (up to a
// bound) soon after rows change; a cell whose text is still cut shows it
// whole as its tooltip.
QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection);
// Widens Size and Type to their texts now (the list does it by itself
// after changes, once control returns to the event loop).
void fit_file_list_columns(QTreeWidget* tree);

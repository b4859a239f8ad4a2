#pragma once
class QFrame;
class QHBoxLayout;
class QLabel;
class QString;
class QTreeWidget;
class QWidget;

// A file pane of the SSH and FTP views: a column on the background whose
// header row holds the bold title and a stretch; extras go after it, the
// list below (make_file_list_tree on frame).
struct FilePane {
    QFrame* frame = nullptr;
    QLabel* title = nullptr;
    QHBoxLayout* header = nullptr;
};
FilePane make_file_pane(QWidget* parent, const QString& title);

// The Name / Size / Type list of the file panes (SSH and FTP), padded by 5 px
// inside a holder that joins parent's box layout with stretch 1.
QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection);

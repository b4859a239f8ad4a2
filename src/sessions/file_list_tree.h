#pragma once
class QTreeWidget;
class QWidget;

// The Name / Size / Type list of the file panes (SSH and FTP), padded by 5 px
// inside a holder that joins parent's box layout with stretch 1.
QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection);

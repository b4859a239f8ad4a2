#pragma once
// The saved-connections tree of the New Connection dialog: a two-column tree
// whose left-button press, motion and release go to the dialog's drag
// handlers, and the meaning of each of its rows.
#include <QPoint>
#include <QString>
#include <QTreeWidget>
#include <functional>
#include <string>

// ("group", name) for a group row, ("cred", group, index) for an entry row.
struct TreeRowMeaning {
    std::string kind;
    std::string group;
    int index = -1;
    bool is_group() const { return kind == "group"; }
    // The read-only "SSH config" group ("ssh_config") and its aliases
    // ("ssh_alias", index into the listed aliases): never edited here.
    bool from_ssh_config() const { return kind == "ssh_config" || kind == "ssh_alias"; }
};

// Row tags, kept on each row so tests and the painter see the same thing.
inline constexpr int TREE_TAGS_ROLE = Qt::UserRole + 1;
inline constexpr int TREE_ROW_ID_ROLE = Qt::UserRole + 2;

class SavedConnectionsTree : public QTreeWidget {
    Q_OBJECT
  public:
    explicit SavedConnectionsTree(QWidget* parent = nullptr);

    std::function<void(const QPoint&)> on_press;
    std::function<void(const QPoint&)> on_motion;
    std::function<void(const QPoint&)> on_release;

    // Replaces the row's tags and shows them: group bold, online green,
    // offline red, untagged rows in the tree's normal text colour.
    static void set_tags(QTreeWidgetItem* item, const QStringList& tags);
    static QStringList tags(const QTreeWidgetItem* item);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

#pragma once
// The sidebar of the main window: the list of sessions with their status
// tags, icons and texts, the host counts, the reconnect countdown and the
// reconnect-all button, and the slide in and out.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class BaseSession;
class QFrame;
class QLabel;
class QPoint;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class SessionRegistry;
class ViewportGrid;

class SessionSidebar : public QObject {
  public:
    struct Hooks {
        std::function<void()> reconnect_all;              // the "🔄" button
        std::function<void(const QPoint&)> context_menu;  // list viewport coordinates
        std::function<void(int right_pane_x)> slid;       // the slide has ended
    };
    SessionSidebar(const SessionRegistry& registry, const ViewportGrid& grid, Hooks hooks,
                   QObject* parent);

    // The sidebar frame inside main_area, at its full width or hidden.
    void build(QWidget* main_area);
    // Full width when shown, none when hidden.
    void place_at_rest();
    // Where the right pane starts while the sidebar is as it is now.
    int right_pane_x() const;
    // The main area changed its height.
    void fit_height();

    // Entries: id text in column 0's Qt::UserRole, status tags in UserRole + 1.
    void add_entry(int session_id);
    void remove_entry(int session_id);
    QTreeWidgetItem* sidebar_entry(int session_id) const;
    std::vector<std::string> sidebar_tags(int session_id) const;
    std::vector<int> sidebar_order() const;  // entry ids, top to bottom
    std::vector<int> selected_session_ids() const;
    // Replaces the status tag of an entry (active, in_view, connecting, ...).
    void update_sidebar_status(int session_id, const std::string& status_tag);
    // Rewrites every entry from its session: tags, icon, text, colour, font.
    void refresh_entries();
    // The entry at pos, selected alone unless it was part of the selection.
    QTreeWidgetItem* select_entry_at(const QPoint& pos);

    void update_ip_type_counts();
    void set_countdown_text(const QString& text);

    void hide_sidebar();
    void show_sidebar();
    void _animate_sidebar(int start, int end);
    bool sidebar_visible() const { return sidebar_visible_; }
    bool sidebar_animation_pending() const;
    QTimer* sidebar_animation_job() const { return sidebar_animation_job_; }

    QFrame* sidebar_frame() const;
    QTreeWidget* session_sidebar_tree() const;
    QLabel* public_ip_label() const;
    QLabel* local_ip_label() const;
    QLabel* reconnect_countdown_label() const;
    QPushButton* reconnect_all_button() const;

  private:
    void rewrite_sidebar_entry(QTreeWidgetItem* item, BaseSession& s);
    const SessionRegistry& registry_;
    const ViewportGrid& grid_;
    Hooks hooks_;
    QPointer<QWidget> main_area_;
    QPointer<QFrame> sidebar_frame_;
    QPointer<QTreeWidget> session_sidebar_tree_;
    QPointer<QLabel> public_ip_label_;
    QPointer<QLabel> local_ip_label_;
    QPointer<QLabel> reconnect_countdown_label_;
    QPointer<QPushButton> reconnect_all_button_;
    int sidebar_width_ = 250;
    bool sidebar_visible_ = true;
    QTimer* sidebar_animation_job_ = nullptr;
    int anim_next_start_ = 0;
    int anim_end_ = 0;
};

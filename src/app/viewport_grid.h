#pragma once
// The right pane of the main window: the four viewports of the grid view,
// the solo view, which session shows where, and the frames of the sessions.
// Its refresh moves frames only where they must go and keeps the keyboard
// focus where the user had it.
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/insertion_ordered_map.h"

class QFrame;
class QLayout;
class QVBoxLayout;
class QWidget;
class SessionRegistry;

class ViewportGrid : public QObject {
  public:
    // activate: makes a session the active one; refresh: asks for a layout
    // refresh. window: the main window, whose focus widget the refresh keeps.
    ViewportGrid(const SessionRegistry& registry, QWidget* window,
                 std::function<void(int)> activate, std::function<void()> refresh);

    // The right pane with its grid of four viewports, inside main_area.
    void build(QWidget* main_area);

    // The frame a session's view lives in, from add_session until removal.
    void set_session_frame(int session_id, QFrame* frame);
    QFrame* session_frame(int session_id) const;
    // Whether the grid still keeps a frame for the session, live or not.
    bool has_session_frame(int session_id) const { return session_frames_.count(session_id) > 0; }
    // Forgets the frame and takes it out of its viewport; the caller disposes of it.
    QFrame* take_session_frame(int session_id);

    void display_session_in_view(int session_id, std::optional<int> target_viewport = {});
    void set_view_mode(const std::string& mode);
    void toggle_session_solo(int session_id);
    void remove_from_view(int session_id);
    bool in_view(int session_id) const;
    const std::string& view_mode() const { return view_mode_; }
    // Viewport index (0..3) to session id, in order of assignment.
    const InsertionOrderedMap<int, int>& view_map() const { return view_map_; }

    // Places the frames for the current view map, mode and active session,
    // switches typing to the active session only, and puts the focus back.
    void update_layout();
    // The session's command field takes the focus after the next refresh.
    void focus_input_after_refresh(int session_id) { focus_after_refresh_ = session_id; }
    // Gives the session's command field the keyboard focus, unless the focus
    // already sits in another widget of that session.
    void focus_session_input(int session_id);

    // The session shown in the grid viewport that holds pressed, if any.
    std::optional<int> session_at(QObject* pressed) const;

    // Right pane from x to the right edge of the main area.
    void place_right_pane(int x);
    void fit_right_pane();

    QFrame* right_pane() const;
    QWidget* content_area() const;
    QFrame* viewport(int index) const;

  private:
    bool frame_shown(int session_id) const;
    const SessionRegistry& registry_;
    QPointer<QWidget> window_;
    std::function<void(int)> activate_;
    std::function<void()> refresh_;
    QPointer<QFrame> right_pane_;
    QPointer<QWidget> content_area_;
    QVBoxLayout* right_pane_layout_ = nullptr;
    std::vector<QPointer<QFrame>> viewports_;
    std::vector<QVBoxLayout*> viewport_layouts_;
    std::string view_mode_ = "grid";
    InsertionOrderedMap<int, int> view_map_;
    std::map<int, QPointer<QFrame>> session_frames_;
    std::map<int, QLayout*> placed_frames_;  // session id to the layout that shows its frame
    // A session made active whose command field takes the focus once the
    // pending refresh has shown and enabled it.
    std::optional<int> focus_after_refresh_;
};

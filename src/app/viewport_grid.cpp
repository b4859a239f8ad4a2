// Viewports, grid and solo view, and the refresh that places the frames.
#include "app/viewport_grid.h"

#include <QFrame>
#include <QGridLayout>
#include <QLayout>
#include <QVBoxLayout>

#include "app/session_registry.h"
#include "common/palette.h"
#include "sessions/base_session.h"

namespace {

// A cell of the grid: a quarter of the pane whatever the frame inside asks
// for, empty or not, so its size hint and a height that follows the width
// (a top bar that wraps) are not passed up to the grid.
class ViewportFrame : public QFrame {
  public:
    using QFrame::QFrame;
    bool hasHeightForWidth() const override { return false; }
};

}  // namespace

// The registry is kept by reference and must outlive the grid. Both callbacks are called without a
// check for empty, so both must be set.
ViewportGrid::ViewportGrid(const SessionRegistry& registry, QWidget* window,
                           std::function<void(int)> activate, std::function<void()> refresh)
    : QObject(window),
      registry_(registry),
      window_(window),
      activate_(std::move(activate)),
      refresh_(std::move(refresh)) {}

void ViewportGrid::build(QWidget* main_area) {
    right_pane_ = new QFrame(main_area);
    right_pane_->setObjectName(QStringLiteral("right_pane"));
    right_pane_->setStyleSheet(
        QStringLiteral("QFrame#right_pane{background:%1;}").arg(BACKGROUND_COLOR));
    right_pane_layout_ = new QVBoxLayout(right_pane_);
    right_pane_layout_->setContentsMargins(0, 0, 0, 0);
    right_pane_layout_->setSpacing(0);

    content_area_ = new QWidget(right_pane_);
    content_area_->setObjectName(QStringLiteral("content_area"));
    auto* grid = new QGridLayout(content_area_);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setSpacing(4);  // 2 px around every viewport
    viewports_.clear();
    viewport_layouts_.clear();
    for (int k = 0; k < 4; ++k) {
        auto* vp = new ViewportFrame(content_area_);
        vp->setObjectName(QStringLiteral("viewport_%1").arg(k));
        vp->setFrameShape(QFrame::NoFrame);
        vp->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        vp->setStyleSheet(
            QStringLiteral("QFrame#viewport_%1{background:%2;}").arg(k).arg(BACKGROUND_COLOR));
        auto* box = new QVBoxLayout(vp);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        grid->addWidget(vp, k / 2, k % 2);
        viewports_.push_back(vp);
        viewport_layouts_.push_back(box);
    }
    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    content_area_->hide();  // shown by the first layout refresh
}

QFrame* ViewportGrid::viewport(int index) const {
    return index >= 0 && index < static_cast<int>(viewports_.size()) ? viewports_[index].data()
                                                                     : nullptr;
}

// Leaves 5 px free at the right edge: in an area 1000 wide, x = 250 gives a width of 745. If x
// lies beyond the edge, the width stops at 0 instead of going negative.
void ViewportGrid::place_right_pane(int x) {
    if (!right_pane_) return;
    QWidget* area = right_pane_->parentWidget();
    right_pane_->setGeometry(x, 0, std::max(0, area->width() - x - 5), area->height());
}

// Keeps the current left edge and recomputes width and height from the main area.
void ViewportGrid::fit_right_pane() {
    if (right_pane_) place_right_pane(right_pane_->x());
}

void ViewportGrid::set_session_frame(int session_id, QFrame* frame) {
    session_frames_[session_id] = frame;
}

QFrame* ViewportGrid::session_frame(int session_id) const {
    auto it = session_frames_.find(session_id);
    return it == session_frames_.end() ? nullptr : it->second.data();
}

// Also false when the entry is still there but its frame has been destroyed, because the QPointer
// is null by then; has_session_frame would still say true.
bool ViewportGrid::frame_shown(int session_id) const {
    return session_frame(session_id) != nullptr;
}

QFrame* ViewportGrid::take_session_frame(int session_id) {
    auto it = session_frames_.find(session_id);
    if (it == session_frames_.end()) return nullptr;
    QFrame* frame = it->second;
    session_frames_.erase(it);
    return frame;
}

// Stops at the first match, which is enough because display_session_in_view calls this before each
// assignment and so keeps a session in one viewport at most. The break is also needed since the
// erase ends the validity of the iterator.
void ViewportGrid::remove_from_view(int session_id) {
    for (auto it = view_map_.begin(); it != view_map_.end(); ++it)
        if (it->second == session_id) {
            view_map_.erase(it);
            break;
        }
}

bool ViewportGrid::in_view(int session_id) const {
    for (const auto& [vp, sid] : view_map_)
        if (sid == session_id) return true;
    return false;
}

// Works out a target layout for each frame, takes out the frames that are elsewhere, and only then
// adds the missing ones. placed_frames_ records what the layouts hold between calls, so a second
// call with nothing changed moves no frame.
void ViewportGrid::update_layout() {
    if (!right_pane_ || !content_area_) return;
    const bool solo = view_mode_ == "solo";
    const std::optional<int> active = registry_.active_session_id();
    // A frame moving between the solo and the grid view loses the focus on
    // the way; it goes back to its widget when that is shown and enabled again.
    const QPointer<QWidget> had_focus = window_ ? window_->focusWidget() : nullptr;

    // Where each frame belongs now; frames already in place stay put, the
    // others leave the display.
    std::map<int, QLayout*> target;
    // The grid can show up to four sessions, the solo view only the active one. Sessions without a
    // live frame get no target, so the code below can use the frame of a target without a null
    // check.
    if (!solo) {
        for (const auto& [vp, sid] : view_map_)
            if (frame_shown(sid) && vp >= 0 && vp < 4) target[sid] = viewport_layouts_[vp];
    } else if (active && frame_shown(*active)) {
        target[*active] = right_pane_layout_;
    }
    // A session shown for the first time builds its view now.
    for (const auto& [sid, layout] : target)
        if (auto s = registry_.session(sid)) s->build_view_if_deferred();
    // An entry survives only if its frame is live and already in its target layout. A session
    // moving from viewport 0 to 2 loses its entry here, and the missing entry is what makes the
    // placing step below add it to the new layout.
    for (auto it = placed_frames_.begin(); it != placed_frames_.end();) {
        auto t = target.find(it->first);
        QFrame* frame = session_frame(it->first);
        if (t != target.end() && t->second == it->second && frame) {
            ++it;
            continue;
        }
        // A frame that was taken or destroyed has nothing left to detach; just its record goes.
        if (frame) {
            it->second->removeWidget(frame);
            frame->hide();
        }
        it = placed_frames_.erase(it);
    }
    // The grid container leaves the right pane only for the solo view: hiding
    // it would take the focus out of the session that holds it.
    const bool grid_placed = right_pane_layout_->indexOf(content_area_) >= 0;
    if (solo && grid_placed) {
        right_pane_layout_->removeWidget(content_area_);
        content_area_->hide();
    }

    // Only the active session takes typing. Each session is switched once, so
    // the active one is never disabled on the way, which would move the focus.
    std::optional<int> interactive;
    // In the grid the active session must also have a place to get typing; in the solo view being
    // registered is enough. If interactive stays empty it equals no id, and every session is
    // switched off.
    if (active && registry_.is_registered(*active) && (solo || target.count(*active)))
        interactive = active;
    for (const auto& [id, s] : registry_.sessions()) s->set_interactive(interactive == id);

    if (!solo) {
        right_pane_layout_->setContentsMargins(0, 0, 0, 0);
        if (!grid_placed) right_pane_layout_->addWidget(content_area_);
        content_area_->show();
        for (const auto& [vp, sid] : view_map_) {
            auto t = target.find(sid);
            if (t == target.end()) continue;
            QFrame* frame = session_frame(sid);
            // Frames that stayed put are not added again, so they keep their place and focus;
            // show() is still called on them.
            if (!placed_frames_.count(sid)) {
                t->second->addWidget(frame);
                placed_frames_[sid] = t->second;
            }
            frame->show();
        }
    } else if (active) {
        right_pane_layout_->setContentsMargins(5, 5, 5, 5);
        const int sid = *active;
        // With no live frame for the active session the solo pane stays empty.
        if (target.count(sid)) {
            QFrame* frame = session_frame(sid);
            if (!placed_frames_.count(sid)) {
                right_pane_layout_->addWidget(frame);
                placed_frames_[sid] = right_pane_layout_;
            }
            frame->show();
        }
    }

    for (const auto& [id, s] : registry_.sessions())
        s->update_maximize_button(solo && active == id);

    fit_right_pane();

    // Runs after showing and enabling are finished, since a hidden or disabled widget cannot hold
    // the focus. A field whose session has just been switched off therefore does not get it back.
    if (had_focus && window_ && window_->focusWidget() != had_focus && had_focus->isVisible() &&
        had_focus->isEnabled())
        had_focus->setFocus(Qt::OtherFocusReason);
    // The request is used up by this refresh even if another session has become active since, so
    // it cannot pull the focus over later. It comes after the restore above and so has the last
    // word.
    if (focus_after_refresh_) {
        const int id = *focus_after_refresh_;
        focus_after_refresh_.reset();
        if (registry_.active_session_id() == id) focus_session_input(id);
    }
}

void ViewportGrid::focus_session_input(int session_id) {
    auto s = registry_.session(session_id);
    if (!s || !window_) return;
    QWidget* field = s->command_field();
    if (!field || !field->isEnabled() || !field->isVisible()) return;
    QFrame* frame = session_frame(session_id);
    QWidget* current = window_->focusWidget();
    // Leaves the focus alone if it sits in a usable widget of the same session, so the user is not
    // pulled out of it.
    if (current && frame && frame->isAncestorOf(current) && current->isVisible() &&
        current->isEnabled())
        return;
    field->setFocus(Qt::OtherFocusReason);
    // The wish is already met, so the next refresh need not repeat it.
    if (focus_after_refresh_ == session_id) focus_after_refresh_.reset();
}

// A valid target is taken even if occupied; without a target the first free viewport is used, so
// with 0 and 1 taken it is 2. An out-of-range target, or no target with all four taken, leaves the
// view map alone and just activates the session.
void ViewportGrid::display_session_in_view(int session_id, std::optional<int> target_viewport) {
    int chosen = -1;
    if (target_viewport && *target_viewport >= 0 && *target_viewport < 4) {
        chosen = *target_viewport;
    } else if (!target_viewport) {
        for (int k = 0; k < 4 && chosen < 0; ++k)
            if (!view_map_.contains(k)) chosen = k;
    }
    if (chosen < 0) {
        activate_(session_id);
        return;
    }
    // Leaving the old viewport first also means that a session sent to the viewport it already has
    // does not count as its own predecessor below.
    remove_from_view(session_id);
    if (auto it = view_map_.find(chosen); it != view_map_.end()) {
        const int other = it->second;
        view_map_.erase(it);
        // The displaced session's frame is taken out and hidden right here, without waiting for
        // the refresh, and its record goes with it so that the record still matches the layout.
        if (auto p = placed_frames_.find(other); p != placed_frames_.end()) {
            if (QFrame* f = session_frame(other)) {
                p->second->removeWidget(f);
                f->hide();
            }
            placed_frames_.erase(p);
        }
    }
    view_map_.assign(chosen, session_id);
    refresh_();
    // An unregistered id keeps its viewport in the map but is not made active.
    if (registry_.is_registered(session_id)) activate_(session_id);
}

void ViewportGrid::set_view_mode(const std::string& mode) {
    if (mode == view_mode_) return;
    view_mode_ = mode;
    refresh_();
}

void ViewportGrid::toggle_session_solo(int session_id) {
    if (!registry_.is_registered(session_id)) return;
    // Only the session that already fills the solo view goes back to the grid. For another session
    // in solo mode, activate_ makes the switch and set_view_mode returns early because the mode is
    // unchanged.
    if (view_mode_ == "solo" && registry_.active_session_id() == session_id) {
        set_view_mode("grid");
        return;
    }
    activate_(session_id);
    set_view_mode("solo");
}

// Finds the viewport that is pressed itself or an ancestor of it, so a click on a deeply nested
// widget counts for its session. An empty viewport, or a press outside all of them, gives no
// session.
std::optional<int> ViewportGrid::session_at(QObject* pressed) const {
    if (view_mode_ != "grid") return std::nullopt;
    auto* w = qobject_cast<QWidget*>(pressed);
    if (!w) return std::nullopt;
    for (int k = 0; k < static_cast<int>(viewports_.size()); ++k) {
        QFrame* vp = viewports_[k];
        if (!vp || !(vp == w || vp->isAncestorOf(w))) continue;
        auto it = view_map_.find(k);
        if (it == view_map_.end()) return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

QFrame* ViewportGrid::right_pane() const {
    return right_pane_;
}

QWidget* ViewportGrid::content_area() const {
    return content_area_;
}

// Viewports, grid and solo view, the sidebar entries, the slide, the global
// click and the host counts.
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/main_app_window.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"

namespace {

// The slot after Qt::UserRole, because Qt::UserRole itself holds the session id that update_layout
// parses from each entry.
constexpr int kTagsRole = Qt::UserRole + 1;

// Highest first: each appearance option comes from the highest tag that sets it.
struct TagLook {
    const char* tag;
    const char* colour;
};
// The order is the priority: an entry tagged "in_view" and "idle" takes FOREGROUND_COLOR because
// "in_view" comes first, and one tagged "standby" and "idle" takes STANDBY_COLOR. Moving a row
// changes which tag wins.
constexpr TagLook kTagLooks[] = {{"active", FOREGROUND_COLOR},   {"in_view", FOREGROUND_COLOR},
                                 {"connecting", CPU_WARN_COLOR}, {"disconnected", TEMP_WARN_COLOR},
                                 {"standby", STANDBY_COLOR},     {"idle", IDLE_COLOR}};

}  // namespace

bool MainAppWindow::layout_pending() const {
    return _update_job && _update_job->isActive();
}

bool MainAppWindow::sidebar_animation_pending() const {
    return sidebar_animation_job && sidebar_animation_job->isActive();
}

// Merges bursts of changes into one refresh: each call restarts the wait, so update_layout runs
// once, layout_coalesce_ms after the last call. Before the timer exists, and in a refused window,
// the call does nothing.
void MainAppWindow::schedule_update_layout() {
    if (!_update_job) return;
    _update_job->start(timing().layout_coalesce_ms);  // restarts a pending one
}

// Works in passes whose order matters: decide where frames belong, take out the misplaced ones,
// switch which session takes typing, place the rest, refresh the sidebar and counts, then restore
// the focus. placed_frames_ records the layout that holds each frame and has to change together
// with the layouts, since the next run compares against it.
void MainAppWindow::update_layout() {
    // A direct call does the work of a pending one, so the timer need not fire again.
    if (_update_job) _update_job->stop();
    if (!right_pane || !content_area) return;
    const bool solo = view_mode == "solo";
    // A frame moving between the solo and the grid view loses the focus on
    // the way; it goes back to its widget when that is shown and enabled again.
    const QPointer<QWidget> had_focus = focusWidget();

    // Where each frame belongs now; frames already in place stay put, the
    // others leave the display.
    std::map<int, QLayout*> target;
    if (!solo) {
        // A session without a frame gets no target, and the check for 0 to 3 guards the index into
        // viewport_layouts_.
        for (const auto& [vp, sid] : view_map)
            if (session_ui_frames.count(sid) && session_ui_frames[sid] && vp >= 0 && vp < 4)
                target[sid] = viewport_layouts_[vp];
    } else if (active_session_id && session_ui_frames.count(*active_session_id) &&
               session_ui_frames[*active_session_id]) {
        target[*active_session_id] = right_pane_layout_;
    }
    // Going from grid to solo with sessions 1 and 2 in view and 1 active, both frames leave their
    // viewports here, and only frame 1 is added to the right pane further down. The removal comes
    // first so that a frame is never listed in two layouts.
    for (auto it = placed_frames_.begin(); it != placed_frames_.end();) {
        auto t = target.find(it->first);
        QFrame* frame =
            session_ui_frames.count(it->first) ? session_ui_frames[it->first].data() : nullptr;
        if (t != target.end() && t->second == it->second && frame) {
            ++it;
            continue;
        }
        // A frame that no longer exists only loses its record; there is nothing to take out of the
        // layout.
        if (frame) {
            it->second->removeWidget(frame);
            frame->hide();
        }
        it = placed_frames_.erase(it);
    }
    // The grid container leaves the right pane only for the solo view: hiding
    // it would take the focus out of the session that holds it.
    const bool grid_placed = right_pane_layout_->indexOf(content_area) >= 0;
    if (solo && grid_placed) {
        right_pane_layout_->removeWidget(content_area);
        content_area->hide();
    }

    // Only the active session takes typing. Each session is switched once, so
    // the active one is never disabled on the way, which would move the focus.
    std::optional<int> interactive;
    // In the grid the active session must also have a place in a viewport to take typing. With no
    // such session the optional stays empty, compares unequal to every id below, and all sessions
    // are switched off.
    if (active_session_id && is_registered(*active_session_id) &&
        (solo || target.count(*active_session_id)))
        interactive = active_session_id;
    for (const auto& [id, s] : sessions) s->set_interactive(interactive == id);

    if (!solo) {
        right_pane_layout_->setContentsMargins(0, 0, 0, 0);
        if (!grid_placed) right_pane_layout_->addWidget(content_area);
        content_area->show();
        for (const auto& [vp, sid] : view_map) {
            auto t = target.find(sid);
            if (t == target.end()) continue;
            QFrame* frame = session_ui_frames[sid];
            // Only frames that are new to their layout are added; one that stayed put is merely
            // shown, so it is not reparented and keeps its focus.
            if (!placed_frames_.count(sid)) {
                t->second->addWidget(frame);
                placed_frames_[sid] = t->second;
            }
            frame->show();
        }
    } else if (active_session_id) {
        right_pane_layout_->setContentsMargins(5, 5, 5, 5);
        const int sid = *active_session_id;
        if (target.count(sid)) {
            QFrame* frame = session_ui_frames[sid];
            if (!placed_frames_.count(sid)) {
                right_pane_layout_->addWidget(frame);
                placed_frames_[sid] = right_pane_layout_;
            }
            frame->show();
        }
    }

    if (session_sidebar_tree) {
        for (int i = 0; i < session_sidebar_tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = session_sidebar_tree->topLevelItem(i);
            auto id = parse_session_id(item->data(0, Qt::UserRole).toString().toStdString());
            if (!id) continue;
            if (auto s = session(*id)) _rewrite_sidebar_entry(item, *s);
        }
    }

    for (const auto& [id, s] : sessions) s->update_maximize_button(solo && active_session_id == id);

    update_ip_type_counts();
    _place_right_pane(right_pane->x());

    // Done after the placing and switching, because those decide whether the widget is visible and
    // enabled. The QPointer is null if the widget was destroyed on the way.
    if (had_focus && focusWidget() != had_focus && had_focus->isVisible() &&
        had_focus->isEnabled())
        had_focus->setFocus(Qt::OtherFocusReason);
    // A one-time request, cleared before use and dropped when another session has become active
    // since. It comes after the restore above, so it has the last word on the focus.
    if (focus_after_refresh_) {
        const int id = *focus_after_refresh_;
        focus_after_refresh_.reset();
        if (active_session_id == id) _focus_session_input(id);
    }
}

// Derives the entry's tags anew from the session and view_map, then its icon, text, colour and
// font from the tags. Only "connecting" and "disconnected" carry over from the previous tags, and
// only while the session is not connected.
void MainAppWindow::_rewrite_sidebar_entry(QTreeWidgetItem* item, BaseSession& s) {
    QStringList tags = item->data(0, kTagsRole).toStringList();
    for (const char* t : {"active", "in_view", "standby", "idle"})
        tags.removeAll(QString::fromUtf8(t));
    const bool connected = s.is_connected;
    // A session that is not connected keeps "connecting" during an attempt; "disconnected" is
    // added only when neither tag is there.
    if (connected) {
        tags.removeAll(QStringLiteral("connecting"));
        tags.removeAll(QStringLiteral("disconnected"));
    } else if (!tags.contains(QStringLiteral("connecting")) &&
               !tags.contains(QStringLiteral("disconnected"))) {
        tags << QStringLiteral("disconnected");
    }
    bool in_view = false;
    for (const auto& [vp, sid] : view_map)
        if (sid == s.session_id) in_view = true;
    // "standby" means connected but in no viewport. A disconnected session outside the viewports
    // gets no placement tag.
    if (in_view)
        tags << (active_session_id == s.session_id ? QStringLiteral("active")
                                                   : QStringLiteral("in_view"));
    else if (connected)
        tags << QStringLiteral("standby");
    if (s.is_idle) tags << QStringLiteral("idle");
    item->setData(0, kTagsRole, tags);

    // Here the connection state goes before the placement, unlike in kTagLooks: an active session
    // that lost its connection shows ICON_DISCONNECTED but keeps FOREGROUND_COLOR.
    QString icon;
    if (tags.contains(QStringLiteral("connecting")))
        icon = QString::fromUtf8(ICON_CONNECTING);
    else if (tags.contains(QStringLiteral("disconnected")))
        icon = QString::fromUtf8(ICON_DISCONNECTED);
    else if (tags.contains(QStringLiteral("standby")))
        icon = QString::fromUtf8(ICON_STANDBY);
    else
        icon = s.address_icon();
    const QString text = icon + QLatin1Char(' ') + s.tab_text() +
                         (s.is_idle ? QStringLiteral(" [IDLE]") : QString());
    if (item->text(0) != text) item->setText(0, text);

    const char* colour = nullptr;
    for (const TagLook& look : kTagLooks)
        if (tags.contains(QString::fromUtf8(look.tag))) {
            colour = look.colour;
            break;
        }
    if (colour)
        item->setForeground(0, color(colour));
    else
        item->setData(0, Qt::ForegroundRole, QVariant());
    // An invalid QVariant removes the role, so an entry that stops being active returns to the
    // tree's own font.
    if (tags.contains(QStringLiteral("active")))
        item->setFont(0, app_font(9, true));
    else
        item->setData(0, Qt::FontRole, QVariant());
}

// Puts a session into the wanted viewport, or without one into the lowest free one: with 0 and 2
// taken it goes to 1. view_map changes at once, while the frame itself moves in the scheduled
// update_layout.
void MainAppWindow::display_session_in_view(int session_id, std::optional<int> target_viewport) {
    int chosen = -1;
    if (target_viewport && *target_viewport >= 0 && *target_viewport < 4) {
        chosen = *target_viewport;
    } else if (!target_viewport) {
        for (int k = 0; k < 4 && chosen < 0; ++k)
            if (!view_map.contains(k)) chosen = k;
    }
    // Reached when all four viewports are taken or the wanted one is outside 0 to 3; the session
    // becomes active and view_map stays as it is.
    if (chosen < 0) {
        set_active_session(session_id);
        return;
    }
    // A session holds at most one viewport, so its old one is freed first. The loop must stop
    // after the erase, which invalidates the iterator.
    for (auto it = view_map.begin(); it != view_map.end(); ++it)
        if (it->second == session_id) {
            view_map.erase(it);
            break;
        }
    // The previous holder of the viewport is hidden now instead of at the delayed refresh. If the
    // session itself held this viewport, the loop above has already freed it and nothing is found.
    if (auto it = view_map.find(chosen); it != view_map.end()) {
        const int other = it->second;
        view_map.erase(it);
        if (auto p = placed_frames_.find(other); p != placed_frames_.end()) {
            if (QFrame* f =
                    session_ui_frames.count(other) ? session_ui_frames[other].data() : nullptr) {
                p->second->removeWidget(f);
                f->hide();
            }
            placed_frames_.erase(p);
        }
    }
    view_map.assign(chosen, session_id);
    schedule_update_layout();
    if (is_registered(session_id)) set_active_session(session_id);
}

// The mode is not checked: update_layout treats everything but "solo" as the grid, while
// _handle_global_click reacts only to exactly "grid".
void MainAppWindow::set_view_mode(const std::string& mode) {
    if (mode == view_mode) return;
    view_mode = mode;
    schedule_update_layout();
}

// Only the session already shown solo goes back to the grid; for another one the call makes it
// active and ensures the solo view.
void MainAppWindow::toggle_session_solo(int session_id) {
    if (!is_registered(session_id)) return;
    if (view_mode == "solo" && active_session_id == session_id) {
        set_view_mode("grid");
        return;
    }
    set_active_session(session_id);
    set_view_mode("solo");
}

// sidebar_visible changes when the slide starts, not when it ends. Requests during a slide are
// dropped, not queued.
void MainAppWindow::hide_sidebar() {
    if (sidebar_animation_pending()) return;
    if (!sidebar_visible) return;
    sidebar_visible = false;
    _animate_sidebar(sidebar_width, 0);
}

void MainAppWindow::show_sidebar() {
    if (sidebar_animation_pending()) return;
    if (sidebar_visible) return;
    sidebar_visible = true;
    _animate_sidebar(0, sidebar_width);
}

// Takes one 25 pixel step and leaves the next start and the end for the timer. From 0 to 60 the
// widths are 25 and 50, then 75 passes the end and the sidebar snaps to exactly 60.
void MainAppWindow::_animate_sidebar(int start, int end) {
    if (sidebar_animation_job) sidebar_animation_job->stop();
    if (!sidebar_frame || !main_area) return;
    const int step = start < end ? 25 : -25;
    const int width = start + step;
    const bool done = start < end ? width >= end : width <= end;
    if (done) {
        // The right pane moves only with this last step. For a width of 60 it starts at 67: 5 of
        // left margin, the sidebar, and a gap of 2.
        sidebar_frame->setGeometry(5, 5, end, main_area->height());
        _place_right_pane(end == 0 ? 5 : end + 7);
        return;
    }
    sidebar_frame->setGeometry(5, 5, width, main_area->height());
    anim_next_start_ = width;
    anim_end_ = end;
    sidebar_animation_job->start(timing().sidebar_step_ms);
}

// The pressed widget is usually a descendant of the viewport frame, so ancestry decides the match.
// Presses in an empty viewport, outside the viewports or on objects that are not widgets change
// nothing.
void MainAppWindow::_handle_global_click(QObject* pressed, QEvent*) {
    if (view_mode != "grid") return;
    auto* w = qobject_cast<QWidget*>(pressed);
    if (!w) return;
    for (int k = 0; k < static_cast<int>(session_frames.size()); ++k) {
        QFrame* vp = session_frames[k];
        if (!vp || !(vp == w || vp->isAncestorOf(w))) continue;
        auto it = view_map.find(k);
        if (it == view_map.end()) return;
        auto s = session(it->second);
        if (!s) return;
        set_active_session(s->session_id);
        s->update_activity();
        return;
    }
}

// Counts registered sessions whether connected or not. One without a host, or whose class is
// neither "public" nor "local", appears in neither number.
void MainAppWindow::update_ip_type_counts() {
    int public_count = 0;
    int local_count = 0;
    for (const auto& [id, s] : sessions) {
        if (detail_text(s->details, "host").empty()) continue;
        const std::string cls = s->ip_type();
        if (cls == "public") ++public_count;
        if (cls == "local") ++local_count;
    }
    if (public_ip_label) public_ip_label->setText(QStringLiteral("Public: %1").arg(public_count));
    if (local_ip_label) local_ip_label->setText(QStringLiteral("Local: %1").arg(local_count));
}

// The window's operations on sessions that span its parts: add_session with
// its worker, registration, results, removal, the active session, the status
// and the layout refresh.
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>
#include <thread>

#include "app/main_app_window.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/ip_type.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "windows/connection_dialog.h"
#include "sessions/base_session.h"
#include "storage/login_history_manager.h"

namespace {

QLabel* connecting_notice(QFrame* frame) {
    return frame ? frame->findChild<QLabel*>(QStringLiteral("connecting_notice"),
                                             Qt::FindDirectChildrenOnly)
                 : nullptr;
}

void discard_widget(QWidget* w) {
    if (!w) return;
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
}

}  // namespace

void MainAppWindow::add_session(const ConnectionDetails& details) {
    const int id = registry_.reserve_id();

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("session_frame_%1").arg(id));
    frame->setStyleSheet(
        QStringLiteral("QFrame#session_frame_%1{background:%2;}").arg(id).arg(BACKGROUND_COLOR));
    frame->hide();
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(0, 0, 0, 0);
    auto* notice = new QLabel(
        QStringLiteral("Connecting to %1...").arg(qs(detail_text(details, "label", "new host"))),
        frame);
    notice->setObjectName(QStringLiteral("connecting_notice"));
    notice->setAlignment(Qt::AlignCenter);
    notice->setFont(app_font(FONT_SIZE));
    notice->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;}").arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    box->addWidget(notice);
    grid_->set_session_frame(id, frame);
    registry_.worker_started(id);

    grid_->display_session_in_view(id);

    const std::string kind = registry_protocol(details);
    QPointer<MainAppWindow> self(this);
    SessionContext context = session_context(id, frame, details);
    SessionFactory factory =
        session_factory_ ? session_factory_ : SessionFactory(&make_session_of_kind);

    // The worker only builds the session and connects it; everything it learns
    // reaches the window through tasks posted to the UI thread.
    start_detached("connect", [self, context = std::move(context), details, kind, id,
                               factory]() mutable {
        std::shared_ptr<BaseSession> s;
        try {
            s = factory(kind, std::move(context));
        } catch (const std::exception& e) {
            std::cout << "Session " << id << " could not be created: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "Session " << id << " could not be created." << std::endl;
        }
        if (!s) {
            post_to_ui([self, id] {
                if (self) self->release_unbuilt_session(id);
            });
            return;
        }
        // The address class is looked up beside the connection attempt, so
        // neither the window nor the attempt waits on the other.
        run_guarded(
            std::weak_ptr<BaseSession>(s),
            [host = detail_text(details, "host")] { return get_ip_type(host); },
            [self, id](BaseSession& live, const std::string& cls) {
                live.set_ip_type(cls);
                if (!self) return;
                live.update_identity_icon();
                if (self->registry().is_registered(id)) self->schedule_update_layout();
            });

        const ConnectResult r = s->attempt_connect();
        // The UI thread gets the only reference: the session dies there.
        post_to_ui([self, s = std::move(s)] {
            if (self) self->register_session(s);
        });
        post_to_ui_after(timing().result_delay_ms, [self, id, ok = r.ok, error = r.error] {
            if (self) self->handle_connect_result(id, ok, error);
        });
    });
}

void MainAppWindow::add_sessions(const std::vector<ConnectionDetails>& list) {
    const bool armed = !queued_adds_.empty();
    queued_adds_.insert(queued_adds_.end(), list.begin(), list.end());
    if (!armed && !queued_adds_.empty()) QTimer::singleShot(0, this, [this] { add_next_queued(); });
}

void MainAppWindow::add_next_queued() {
    // A few milliseconds of adding per turn: input, paints and the results
    // of the first connections get their turn between.
    QElapsedTimer spent;
    spent.start();
    while (!queued_adds_.empty() && spent.elapsed() < 3) {
        const ConnectionDetails details = std::move(queued_adds_.front());
        queued_adds_.pop_front();
        add_session(details);
    }
    if (!queued_adds_.empty()) QTimer::singleShot(0, this, [this] { add_next_queued(); });
}

void MainAppWindow::adopt_session(std::shared_ptr<BaseSession> s, QFrame* frame) {
    if (!s) return;
    if (frame) grid_->set_session_frame(s->session_id(), frame);
    registry_.insert(std::move(s));
}

void MainAppWindow::worker_done(int session_id) {
    registry_.worker_finished(session_id);
    if (auto it = orphan_frames_.find(session_id); it != orphan_frames_.end()) {
        discard_widget(it->second);
        orphan_frames_.erase(it);
    }
}

void MainAppWindow::release_unbuilt_session(int session_id) {
    worker_done(session_id);
    discard_widget(grid_->take_session_frame(session_id));
    grid_->remove_from_view(session_id);
    if (registry_.active_session_id() == session_id) registry_.set_active_session_id(std::nullopt);
    schedule_update_layout();
}

void MainAppWindow::register_session(std::shared_ptr<BaseSession> s) {
    const int id = s->session_id();
    worker_done(id);
    // A session whose frame was removed while it connected is not brought back.
    if (!grid_->session_frame(id)) return;
    registry_.insert(s);
    sidebar_->add_entry(id);
    schedule_update_layout();
}

void MainAppWindow::handle_connect_result(int session_id, bool ok, const std::string& error) {
    auto s = registry_.session(session_id);
    if (!s) return;
    QFrame* frame = grid_->session_frame(session_id);
    if (ok) {
        if (QLabel* notice = connecting_notice(frame)) {
            notice->setText(QStringLiteral("Connected"));
            notice->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;}")
                                      .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
        }
        sidebar_->update_sidebar_status(session_id, "active");
        std::weak_ptr<BaseSession> weak = s;
        QTimer::singleShot(timing().connected_notice_ms, this, [this, weak, session_id] {
            auto live = weak.lock();
            // Removed during the wait: nothing to build.
            if (!live || registry_.session(session_id) != live) return;
            queue_build(session_id);
        });
    } else {
        if (QLabel* notice = connecting_notice(frame)) discard_widget(notice);
        s->show_connect_failure(qs(error));
        sidebar_->update_sidebar_status(session_id, "disconnected");
        set_active_session(session_id);
    }
    schedule_update_layout();
}

void MainAppWindow::queue_build(int session_id) {
    queued_builds_.push_back(session_id);
    if (build_turn_armed_) return;
    build_turn_armed_ = true;
    QTimer::singleShot(0, this, [this] { build_next_queued(); });
}

void MainAppWindow::build_next_queued() {
    build_turn_armed_ = false;
    if (queued_builds_.empty()) return;
    const int id = queued_builds_.front();
    queued_builds_.pop_front();
    if (!queued_builds_.empty()) {
        // Input, paints and timers get their turn before the next build.
        build_turn_armed_ = true;
        QTimer::singleShot(0, this, [this] { build_next_queued(); });
    }
    build_connected_session(id);  // a session removed meanwhile is skipped there
}

void MainAppWindow::build_connected_session(int session_id) {
    auto s = registry_.session(session_id);
    if (!s) return;
    if (QLabel* notice = connecting_notice(grid_->session_frame(session_id)))
        discard_widget(notice);
    if (stores_.login_history_manager) stores_.login_history_manager->add_login(s->details());
    // A session in no viewport builds its view when it is first shown; its
    // shell, statistics and supervision start now all the same.
    if (s->builds_view_when_shown() && !grid_->in_view(session_id))
        s->defer_view();
    else
        s->build_ui();
    s->finish_setup();
    set_active_session(session_id);
    schedule_update_layout();  // the built view's input follows the active session
}

void MainAppWindow::remove_sessions(const std::vector<std::string>& session_ids) {
    remove_sessions(SessionRegistry::parse_session_ids(session_ids));
}

void MainAppWindow::remove_sessions(const std::vector<int>& session_ids) {
    bool active_removed = false;
    for (int id : session_ids) {
        if (registry_.active_session_id() == id) active_removed = true;
        // Its closing report then changes nothing here.
        if (auto s = registry_.take(id)) s->close_by_user();
        reconnects_->hide_disconnection_popup(id);
        sidebar_->remove_entry(id);
        if (QPointer<QFrame> frame = grid_->take_session_frame(id)) {
            // Hiding the frame would hand the focus to the next widget in the
            // tab chain, a control-bar button as likely as not; the session
            // that becomes active takes it instead.
            if (QWidget* f = focusWidget(); f && frame->isAncestorOf(f)) f->clearFocus();
            if (registry_.worker_running(id)) {
                // Its worker may be handing the frame to the session right now.
                frame->hide();
                frame->setParent(this);
                orphan_frames_[id] = frame;
            } else {
                // Later: the Disconnect button that asked for this sits inside the frame.
                discard_widget(frame);
            }
        }
        grid_->remove_from_view(id);
    }
    if (active_removed) {
        registry_.set_active_session_id(std::nullopt);
        if (!grid_->view_map().empty()) {
            const int next = grid_->view_map().front().second;
            registry_.set_active_session_id(next);
            grid_->focus_input_after_refresh(next);
        } else if (!registry_.sessions().empty()) {
            grid_->display_session_in_view(registry_.sessions().front().first);
        }
    }
    schedule_update_layout();
}

void MainAppWindow::set_active_session(int session_id) {
    auto s = registry_.session(session_id);
    if (!s) return;
    // Already active (every click into its pane): nothing to refresh, and the
    // focus stays where the user put it.
    if (!registry_.set_active_session_id(session_id)) {
        s->set_interactive(true);
        return;
    }
    schedule_update_layout();
    s->set_interactive(true);
    // Now when its field is shown and enabled already (a click into its pane),
    // else after the refresh has shown it.
    grid_->focus_input_after_refresh(session_id);
    grid_->focus_session_input(session_id);
}

void MainAppWindow::update_session_status(int session_id, const QString& new_label,
                                          const QString& color_name) {
    auto s = registry_.session(session_id);
    if (!s) return;
    s->show_status(new_label, color_name, s->is_connected() && !grid_->in_view(session_id));
    schedule_update_layout();
}

void MainAppWindow::refresh_ip_type(int session_id) {
    auto s = registry_.session(session_id);
    if (!s) return;
    run_guarded(
        std::weak_ptr<BaseSession>(s),
        [host = detail_text(s->details(), "host")] { return get_ip_type(host); },
        [self = QPointer<MainAppWindow>(this), session_id](BaseSession& live,
                                                           const std::string& cls) {
            live.set_ip_type(cls);
            live.update_identity_icon();
            if (self && self->registry().is_registered(session_id)) self->schedule_update_layout();
        });
}

void MainAppWindow::open_connection_dialog() {
    // Modal; it deletes itself when closed.
    new ConnectionDialog(
        this, [this](const ConnectionDetails& d) { add_session(d); }, stores_.cred_manager.get());
}

bool MainAppWindow::layout_pending() const {
    return _update_job && _update_job->isActive();
}

void MainAppWindow::schedule_update_layout() {
    if (!_update_job) return;
    _update_job->start(timing().layout_coalesce_ms);  // restarts a pending one
}

void MainAppWindow::update_layout() {
    if (_update_job) _update_job->stop();
    if (!grid_->right_pane() || !grid_->content_area()) return;
    // Frames, typing and the focus first; the entries and counts follow what
    // the grid now shows.
    grid_->update_layout();
    sidebar_->refresh_entries();
    sidebar_->update_ip_type_counts();
}

void MainAppWindow::_handle_global_click(QObject* pressed, QEvent*) {
    const std::optional<int> id = grid_->session_at(pressed);
    if (!id) return;
    auto s = registry_.session(*id);
    if (!s) return;
    set_active_session(s->session_id());
    s->update_activity();
}

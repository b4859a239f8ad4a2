// The session registry: add_session with its worker, registration, results,
// removal and the status operations.
#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <charconv>
#include <iostream>
#include <thread>

#include "app/main_app_window.h"
#include "common/ip_type.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "windows/connection_dialog.h"
#include "sessions/base_session.h"
#include "storage/login_history_manager.h"

namespace {

constexpr int kIdRole = Qt::UserRole;
constexpr int kTagsRole = Qt::UserRole + 1;
const char* const kStatusTags[] = {"active",       "in_view", "connecting",
                                   "disconnected", "standby", "idle"};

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

std::optional<int> MainAppWindow::parse_session_id(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v < 0)
        return std::nullopt;
    return v;
}

std::shared_ptr<BaseSession> MainAppWindow::session(int session_id) const {
    auto it = sessions.find(session_id);
    return it == sessions.end() ? nullptr : it->second;
}

QTreeWidgetItem* MainAppWindow::sidebar_entry(int session_id) const {
    if (!session_sidebar_tree) return nullptr;
    const QString id = QString::number(session_id);
    for (int i = 0; i < session_sidebar_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = session_sidebar_tree->topLevelItem(i);
        if (item->data(0, kIdRole).toString() == id) return item;
    }
    return nullptr;
}

std::vector<std::string> MainAppWindow::sidebar_tags(int session_id) const {
    std::vector<std::string> out;
    if (QTreeWidgetItem* item = sidebar_entry(session_id))
        for (const QString& t : item->data(0, kTagsRole).toStringList())
            out.push_back(t.toStdString());
    return out;
}

std::vector<int> MainAppWindow::sidebar_order() const {
    std::vector<int> ids;
    if (!session_sidebar_tree) return ids;
    for (int i = 0; i < session_sidebar_tree->topLevelItemCount(); ++i) {
        auto id = parse_session_id(
            session_sidebar_tree->topLevelItem(i)->data(0, kIdRole).toString().toStdString());
        if (id) ids.push_back(*id);
    }
    return ids;
}

std::vector<int> MainAppWindow::selected_session_ids() const {
    std::vector<int> ids;
    if (!session_sidebar_tree) return ids;
    for (int i = 0; i < session_sidebar_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = session_sidebar_tree->topLevelItem(i);
        if (!item->isSelected()) continue;
        if (auto id = parse_session_id(item->data(0, kIdRole).toString().toStdString()))
            ids.push_back(*id);
    }
    return ids;
}

void MainAppWindow::add_session(const ConnectionDetails& details) {
    const int id = next_session_id++;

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
    session_ui_frames[id] = frame;
    workers_running_.insert(id);

    display_session_in_view(id);

    const std::string kind = registry_protocol(details);
    QPointer<MainAppWindow> self(this);
    SessionContext context = session_context(id, frame, details);
    SessionFactory factory =
        session_factory ? session_factory : SessionFactory(&make_session_of_kind);

    // The worker only builds the session and connects it; everything it learns
    // reaches the window through tasks posted to the UI thread.
    std::thread([self, context = std::move(context), details, kind, id, factory]() mutable {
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
                if (self) self->_release_unbuilt_session(id);
            });
            return;
        }
        // The address class is looked up beside the connection attempt, so
        // neither the window nor the attempt waits on the other.
        std::weak_ptr<BaseSession> weak = s;
        const std::string host = detail_text(details, "host");
        WorkerPool::shared().submit([weak, host, self, id] {
            const std::string cls = get_ip_type(host);
            post_to_ui([self, weak, id, cls] {
                auto live = weak.lock();
                if (!live) return;
                live->set_ip_type(cls);
                if (!self) return;
                live->update_identity_icon();
                if (self->is_registered(id)) self->schedule_update_layout();
            });
        });

        bool ok = false;
        std::string error;
        try {
            ConnectResult r = s->connect();
            ok = r.ok;
            error = r.error;
        } catch (const std::exception& e) {
            ok = false;
            error = e.what();
        } catch (...) {
            ok = false;
            error = "Unknown error";
        }
        if (!ok) s->is_connected = false;
        // The UI thread gets the only reference: the session dies there.
        post_to_ui([self, s = std::move(s)] {
            if (self) self->_register_session(s);
        });
        post_to_ui_after(timing().result_delay_ms, [self, id, ok, error] {
            if (self) self->_handle_connect_result(id, ok, error);
        });
    }).detach();
}

void MainAppWindow::_worker_done(int session_id) {
    workers_running_.erase(session_id);
    if (auto it = orphan_frames_.find(session_id); it != orphan_frames_.end()) {
        discard_widget(it->second);
        orphan_frames_.erase(it);
    }
}

void MainAppWindow::_release_unbuilt_session(int session_id) {
    _worker_done(session_id);
    if (auto it = session_ui_frames.find(session_id); it != session_ui_frames.end()) {
        discard_widget(it->second);
        session_ui_frames.erase(it);
    }
    for (auto it = view_map.begin(); it != view_map.end(); ++it)
        if (it->second == session_id) {
            view_map.erase(it);
            break;
        }
    if (active_session_id == session_id) active_session_id.reset();
    schedule_update_layout();
}

void MainAppWindow::_register_session(std::shared_ptr<BaseSession> s) {
    const int id = s->session_id;
    _worker_done(id);
    // A session whose frame was removed while it connected is not brought back.
    if (!session_ui_frames.count(id) || !session_ui_frames[id]) return;
    sessions.insert_or_assign(id, s);
    if (session_sidebar_tree) {
        auto* item = new QTreeWidgetItem(QStringList{QStringLiteral("Connecting...")});
        item->setData(0, kIdRole, QString::number(id));
        item->setData(0, kTagsRole, QStringList{QStringLiteral("connecting")});
        session_sidebar_tree->addTopLevelItem(item);
    }
    schedule_update_layout();
}

void MainAppWindow::_handle_connect_result(int session_id, bool ok, const std::string& error) {
    auto s = session(session_id);
    if (!s) return;
    QFrame* frame =
        session_ui_frames.count(session_id) ? session_ui_frames[session_id].data() : nullptr;
    if (ok) {
        if (QLabel* notice = connecting_notice(frame)) {
            notice->setText(QStringLiteral("Connected"));
            notice->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;}")
                                      .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
        }
        update_sidebar_status(session_id, "active");
        std::weak_ptr<BaseSession> weak = s;
        QTimer::singleShot(timing().connected_notice_ms, this, [this, weak, session_id] {
            auto live = weak.lock();
            // Removed during the wait: nothing to build.
            if (!live || session(session_id) != live) return;
            _build_connected_session(session_id);
        });
    } else {
        if (QLabel* notice = connecting_notice(frame)) discard_widget(notice);
        s->show_connect_failure(qs(error));
        update_sidebar_status(session_id, "disconnected");
        set_active_session(session_id);
    }
    schedule_update_layout();
}

void MainAppWindow::_build_connected_session(int session_id) {
    auto s = session(session_id);
    if (!s) return;
    QFrame* frame =
        session_ui_frames.count(session_id) ? session_ui_frames[session_id].data() : nullptr;
    if (QLabel* notice = connecting_notice(frame)) discard_widget(notice);
    if (login_history_manager) login_history_manager->add_login(s->details);
    s->build_ui();
    s->finish_setup();
    set_active_session(session_id);
    schedule_update_layout();  // the built view's input follows the active session
}

void MainAppWindow::remove_sessions(const std::vector<std::string>& session_ids) {
    std::vector<int> ids;
    for (const std::string& t : session_ids)
        if (auto id = parse_session_id(t)) ids.push_back(*id);
    remove_sessions(ids);
}

void MainAppWindow::remove_sessions(const std::vector<int>& session_ids) {
    bool active_removed = false;
    for (int id : session_ids) {
        if (active_session_id == id) active_removed = true;
        if (auto s = session(id)) {
            sessions.erase(id);  // its closing report then changes nothing here
            s->user_initiated_disconnect = true;
            s->on_closing();
        }
        hide_disconnection_popup(id);
        if (QTreeWidgetItem* item = sidebar_entry(id)) delete item;
        if (auto it = session_ui_frames.find(id); it != session_ui_frames.end()) {
            // Hiding the frame would hand the focus to the next widget in the
            // tab chain, a control-bar button as likely as not; the session
            // that becomes active takes it instead.
            if (QWidget* f = focusWidget(); f && it->second && it->second->isAncestorOf(f))
                f->clearFocus();
            if (workers_running_.count(id) && it->second) {
                // Its worker may be handing the frame to the session right now.
                it->second->hide();
                it->second->setParent(this);
                orphan_frames_[id] = it->second;
            } else {
                // Later: the Disconnect button that asked for this sits inside the frame.
                discard_widget(it->second);
            }
            session_ui_frames.erase(it);
        }
        for (auto it = view_map.begin(); it != view_map.end(); ++it)
            if (it->second == id) {
                view_map.erase(it);
                break;
            }
    }
    if (active_removed) {
        active_session_id.reset();
        if (!view_map.empty()) {
            active_session_id = view_map.front().second;
            focus_after_refresh_ = active_session_id;
        }
        else if (!sessions.empty())
            display_session_in_view(sessions.front().first);
    }
    schedule_update_layout();
}

void MainAppWindow::set_active_session(int session_id) {
    auto s = session(session_id);
    if (!s) return;
    // Already active (every click into its pane): nothing to refresh, and the
    // focus stays where the user put it.
    if (active_session_id == session_id) {
        s->set_interactive(true);
        return;
    }
    active_session_id = session_id;
    schedule_update_layout();
    s->set_interactive(true);
    // Now when its field is shown and enabled already (a click into its pane),
    // else after the refresh has shown it.
    focus_after_refresh_ = session_id;
    _focus_session_input(session_id);
}

void MainAppWindow::_focus_session_input(int session_id) {
    auto s = session(session_id);
    if (!s) return;
    QWidget* field = s->command_field();
    if (!field || !field->isEnabled() || !field->isVisible()) return;
    QFrame* frame =
        session_ui_frames.count(session_id) ? session_ui_frames[session_id].data() : nullptr;
    QWidget* current = focusWidget();
    if (current && frame && frame->isAncestorOf(current) && current->isVisible() &&
        current->isEnabled())
        return;
    field->setFocus(Qt::OtherFocusReason);
    if (focus_after_refresh_ == session_id) focus_after_refresh_.reset();
}

void MainAppWindow::update_session_status(int session_id, const QString& new_label,
                                          const QString& color_name) {
    auto s = session(session_id);
    if (!s) return;
    bool in_view = false;
    for (const auto& [vp, sid] : view_map)
        if (sid == session_id) in_view = true;
    s->show_status(new_label, color_name, s->is_connected && !in_view);
    schedule_update_layout();
}

void MainAppWindow::update_sidebar_status(int session_id, const std::string& status_tag) {
    QTreeWidgetItem* item = sidebar_entry(session_id);
    if (!item) return;
    QStringList tags = item->data(0, kTagsRole).toStringList();
    for (const char* t : kStatusTags) tags.removeAll(QString::fromUtf8(t));
    tags << QString::fromStdString(status_tag);
    item->setData(0, kTagsRole, tags);
}

void MainAppWindow::refresh_all_sessions() {
    for (const auto& [id, s] : sessions) {
        if (s->is_connected && s->has_local_treeview()) s->populate_local_treeview();
        if (s->is_connected && s->has_remote_treeview()) s->populate_remote_treeview();
    }
}

void MainAppWindow::refresh_ip_type(int session_id) {
    auto s = session(session_id);
    if (!s) return;
    std::weak_ptr<BaseSession> weak = s;
    QPointer<MainAppWindow> self(this);
    const std::string host = detail_text(s->details, "host");
    WorkerPool::shared().submit([weak, host, self, session_id] {
        const std::string cls = get_ip_type(host);
        post_to_ui([weak, self, session_id, cls] {
            auto live = weak.lock();
            if (!live) return;
            live->set_ip_type(cls);
            live->update_identity_icon();
            if (self && self->is_registered(session_id)) self->schedule_update_layout();
        });
    });
}

void MainAppWindow::open_connection_dialog() {
    // Modal; it deletes itself when closed.
    new ConnectionDialog(
        this, [this](const ConnectionDetails& d) { add_session(d); }, cred_manager.get());
}

// The session list's right-click menu and the reaction to saved settings.
#include <QMenu>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "app/idle_supervisor.h"
#include "app/main_app_window.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/palette.h"
#include "sessions/base_session.h"

QMenu* MainAppWindow::build_sidebar_context_menu(const QPoint& pos) {
    if (!sidebar_->select_entry_at(pos)) return nullptr;  // below the last entry
    std::vector<int> ids = sidebar_->selected_session_ids();
    if (ids.empty()) return nullptr;
    const int n = static_cast<int>(ids.size());

    bool any_not_connected = false, any_not_idle = false, any_idle = false;
    for (int id : ids) {
        auto s = registry_.session(id);
        if (!s) {
            any_not_connected = true;
            any_not_idle = true;
            continue;
        }
        if (!s->is_connected()) any_not_connected = true;
        if (s->is_idle())
            any_idle = true;
        else
            any_not_idle = true;
    }

    auto* menu = new QMenu(this);
    menu->setTearOffEnabled(false);
    menu->setStyleSheet(QStringLiteral("QMenu{background:%1;color:%2;}"
                                       "QMenu::item:selected{background:%3;}")
                            .arg(BUTTON_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR));
    const QString count = QString::number(n);
    auto text = [&](const char* one, const char* many) {
        return n == 1 ? QString::fromUtf8(one) : QString::fromUtf8(many).arg(count);
    };

    if (any_not_connected) {
        menu->addAction(text("Reconnect Now", "Reconnect Selected (%1)"), this,
                        [this, ids] { reconnects_->manual_reconnect(ids); });
        menu->addSeparator();
    }
    if (any_not_idle)
        menu->addAction(text("Set Idle", "Idle Selected (%1)"), this,
                        [this, ids] { idle_->set_sessions_idle(ids, true); });
    if (any_idle)
        menu->addAction(text("Wake Up", "Wake Selected (%1)"), this,
                        [this, ids] { idle_->set_sessions_idle(ids, false); });
    if (n == 1) {
        const int id = ids.front();
        QMenu* cascade = menu->addMenu(QStringLiteral("Display in Viewport"));
        cascade->setStyleSheet(menu->styleSheet());
        for (int i = 1; i <= 4; ++i)
            cascade->addAction(QStringLiteral("Viewport %1").arg(i), this,
                               [this, id, i] { grid_->display_session_in_view(id, i - 1); });
        menu->addAction(QStringLiteral("Maximize"), this,
                        [this, id] { grid_->toggle_session_solo(id); });
    }
    menu->addSeparator();
    menu->addAction(text("Disconnect", "Disconnect Selected (%1)"), this,
                    [this, ids] { remove_sessions(ids); });
    return menu;
}

void MainAppWindow::show_sidebar_context_menu(const QPoint& pos) {
    QMenu* menu = build_sidebar_context_menu(pos);
    if (!menu) return;
    // popup() returns at once while the menu stays open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(sidebar_->session_sidebar_tree()->viewport()->mapToGlobal(pos));
}

void MainAppWindow::on_settings_changed() {
    idle_->load_idle_settings();
    for (auto& s : registry_.snapshot()) s->on_settings_changed();
}

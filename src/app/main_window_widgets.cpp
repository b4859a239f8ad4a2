// The widgets of the main window: the control bar over the main area that
// holds the sidebar and the right pane, and the application-wide bindings.
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QVBoxLayout>

#include "app/global_input_filter.h"
#include "app/main_app_window.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"

void MainAppWindow::_create_main_widgets() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setStyleSheet(QStringLiteral("QWidget#central{background:%1;}").arg(BACKGROUND_COLOR));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    column->addWidget(control_bar_->build(central));

    // Main area: sidebar and right pane placed by hand (they slide).
    main_area_ = new QWidget(central);
    main_area_->setObjectName(QStringLiteral("main_area"));
    main_area_->setStyleSheet(
        QStringLiteral("QWidget#main_area{background:%1;}").arg(BACKGROUND_COLOR));
    column->addWidget(main_area_, 1);

    sidebar_->build(main_area_);
    grid_->build(main_area_);

    setCentralWidget(central);
    main_area_->installEventFilter(this);
    sidebar_->place_at_rest();
    grid_->place_right_pane(sidebar_->right_pane_x());
}

void MainAppWindow::place_main_area() {
    if (!main_area_ || !sidebar_->sidebar_frame() || !grid_->right_pane()) return;
    sidebar_->fit_height();
    grid_->fit_right_pane();
}

bool MainAppWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == main_area_.data() && event->type() == QEvent::Resize) place_main_area();
    return QMainWindow::eventFilter(watched, event);
}

void MainAppWindow::install_global_bindings() {
    if (global_filter_) return;
    global_filter_ = new GlobalInputFilter(
        [this](QObject* pressed, QEvent* e) { _handle_global_click(pressed, e); },
        [this](QObject* target, int key) {
            if (key != Qt::Key_H && key != Qt::Key_U && key != Qt::Key_Z && key != Qt::Key_Y)
                return false;
            // The field never sees the key now, yet it was typed into the
            // session: it still counts as activity there.
            if (const std::optional<int> id = grid_->session_at(target))
                if (auto s = registry_.session(*id)) s->update_activity();
            switch (key) {
                case Qt::Key_H:
                    sidebar_->hide_sidebar();
                    return true;
                case Qt::Key_U:
                    sidebar_->show_sidebar();
                    return true;
                case Qt::Key_Z:
                    undo_action();
                    return true;
                case Qt::Key_Y:
                    redo_action();
                    return true;
                default:
                    return false;
            }
        });
}

QWidget* MainAppWindow::main_area() const {
    return main_area_;
}

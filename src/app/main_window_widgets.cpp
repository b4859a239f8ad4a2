// The widgets of the main window: the control bar and the main area that
// holds the sidebar and the right pane, and the application-wide bindings.
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/global_input_filter.h"
#include "app/main_app_window.h"
#include "app/main_window_style.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

void MainAppWindow::_create_main_widgets() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setStyleSheet(QStringLiteral("QWidget#central{background:%1;}").arg(BACKGROUND_COLOR));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    // Control bar.
    control_bar_ = new QFrame(central);
    control_bar_->setObjectName(QStringLiteral("control_bar"));
    control_bar_->setStyleSheet(
        QStringLiteral("QFrame#control_bar{background:%1;}").arg(BUTTON_COLOR));
    auto* bar = new QHBoxLayout(control_bar_);
    bar->setContentsMargins(0, 5, 0, 5);
    bar->setSpacing(0);

    struct Left {
        const char* text;
        const char* bg;
        const char* fg;
    };
    const Left left[] = {{"Add New Connection", FOREGROUND_COLOR, BACKGROUND_COLOR},
                         {"Head-Command", SECONDARY_COLOR, "white"},
                         {"Command History", SECONDARY_COLOR, "white"},
                         {"Help", SECONDARY_COLOR, "white"},
                         {"Error Log", SECONDARY_COLOR, "white"},
                         {"Server Health", SECONDARY_COLOR, "white"}};
    bar->addSpacing(10);
    for (const Left& b : left) {
        auto* button = flat_button(QString::fromUtf8(b.text), b.bg, b.fg, FONT_SIZE, control_bar_);
        control_buttons_[b.text] = button;
        bar->addWidget(button);
        bar->addSpacing(10);
    }
    bar->addStretch(1);

    auto* bin_group = new QFrame(control_bar_);
    auto* bin_row = new QHBoxLayout(bin_group);
    bin_row->setContentsMargins(0, 0, 0, 0);
    bin_row->setSpacing(0);
    recycle_bin_label_ = plain_label(QStringLiteral("Recycle Bin: 0 B"), SECONDARY_COLOR,
                                     BUTTON_COLOR, 8, false, bin_group);
    bin_row->addWidget(recycle_bin_label_);
    bin_row->addSpacing(5);
    auto* view_bin =
        flat_button(QStringLiteral("View Bin"), SECONDARY_COLOR, "white", 8, bin_group);
    control_buttons_["View Bin"] = view_bin;
    bin_row->addWidget(view_bin);
    bar->addSpacing(10);
    bar->addWidget(bin_group);
    bar->addSpacing(10);

    auto* settings =
        flat_button(QStringLiteral("Settings"), SECONDARY_COLOR, "white", FONT_SIZE, control_bar_);
    control_buttons_["Settings"] = settings;
    bar->addSpacing(10);
    bar->addWidget(settings);
    bar->addSpacing(10);

    time_label_ = plain_label(QString(), SECONDARY_COLOR, BUTTON_COLOR, 9, false, control_bar_);
    time_label_->setObjectName(QStringLiteral("time_label"));
    bar->addSpacing(10);
    bar->addWidget(time_label_);
    bar->addSpacing(10);
    column->addWidget(control_bar_);

    connect(control_buttons_["Add New Connection"], &QPushButton::clicked, this,
            [this] { open_connection_dialog(); });
    // Both windows are modal and delete themselves when closed.
    connect(control_buttons_["Head-Command"], &QPushButton::clicked, this,
            [this] { open_head_command_window(); });
    connect(control_buttons_["Command History"], &QPushButton::clicked, this,
            [this] { new HistoryWindow(this, stores_.command_history_manager.get()); });
    connect(view_bin, &QPushButton::clicked, this, [this] { open_recycle_bin_window(); });
    connect(control_buttons_["Help"], &QPushButton::clicked, this,
            [this] { open_command_guide_window(); });
    connect(control_buttons_["Error Log"], &QPushButton::clicked, this,
            [this] { open_error_log_window(); });
    connect(control_buttons_["Server Health"], &QPushButton::clicked, this,
            [this] { open_health_check_window(); });
    connect(settings, &QPushButton::clicked, this, [this] {
        new SettingsWindow(this, stores_.settings_manager.get(), [this] { on_settings_changed(); });
    });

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

void MainAppWindow::_place_main_area() {
    if (!main_area_ || !sidebar_->sidebar_frame() || !grid_->right_pane()) return;
    sidebar_->fit_height();
    grid_->fit_right_pane();
}

QPushButton* MainAppWindow::control_button(const std::string& text) const {
    auto it = control_buttons_.find(text);
    return it == control_buttons_.end() ? nullptr : it->second.data();
}

bool MainAppWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == main_area_.data() && event->type() == QEvent::Resize) _place_main_area();
    return QMainWindow::eventFilter(watched, event);
}

void MainAppWindow::_install_global_bindings() {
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

QFrame* MainAppWindow::control_bar() const {
    return control_bar_;
}

QLabel* MainAppWindow::time_label() const {
    return time_label_;
}

QLabel* MainAppWindow::recycle_bin_label() const {
    return recycle_bin_label_;
}

QWidget* MainAppWindow::main_area() const {
    return main_area_;
}

QWidget* MainAppWindow::loading_overlay() const {
    return loading_overlay_;
}

QLabel* MainAppWindow::loading_message_label() const {
    return loading_message_label_;
}

QLabel* MainAppWindow::loading_progress_label() const {
    return loading_progress_label_;
}

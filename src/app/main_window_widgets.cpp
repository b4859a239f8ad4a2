// The widgets of the main window: control bar, sidebar, right pane with the
// four viewports, and the application-wide bindings.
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
#include "common/palette.h"
#include "common/ui_helpers.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

namespace {

QPushButton* flat_button(const QString& text, const char* bg, const char* fg, int size,
                         QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFont(app_font(size));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 8px;}"
                       "QPushButton:pressed{background:%3;}")
            .arg(bg, fg, BUTTON_COLOR));
    return b;
}

QLabel* plain_label(const QString& text, const char* fg, const char* bg, int size, bool bold,
                    QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(app_font(size, bold));
    l->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;}").arg(fg, bg));
    return l;
}

}  // namespace

void MainAppWindow::_create_main_widgets() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setStyleSheet(QStringLiteral("QWidget#central{background:%1;}").arg(BACKGROUND_COLOR));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    // Control bar.
    control_bar = new QFrame(central);
    control_bar->setObjectName(QStringLiteral("control_bar"));
    control_bar->setStyleSheet(
        QStringLiteral("QFrame#control_bar{background:%1;}").arg(BUTTON_COLOR));
    auto* bar = new QHBoxLayout(control_bar);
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
        auto* button = flat_button(QString::fromUtf8(b.text), b.bg, b.fg, FONT_SIZE, control_bar);
        control_buttons[b.text] = button;
        bar->addWidget(button);
        bar->addSpacing(10);
    }
    bar->addStretch(1);

    auto* bin_group = new QFrame(control_bar);
    auto* bin_row = new QHBoxLayout(bin_group);
    bin_row->setContentsMargins(0, 0, 0, 0);
    bin_row->setSpacing(0);
    recycle_bin_label = plain_label(QStringLiteral("Recycle Bin: 0 B"), SECONDARY_COLOR,
                                    BUTTON_COLOR, 8, false, bin_group);
    bin_row->addWidget(recycle_bin_label);
    bin_row->addSpacing(5);
    auto* view_bin =
        flat_button(QStringLiteral("View Bin"), SECONDARY_COLOR, "white", 8, bin_group);
    control_buttons["View Bin"] = view_bin;
    bin_row->addWidget(view_bin);
    bar->addSpacing(10);
    bar->addWidget(bin_group);
    bar->addSpacing(10);

    auto* settings =
        flat_button(QStringLiteral("Settings"), SECONDARY_COLOR, "white", FONT_SIZE, control_bar);
    control_buttons["Settings"] = settings;
    bar->addSpacing(10);
    bar->addWidget(settings);
    bar->addSpacing(10);

    time_label = plain_label(QString(), SECONDARY_COLOR, BUTTON_COLOR, 9, false, control_bar);
    time_label->setObjectName(QStringLiteral("time_label"));
    bar->addSpacing(10);
    bar->addWidget(time_label);
    bar->addSpacing(10);
    column->addWidget(control_bar);

    connect(control_buttons["Add New Connection"], &QPushButton::clicked, this,
            [this] { open_connection_dialog(); });
    // Both windows are modal and delete themselves when closed.
    connect(control_buttons["Command History"], &QPushButton::clicked, this,
            [this] { new HistoryWindow(this, command_history_manager.get()); });
    connect(settings, &QPushButton::clicked, this, [this] {
        new SettingsWindow(this, settings_manager.get(), [this] { on_settings_changed(); });
    });

    // Main area: sidebar and right pane placed by hand (they slide).
    main_area = new QWidget(central);
    main_area->setObjectName(QStringLiteral("main_area"));
    main_area->setStyleSheet(
        QStringLiteral("QWidget#main_area{background:%1;}").arg(BACKGROUND_COLOR));
    column->addWidget(main_area, 1);

    sidebar_frame = new QFrame(main_area);
    sidebar_frame->setObjectName(QStringLiteral("sidebar_frame"));
    sidebar_frame->setStyleSheet(
        QStringLiteral("QFrame#sidebar_frame{background:%1;}").arg(BUTTON_COLOR));
    auto* side = new QVBoxLayout(sidebar_frame);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(10, 10, 10, 10);
    header->setSpacing(0);
    auto* title = plain_label(QStringLiteral("ACTIVE SESSIONS"), FOREGROUND_COLOR, BUTTON_COLOR, 9,
                              true, sidebar_frame);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(title, 1);
    header->addSpacing(5);
    reconnect_all_button = flat_button(QStringLiteral("\U0001F504"), BUTTON_COLOR, SECONDARY_COLOR,
                                       FONT_SIZE, sidebar_frame);
    set_accessible_name(reconnect_all_button,
                        QStringLiteral("Reconnect all disconnected sessions"));
    header->addWidget(reconnect_all_button);
    connect(reconnect_all_button, &QPushButton::clicked, this,
            [this] { reconnect_all_disconnected(); });
    reconnect_countdown_label =
        plain_label(QString(), CPU_WARN_COLOR, BUTTON_COLOR, 8, false, sidebar_frame);
    header->addWidget(reconnect_countdown_label);
    side->addLayout(header);

    auto* counts = new QHBoxLayout();
    counts->setContentsMargins(10, 0, 10, 5);
    counts->setSpacing(0);
    public_ip_label = plain_label(QStringLiteral("Public: 0"), SECONDARY_COLOR, BUTTON_COLOR, 8,
                                  false, sidebar_frame);
    local_ip_label = plain_label(QStringLiteral("Local: 0"), SECONDARY_COLOR, BUTTON_COLOR, 8,
                                 false, sidebar_frame);
    counts->addWidget(public_ip_label);
    counts->addSpacing(10);
    counts->addWidget(local_ip_label);
    counts->addStretch(1);
    side->addLayout(counts);

    session_sidebar_tree = new QTreeWidget(sidebar_frame);
    session_sidebar_tree->setObjectName(QStringLiteral("session_sidebar_tree"));
    session_sidebar_tree->setHeaderHidden(true);
    session_sidebar_tree->setColumnCount(1);
    session_sidebar_tree->setRootIsDecorated(false);
    session_sidebar_tree->setIndentation(0);
    session_sidebar_tree->setFrameShape(QFrame::NoFrame);
    session_sidebar_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    session_sidebar_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    session_sidebar_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    session_sidebar_tree->setUniformRowHeights(true);
    session_sidebar_tree->setFocusPolicy(Qt::NoFocus);
    session_sidebar_tree->setFont(app_font(FONT_SIZE));
    set_accessible_name(session_sidebar_tree, QStringLiteral("Active Sessions"));
    session_sidebar_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(session_sidebar_tree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { show_sidebar_context_menu(pos); });
    session_sidebar_tree->setStyleSheet(
        QStringLiteral("QTreeWidget{background:%1;color:%2;border:none;}"
                       "QTreeWidget::item{height:25px;}"
                       "QTreeWidget::item:selected{background:%3;}")
            .arg(BUTTON_COLOR, SECONDARY_COLOR, "#333333"));
    auto* tree_row = new QHBoxLayout();
    tree_row->setContentsMargins(5, 0, 5, 0);
    tree_row->addWidget(session_sidebar_tree);
    side->addLayout(tree_row, 1);

    // Right pane with the grid of four viewports.
    right_pane = new QFrame(main_area);
    right_pane->setObjectName(QStringLiteral("right_pane"));
    right_pane->setStyleSheet(
        QStringLiteral("QFrame#right_pane{background:%1;}").arg(BACKGROUND_COLOR));
    right_pane_layout_ = new QVBoxLayout(right_pane);
    right_pane_layout_->setContentsMargins(0, 0, 0, 0);
    right_pane_layout_->setSpacing(0);

    content_area = new QWidget(right_pane);
    content_area->setObjectName(QStringLiteral("content_area"));
    auto* grid = new QGridLayout(content_area);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setSpacing(4);  // 2 px around every viewport
    session_frames.clear();
    viewport_layouts_.clear();
    for (int k = 0; k < 4; ++k) {
        auto* vp = new QFrame(content_area);
        vp->setObjectName(QStringLiteral("viewport_%1").arg(k));
        vp->setFrameShape(QFrame::NoFrame);
        vp->setStyleSheet(
            QStringLiteral("QFrame#viewport_%1{background:%2;}").arg(k).arg(BACKGROUND_COLOR));
        auto* box = new QVBoxLayout(vp);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        grid->addWidget(vp, k / 2, k % 2);
        session_frames.push_back(vp);
        viewport_layouts_.push_back(box);
    }
    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    content_area->hide();  // shown by the first layout refresh

    setCentralWidget(central);
    main_area->installEventFilter(this);
    sidebar_frame->setGeometry(5, 5, sidebar_visible ? sidebar_width : 0, main_area->height());
    _place_right_pane(sidebar_visible ? sidebar_width + 7 : 5);
}

void MainAppWindow::_place_right_pane(int x) {
    if (!right_pane || !main_area) return;
    right_pane->setGeometry(x, 0, std::max(0, main_area->width() - x - 5), main_area->height());
}

void MainAppWindow::_place_main_area() {
    if (!main_area || !sidebar_frame || !right_pane) return;
    sidebar_frame->setGeometry(5, 5, sidebar_frame->width(), main_area->height());
    _place_right_pane(right_pane->x());
}

bool MainAppWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == main_area.data() && event->type() == QEvent::Resize) _place_main_area();
    return QMainWindow::eventFilter(watched, event);
}

void MainAppWindow::_install_global_bindings() {
    if (global_filter_) return;
    global_filter_ = new GlobalInputFilter(
        [this](QObject* pressed, QEvent* e) { _handle_global_click(pressed, e); },
        [this](int key) {
            switch (key) {
                case Qt::Key_H:
                    hide_sidebar();
                    break;
                case Qt::Key_U:
                    show_sidebar();
                    break;
                // Ctrl+Z and Ctrl+Y reach undo and redo once the recycle bin exists.
                default:
                    break;
            }
        });
}

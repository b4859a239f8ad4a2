#include "app/control_bar.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimer>

#include "app/main_window_style.h"
#include "common/palette.h"
#include "common/timing.h"

ControlBar::ControlBar(Actions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

QFrame* ControlBar::build(QWidget* parent) {
    frame_ = new QFrame(parent);
    frame_->setObjectName(QStringLiteral("control_bar"));
    frame_->setStyleSheet(QStringLiteral("QFrame#control_bar{background:%1;}").arg(BUTTON_COLOR));
    auto* bar = new QHBoxLayout(frame_);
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
        auto* button = flat_button(QString::fromUtf8(b.text), b.bg, b.fg, FONT_SIZE, frame_);
        buttons_[b.text] = button;
        bar->addWidget(button);
        bar->addSpacing(10);
    }
    bar->addStretch(1);

    auto* bin_group = new QFrame(frame_);
    auto* bin_row = new QHBoxLayout(bin_group);
    bin_row->setContentsMargins(0, 0, 0, 0);
    bin_row->setSpacing(0);
    recycle_bin_label_ = plain_label(QStringLiteral("Recycle Bin: 0 B"), SECONDARY_COLOR,
                                     BUTTON_COLOR, 8, false, bin_group);
    bin_row->addWidget(recycle_bin_label_);
    bin_row->addSpacing(5);
    auto* view_bin =
        flat_button(QStringLiteral("View Bin"), SECONDARY_COLOR, "white", 8, bin_group);
    buttons_["View Bin"] = view_bin;
    bin_row->addWidget(view_bin);
    bar->addSpacing(10);
    bar->addWidget(bin_group);
    bar->addSpacing(10);

    auto* settings =
        flat_button(QStringLiteral("Settings"), SECONDARY_COLOR, "white", FONT_SIZE, frame_);
    buttons_["Settings"] = settings;
    bar->addSpacing(10);
    bar->addWidget(settings);
    bar->addSpacing(10);

    time_label_ = plain_label(QString(), SECONDARY_COLOR, BUTTON_COLOR, 9, false, frame_);
    time_label_->setObjectName(QStringLiteral("time_label"));
    bar->addSpacing(10);
    bar->addWidget(time_label_);
    bar->addSpacing(10);

    for (const auto& [text, button] : buttons_) {
        auto it = actions_.find(text);
        if (it == actions_.end() || !it->second) continue;
        connect(button, &QPushButton::clicked, this, [fn = it->second] { fn(); });
    }
    return frame_;
}

QFrame* ControlBar::frame() const {
    return frame_;
}

QPushButton* ControlBar::button(const std::string& text) const {
    auto it = buttons_.find(text);
    return it == buttons_.end() ? nullptr : it->second.data();
}

QLabel* ControlBar::time_label() const {
    return time_label_;
}

QLabel* ControlBar::recycle_bin_label() const {
    return recycle_bin_label_;
}

void ControlBar::update_time_label() {
    if (!time_label_) return;
    const auto ms = static_cast<qint64>(now_seconds() * 1000.0);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    time_label_->setText(
        QLocale::system().toString(t, QStringLiteral("dddd, dd MMMM yyyy | HH:mm:ss")));
    if (!clock_timer_) {
        clock_timer_ = new QTimer(this);
        clock_timer_->setSingleShot(true);
        connect(clock_timer_, &QTimer::timeout, this, [this] { update_time_label(); });
    }
    clock_timer_->start(timing().clock_tick_ms);
}

#include "app/loading_overlay.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "common/palette.h"
#include "common/ui_helpers.h"

LoadingOverlay::LoadingOverlay(QWidget* window) : window_(window) {}

LoadingOverlay::~LoadingOverlay() {
    delete overlay_.data();
}

BusyToken LoadingOverlay::begin_busy(const QString& text) {
    const std::uint64_t id = next_id_++;
    Share share;
    share.id = id;
    share.message = text;
    live_.push_back(std::move(share));
    if (!overlay_) build();
    show_top();
    return BusyToken(weak_from_this(), id);
}

LoadingOverlay::Share* LoadingOverlay::find(std::uint64_t id) {
    auto it = std::find_if(live_.begin(), live_.end(), [id](const Share& s) { return s.id == id; });
    return it == live_.end() ? nullptr : &*it;
}

void LoadingOverlay::busy_message(std::uint64_t id, const QString& text) {
    if (Share* s = find(id)) s->message = text;
    if (on_top(id)) show_top();
}

void LoadingOverlay::busy_progress(std::uint64_t id, const QString& line) {
    if (Share* s = find(id)) s->progress = line;
    if (on_top(id)) show_top();
}

void LoadingOverlay::busy_fraction(std::uint64_t id, std::optional<double> fraction) {
    if (Share* s = find(id)) s->fraction = fraction;
    if (on_top(id)) show_top();
}

void LoadingOverlay::busy_cancel(std::uint64_t id, std::function<void()> on_cancel) {
    if (Share* s = find(id)) {
        s->on_cancel = std::move(on_cancel);
        s->cancel_pressed = false;
    }
    if (on_top(id)) show_top();
}

void LoadingOverlay::busy_end(std::uint64_t id) {
    auto it = std::find_if(live_.begin(), live_.end(), [id](const Share& s) { return s.id == id; });
    if (it == live_.end()) return;
    live_.erase(it);
    if (live_.empty())
        tear_down();
    else
        show_top();
}

void LoadingOverlay::build() {
    auto* overlay = new QWidget(window_, Qt::Window | Qt::FramelessWindowHint);
    overlay->setObjectName(QStringLiteral("loading_overlay"));
    overlay->setAttribute(Qt::WA_DeleteOnClose);
    overlay->setWindowOpacity(0.85);
    overlay->setStyleSheet(
        QStringLiteral("QWidget#loading_overlay{background:%1;}").arg(BACKGROUND_COLOR));
    overlay->setAutoFillBackground(true);
    QPalette pal = overlay->palette();
    pal.setColor(QPalette::Window, color(BACKGROUND_COLOR));
    overlay->setPalette(pal);
    overlay->setWindowModality(Qt::ApplicationModal);
    if (window_) overlay->setGeometry(window_->geometry());

    auto* outer = new QVBoxLayout(overlay);
    outer->addStretch(1);
    auto* middle = new QFrame(overlay);
    auto* lines = new QVBoxLayout(middle);
    lines->setSpacing(0);
    auto* msg = new QLabel(QString(), middle);
    msg->setFont(app_font(14, true));
    msg->setAlignment(Qt::AlignCenter);
    msg->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;margin-bottom:5px;}")
                           .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    auto* progress = new QLabel(QString(), middle);
    progress->setFont(app_font(10));
    progress->setAlignment(Qt::AlignCenter);
    progress->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;margin-top:5px;}")
                                .arg(SECONDARY_COLOR, BACKGROUND_COLOR));
    // A bar beside the progress line and "Cancel" under both, for the work
    // that offers them.
    auto* bar = new QProgressBar(middle);
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedSize(200, 12);
    bar->setAccessibleName(QStringLiteral("Progress"));
    bar->setStyleSheet(
        QStringLiteral("QProgressBar{background:%1;border:1px solid %2;margin-top:5px;}"
                       "QProgressBar::chunk{background:%3;}")
            .arg(BUTTON_COLOR, SECONDARY_COLOR, FOREGROUND_COLOR));
    bar->hide();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), middle);
    cancel->setFlat(true);
    cancel->setFont(app_font(FONT_SIZE - 1));
    cancel->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:3px 12px;}"
                       "QPushButton:disabled{color:%3;}")
            .arg(TEMP_WARN_COLOR, BACKGROUND_COLOR, BUTTON_COLOR));
    cancel->hide();
    QObject::connect(cancel, &QPushButton::clicked, cancel, [this] { cancel_clicked(); });
    auto* progress_row = new QHBoxLayout();
    progress_row->setSpacing(8);
    progress_row->addWidget(progress);
    progress_row->addWidget(bar, 0, Qt::AlignVCenter);
    lines->addWidget(msg);
    lines->addLayout(progress_row);
    lines->addSpacing(8);
    lines->addWidget(cancel, 0, Qt::AlignCenter);
    outer->addWidget(middle, 0, Qt::AlignCenter);
    outer->addStretch(1);

    overlay_ = overlay;
    message_label_ = msg;
    progress_label_ = progress;
    progress_bar_ = bar;
    cancel_button_ = cancel;
    // The overlay takes the activation; the typing goes back where it was.
    focus_before_ =
        window_ && QApplication::activeWindow() == window_ ? QApplication::focusWidget() : nullptr;
    overlay->show();
    overlay->raise();
}

void LoadingOverlay::show_top() {
    if (!overlay_ || live_.empty()) return;
    const Share& top = live_.back();
    if (message_label_) message_label_->setText(top.message);
    if (progress_label_) progress_label_->setText(top.progress);
    if (progress_bar_) {
        if (top.fraction) {
            const double f = std::clamp(*top.fraction, 0.0, 1.0);
            progress_bar_->setValue(static_cast<int>(f * 1000.0 + 0.5));
        }
        progress_bar_->setVisible(top.fraction.has_value());
    }
    if (cancel_button_) {
        cancel_button_->setEnabled(!top.cancel_pressed);
        cancel_button_->setVisible(static_cast<bool>(top.on_cancel));
    }
}

void LoadingOverlay::cancel_clicked() {
    if (live_.empty()) return;
    Share& top = live_.back();
    if (top.cancel_pressed || !top.on_cancel) return;
    top.cancel_pressed = true;
    if (cancel_button_) cancel_button_->setEnabled(false);
    // The action may end its own token: it runs from a copy.
    std::function<void()> fn = top.on_cancel;
    fn();
}

void LoadingOverlay::tear_down() {
    QWidget* overlay = overlay_;
    overlay_ = nullptr;
    message_label_ = nullptr;
    progress_label_ = nullptr;
    progress_bar_ = nullptr;
    cancel_button_ = nullptr;
    if (overlay) {
        overlay->hide();
        delete overlay;
    }
    if (QPointer<QWidget> back = focus_before_; back) {
        focus_before_ = nullptr;
        if (window_ && window_->isVisible() && !QApplication::activeModalWidget()) {
            window_->activateWindow();
            if (back->isVisible() && back->isEnabled()) back->setFocus(Qt::OtherFocusReason);
        }
    }
}

QWidget* LoadingOverlay::overlay() const {
    return overlay_;
}

QLabel* LoadingOverlay::message_label() const {
    return message_label_;
}

QLabel* LoadingOverlay::progress_label() const {
    return progress_label_;
}

QProgressBar* LoadingOverlay::progress_bar() const {
    return progress_bar_;
}

QPushButton* LoadingOverlay::cancel_button() const {
    return cancel_button_;
}

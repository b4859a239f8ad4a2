#include "windows/head_command_popup.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "common/palette.h"
#include "common/ui_helpers.h"

namespace {
// Space kept free below the popup at the bottom of the screen.
constexpr int SCREEN_MARGIN = 10;

QString label_style(const QString& colour) {
    return QStringLiteral("QLabel{color:%1;background:transparent;}").arg(colour);
}

// Plain text format keeps a session name containing markup characters from being rendered as rich
// text. The width is a minimum only; the caller adds a maximum where the column must not grow.
QLabel* row_label(const QString& text, const char* colour, int width, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(app_font(FONT_SIZE));
    l->setStyleSheet(label_style(QString::fromUtf8(colour)));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setMinimumWidth(width);
    return l;
}
}  // namespace

HeadCommandPopup::HeadCommandPopup(QWidget* owner) : QObject(owner), owner_(owner) {}

QWidget* HeadCommandPopup::popup() const {
    return popup_.data();
}

QScrollArea* HeadCommandPopup::rows_area() const {
    return rows_area_.data();
}

// Null has two causes here: an id that has no row, and a label that was destroyed while its map
// entry remained.
QLabel* HeadCommandPopup::status_label(int session_id) const {
    auto it = head_command_status_labels.find(session_id);
    return it == head_command_status_labels.end() ? nullptr : it->second.data();
}

QLabel* HeadCommandPopup::name_label(int session_id) const {
    auto it = name_labels_.find(session_id);
    return it == name_labels_.end() ? nullptr : it->second.data();
}

QWidget* HeadCommandPopup::create_head_command_popup(const BroadcastTargets& targets) {
    close_head_command_popup();
    if (!owner_) return nullptr;

    // A window of its own that never takes the keyboard: typing stays in
    // the Head Command window.
    auto* p = new QFrame(owner_, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    p->setAttribute(Qt::WA_ShowWithoutActivating);
    p->setFocusPolicy(Qt::NoFocus);
    p->setObjectName(QStringLiteral("HeadCommandPopup"));
    p->setAttribute(Qt::WA_StyledBackground);
    p->setStyleSheet(
        QStringLiteral("#HeadCommandPopup{background:%1;border:1px solid %2;}")
            .arg(QString::fromUtf8(BUTTON_COLOR), QString::fromUtf8(FOREGROUND_COLOR)));

    auto* layout = new QVBoxLayout(p);
    layout->setContentsMargins(15, 10, 15, 10);
    layout->setSpacing(5);
    auto* title = new QLabel(QStringLiteral("Head Command Status"), p);
    title->setFont(app_font(10, true));
    title->setStyleSheet(label_style(QString::fromUtf8(FOREGROUND_COLOR)));
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(title);

    auto* area = new QScrollArea(p);
    area->setObjectName(QStringLiteral("head_command_rows"));
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidgetResizable(true);
    area->setStyleSheet(QStringLiteral("QScrollArea{background:%1;}").arg(BUTTON_COLOR));
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("head_command_row_list"));
    rows->setStyleSheet(QStringLiteral("#head_command_row_list{background:%1;}").arg(BUTTON_COLOR));
    auto* grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);

    // Widths in characters, as the rows are specified; the status column is
    // wide enough for the longest status, so no status is ever cut.
    const QFontMetrics fm(app_font(FONT_SIZE));
    const int char_w = fm.horizontalAdvance(QLatin1Char('0'));
    const int name_w = 30 * char_w;
    const int status_w =
        std::max(10 * char_w, fm.horizontalAdvance(QStringLiteral("Interrupt Sent \u2713")) + 2);
    int row = 0;
    for (const auto& t : targets) {
        auto* name = row_label(t->name(), SECONDARY_COLOR, name_w, rows);
        name->setMaximumWidth(name_w);
        auto* status = row_label(QStringLiteral("Sending..."), CPU_WARN_COLOR, status_w, rows);
        grid->addWidget(name, row, 0);
        grid->addWidget(status, row, 1);
        name_labels_[t->session_id()] = name;
        head_command_status_labels[t->session_id()] = status;
        ++row;
    }
    grid->setRowStretch(row, 1);
    area->setWidget(rows);
    layout->addWidget(area);

    popup_ = p;
    rows_area_ = area;
    place();
    p->show();
    // The frame's size is only final once it is shown.
    QTimer::singleShot(0, p, [this, p] {
        if (popup_ == p) place();
    });
    return p;
}

void HeadCommandPopup::place() {
    if (!popup_ || !rows_area_ || !owner_) return;
    QWidget* owner = owner_->window();
    const QRect og = owner->geometry();
    const int y = og.y() + 100;

    // The rows get the height the screen leaves below the title; beyond
    // that they scroll.
    QWidget* rows = rows_area_->widget();
    const QSize content = rows ? rows->sizeHint() : QSize();
    const QMargins m = popup_->layout()->contentsMargins();
    const int title_h = popup_->layout()->itemAt(0)->sizeHint().height();
    const int chrome = m.top() + m.bottom() + popup_->layout()->spacing() + title_h + 2;
    int rows_h = content.height();
    int rows_w = content.width();
    if (QScreen* screen = owner->screen()) {
        const QRect avail = screen->availableGeometry();
        const int room = avail.y() + avail.height() - y - SCREEN_MARGIN - chrome;
        const int min_rows = 3 * QFontMetrics(app_font(FONT_SIZE)).height();
        const int most = std::max(room, min_rows);
        if (rows_h > most) {
            rows_h = most;
            rows_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            rows_w +=
                rows_area_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, rows_area_);
        } else {
            rows_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
    }
    rows_area_->setFixedSize(rows_w, rows_h);
    popup_->adjustSize();
    const QSize size = popup_->size();
    popup_->move(og.x() + og.width() / 2 - size.width() / 2, y);
}

void HeadCommandPopup::update_head_command_popup(int session_id, const QString& status,
                                                 const QString& colour) {
    if (!popup_) return;
    QLabel* label = status_label(session_id);
    if (!label) return;
    label->setText(status);
    label->setStyleSheet(label_style(colour));
    // After the rows' pending layout, so the scroll position is computed
    // from their final places.
    QPointer<QScrollArea> area = rows_area_;
    // The timer can fire after the popup is gone, so both widgets are checked again through
    // guarded pointers.
    QPointer<QLabel> shown = label;
    QTimer::singleShot(0, label, [area, shown] {
        if (area && shown) area->ensureWidgetVisible(shown, 0, 0);
    });
}

void HeadCommandPopup::close_head_command_popup() {
    if (popup_) {
        popup_->hide();
        // Deletion waits for the event loop, while hide takes the popup off the screen
        // immediately.
        popup_->deleteLater();
    }
    // Reset by hand because the QPointer stays set until the deferred deletion happens. Until then
    // popup() would still return the closed window and late answers would be written to it.
    popup_ = nullptr;
    rows_area_ = nullptr;
    head_command_status_labels.clear();
    name_labels_.clear();
}

void HeadCommandPopup::close_after(int ms) {
    // With this object as context the timer is dropped if the object dies first. Closing with no
    // popup shown is harmless: the pointers and maps are simply reset again.
    QTimer::singleShot(ms, Qt::PreciseTimer, this, [this] { close_head_command_popup(); });
}

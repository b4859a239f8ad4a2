#include "windows/restore_session_dialog.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"

namespace {
// Room kept for the window manager's title bar and borders, which are not
// known before the window is shown.
constexpr int kWindowFrameAllowance = 40;
}  // namespace

RestoreSessionDialog::RestoreSessionDialog(QWidget* owner, std::vector<ConnectionDetails> records,
                                           Callback callback)
    : QDialog(owner), sessions(std::move(records)), callback_(std::move(callback)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Restore Previous Sessions"));
    setWindowModality(Qt::ApplicationModal);
    const auto logo = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    setFont(app_font(FONT_SIZE));
    setStyleSheet(
        QStringLiteral(
            "*{font-family:'%5';font-size:%6pt;}"
            "QDialog{background:%1;}"
            "QLabel{color:%2;}"
            "QCheckBox{color:%3;}"
            "QCheckBox:hover{color:%2;background:%1;}"
            "QCheckBox::indicator{background:%4;border:1px solid %3;width:12px;height:12px;}"
            "QCheckBox::indicator:checked{background:%2;}"
            "QScrollArea{background:%1;border:none;}"
            // The scroll area fills the list's own background: the dialog's, too.
            "QWidget#session_list{background:%1;}")
            .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR,
                 app_font(FONT_SIZE).family(), QString::number(FONT_SIZE)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // follows its content, not resizable

    auto* heading = new QLabel(
        QStringLiteral("The following sessions were active. Select which to restore:"), this);
    layout->addWidget(heading, 0, Qt::AlignLeft);
    layout->addSpacing(15);

    // The boxes scroll inside the window when they do not all fit the screen.
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("session_list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const auto& record : sessions) {
        // A record without a usable label still gets a readable box.
        std::string label = detail_text(record, "label");
        if (label.empty()) label = "Unknown Session";
        auto* box = new QCheckBox(qs(label), list);
        box->setChecked(true);
        check_boxes.push_back(box);
        rows->addWidget(box, 0, Qt::AlignLeft);
    }
    rows->addStretch(1);
    list_area = new QScrollArea(this);
    list_area->setFrameShape(QFrame::NoFrame);
    list_area->setWidgetResizable(true);
    list_area->setWidget(list);
    list_area->viewport()->setAutoFillBackground(false);
    list_area->setFocusPolicy(Qt::NoFocus);  // Tab goes to the boxes, which scroll into view
    set_accessible_name(list_area, QStringLiteral("Sessions to restore"));
    layout->addWidget(list_area, 0, Qt::AlignLeft);

    layout->addSpacing(20);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addStretch(1);
    skip_button = new QPushButton(QStringLiteral("Skip"), this);
    skip_button->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border:none;padding:4px 12px;}")
            .arg(SECONDARY_COLOR));
    skip_button->setAutoDefault(false);
    restore_button = new QPushButton(QStringLiteral("Restore Selected"), this);
    restore_button->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 12px;}")
            .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    restore_button->setAutoDefault(false);
    row->addWidget(skip_button);
    row->addWidget(restore_button);
    layout->addLayout(row);

    connect(restore_button, &QPushButton::clicked, this, [this] { on_restore(); });
    connect(skip_button, &QPushButton::clicked, this, [this] { on_skip(); });
    fit_to_screen();
    show();
}

void RestoreSessionDialog::fit_to_screen() {
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    ensurePolished();  // the style sheet changes fonts and sizes
    const QSize content = list_area->widget()->sizeHint();

    // Whatever the window needs besides the list: margins, heading, buttons.
    list_area->setFixedSize(content);
    layout()->activate();
    const QSize whole = layout()->totalSizeHint();
    const int other_height = whole.height() - content.height();
    const int other_width = whole.width() - content.width();

    const int max_height = room.height() - kWindowFrameAllowance - other_height;
    const int height = std::max(0, std::min(content.height(), max_height));
    int width = content.width();
    if (height < content.height()) width += list_area->verticalScrollBar()->sizeHint().width();
    const int max_width = room.width() - other_width;
    list_area->setFixedSize(std::max(0, std::min(width, max_width)), height);
}

void RestoreSessionDialog::on_restore() {
    std::vector<ConnectionDetails> chosen;
    for (size_t i = 0; i < sessions.size() && i < check_boxes.size(); ++i)
        if (check_boxes[i]->isChecked()) chosen.push_back(sessions[i]);
    finish(chosen);
}

void RestoreSessionDialog::on_skip() {
    finish({});
}

void RestoreSessionDialog::finish(const std::vector<ConnectionDetails>& chosen) {
    // One answer only, even if a second click arrives before the window is gone.
    if (answered_) return;
    answered_ = true;
    if (callback_) callback_(chosen);
    close();
}
